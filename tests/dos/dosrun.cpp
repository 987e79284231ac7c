/*
 * DOSRUN [/0-] [/1|/1=NAME|/1-] PREFIX PROGRAM [ARG...]: the tests'
 * launcher inside DOSBox.
 * DOSRUN [...] PREFIX PROGRAM @FILE: the same with PROGRAM's command tail
 * read from FILE and handed over as DOS hands over a typed line: a longer
 * line is cut to its first 126 characters.
 *
 * DOSBox's shell cannot redirect standard error, and it opens an output
 * redirection before it looks at the last exit status.  This program runs
 * PROGRAM with its standard output in PREFIX.OUT and its standard error in
 * PREFIX.ERR (INT 21h 46h points the handles there), and writes PROGRAM's
 * exit status to PREFIX.ST as a decimal number, or "exec failed N" when
 * DOS could not start it.  With /1 standard output stays as the launcher
 * got it (the console, or a file the shell's ">" or ">>" opened); with
 * /1=NAME it is NAME, created or truncated by the launcher; with /1- it
 * is closed.  /0- closes standard input.  PROGRAM gets a copy of the
 * launcher's environment.  A critical error (a drive that is not ready)
 * fails its call instead of asking the absent user.  Built with the tool's
 * own DOS host layer.
 */

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

/* What INT 21h 4Bh 00h takes: the environment, the command tail, two FCBs. */
struct ExecBlock {
	unsigned short environment; /* 0: a copy of ours */
	unsigned short tailoffset, tailsegment;
	unsigned short fcb1offset, fcb1segment;
	unsigned short fcb2offset, fcb2segment;
} __attribute__((packed));

unsigned short segment(void)
{
	unsigned short value;
	asm("movw %%cs, %0" : "=r"(value));
	return value;
}

unsigned short near(const void *pointer)
{
	return static_cast<unsigned short>(reinterpret_cast<unsigned long>(pointer));
}

char *append(char *to, const char *text)
{
	while (*text != '\0')
		*to++ = *text++;
	*to = '\0';
	return to;
}

char *number(char *to, unsigned int value)
{
	char digits[12];
	int count = 0;
	do
		digits[count++] = static_cast<char>('0' + value % 10);
	while ((value /= 10) != 0);
	while (count > 0)
		*to++ = digits[--count];
	*to = '\0';
	return to;
}

int createfile(const char *prefix, const char *suffix)
{
	char name[128];
	append(append(name, prefix), suffix);
	return open(name, O_WRONLY | O_CREAT | O_TRUNC);
}

void record(const char *prefix, const char *text)
{
	int fd = createfile(prefix, ".ST");
	if (fd == -1 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
		exit(3);
	close(fd);
}

} // namespace

extern "C" {
/* The stack pointer across the child's run: DOS 2 did not keep it. */
unsigned long dosrun_stack;
/* INT 24h: fail the call (AL = 3) and return to DOS. */
void dosrun_critical(void);
asm(".globl dosrun_critical\n"
    "dosrun_critical:\n"
    "\t.byte 0xb0, 0x03, 0xcf\n"); /* mov al, 3; iret */
}

int main(int argc, char *argv[])
{
	static char tail[128];
	static char line[256];
	static char fcb[37];
	static ExecBlock block;
	char text[32];
	unsigned int ax, bx, dx;
	bool nomemory, failed;

	const char *output = nullptr;
	bool noinput = false;
	for (; argc > 1 && argv[1][0] == '/'; argv++, argc--) {
		if (argv[1][1] == '1')
			output = argv[1] + 2;
		else if (strcmp(argv[1], "/0-") == 0)
			noinput = true;
		else
			return 2;
	}
	if (argc < 3)
		return 2;
	const char *prefix = argv[1];
	const char *program = argv[2];

	/* The tail as DOS hands it over: count, the text from a blank, CR. */
	char *end = tail + 1;
	if (argc == 4 && argv[3][0] == '@') {
		int fd = open(argv[3] + 1, O_RDONLY);
		ssize_t count = fd == -1 ? -1 : read(fd, line, sizeof line);
		if (count < 0 || count == sizeof line)
			return 2;
		close(fd);
		if (count > 126)
			count = 126;
		memcpy(end, line, count);
		end += count;
		argc = 0;
	}
	for (int i = 3; i < argc; i++) {
		if (end - tail + strlen(argv[i]) + 2 > sizeof tail)
			return 2;
		*end++ = ' ';
		end = append(end, argv[i]);
	}
	tail[0] = static_cast<char>(end - tail - 1);
	*end = '\r';

	int err = createfile(prefix, ".ERR");
	if (err == -1 || dup2(err, 2) == -1)
		return 3;
	close(err);
	if (!output || output[0] == '=') {
		int out = output ? open(output + 1, O_WRONLY | O_CREAT | O_TRUNC)
				 : createfile(prefix, ".OUT");
		if (out == -1 || dup2(out, 1) == -1)
			return 3;
		close(out);
	} else if (output[0] == '-') {
		close(1);
	}
	if (noinput)
		close(0);

	/* INT 21h 25h: the critical error handler, inherited by the child. */
	ax = 0x2524;
	dx = near(reinterpret_cast<const void *>(&dosrun_critical));
	asm volatile("int $0x21" : "+a"(ax), "+d"(dx) : : "memory");

	/* A .COM program owns all memory: keep 64 KiB, free the rest for the child. */
	ax = 0x4a00;
	bx = 0x1000;
	asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(nomemory) : : "memory");
	if (nomemory)
		return 4;

	block.environment = 0;
	block.tailoffset = near(tail);
	block.fcb1offset = block.fcb2offset = near(fcb);
	block.tailsegment = block.fcb1segment = block.fcb2segment = segment();
	ax = 0x4b00;
	bx = near(&block);
	dx = near(program);
	asm volatile("pushl %%ebp\n\t"
		     "movl %%esp, %%cs:dosrun_stack\n\t"
		     "int $0x21\n\t"
		     "movw %%cs, %%bp\n\t"
		     "movw %%bp, %%ds\n\t"
		     "movw %%bp, %%es\n\t"
		     "movw %%bp, %%ss\n\t"
		     "movl %%cs:dosrun_stack, %%esp\n\t"
		     "popl %%ebp"
		     : "+a"(ax), "+b"(bx), "+d"(dx), "=@ccc"(failed)
		     :
		     : "ecx", "esi", "edi", "memory");
	if (failed) {
		number(append(text, "exec failed "), ax & 0xffff);
		record(prefix, text);
		return 0;
	}

	/* INT 21h 4Dh: AL the exit status, AH how the child ended (0: exit). */
	ax = 0x4d00;
	asm volatile("int $0x21" : "+a"(ax) : : "memory");
	char *at = number(text, ax & 0xff);
	if ((ax & 0xff00) != 0)
		number(append(at, " ended by "), (ax >> 8) & 0xff);
	record(prefix, text);
	return 0;
}
