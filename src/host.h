/*
 * What differs between the hosts cmpcpy runs on.  The manual, cmpcpy(1),
 * says what each rule means for the user.
 *
 * O_BINARY      Windows opens files in text mode unless told otherwise;
 *               POSIX and DOS never translate.
 * samefile()    whether the open source and destination are one file:
 *               ONEFILE only when that is certain, since the comparison is
 *               then skipped; CANNOTTELL where neither answer is.
 * report()      prints the created/updated line on standard output and
 *               says whether it got there; a closed standard output is no
 *               failure.
 * pipeends()    which ends of a pipe the process holds through its other
 *               handles (READEND, WRITEEND); -1, every bit, where it
 *               cannot tell.
 * ignoresizesignal()  makes a write past the file size limit fail instead
 *               of killing the process, so that the run can say so.  Called
 *               before the tool's first write of any kind (a message or the
 *               copy), so that an equal run makes no call for it.
 * changed()     whether the source's size or modification time moved between
 *               two fstat()s, apart from what the copy itself wrote into it.
 * isdirectory() whether a destination that would not open for reading is
 *               a directory, where the host will not open one at all.
 * WIDE, widewords()  the comparison built for the processor's widest
 *               vectors, and whether this processor has them (x86.h).
 */
#ifndef CMPCPY_HOST_H
#define CMPCPY_HOST_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>

/* What samefile() can say of two open files. */
enum { TWOFILES, ONEFILE, CANNOTTELL };

/* The ends of a pipe that pipeends() finds among the process's handles. */
enum { READEND = 1, WRITEEND = 2 };

#include "x86.h"

#if defined(_WIN32)
#include "win32.h"
#elif defined(__MSDOS__)
#include "dos/host.h"
#else
#include "posix.h"
#endif

#endif
