/* Byte and string helpers of the DOS host layer. */
#ifndef CMPCPY_DOS_STRING_H
#define CMPCPY_DOS_STRING_H

#include <sys/types.h>

#ifndef NULL
/* Stands back when another header has already defined NULL. */
#define NULL __null
#endif

#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *to, const void *from, size_t count);
/* Unlike with memcpy, the two ranges may overlap: the bytes arrive as if through a separate
   buffer. */
void *memmove(void *to, const void *from, size_t count);
void *memset(void *to, int byte, size_t count);
int memcmp(const void *a, const void *b, size_t count);
size_t strlen(const char *text);
int strcmp(const char *a, const char *b);
#ifdef __cplusplus
}
#endif

#endif
