/* Ending the program: the status reaches the caller's errorlevel. */
#ifndef CMPCPY_DOS_STDLIB_H
#define CMPCPY_DOS_STDLIB_H

#include <sys/types.h>

#ifndef NULL
#define NULL __null
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

#ifdef __cplusplus
extern "C" {
#endif
[[noreturn]] void exit(int status);
#ifdef __cplusplus
}
#endif

#endif
