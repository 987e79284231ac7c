/*
 * A .COM program: one segment, loaded at offset 0x100 after the program
 * segment prefix, entered at its first byte.  The zero-initialised data
 * follows the file's bytes and is cleared by the start-up; the stack
 * grows down from the top of the segment.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(dos_entry)

SECTIONS
{
	. = 0x100;
	.text : {
		*(.text.start)
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss (NOLOAD) : {
		dos_bss_start = .;
		*(.bss .bss.* COMMON)
		dos_bss_end = .;
	}
	/* Code, data and a stack of at least 8 KiB in the one segment. */
	ASSERT(dos_bss_end <= 0xe000, "the program does not fit in one segment")
	/DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
}
