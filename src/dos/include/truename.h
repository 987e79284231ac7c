/*
 * DOS has no inode numbers.  What names a file once is its canonical name,
 * the full path that INT 21h function 60h makes of any name that reaches
 * it (drive, directories, "." and "..", case).  The layer's open asks for
 * it and keeps it with the handle, and dup passes it on.
 */
#ifndef CMPCPY_DOS_TRUENAME_H
#define CMPCPY_DOS_TRUENAME_H

#ifdef __cplusplus
extern "C" {
#endif
/* The canonical name of the file open on fd, or 0 when it is not known. */
const char *truename(int fd);
#ifdef __cplusplus
}
#endif

#endif
