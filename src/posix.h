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
 * Handle numbers looked at where the system lists none: Linux's default
 * ceiling of open files (nr_open), above what the BSDs and macOS give one
 * process.  About 0.3 s of fstat calls, paid only for a pipe.
 */
enum { HANDLENUMBERS = 1 << 20 };

/*
 * Any handle may hold a pipe: "/dev/stdout", "/dev/fd/3", "<(gen)", a FIFO
 * the output goes into.  A read of a pipe whose only writer is this process
 * would wait for ever (or take bytes meant for its reader), and so would a
 * write into one whose only reader it is.  Every handle but `fd` is looked
 * at, as Linux lists them in /proc, else every number below HANDLENUMBERS:
 * a handle opened before the limit of open files was lowered lies above
 * it.  A handle that cannot be looked at may hold either end, and so may
 * one past HANDLENUMBERS where the hard limit allows it: -1.  Costs
 * nothing but for a pipe.
 */
static int pipeends(int fd, const struct stat *pipe)
{
	int ends = 0;

	if (!S_ISFIFO(pipe->st_mode))
		return 0;
#ifdef __linux__
	/* Unreadable when no handle is left for it, or with no /proc (a chroot). */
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
	if (getrlimit(RLIMIT_NOFILE, &limit) == -1 ||
	    (limit.rlim_max != RLIM_INFINITY && limit.rlim_max > HANDLENUMBERS))
		return -1;
	for (int held = 0; held < HANDLENUMBERS; held++)
		if (held != fd && !addends(held, pipe, &ends))
			return -1;
	return ends;
}

/*
 * Past a file size limit a write fails with EFBIG, but only where SIGXFSZ
 * is ignored; at its default the signal ends the process with no word.
 */
static void ignoresizesignal()
{
	signal(SIGXFSZ, SIG_IGN);
}

/*
 * The line goes out in one write, carried on after an interruption or a
 * short count, which stdio would take for a failure.  A name longer than
 * any path goes through stdio.  A closed standard output takes no report
 * and is no failure; one open for reading only is.
 */
static bool report(const char *format, const char *destfile)
{
	char line[4096];
	int length = snprintf(line, sizeof line, format, destfile);
	bool written = true;

	if (length < 0 || length >= static_cast<int>(sizeof line)) {
		written = printf(format, destfile) >= 0 && fflush(stdout) == 0 && !ferror(stdout);
	} else {
		for (const char *at = line; written && length > 0;) {
			ssize_t count = write(1, at, static_cast<size_t>(length));

			if (count == -1 && errno == EINTR)
				continue;
			written = count > 0;
			at += count;
			length -= static_cast<int>(count);
		}
	}
	return written || (errno == EBADF && fcntl(1, F_GETFD) == -1);
}

/*
 * Whether a file's size or its modification time moved between two looks
 * at it.  Not its change time: reading a message queue's file sets that.
 * The modification time does not count where the copy wrote into the file
 * itself (`written` is the file it wrote).
 */
static bool changed(const struct stat *before, const struct stat *after, const struct stat *written)
{
#ifdef __APPLE__
	const struct timespec &beforetime = before->st_mtimespec, &aftertime = after->st_mtimespec;
#else
	const struct timespec &beforetime = before->st_mtim, &aftertime = after->st_mtim;
#endif
	if (after->st_dev == written->st_dev && after->st_ino == written->st_ino)
		return before->st_size != after->st_size;
	return before->st_size != after->st_size || beforetime.tv_sec != aftertime.tv_sec ||
	       beforetime.tv_nsec != aftertime.tv_nsec;
}

/* A directory opens for reading here, and fails at its first read. */
static bool isdirectory(const char *) { return false; }

#endif
