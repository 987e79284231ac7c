/*
 * cmpcpy - copy srcfile to destfile only when their contents differ
 *
 * A destination that already holds the source's bytes is only read, never
 * written, so its timestamps stay and nothing built from it is rebuilt.
 * Otherwise it is rewritten in place as an exact copy.  Exit status 0 means
 * the destination now holds exactly the source's bytes; every failure is
 * one line on standard error and status 1.
 */

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/*
 * Files are copied byte for byte.  Windows opens them in text mode unless
 * told otherwise (CR LF read as LF, ^Z taken as the end); POSIX hosts never
 * translate and have no such flag.  The messages keep the host's text mode.
 */
#ifndef O_BINARY
#define O_BINARY 0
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

static ssize_t readblock(int fd, char *block)
{
	ssize_t count;

	do
		count = read(fd, block, BLOCKSIZE);
	while (count == -1 && errno == EINTR);
	return count;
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

	/* A destination that cannot be read is taken as absent. */
	destfd = openfile(destfile, O_RDONLY);
	if (destfd == -1) {
		printf("File `%s' created\n", destfile);
	} else {
		char destblock[BLOCKSIZE];

		for (;;) {
			srccount = readblock(srcfd, srcblock);
			if (srccount == -1)
				fail("Cannot read src file\n");
			consumed += srccount;
			ssize_t destcount = readblock(destfd, destblock);
			if (destcount == -1)
				fail("Cannot read dest file\n");
			if (srccount != destcount ||
			    memcmp(srcblock, destblock, (size_t)srccount) != 0)
				break;
			if (srccount == 0)
				return 0; /* equal: the destination stays untouched */
		}
		printf("File `%s' updated\n", destfile);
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
	while ((srccount = readblock(srcfd, srcblock)) != 0) {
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
