/*
 * cmpcpy - copy srcfile to destfile only when their contents differ
 *
 * A destination that already holds the source's bytes is only read, never
 * written, so its timestamps stay and nothing built from it is rebuilt.
 * Otherwise it is rewritten in place as an exact copy.  Exit status 0 means
 * the destination now holds exactly the source's bytes; every failure is
 * one line on standard error and status 1.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/*
 * What differs between hosts.
 *
 * Files are copied byte for byte.  Windows opens them in text mode unless
 * told otherwise (CR LF read as LF, ^Z taken as the end); POSIX hosts never
 * translate and have no such flag.  The messages keep the host's text mode.
 *
 * Two names may reach one file (a link, "./name"), and an open file is known
 * by where it lives, not by its name: its device and inode on POSIX; on
 * Windows, whose struct stat has no inode, its volume serial number and file
 * index.
 *
 * Names are bytes on POSIX and UTF-8 on Windows, where the manifest makes
 * that the process code page.  A Windows console shows bytes through its
 * own code page, so a report on a console is handed to it as UTF-16, as
 * typed; redirected, it stays UTF-8 bytes.
 */
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

static bool samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	BY_HANDLE_FILE_INFORMATION src, dest;

	return GetFileInformationByHandle((HANDLE)_get_osfhandle(srcfd), &src) &&
	       GetFileInformationByHandle((HANDLE)_get_osfhandle(destfd), &dest) &&
	       src.dwVolumeSerialNumber == dest.dwVolumeSerialNumber &&
	       src.nFileIndexHigh == dest.nFileIndexHigh &&
	       src.nFileIndexLow == dest.nFileIndexLow;
}

static void report(const char *format, const char *destfile)
{
	HANDLE console = (HANDLE)_get_osfhandle(_fileno(stdout));
	char line[8192];
	wchar_t wide[8192];
	DWORD mode, written;
	int length = snprintf(line, sizeof line, format, destfile);
	int widelength = 0;

	if (GetConsoleMode(console, &mode) && length > 0 && length < (int)sizeof line)
		widelength = MultiByteToWideChar(CP_UTF8, 0, line, length, wide,
						 sizeof wide / sizeof wide[0]);
	if (widelength <= 0 || !WriteConsoleW(console, wide, widelength, &written, NULL))
		printf(format, destfile);
}
#else
#define O_BINARY 0

static bool samefile(int, const struct stat *src, int, const struct stat *dest)
{
	return src->st_dev == dest->st_dev && src->st_ino == dest->st_ino;
}

static void report(const char *format, const char *destfile)
{
	printf(format, destfile);
}
#endif

enum { BLOCKSIZE = 512 };

[[noreturn]] static void fail(const char *message)
{
	fputs(message, stderr);
	exit(1);
}

/* Calls interrupted by a signal are repeated, not taken as failures. */
static int openfile(const char *name, int flags)
{
	int fd;

	do
		fd = open(name, flags | O_BINARY, 0666);
	while (fd == -1 && errno == EINTR);
	return fd;
}

/*
 * A pipe, a terminal or a socket may hand over its bytes in pieces, so for
 * them the block is filled until it is full or the input ends; otherwise a
 * pause of the writer would look like a difference.  A regular file reads
 * short only at its end and gets exactly one read per block.
 */
static ssize_t readblock(int fd, char *block, bool inpieces)
{
	ssize_t count = 0;

	for (;;) {
		ssize_t got = read(fd, block + count, BLOCKSIZE - count);

		if (got == -1 && errno == EINTR)
			continue;
		if (got == -1)
			return -1;
		count += got;
		if (got == 0 || count == BLOCKSIZE || !inpieces)
			return count;
	}
}

/* A short write is carried on from where it stopped. */
static bool writeblock(int fd, const char *block, ssize_t count)
{
	while (count > 0) {
		ssize_t written = write(fd, block, count);

		if (written == -1 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		block += written;
		count -= written;
	}
	return true;
}

int main(int argc, char *argv[])
{
	char srcblock[BLOCKSIZE];
	ssize_t srccount;
	off_t consumed = 0;
	struct stat srcstat;
	int srcfd, destfd;

	if (argc < 3) {
		fputs("Usage: cmpcpy <srcfile> <destfile>\n", stderr);
		fputs("If srcfile is different than destfile, "
		      "srcfile is copied to destfile.\n", stderr);
		return 1;
	}
	const char *srcfile = argv[1];
	const char *destfile = argv[2];

	/* A directory may open for reading, but it has no bytes to copy. */
	srcfd = openfile(srcfile, O_RDONLY);
	if (srcfd == -1 || fstat(srcfd, &srcstat) == -1 ||
	    S_ISDIR(srcstat.st_mode))
		fail("Cannot open src file\n");
	bool srcinpieces = !S_ISREG(srcstat.st_mode);

	/* A destination that cannot be read is taken as absent. */
	destfd = openfile(destfile, O_RDONLY);
	if (destfd == -1) {
		report("File `%s' created\n", destfile);
	} else {
		char destblock[BLOCKSIZE];
		struct stat deststat;

		if (fstat(destfd, &deststat) == -1)
			fail("Cannot read dest file\n");
		/*
		 * A file always equals itself.  Comparing it with itself while
		 * another process appends to it would see a difference, and the
		 * copy would then truncate the very file it reads.
		 */
		if (samefile(srcfd, &srcstat, destfd, &deststat))
			return 0;
		bool destinpieces = !S_ISREG(deststat.st_mode);
		for (;;) {
			srccount = readblock(srcfd, srcblock, srcinpieces);
			if (srccount == -1)
				fail("Cannot read src file\n");
			consumed += srccount;
			ssize_t destcount = readblock(destfd, destblock, destinpieces);
			if (destcount == -1)
				fail("Cannot read dest file\n");
			if (srccount != destcount ||
			    memcmp(srcblock, destblock, (size_t)srccount) != 0)
				break;
			if (srccount == 0)
				return 0; /* equal: the destination stays untouched */
		}
		report("File `%s' updated\n", destfile);
		close(destfd);
	}

	/*
	 * The copy starts again from the source's first byte.  A pipe cannot
	 * be rewound, which only matters once the comparison has taken bytes
	 * from it: copying the rest would leave a truncated destination.
	 */
	if (lseek(srcfd, 0, SEEK_SET) == -1 && consumed > 0)
		fail("Cannot rewind src file\n");
	destfd = openfile(destfile, O_WRONLY | O_CREAT | O_TRUNC);
	if (destfd == -1)
		fail("Cannot create dest file\n");
	while ((srccount = readblock(srcfd, srcblock, srcinpieces)) != 0) {
		if (srccount == -1)
			fail("Cannot read src file\n");
		if (!writeblock(destfd, srcblock, srccount))
			fail("Cannot write dest file\n");
	}
	close(srcfd);
	/* Some file systems report a failed write only when it is closed. */
	if (close(destfd) == -1 && errno != EINTR)
		fail("Cannot write dest file\n");
	return 0;
}
