/* Handle calls of the DOS host layer. */
#ifndef CMPCPY_DOS_UNISTD_H
#define CMPCPY_DOS_UNISTD_H

#include <sys/types.h>

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

#ifdef __cplusplus
extern "C" {
#endif
/* The result is a 32-bit signed int, so a transfer of more than 2147483647 bytes could not come
   back as a positive count. */
ssize_t read(int fd, void *buffer, size_t count);
ssize_t write(int fd, const void *buffer, size_t count);
off_t lseek(int fd, off_t offset, int whence);
int close(int fd);
int dup(int fd);
int dup2(int fd, int target);
int ftruncate(int fd, off_t length);
#ifdef __cplusplus
}
#endif

#endif
