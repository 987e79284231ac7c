/* The failures of the DOS host layer's calls, by their POSIX names. */
#ifndef CMPCPY_DOS_ERRNO_H
#define CMPCPY_DOS_ERRNO_H

#define ENOENT 2
#define EINTR 4 /* never set: DOS calls are not interrupted */
#define EIO 5
#define EBADF 9
#define EACCES 13
#define EEXIST 17
#define EINVAL 22
#define EMFILE 24
#define ENOSPC 28

#ifdef __cplusplus
extern "C" {
#endif
extern int errno;
#ifdef __cplusplus
}
#endif

#endif
