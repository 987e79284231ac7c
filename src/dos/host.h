#ifndef CMPCPY_DOS_HOST_H
#define CMPCPY_DOS_HOST_H

/*
 * DOS: no inodes, but a canonical name for any name of a file (INT 21h
 * function 60h), which the host layer keeps with each handle.  Two files
 * never share one, so equal names are certain; one file reached through two
 * drives is compared.  DOS never translates bytes; the layer ends the
 * messages' lines in CR LF.
 */
#include <attributes.h>
#include <truename.h>
#define O_BINARY 0

static int samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	const char *src = truename(srcfd);
	const char *dest = truename(destfd);

	return src != NULL && dest != NULL && strcmp(src, dest) == 0 ? ONEFILE : TWOFILES;
}

/* No pipes, no file size limit. */
static int pipeends(int, const struct stat *) { return 0; }
static void ignoresizesignal() {}

/*
 * The layer's streams are unbuffered, but DOSBox may hold the line.  A
 * closed standard output is a handle DOS does not know (EBADF).
 */
static bool report(const char *format, const char *destfile)
{
	return (printf(format, destfile) >= 0 && fflush(stdout) == 0) || errno == EBADF;
}

/*
 * The size, and the date and time of the last write, in steps of two
 * seconds.  Whether the copy wrote into the source itself cannot be told
 * (one file through two drives has two canonical names), but such a file
 * differs from itself only while it grows, and then its size moves.
 */
static bool changed(const struct stat *before, const struct stat *after, const struct stat *)
{
	return before->st_size != after->st_size || before->st_dostime != after->st_dostime;
}

/* DOS will not open a directory, but tells its attributes. */
static bool isdirectory(const char *name)
{
	int attributes = dosattributes(name);
	return attributes != -1 && (attributes & DOS_DIRECTORY);
}

#endif
