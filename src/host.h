/*
 * What differs between the hosts cmpcpy runs on.  The manual, cmpcpy(1),
 * says what each rule means for the user.
 *
 * O_BINARY      Windows opens files in text mode unless told otherwise;
 *               POSIX and DOS never translate.
 * samefile()    whether the open source and destination are one file: the
 *               answer "one file" must be certain, since it skips the
 *               comparison.
 * report()      prints the created/updated line on standard output.
 */
#ifndef CMPCPY_HOST_H
#define CMPCPY_HOST_H

#include <stdio.h>
#include <string.h>

#include <sys/stat.h>

#ifdef _WIN32
/*
 * Windows: files are opened in binary mode.  Volume serial number and file
 * index are not certain on their own (Wine gives serial 0 and the host's
 * inode number, which two mounts can share; ReFS does not keep the 64-bit
 * index unique), so equal ones are put to a second test: a byte-range
 * lock belongs to a file, and one taken through the source refuses the
 * same range through the destination only when both are one file.  The
 * byte lies far past any file's end and is released at once.
 *
 * Names are UTF-8 (the manifest makes it the process code page); a report
 * on a console is handed to it as UTF-16, redirected it stays UTF-8.
 */
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

static bool samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	HANDLE src = (HANDLE)_get_osfhandle(srcfd);
	HANDLE dest = (HANDLE)_get_osfhandle(destfd);
	BY_HANDLE_FILE_INFORMATION srcinfo, destinfo;
	const DWORD lock = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
	OVERLAPPED pastend = {};

	if (!GetFileInformationByHandle(src, &srcinfo) ||
	    !GetFileInformationByHandle(dest, &destinfo) ||
	    srcinfo.dwVolumeSerialNumber != destinfo.dwVolumeSerialNumber ||
	    srcinfo.nFileIndexHigh != destinfo.nFileIndexHigh ||
	    srcinfo.nFileIndexLow != destinfo.nFileIndexLow)
		return false;
	pastend.Offset = 0xfffffffe;
	pastend.OffsetHigh = 0x7fffffff;
	if (!LockFileEx(src, lock, 0, 1, 0, &pastend))
		return false;
	bool same = !LockFileEx(dest, lock, 0, 1, 0, &pastend) &&
		    GetLastError() == ERROR_LOCK_VIOLATION;
	if (!same)
		UnlockFileEx(dest, 0, 1, 0, &pastend);
	UnlockFileEx(src, 0, 1, 0, &pastend);
	return same;
}

static void report(const char *format, const char *destfile)
{
	HANDLE console = (HANDLE)_get_osfhandle(_fileno(stdout));
	char line[8192];
	wchar_t wide[8192];
	DWORD mode, written;
	int length = snprintf(line, sizeof line, format, destfile);
	int widelength = 0;

	if (GetConsoleMode(console, &mode) && length > 0 && length < (int)sizeof line)
		widelength = MultiByteToWideChar(CP_UTF8, 0, line, length, wide,
						 sizeof wide / sizeof wide[0]);
	if (widelength <= 0 || !WriteConsoleW(console, wide, widelength, &written, NULL))
		printf(format, destfile);
}

#elif defined(__MSDOS__)
/*
 * DOS: no inodes, but a canonical name for any name of a file (INT 21h
 * function 60h), which the host layer keeps with each handle.  Two files
 * never share one, so equal names are certain; one file reached through two
 * drives is compared.  DOS never translates bytes; the layer ends the
 * messages' lines in CR LF.
 */
#include <truename.h>
#define O_BINARY 0

static bool samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	const char *src = truename(srcfd);
	const char *dest = truename(destfd);

	return src != NULL && dest != NULL && strcmp(src, dest) == 0;
}

static void report(const char *format, const char *destfile)
{
	printf(format, destfile);
}

#else
/* POSIX: device and inode number are certain; names are bytes. */
#define O_BINARY 0

static bool samefile(int, const struct stat *src, int, const struct stat *dest)
{
	return src->st_dev == dest->st_dev && src->st_ino == dest->st_ino;
}

static void report(const char *format, const char *destfile)
{
	printf(format, destfile);
}
#endif

#endif
