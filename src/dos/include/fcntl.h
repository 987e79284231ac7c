/* Opening files through DOS handles; every handle is binary. */
#ifndef CMPCPY_DOS_FCNTL_H
#define CMPCPY_DOS_FCNTL_H

#include <sys/types.h>

#define O_RDONLY 0x0000
#define O_WRONLY 0x0001
#define O_RDWR 0x0002
#define O_ACCMODE 0x0003
#define O_CREAT 0x0100
#define O_TRUNC 0x0200

#ifdef __cplusplus
extern "C" {
#endif
int open(const char *name, int flags, ...);
#ifdef __cplusplus
}
#endif

#endif
