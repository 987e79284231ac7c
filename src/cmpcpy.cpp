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
 * by where it lives, not by its name.  Taking two files for one would leave
 * a stale destination, so the answer "one file" must be certain; when it
 * cannot be, the files are compared as any two are.  On POSIX the device and
 * inode of two open files are certain.  On Windows the volume serial number
 * and file index are not: under Wine every drive has serial 0 and the index
 * is the host's inode number, equal across two mounts, and ReFS does not
 * keep the 64-bit index unique.  Two handles that agree there are put to a
 * second test: a byte-range lock belongs to a file, not to a handle or a
 * name, so a lock taken through one handle refuses the same range through
 * the other only when both reach one file.  The range lies far past any
 * file's end, where no reader or writer goes, and is released at once.
 *
 * Names are bytes on POSIX and UTF-8 on Windows, where the manifest makes
 * that the process code page.  A Windows console shows bytes through its
 * own code page, so a report on a console is handed to it as UTF-16, as
 * typed; redirected, it stays UTF-8 bytes.
 *
 * DOS has no inodes.  It makes of any name of a file its canonical name
 * (INT 21h function 60h: drive, full path, "." and ".." resolved, upper
 * case), and the host layer keeps that with each handle it opens.  Two
 * files never share a canonical name, so one name for both is certain.
 * One file may have two (a folder reached through two drives, a network
 * share mounted twice): such a pair, and a name DOS cannot make canonical,
 * is compared as any two files are.  DOS handles never translate bytes;
 * the layer ends the messages' lines in CR LF.
 */
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

static bool samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	HANDLE src = (HANDLE)_get_osfhandle(srcfd);
	HANDLE dest = (HANDLE)_get_osfhandle(destfd);
	BY_HANDLE_FILE_INFORMATION srcinfo, destinfo;
	const DWORD lock = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
	OVERLAPPED pastend = {};

	if (!GetFileInformationByHandle(src, &srcinfo) ||
	    !GetFileInformationByHandle(dest, &destinfo) ||
	    srcinfo.dwVolumeSerialNumber != destinfo.dwVolumeSerialNumber ||
	    srcinfo.nFileIndexHigh != destinfo.nFileIndexHigh ||
	    srcinfo.nFileIndexLow != destinfo.nFileIndexLow)
		return false;
	pastend.Offset = 0xfffffffe;
	pastend.OffsetHigh = 0x7fffffff;
	if (!LockFileEx(src, lock, 0, 1, 0, &pastend))
		return false;
	bool same = !LockFileEx(dest, lock, 0, 1, 0, &pastend) &&
		    GetLastError() == ERROR_LOCK_VIOLATION;
	if (!same)
		UnlockFileEx(dest, 0, 1, 0, &pastend);
	UnlockFileEx(src, 0, 1, 0, &pastend);
	return same;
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
#elif defined(__MSDOS__)
#include <truename.h>
#define O_BINARY 0

static bool samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	const char *src = truename(srcfd);
	const char *dest = truename(destfd);

	return src != NULL && dest != NULL && strcmp(src, dest) == 0;
}

static void report(const char *format, const char *destfile)
{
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

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__MSDOS__)
/*
 * x86 processors since 2013 (AVX2) take 32 bytes at a step, twice the
 * architecture's baseline: the same loop is built for both, and the
 * processor picks.  A DOS program runs in 16-bit mode and keeps to the
 * plain loop.
 */
__attribute__((target("avx2"))) static bool samewordswide(const char *srcblock,
							   const char *destblock)
{
	return samewords(srcblock, destblock);
}

static bool sameblock(const char *srcblock, const char *destblock)
{
	if (__builtin_cpu_supports("avx2"))
		return samewordswide(srcblock, destblock);
	return samewords(srcblock, destblock);
}
#else
/* Kept out of line: inlined into main, GCC 12 no longer unrolled it. */
__attribute__((noinline)) static bool sameblock(const char *srcblock, const char *destblock)
{
	return samewords(srcblock, destblock);
}
#endif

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
	char srcblock[BLOCKSIZE] = {};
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
		report("File `%s' created\n", destfile);
	} else {
		char destblock[BLOCKSIZE] = {};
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
	/*
	 * The report is out before the destination is touched: standard output
	 * may be the destination itself (">> dest", "/dev/stdout"), and a report
	 * still buffered would land in the finished copy.
	 */
	fflush(stdout);
	destfd = openfile(destfile, O_WRONLY | O_CREAT | O_TRUNC);
	if (destfd == -1)
		fail("Cannot create dest file\n");
	/*
	 * A standard stream the caller closed leaves its slot free, and the
	 * destination would take it: a message meant for that stream would then
	 * be written into the copy.  The handle is copied up past those slots (a
	 * copy takes the lowest free one), and the slots are closed again.
	 */
	if (destfd <= 2) {
		int slots[3], taken = 0;

		while (destfd != -1 && destfd <= 2) {
			slots[taken++] = destfd;
			destfd = dup(destfd);
		}
		while (taken > 0)
			close(slots[--taken]);
		if (destfd == -1)
			fail("Cannot create dest file\n");
	}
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
