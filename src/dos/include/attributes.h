/*
 * The attributes DOS keeps with a name (INT 21h function 4300h): they tell
 * a directory, which DOS will not open, from a file that is missing.
 */
#ifndef CMPCPY_DOS_ATTRIBUTES_H
#define CMPCPY_DOS_ATTRIBUTES_H

#define DOS_DIRECTORY 0x10

#ifdef __cplusplus
extern "C" {
#endif
/* The attributes of what name reaches, or -1 when DOS finds nothing there. */
int dosattributes(const char *name);
#ifdef __cplusplus
}
#endif

#endif
