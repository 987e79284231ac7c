/*
 * cmpcpy - copy srcfile to destfile only when their contents differ
 *
 * A destination that already holds the source's bytes is only read, never
 * written, so its timestamps stay and nothing built from it is rebuilt.
 * Otherwise it is rewritten in place as an exact copy.  Exit status 0 means
 * the destination now holds exactly the source's bytes; every failure is
 * one line on standard error and status 1, and so is the usage, in two.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "host.h"

enum { BLOCKSIZE = 512 };

/* A message under a file size limit must not end the run by a signal. */
[[noreturn]] static void fail(const char *message)
{
	ignoresizesignal();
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
 * A standard output or error the caller closed leaves its slot free, and a
 * file opened there would take it: a message meant for that stream would
 * then be written into the file, or fail as if the stream were there.  The
 * handle is copied up past those slots (a copy takes the lowest free one),
 * and the slots are closed again.  Gives the handle, or -1.
 */
static int aboveoutputs(int fd)
{
	int slots[2], taken = 0;

	while (fd == 1 || fd == 2) {
		slots[taken++] = fd;
		fd = dup(fd);
	}
	while (taken > 0)
		close(slots[--taken]);
	return fd;
}

/*
 * A block is read until it is full or the input ends.  A pipe, a terminal or
 * a socket may hand over its bytes in pieces, and a read of any file may
 * return less than asked (interrupted after some bytes, a network or user
 * space file system): taken at its word, such a pause would look like a
 * difference and rewrite an equal destination.  A full block costs one read.
 */
static ssize_t readblock(int fd, char *block)
{
	ssize_t count = 0;

	while (count < BLOCKSIZE) {
		ssize_t got = read(fd, block + count, BLOCKSIZE - count);

		if (got == -1 && errno == EINTR)
			continue;
		if (got == -1)
			return -1;
		if (got == 0)
			break;
		count += got;
	}
	return count;
}

/*
 * Whether two blocks hold the same bytes, a word at a time: a loop of fixed
 * length that the compiler unrolls and turns into vector code where there
 * are vector registers, instead of the byte at a time of some C libraries'
 * memcmp.  It looks at the whole block, not only at the count just read:
 * the bytes past a short read are the same on both sides, since both blocks
 * start zeroed and the comparison ends at the first pass that differs.
 */
static inline __attribute__((always_inline)) bool samewords(const char *srcblock,
							    const char *destblock)
{
	size_t differ = 0;

#pragma GCC unroll 16
	for (size_t at = 0; at < BLOCKSIZE; at += sizeof differ) {
		size_t srcword, destword;

		memcpy(&srcword, srcblock + at, sizeof srcword);
		memcpy(&destword, destblock + at, sizeof destword);
		differ |= srcword ^ destword;
	}
	return differ == 0;
}

/* The processor picks the comparison built for its widest vectors. */
WIDE static bool samewordswide(const char *srcblock, const char *destblock)
{
	return samewords(srcblock, destblock);
}

static bool sameblock(const char *srcblock, const char *destblock)
{
	if (widewords())
		return samewordswide(srcblock, destblock);
	return samewords(srcblock, destblock);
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

/*
 * A regular file that cannot be sought back (some pseudo files) is opened
 * again by its name, as long as that still reaches the same file.
 */
static int reopen(const char *name, int fd, const struct stat *opened)
{
	struct stat again;
	int fresh = aboveoutputs(openfile(name, O_RDONLY));

	if (fresh == -1 || fstat(fresh, &again) == -1 || again.st_dev != opened->st_dev ||
	    again.st_ino != opened->st_ino)
		fail("Cannot rewind src file\n");
	close(fd);
	return fresh;
}

int main(int argc, char *argv[])
{
	char srcblock[BLOCKSIZE] = {};
	ssize_t srccount;
	off_t consumed = 0;
	struct stat srcstat, deststat, endstat;
	int srcfd, destfd;

	if (argc < 3) {
		ignoresizesignal();
		fputs("Usage: cmpcpy <srcfile> <destfile>\n", stderr);
		fputs("If srcfile is different than destfile, "
		      "srcfile is copied to destfile.\n", stderr);
		return 1;
	}
	const char *srcfile = argv[1];
	const char *destfile = argv[2];

	/*
	 * A directory may open for reading, but it has no bytes to copy; a pipe
	 * this process writes itself ("/dev/stdout") would give its own output.
	 */
	srcfd = aboveoutputs(openfile(srcfile, O_RDONLY));
	if (srcfd == -1 || fstat(srcfd, &srcstat) == -1 || S_ISDIR(srcstat.st_mode) ||
	    (pipeends(srcfd, &srcstat) & WRITEEND))
		fail("Cannot open src file\n");

	/*
	 * A destination that cannot be read is taken as absent, and so is a
	 * pipe this process writes itself: no other writer would end a read of
	 * it.  The copy then goes down that pipe.  One this process reads
	 * itself is compared, but cannot take a copy; one it holds both ends
	 * of can do neither.
	 */
	int destends = 0;
	destfd = openfile(destfile, O_RDONLY);
	if (destfd != -1 && (fstat(destfd, &deststat) == -1 ||
			     (destends = pipeends(destfd, &deststat)) == -1))
		fail("Cannot read dest file\n");
	if ((destends & READEND) && (destends & WRITEEND))
		fail("Cannot write dest file\n");
	if (destends & WRITEEND) {
		close(destfd);
		destfd = -1;
	}
	if (destfd == -1) {
		if (isdirectory(destfile))
			fail("Cannot read dest file\n");
		ignoresizesignal();
		if (!report("File `%s' created\n", destfile))
			fail("Cannot write standard output\n");
		/*
		 * Nothing read yet, but on the BSDs and macOS "/dev/fd/N" shares
		 * the caller's handle and its place; a pipe cannot, and needs not.
		 */
		lseek(srcfd, 0, SEEK_SET);
	} else {
		char destblock[BLOCKSIZE] = {};

		/* A file always equals itself, even while another process appends. */
		int same = samefile(srcfd, &srcstat, destfd, &deststat);
		if (same == ONEFILE)
			return 0;
		for (;;) {
			srccount = readblock(srcfd, srcblock);
			if (srccount == -1)
				fail("Cannot read src file\n");
			consumed += srccount;
			ssize_t destcount = readblock(destfd, destblock);
			if (destcount == -1)
				fail("Cannot read dest file\n");
			if (srccount != destcount ||
			    !sameblock(srcblock, destblock))
				break;
			if (srccount == 0)
				return 0; /* equal: the destination stays untouched */
		}
		/* Two files shown under one identity must not be taken for one. */
		if (same == CANNOTTELL)
			fail("Cannot tell whether src file and dest file are one file\n");
		/*
		 * The copy rereads the source from its start: a pipe that gave
		 * bytes to the comparison cannot give them again, and one this
		 * process reads itself would take the copy back.  Both stop
		 * before the report, which would promise a copy.
		 */
		if (lseek(srcfd, 0, SEEK_SET) == -1 && consumed > 0) {
			if (!S_ISREG(srcstat.st_mode))
				fail("Cannot rewind src file\n");
			srcfd = reopen(srcfile, srcfd, &srcstat);
		}
		if (destends & READEND)
			fail("Cannot write dest file\n");
		close(destfd);
		ignoresizesignal();
		if (!report("File `%s' updated\n", destfile))
			fail("Cannot write standard output\n");
	}

	/*
	 * The report is out before the destination is touched: standard output
	 * may be the destination itself (">> dest", "/dev/stdout"), and a report
	 * still buffered would land in the finished copy.
	 *
	 * The copy goes over the destination from its first byte, and only then
	 * is what lies past its end cut off.  Why that never loses a byte where
	 * the name reaches the source's own file under another identity (an
	 * overlay's merged and upper names, a view and its original): each
	 * block goes back where it was read from, appended bytes lie past the
	 * block being written, and the cut comes only where the file was longer
	 * when opened than all that was read, which a growing file never is.
	 */
	destfd = aboveoutputs(openfile(destfile, O_WRONLY | O_CREAT));
	if (destfd == -1 || fstat(destfd, &deststat) == -1)
		fail("Cannot create dest file\n");
	if (pipeends(destfd, &deststat) & READEND)
		fail("Cannot write dest file\n");
	off_t copied = 0;
	while ((srccount = readblock(srcfd, srcblock)) != 0) {
		if (srccount == -1)
			fail("Cannot read src file\n");
		if (!writeblock(destfd, srcblock, srccount))
			fail("Cannot write dest file\n");
		copied += srccount;
	}
	/*
	 * A source whose size or modification time moved while it was read
	 * gave no whole state of itself.  Pseudo files make their size up, but
	 * keep it and their times; a pipe's times move with every write, so
	 * only regular files are asked.  Checked before the cut, which it then spares.
	 */
	if (S_ISREG(srcstat.st_mode) &&
	    (fstat(srcfd, &endstat) == -1 || changed(&srcstat, &endstat, &deststat)))
		fail("Cannot read src file\n");
	int cut = 0;
	if (S_ISREG(deststat.st_mode) && deststat.st_size > copied)
		do
			cut = ftruncate(destfd, copied);
		while (cut == -1 && errno == EINTR);
	/* Some file systems drop the cut without a word (a FAT image in user space). */
	if (cut == -1 || (S_ISREG(deststat.st_mode) &&
			  (fstat(destfd, &endstat) == -1 || endstat.st_size != copied)))
		fail("Cannot write dest file\n");
	close(srcfd);
	/*
	 * Some file systems report a failed write only when it is closed.  An
	 * interrupted close has still released the handle and kept the data
	 * (Linux, the BSDs); closing again could close another's handle.
	 */
	if (close(destfd) == -1 && errno != EINTR)
		fail("Cannot write dest file\n");
	return 0;
}
