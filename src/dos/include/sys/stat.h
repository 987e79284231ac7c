/* What fstat tells about a DOS handle: a device, a file or a directory. */
#ifndef CMPCPY_DOS_SYS_STAT_H
#define CMPCPY_DOS_SYS_STAT_H

#include <sys/types.h>

#define S_IFMT 0170000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFREG 0100000
#define S_ISDIR(mode) (((mode) & S_IFMT) == S_IFDIR)
#define S_ISCHR(mode) (((mode) & S_IFMT) == S_IFCHR)
#define S_ISREG(mode) (((mode) & S_IFMT) == S_IFREG)

/*
 * DOS has no device or inode numbers: both are 0.  A file's time is the
 * DOS date (upper half) and time (lower half) of its last write.
 */
struct stat {
	dev_t st_dev;
	ino_t st_ino;
	mode_t st_mode;
	off_t st_size;
	unsigned long st_dostime;
};

#ifdef __cplusplus
extern "C" {
#endif
int fstat(int fd, struct stat *st);
#ifdef __cplusplus
}
#endif

#endif
