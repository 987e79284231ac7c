/* Types of the DOS host layer: a 386 in real mode, 32-bit int and long. */
#ifndef CMPCPY_DOS_SYS_TYPES_H
#define CMPCPY_DOS_SYS_TYPES_H

typedef __SIZE_TYPE__ size_t;
typedef int ssize_t;
/* DOS file offsets are 32 bits, unsigned: wider here, so that one past 2 GiB
 * stays positive and -1 stays a failure. */
typedef long long off_t;
typedef unsigned short mode_t;
typedef unsigned short dev_t;
typedef unsigned short ino_t;

#endif
