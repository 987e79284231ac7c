#ifndef CMPCPY_POSIX_H
#define CMPCPY_POSIX_H

/*
 * POSIX: names are bytes.  Device and inode number are certain where the
 * file system gives every file an inode number of its own; a user space
 * or network file system passes on numbers from elsewhere, and may show
 * two files under one.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#define O_BINARY 0

#ifdef __linux__
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/vfs.h>

/*
 * The file systems whose inode numbers are their own, by the magic number
 * statfs(2) gives them: ext2, ext3 and ext4; XFS; Btrfs (each subvolume a
 * device of its own); F2FS; tmpfs and ramfs.  FUSE, network, overlay and
 * any other file system are not certain.
 */
static bool certainids(int fd)
{
	struct statfs filesystem;

	if (fstatfs(fd, &filesystem) == -1)
		return false;
	switch (static_cast<unsigned int>(filesystem.f_type)) {
	case 0xEF53u:	  /* ext2, ext3, ext4 */
	case 0x58465342u: /* XFS */
	case 0x9123683Eu: /* Btrfs */
	case 0xF2F52010u: /* F2FS */
	case 0x01021994u: /* tmpfs */
	case 0x858458F6u: /* ramfs */
		return true;
	}
	return false;
}
#else
/* Which file systems give unique numbers is not known here. */
static bool certainids(int) { return false; }
#endif

static int samefile(int srcfd, const struct stat *src, int, const struct stat *dest)
{
	if (src->st_dev != dest->st_dev || src->st_ino != dest->st_ino)
		return TWOFILES;
	return certainids(srcfd) ? ONEFILE : CANNOTTELL;
}

/* Adds the ends of `pipe` that the handle `fd` holds; false if it cannot tell. */
static bool addends(int fd, const struct stat *pipe, int *ends)
{
	struct stat held;
	int flags;

	if (fstat(fd, &held) == -1)
		return errno == EBADF; /* no such handle */
	if (held.st_dev != pipe->st_dev || held.st_ino != pipe->st_ino)
		return true;
	if ((flags = fcntl(fd, F_GETFL)) == -1)
		return false;
	if ((flags & O_ACCMODE) != O_WRONLY)
		*ends |= READEND;
	if ((flags & O_ACCMODE) != O_RDONLY)
		*ends |= WRITEEND;
	return true;
}

/*
 * Any handle may hold a pipe: "/dev/stdout", "/dev/fd/3", "<(gen)", a FIFO
 * the output goes into.  A read of a pipe whose only writer is this process
 * would wait for ever (or take bytes meant for its reader), and so would a
 * write into one whose only reader it is.  Every handle but `fd` is looked
 * at, as Linux lists them, else each number below the limit of open files.
 * A handle that cannot be looked at may hold either end: -1.  Costs
 * nothing but for a pipe.
 */
static int pipeends(int fd, const struct stat *pipe)
{
	int ends = 0;

	if (!S_ISFIFO(pipe->st_mode))
		return 0;
#ifdef __linux__
	int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	if (folder != -1) {
		alignas(8) char entries[4096];
		long length;
		bool told = true;

		while (told && (length = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0)
			for (long at = 0; told && at < length;) {
				const struct dirent64 *entry = reinterpret_cast<struct dirent64 *>(entries + at);
				int held = atoi(entry->d_name);

				at += entry->d_reclen;
				if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && held != fd &&
				    held != folder)
					told = addends(held, pipe, &ends);
			}
		close(folder);
		return told && length == 0 ? ends : -1;
	}
#endif
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
		return -1;
	for (rlim_t held = 0; held < limit.rlim_cur && held < 1 << 20; held++)
		if (static_cast<int>(held) != fd && !addends(static_cast<int>(held), pipe, &ends))
			return -1;
	return ends;
}

/*
 * Past a file size limit a write fails with EFBIG, but only where SIGXFSZ
 * is ignored; at its default the signal ends the process with no word.
 */
static void keepwriting()
{
	signal(SIGXFSZ, SIG_IGN);
}

/*
 * The line goes out in one write, carried on after an interruption or a
 * short count, which stdio would take for a failure.  A name longer than
 * any path goes through stdio.  A closed standard output takes no report:
 * not a failure (errno EBADF).
 */
static bool report(const char *format, const char *destfile)
{
	char line[4096];
	int length = snprintf(line, sizeof line, format, destfile);

	if (length < 0 || length >= static_cast<int>(sizeof line))
		return printf(format, destfile) >= 0 && fflush(stdout) == 0 && !ferror(stdout);
	for (const char *at = line; length > 0;) {
		ssize_t written = write(1, at, static_cast<size_t>(length));

		if (written == -1 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		at += written;
		length -= static_cast<int>(written);
	}
	return true;
}

#endif
