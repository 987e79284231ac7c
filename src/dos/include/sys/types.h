/* Types of the DOS host layer: a 386 in real mode, 32-bit int and long. */
#ifndef CMPCPY_DOS_SYS_TYPES_H
#define CMPCPY_DOS_SYS_TYPES_H

typedef __SIZE_TYPE__ size_t;
typedef int ssize_t;
typedef long off_t; /* DOS file offsets are 32 bits */
typedef unsigned short mode_t;
typedef unsigned short dev_t;
typedef unsigned short ino_t;

#endif
