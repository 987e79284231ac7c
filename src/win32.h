#ifndef CMPCPY_WIN32_H
#define CMPCPY_WIN32_H

/*
 * Windows: files are opened in binary mode.  Two open files are one when
 * the system's identity of both agrees and is certain: the 64-bit volume
 * serial and 128-bit file id of a local NTFS or ReFS volume.  Elsewhere
 * (FAT, network shares, Wine, whose serials may be 0 and whose ids are the
 * host's inode numbers) equal identities are put to a test of byte-range locks,
 * which belong to a file, not to a handle or a name.  Under Wine the locks
 * follow the host's identities, as the ids do, and only their "two files"
 * counts.  When that cannot decide either, the caller compares and stops
 * before writing if the files differ.  Identities that differ are two
 * files, as on DOS.
 *
 * Names are UTF-8 (the manifest makes it the process code page); a report
 * on a console is handed to it as UTF-16, redirected it stays UTF-8.
 */
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <wchar.h>
#include <windows.h>

#include <ntsecapi.h>

/* A lock of one byte, refused at once when another lock covers it. */
static bool lockbyte(HANDLE file, ULONGLONG at)
{
	OVERLAPPED where = {};

	where.Offset = (DWORD)at;
	where.OffsetHigh = (DWORD)(at >> 32);
	return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
			  &where);
}

static void unlockbyte(HANDLE file, ULONGLONG at)
{
	OVERLAPPED where = {};

	where.Offset = (DWORD)at;
	where.OffsetHigh = (DWORD)(at >> 32);
	UnlockFileEx(file, 0, 1, 0, &where);
}

/*
 * Whether two handles whose identities agree reach one file, told by locks
 * of one byte P far past any file's end, where no reader or writer goes.
 * P is drawn afresh from the system's random source in each run, from a
 * range of 2^29 bytes that is this process's own (it follows from the
 * process id), so that two runs at once never meet and no other process
 * can know P before the tool has locked it.  Every lock is released before
 * the answer is given.
 *
 *   1. The source takes P.  The source takes it again: a grant means a
 *      file system that keeps no locks: cannot tell.
 *   2. The destination tries P.  A grant while the source holds P puts the
 *      source's lock on another file: two files.  Another process can
 *      refuse a lock, never grant one.
 *   3. The source releases P; now the destination must take it.
 *   4. The source tries P again while the destination holds it: a grant
 *      is two files, as in 2; a refusal completes "one file".
 * Any other answer, at any step, cannot tell.
 *
 * Why "one file" is not another process's doing: with two files, the
 * refusal in 2 needs a foreign lock over P on the destination, and the
 * grant in 3 needs it gone; the refusal in 4 needs a foreign lock over P
 * on the source, taken after 3 released the source's own.  No lock held
 * throughout the run can give all three, nor a comb of one-byte locks over
 * the range (what covers P in 2 still covers it in 3).  One reaction can:
 * a process that locks the whole range on the destination before the run
 * and, once the source has released P, moves its lock of P to the source
 * before the tool's next call.  No test of locks tells that from one file.
 *
 * Any other refusal (a lock held by someone on P, a file system without
 * locks) cannot tell; the caller then compares.
 */
static int samebylock(HANDLE src, HANDLE dest)
{
	ULONGLONG drawn;

	if (!RtlGenRandom(&drawn, sizeof drawn))
		return CANNOTTELL;
	const ULONGLONG probe = (1ULL << 62) + ((ULONGLONG)GetCurrentProcessId() << 29) +
				drawn % (1ULL << 29);
	int answer = CANNOTTELL;

	if (!lockbyte(src, probe))
		return CANNOTTELL;
	if (lockbyte(src, probe)) {
		unlockbyte(src, probe);
		unlockbyte(src, probe);
		return CANNOTTELL;
	}
	if (GetLastError() != ERROR_LOCK_VIOLATION) {
		unlockbyte(src, probe);
		return CANNOTTELL;
	}
	if (lockbyte(dest, probe)) {
		unlockbyte(dest, probe);
		unlockbyte(src, probe);
		return TWOFILES;
	}
	bool refused = GetLastError() == ERROR_LOCK_VIOLATION;
	unlockbyte(src, probe);
	if (!refused || !lockbyte(dest, probe))
		return CANNOTTELL;
	if (lockbyte(src, probe)) {
		answer = TWOFILES;
		unlockbyte(src, probe);
	} else if (GetLastError() == ERROR_LOCK_VIOLATION) {
		answer = ONEFILE;
	}
	unlockbyte(dest, probe);
	return answer;
}

/*
 * The volume a file lies on, as the name of a local volume; false for a
 * network file, which has none.  Cloned volumes share serial and ids.
 */
static bool volumeof(HANDLE file, wchar_t *volume, DWORD size)
{
	DWORD length = GetFinalPathNameByHandleW(file, volume, size, VOLUME_NAME_GUID);
	wchar_t *end = length > 4 && length < size ? wcschr(volume + 4, L'\\') : NULL;

	if (end == NULL)
		return false;
	*end = L'\0';
	return true;
}

/*
 * Wine's ntdll names its version, unless a setting of some Wine builds
 * hides that from programs; its registry holds a key of its own whatever
 * the setting.  Windows has neither; a stray key of that name there costs
 * only the shortcut of a certain identity.
 */
static bool underwine()
{
	HKEY key;

	if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != NULL)
		return true;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wine", 0, KEY_QUERY_VALUE, &key) !=
	    ERROR_SUCCESS)
		return false;
	RegCloseKey(key);
	return true;
}

/*
 * Whether an identity two handles share is certain.  A serial or id of 0
 * is no identity; FAT's ids are places in a folder; a network file's come
 * from a server that may join many file systems in one share.  Wine gives
 * the host's inode number, and the serial of the drive whose root is the
 * nearest folder above the file on its host file system (0 if none): two
 * drives may share a serial, a view in user space at a drive's root shows
 * other file systems' numbers, and Wine names a host disk, tmpfs and such a
 * view alike (NTFS): nothing it says is certain.
 */
static bool certainid(HANDLE src, HANDLE dest, const FILE_ID_INFO *id)
{
	static const FILE_ID_128 none = {};
	static wchar_t srcvolume[32768], destvolume[32768];
	wchar_t filesystem[MAX_PATH + 1];

	return id->VolumeSerialNumber != 0 && memcmp(&id->FileId, &none, sizeof none) != 0 &&
	       !underwine() &&
	       GetVolumeInformationByHandleW(src, NULL, 0, NULL, NULL, NULL, filesystem,
					     MAX_PATH + 1) &&
	       (wcscmp(filesystem, L"NTFS") == 0 || wcscmp(filesystem, L"ReFS") == 0) &&
	       volumeof(src, srcvolume, 32768) && volumeof(dest, destvolume, 32768) &&
	       wcscmp(srcvolume, destvolume) == 0;
}

/* Files without an identity (devices, pipes) are never one file. */
static int samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	HANDLE src = (HANDLE)_get_osfhandle(srcfd);
	HANDLE dest = (HANDLE)_get_osfhandle(destfd);
	FILE_ID_INFO srcid, destid;
	BY_HANDLE_FILE_INFORMATION srcinfo, destinfo;

	if (GetFileInformationByHandleEx(src, FileIdInfo, &srcid, sizeof srcid) &&
	    GetFileInformationByHandleEx(dest, FileIdInfo, &destid, sizeof destid)) {
		if (srcid.VolumeSerialNumber != destid.VolumeSerialNumber ||
		    memcmp(&srcid.FileId, &destid.FileId, sizeof srcid.FileId) != 0)
			return TWOFILES;
		if (certainid(src, dest, &srcid))
			return ONEFILE;
	} else if (!GetFileInformationByHandle(src, &srcinfo) ||
		   !GetFileInformationByHandle(dest, &destinfo) ||
		   srcinfo.dwVolumeSerialNumber != destinfo.dwVolumeSerialNumber ||
		   srcinfo.nFileIndexHigh != destinfo.nFileIndexHigh ||
		   srcinfo.nFileIndexLow != destinfo.nFileIndexLow) {
		return TWOFILES;
	}
	/*
	 * Locks follow the identities too where a file system passes on
	 * numbers from elsewhere: Wine keys them by the host's device and
	 * inode, which a user space file system (a view of other folders) may
	 * show for two files, and a drive letter gets a volume serial whatever
	 * lies under it.  So under Wine the locks never prove one file; nor
	 * where a handle has no volume serial.
	 */
	int answer = samebylock(src, dest);
	DWORD serial;
	if (answer == ONEFILE &&
	    (underwine() || !GetVolumeInformationByHandleW(src, NULL, 0, &serial, NULL, NULL, NULL, 0) ||
	     !GetVolumeInformationByHandleW(dest, NULL, 0, &serial, NULL, NULL, NULL, 0)))
		return CANNOTTELL;
	return answer;
}

/* An anonymous pipe has no name to open it by. */
static int pipeends(int, const struct stat *) { return 0; }

/* No file size limit signal. */
static void ignoresizesignal() {}

static bool report(const char *format, const char *destfile)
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
	if (widelength > 0 && WriteConsoleW(console, wide, widelength, &written, NULL))
		return true;
	return (printf(format, destfile) >= 0 && fflush(stdout) == 0 && !ferror(stdout)) ||
	       errno == EBADF;
}

/* Modification times count in seconds here; fstat gives no identity to tell the copy's own writes by. */
static bool changed(const struct stat *before, const struct stat *after, const struct stat *)
{
	return before->st_size != after->st_size || before->st_mtime != after->st_mtime;
}

/* A directory does not open as a file here: asked by name (UTF-8, as the manifest sets). */
static bool isdirectory(const char *name)
{
	DWORD attributes = GetFileAttributesA(name);

	return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

#endif
