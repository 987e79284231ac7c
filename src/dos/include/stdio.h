/*
 * The two standard streams of the DOS host layer: unbuffered, written
 * through handles 1 and 2, with each "\n" sent as CR LF, as DOS lines end.
 */
#ifndef CMPCPY_DOS_STDIO_H
#define CMPCPY_DOS_STDIO_H

#include <sys/types.h>

#ifndef NULL
#define NULL __null
#endif

#define EOF (-1)

typedef struct dos_stream {
	int fd;
} FILE;

#ifdef __cplusplus
extern "C" {
#endif
extern FILE dos_stdout, dos_stderr;
#define stdout (&dos_stdout)
#define stderr (&dos_stderr)

int fputs(const char *text, FILE *stream);
/* Knows "%s" and "%%" only. */
int printf(const char *format, ...);
int fflush(FILE *stream);
#ifdef __cplusplus
}
#endif

#endif
