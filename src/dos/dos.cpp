/*
 * The DOS host layer: start-up, the INT 21h handle calls and the few C
 * library functions the tool uses, for a .COM program run on a 386 or
 * later in real mode.  Code, data and stack share one 64 KiB segment
 * (CS = DS = ES = SS); the compiler's 32-bit code addresses it with the
 * upper halves of its registers zero.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <attributes.h>
#include <truename.h>
#include <unistd.h>

int main(int argc, char *argv[]);

extern "C" {

int errno;
FILE dos_stdout = {1};
FILE dos_stderr = {2};

}

namespace {

/* The registers an INT 21h call takes and returns, and its carry flag. */
struct Registers {
	unsigned int ax, bx, cx, dx, si, di;
	bool carry;
};

/*
 * DOS keeps the segment registers and the stack, but not always the upper
 * halves of the others: every one it may touch is an operand here.
 */
void int21(Registers &r)
{
	bool carry;

	asm volatile("int $0x21"
		     : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si),
		       "+D"(r.di), "=@ccc"(carry)
		     :
		     : "memory", "cc");
	r.ax &= 0xffff;
	r.bx &= 0xffff;
	r.cx &= 0xffff;
	r.dx &= 0xffff;
	r.si &= 0xffff;
	r.di &= 0xffff;
	r.carry = carry;
}

/* An offset in the program's segment, as DOS takes a buffer's address. */
unsigned int near(const void *pointer)
{
	return static_cast<unsigned int>(reinterpret_cast<unsigned long>(pointer)) & 0xffff;
}

/* A failed call's DOS error code, by the POSIX name for it. */
int failed(unsigned int doserror)
{
	switch (doserror) {
	case 2:  /* file not found */
	case 3:  /* path not found */
		errno = ENOENT;
		break;
	case 4:  /* no handle left */
		errno = EMFILE;
		break;
	case 5:  /* access denied: read-only, a directory, a full root */
		errno = EACCES;
		break;
	case 6:  /* not an open handle */
		errno = EBADF;
		break;
	case 1:  /* no such function */
	case 12: /* bad access code */
		errno = EINVAL;
		break;
	default:
		errno = EIO;
		break;
	}
	return -1;
}

/*
 * What the layer keeps of each handle it opened, by handle number: a DOS
 * process has 20 handles unless it asks for more, and 128 bytes hold any
 * canonical name.
 */
enum { HANDLES = 20, NAMESIZE = 128 };
struct Handle {
	char truename[NAMESIZE];
	/* A file the handle was opened to write, and the bytes written through it. */
	bool counted;
	unsigned long written;
};
Handle handles[HANDLES];

bool known(int fd)
{
	return fd >= 0 && fd < HANDLES;
}

void remember(int fd, const char *name)
{
	if (!known(fd))
		return;
	handles[fd] = Handle{};
	Registers r = {0x6000, 0, 0, 0, near(name), near(handles[fd].truename), false};
	int21(r);
	if (r.carry)
		handles[fd].truename[0] = '\0';
	handles[fd].truename[NAMESIZE - 1] = '\0';
}

/*
 * A copy of a handle reaches the same file.  What was written through the
 * first stays counted there; close hands it on to a copy still open.
 */
void copyhandle(int fd, int copy)
{
	if (!known(copy))
		return;
	handles[copy] = known(fd) ? handles[fd] : Handle{};
	handles[copy].written = 0;
}

/*
 * Writes text to a handle with each "\n" sent as CR LF.  A short count is
 * a full disk; a failed call says why itself (EBADF: no such stream).
 */
int writetext(int fd, const char *text)
{
	char line[128];
	size_t length = 0;
	int total = 0;

	for (;; text++) {
		if (*text == '\0' || length + 2 > sizeof line) {
			ssize_t written = length > 0 ? write(fd, line, length) : 0;
			if (written >= 0 && written != static_cast<ssize_t>(length))
				errno = ENOSPC;
			if (written != static_cast<ssize_t>(length))
				return EOF;
			total += static_cast<int>(length);
			length = 0;
		}
		if (*text == '\0')
			return total;
		if (*text == '\n')
			line[length++] = '\r';
		line[length++] = *text;
	}
}

/* A byte of another segment, such as the environment's. */
char farbyte(unsigned int segment, unsigned int offset)
{
	char byte;
	asm("movw %w1, %%fs\n\t"
	    "movb %%fs:(%2), %0"
	    : "=q"(byte)
	    : "r"(segment), "r"(offset));
	return byte;
}

/*
 * The value of the environment's CMDLINE, the whole command line with the
 * program's name first, where the shell sets it: false when it is absent
 * or longer than line holds.  The environment's segment is at offset 0x2C
 * of the program's; its strings end at an empty one.
 */
bool cmdline(char *line, size_t size)
{
	static const char key[] = "CMDLINE=";
	const unsigned short *environment;
	asm("movl $0x2c, %0" : "=r"(environment));
	unsigned int segment = *environment;

	for (unsigned int at = 0; segment != 0 && at < 0x8000 && farbyte(segment, at) != '\0';) {
		size_t matched = 0;
		while (key[matched] != '\0' && farbyte(segment, at + matched) == key[matched])
			matched++;
		if (key[matched] == '\0') {
			at += matched;
			for (size_t length = 0; (line[length] = farbyte(segment, at + length)) != '\0';)
				if (++length == size)
					return false;
			return true;
		}
		while (farbyte(segment, at) != '\0')
			at++;
		at++;
	}
	return false;
}

} // namespace

extern "C" {

/*
 * The command line: the tail DOS leaves at offset 0x80 of the program's
 * segment, a count and up to 126 characters ended by CR, split at blanks.
 * DOS has no quoting, and the program's own name is not in the tail.
 *
 * DOS cuts a longer line to 126 characters without a word, and a cut name
 * names another file.  A tail of 126 may be cut; it is taken in full from
 * CMDLINE, which some shells set for a long line (DOSBox's does not), but
 * only when CMDLINE goes on from this very tail: one left by another
 * command has other text.  Otherwise the program stops before it opens
 * anything.  A tail of 125 or fewer was not cut, whatever CMDLINE holds.
 *
 * Who set a CMDLINE that does go on from the tail cannot be told: a shell
 * may keep the one it sets in its own environment while the command runs
 * (FreeDOS's does), where SET in a batch file puts one too, so its
 * parent's environment shows nothing either way.  So under a shell that
 * sets none, a batch file that sets CMDLINE to a line naming GENERATE.C
 * and then runs one that differs only past the 126th character, naming
 * GENERATE.H, gets GENERATE.C written; the manual and docs/hosts.md tell
 * users never to set CMDLINE themselves.
 */
[[noreturn]] void dos_start(void)
{
	static char tail[128];
	static char whole[512];
	static char *argv[64];
	static char name[] = "CMPCPY";
	unsigned short psp; /* a .COM program's segment starts with its PSP */
	asm("movw %%cs, %0" : "=r"(psp));
	size_t length = static_cast<unsigned char>(farbyte(psp, 0x80));
	char *line = tail;
	int argc = 0;

	if (length > 126)
		length = 126;
	for (size_t at = 0; at < length; at++)
		tail[at] = farbyte(psp, 0x81 + at);
	tail[length] = '\0';
	if (length == 126) {
		bool given = cmdline(whole, sizeof whole);
		line = whole;
		while (*line == ' ' || *line == '\t')
			line++;
		while (*line != '\0' && *line != ' ' && *line != '\t')
			line++;
		if (!given || strlen(line) < length || memcmp(line, tail, length) != 0) {
			fputs("Command line too long\n", stderr);
			exit(1);
		}
	}
	argv[argc++] = name;
	for (char *p = line; *p != '\0' && *p != '\r';) {
		if (*p == ' ' || *p == '\t') {
			*p++ = '\0';
			continue;
		}
		if (argc < 63)
			argv[argc++] = p;
		while (*p != '\0' && *p != '\r' && *p != ' ' && *p != '\t')
			p++;
		if (*p == '\r')
			*p = '\0';
	}
	argv[argc] = nullptr;
	exit(main(argc, argv));
}

/*
 * Entry: DOS jumps to offset 0x100 with SP at the top of the segment.  The
 * compiler's code addresses the stack through ESP, so its upper half must
 * be zero; string operations go upwards.  The zero-initialised data, which
 * the file does not hold, is cleared before any of it is used.
 */
asm(".section .text.start, \"ax\"\n"
    ".globl dos_entry\n"
    "dos_entry:\n"
    "\tcld\n"
    "\tmovzwl %sp, %esp\n"
    "\tmovw $dos_bss_start, %di\n"
    "\tmovw $dos_bss_end, %cx\n"
    "\tsubw %di, %cx\n"
    "\txorb %al, %al\n"
    "\trep stosb\n"
    "\tcalll dos_start\n"
    ".previous\n");

void exit(int status)
{
	Registers r = {0x4c00u | (static_cast<unsigned int>(status) & 0xff), 0, 0, 0, 0, 0, false};
	int21(r);
	__builtin_unreachable();
}

/*
 * O_CREAT with O_TRUNC creates the file or truncates what exists; O_CREAT
 * alone creates only a file that is missing.  What is written through a
 * handle opened to write a file is counted (see close).
 */
int open(const char *name, int flags, ...)
{
	bool create = (flags & O_CREAT) && (flags & O_TRUNC);
	Registers r = {0x3d00u | (flags & O_ACCMODE), 0, 0, near(name), 0, 0, false};

	if (!create) {
		int21(r);
		create = r.carry && (flags & O_CREAT) && (r.ax == 2 || r.ax == 3);
	}
	if (create) {
		r = {0x3c00, 0, 0, near(name), 0, 0, false}; /* CX 0: a plain file */
		int21(r);
	}
	if (r.carry)
		return failed(r.ax);
	int fd = static_cast<int>(r.ax);
	remember(fd, name);
	if ((flags & O_ACCMODE) != O_RDONLY && known(fd)) {
		/* A device keeps nothing, so there is nothing to count. */
		Registers device = {0x4400, r.ax, 0, 0, 0, 0, false};
		int21(device);
		handles[fd].counted = !device.carry && !(device.dx & 0x80);
	}
	return fd;
}

ssize_t read(int fd, void *buffer, size_t count)
{
	if (count > 0xfff0)
		count = 0xfff0;
	Registers r = {0x3f00, static_cast<unsigned int>(fd), count, near(buffer), 0, 0, false};
	int21(r);
	return r.carry ? failed(r.ax) : static_cast<ssize_t>(r.ax);
}

/* A count of 0 would make DOS truncate the file there: nothing is written. */
ssize_t write(int fd, const void *buffer, size_t count)
{
	if (count == 0)
		return 0;
	if (count > 0xfff0)
		count = 0xfff0;
	Registers r = {0x4000, static_cast<unsigned int>(fd), count, near(buffer), 0, 0, false};
	int21(r);
	if (r.carry)
		return failed(r.ax);
	if (known(fd))
		handles[fd].written += r.ax;
	return static_cast<ssize_t>(r.ax);
}

/*
 * A write of no bytes makes the file end where the handle stands, shorter
 * or longer; the handle then goes back where it stood.  What lay past the
 * cut is no longer there to count.
 */
int ftruncate(int fd, off_t length)
{
	if (length < 0) {
		errno = EINVAL;
		return -1;
	}
	off_t at = lseek(fd, 0, SEEK_CUR);
	if (at == -1 || lseek(fd, length, SEEK_SET) == -1)
		return -1;
	Registers r = {0x4000, static_cast<unsigned int>(fd), 0, 0, 0, 0, false};
	int21(r);
	if (lseek(fd, at, SEEK_SET) == -1)
		return -1;
	if (r.carry)
		return failed(r.ax);
	if (known(fd) && handles[fd].written > static_cast<unsigned long>(length))
		handles[fd].written = static_cast<unsigned long>(length);
	return 0;
}

off_t lseek(int fd, off_t offset, int whence)
{
	unsigned long position = static_cast<unsigned long>(offset);
	Registers r = {0x4200u | (static_cast<unsigned int>(whence) & 0xff),
		       static_cast<unsigned int>(fd), position >> 16, position & 0xffff,
		       0, 0, false};
	int21(r);
	if (r.carry)
		return failed(r.ax);
	return static_cast<off_t>((r.dx << 16) | r.ax);
}

/*
 * A file system may take every write and lose the bytes when the file is
 * closed: DOSBox on a host folder buffers each handle's writes and drops
 * the host's errors, so on a full host disk every write reports its full
 * count and the file ends short.  When the last handle this process opened
 * to write a file closes, the file, opened again by its canonical name,
 * must be at least as long as what was written through it: the tool
 * writes its copy from the file's first byte, in order, over what was
 * there, and cuts the file only at the copy's end.
 */
int close(int fd)
{
	Registers r = {0x3e00, static_cast<unsigned int>(fd), 0, 0, 0, 0, false};
	int21(r);
	if (r.carry)
		return failed(r.ax);
	if (!known(fd))
		return 0;
	Handle closed = handles[fd];
	handles[fd] = Handle{};
	if (!closed.counted || closed.written == 0 || closed.truename[0] == '\0')
		return 0;
	for (int other = 0; other < HANDLES; other++) {
		if (handles[other].counted && strcmp(handles[other].truename, closed.truename) == 0) {
			handles[other].written += closed.written;
			return 0;
		}
	}
	int again = open(closed.truename, O_RDONLY);
	if (again == -1) {
		errno = EIO;
		return -1;
	}
	off_t length = lseek(again, 0, SEEK_END);
	close(again);
	if (length == -1) {
		errno = EIO;
		return -1;
	}
	if (static_cast<unsigned long>(length) < closed.written) {
		errno = ENOSPC;
		return -1;
	}
	return 0;
}

int dup(int fd)
{
	Registers r = {0x4500, static_cast<unsigned int>(fd), 0, 0, 0, 0, false};
	int21(r);
	if (r.carry)
		return failed(r.ax);
	copyhandle(fd, static_cast<int>(r.ax));
	return static_cast<int>(r.ax);
}

int dup2(int fd, int target)
{
	Registers r = {0x4600, static_cast<unsigned int>(fd),
		       static_cast<unsigned int>(target), 0, 0, 0, false};
	int21(r);
	if (r.carry)
		return failed(r.ax);
	copyhandle(fd, target);
	return target;
}

/*
 * A device (the console, NUL) or a file; a directory DOS refuses to open,
 * but a file whose canonical name carries the directory attribute is one.
 * A file's size is where its end lies, found by a seek after which the
 * handle goes back where it stood; its time is the date and time DOS
 * keeps of its last write, in steps of two seconds.  A device has neither.
 */
int fstat(int fd, struct stat *st)
{
	Registers r = {0x4400, static_cast<unsigned int>(fd), 0, 0, 0, 0, false};
	int21(r);
	if (r.carry)
		return failed(r.ax);
	memset(st, 0, sizeof *st);
	if (r.dx & 0x80) {
		st->st_mode = S_IFCHR;
		return 0;
	}
	st->st_mode = S_IFREG;
	const char *name = truename(fd);
	if (name) {
		int attributes = dosattributes(name);
		if (attributes != -1 && (attributes & DOS_DIRECTORY))
			st->st_mode = S_IFDIR;
	}
	off_t at = lseek(fd, 0, SEEK_CUR);
	off_t end = at == -1 ? -1 : lseek(fd, 0, SEEK_END);
	if (end == -1 || lseek(fd, at, SEEK_SET) == -1)
		return -1;
	st->st_size = end;
	Registers stamp = {0x5700, static_cast<unsigned int>(fd), 0, 0, 0, 0, false};
	int21(stamp);
	if (stamp.carry)
		return failed(stamp.ax);
	st->st_dostime = (static_cast<unsigned long>(stamp.dx) << 16) | stamp.cx;
	return 0;
}

/*
 * A drive's root has no directory entry, so no attributes on a FAT disk;
 * its canonical name is the only one that ends in a backslash.
 */
int dosattributes(const char *name)
{
	Registers r = {0x4300, 0, 0, near(name), 0, 0, false};
	int21(r);
	if (!r.carry)
		return static_cast<int>(r.cx);
	int error = failed(r.ax);
	char canonical[NAMESIZE];
	Registers root = {0x6000, 0, 0, 0, near(name), near(canonical), false};
	int21(root);
	canonical[NAMESIZE - 1] = '\0';
	size_t length = root.carry ? 0 : strlen(canonical);
	return length > 0 && canonical[length - 1] == '\\' ? DOS_DIRECTORY : error;
}

const char *truename(int fd)
{
	if (!known(fd) || handles[fd].truename[0] == '\0')
		return nullptr;
	return handles[fd].truename;
}

int fputs(const char *text, FILE *stream)
{
	return writetext(stream->fd, text) == EOF ? EOF : 0;
}

int printf(const char *format, ...)
{
	__builtin_va_list arguments;
	char piece[128];
	size_t length = 0;
	int total = 0;

	__builtin_va_start(arguments, format);
	for (const char *p = format;; p++) {
		const char *text = nullptr;
		if (*p == '%' && p[1] == 's') {
			text = __builtin_va_arg(arguments, const char *);
			p++;
		} else if (*p == '%' && p[1] == '%') {
			p++;
		}
		if (text || *p == '\0' || length + 1 >= sizeof piece) {
			piece[length] = '\0';
			int written = writetext(1, piece);
			if (written == EOF || (text && writetext(1, text) == EOF)) {
				total = EOF;
				break;
			}
			total += written;
			length = 0;
		}
		if (*p == '\0')
			break;
		if (!text)
			piece[length++] = *p;
	}
	__builtin_va_end(arguments);
	return total;
}

/*
 * The streams are unbuffered, but DOSBox keeps a buffer of its own for a
 * handle on a host folder and writes it out only when the handle moves or
 * closes: a seek that stays in place makes it write out what it holds.
 * On a device, NUL included, the seek changes nothing.
 */
int fflush(FILE *stream)
{
	lseek(stream->fd, 0, SEEK_CUR);
	return 0;
}

void *memcpy(void *to, const void *from, size_t count)
{
	char *target = static_cast<char *>(to);
	const char *source = static_cast<const char *>(from);
	while (count-- > 0)
		*target++ = *source++;
	return to;
}

void *memmove(void *to, const void *from, size_t count)
{
	char *target = static_cast<char *>(to);
	const char *source = static_cast<const char *>(from);
	if (target < source)
		return memcpy(to, from, count);
	while (count-- > 0)
		target[count] = source[count];
	return to;
}

void *memset(void *to, int byte, size_t count)
{
	char *target = static_cast<char *>(to);
	while (count-- > 0)
		*target++ = static_cast<char>(byte);
	return to;
}

int memcmp(const void *a, const void *b, size_t count)
{
	const unsigned char *x = static_cast<const unsigned char *>(a);
	const unsigned char *y = static_cast<const unsigned char *>(b);
	for (; count > 0; count--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}

size_t strlen(const char *text)
{
	size_t length = 0;
	while (text[length] != '\0')
		length++;
	return length;
}

int strcmp(const char *a, const char *b)
{
	for (; *a != '\0' && *a == *b; a++, b++)
		;
	return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

}
