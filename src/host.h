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
 *               says whether it got there.
 * pipeends()    which ends of a pipe the process holds through its other
 *               handles (READEND, WRITEEND); -1, every bit, where it
 *               cannot tell.
 * keepwriting() makes a write past the file size limit fail, instead of
 *               killing the process, so that the run can say so.
 * WIDE, widewords()  the comparison built for the processor's widest
 *               vectors, and whether this processor has them.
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

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__MSDOS__)
/*
 * x86 processors since 2013 (AVX2) take 32 bytes at a step, twice the
 * architecture's baseline: the same loop is built for both, and the
 * processor picks.  A DOS program runs in 16-bit mode and keeps to the
 * plain loop.
 */
#define WIDE __attribute__((target("avx2")))

#include <cpuid.h>

/*
 * The processor is asked itself: the compiler's own check needs a run-time
 * symbol that not every system's libraries have (macOS).  AVX2 counts where
 * the processor has it and the system saves the wide registers when it
 * switches tasks (OSXSAVE, then the SSE and AVX bits of XCR0).
 */
static inline bool haswidewords()
{
	unsigned int eax, ebx, ecx, edx, xcr0, high;

	if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) || !(ecx & bit_AVX))
		return false;
	/* volatile: moved above the check, it faults where OSXSAVE is off. */
	__asm__ __volatile__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
	return (xcr0 & 6) == 6 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) &&
	       (ebx & bit_AVX2);
}

/* Asked once per run, as it starts: each block then costs one test. */
static const bool widevectors = haswidewords();
static inline bool widewords() { return widevectors; }
#else
/* One form only, kept out of line: inlined into main, GCC 12 no longer unrolled it. */
#define WIDE __attribute__((noinline))
static inline bool widewords() { return true; }
#endif

#ifdef _WIN32
/*
 * Windows: files are opened in binary mode.  Two open files are one when
 * the system's identity of both agrees and is certain: the 64-bit volume
 * serial and 128-bit file id of a local NTFS or ReFS volume.  Elsewhere
 * (FAT, network shares, Wine, whose serials may be 0 and whose ids are the
 * host's inode numbers) equal identities are put to a test of byte-range locks,
 * which belong to a file, not to a handle or a name.  When that cannot
 * decide either, the caller compares and stops before writing if the files
 * differ.  Identities that differ are two files, as on DOS.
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
 * throughout, placed before the run or at any one moment during it can
 * give all three; a comb of one-byte locks over the range cannot either,
 * as whatever covers P in 2 still covers it in 3.  What remains is a
 * process that reads each lock of the tool as it comes and goes and copies
 * it onto the other file before the tool's next call, three times within
 * the microseconds between those calls.  No test of locks can tell that
 * from one file: such a copy shows exactly what one file would.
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
 * Whether an identity two handles share is certain.  A serial or id of 0
 * is no identity; Wine gives the host's inode number, unique only on one of
 * the host's file systems, many of which may lie under one drive; FAT's ids
 * are places in a folder; a network file's come from a server that may
 * join many file systems in one share.
 */
static bool certainid(HANDLE src, HANDLE dest, const FILE_ID_INFO *id)
{
	static const FILE_ID_128 none = {};
	static wchar_t srcvolume[32768], destvolume[32768];
	wchar_t filesystem[MAX_PATH + 1];

	return id->VolumeSerialNumber != 0 && memcmp(&id->FileId, &none, sizeof none) != 0 &&
	       GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == NULL &&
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
	 * show for two files.  Wine gives a volume serial only for a host file
	 * system on a disk it knows, none for tmpfs or such a view.
	 */
	int answer = samebylock(src, dest);
	DWORD serial;
	if (answer == ONEFILE &&
	    (!GetVolumeInformationByHandleW(src, NULL, 0, &serial, NULL, NULL, NULL, 0) ||
	     !GetVolumeInformationByHandleW(dest, NULL, 0, &serial, NULL, NULL, NULL, 0)))
		return CANNOTTELL;
	return answer;
}

/* An anonymous pipe has no name to open it by. */
static int pipeends(int, const struct stat *) { return 0; }

/* No file size limit signal. */
static void keepwriting() {}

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
	return printf(format, destfile) >= 0 && fflush(stdout) == 0 && !ferror(stdout);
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

static int samefile(int srcfd, const struct stat *, int destfd, const struct stat *)
{
	const char *src = truename(srcfd);
	const char *dest = truename(destfd);

	return src != NULL && dest != NULL && strcmp(src, dest) == 0 ? ONEFILE : TWOFILES;
}

/* No pipes, no file size limit. */
static int pipeends(int, const struct stat *) { return 0; }
static void keepwriting() {}

/* The layer's streams are unbuffered, but DOSBox may hold the line. */
static bool report(const char *format, const char *destfile)
{
	return printf(format, destfile) >= 0 && fflush(stdout) == 0;
}

#else
/*
 * POSIX: names are bytes.  Device and inode number are certain where the
 * file system gives every file an inode number of its own; a user space
 * or network file system passes on numbers from elsewhere, and may show
 * two files under one.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#define O_BINARY 0

#ifdef __linux__
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/vfs.h>

/*
 * The file systems whose inode numbers are their own, by the magic number
 * statfs(2) gives them: ext2, ext3 and ext4; XFS; Btrfs (each subvolume a
 * device of its own); F2FS; tmpfs and ramfs.  FUSE, network, overlay and
 * any other file system are not certain.
 */
static bool certainids(int fd)
{
	struct statfs filesystem;

	if (fstatfs(fd, &filesystem) == -1)
		return false;
	switch (static_cast<unsigned int>(filesystem.f_type)) {
	case 0xEF53u:	  /* ext2, ext3, ext4 */
	case 0x58465342u: /* XFS */
	case 0x9123683Eu: /* Btrfs */
	case 0xF2F52010u: /* F2FS */
	case 0x01021994u: /* tmpfs */
	case 0x858458F6u: /* ramfs */
		return true;
	}
	return false;
}
#else
/* Which file systems give unique numbers is not known here. */
static bool certainids(int) { return false; }
#endif

static int samefile(int srcfd, const struct stat *src, int, const struct stat *dest)
{
	if (src->st_dev != dest->st_dev || src->st_ino != dest->st_ino)
		return TWOFILES;
	return certainids(srcfd) ? ONEFILE : CANNOTTELL;
}

/* Adds the ends of `pipe` that the handle `fd` holds; false if it cannot tell. */
static bool addends(int fd, const struct stat *pipe, int *ends)
{
	struct stat held;
	int flags;

	if (fstat(fd, &held) == -1)
		return errno == EBADF; /* no such handle */
	if (held.st_dev != pipe->st_dev || held.st_ino != pipe->st_ino)
		return true;
	if ((flags = fcntl(fd, F_GETFL)) == -1)
		return false;
	if ((flags & O_ACCMODE) != O_WRONLY)
		*ends |= READEND;
	if ((flags & O_ACCMODE) != O_RDONLY)
		*ends |= WRITEEND;
	return true;
}

/*
 * Any handle may hold a pipe: "/dev/stdout", "/dev/fd/3", "<(gen)", a FIFO
 * the output goes into.  A read of a pipe whose only writer is this process
 * would wait for ever (or take bytes meant for its reader), and so would a
 * write into one whose only reader it is.  Every handle but `fd` is looked
 * at, as Linux lists them, else each number below the limit of open files.
 * A handle that cannot be looked at may hold either end: -1.  Costs
 * nothing but for a pipe.
 */
static int pipeends(int fd, const struct stat *pipe)
{
	int ends = 0;

	if (!S_ISFIFO(pipe->st_mode))
		return 0;
#ifdef __linux__
	int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	if (folder != -1) {
		alignas(8) char entries[4096];
		long length;
		bool told = true;

		while (told && (length = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0)
			for (long at = 0; told && at < length;) {
				const struct dirent64 *entry = reinterpret_cast<struct dirent64 *>(entries + at);
				int held = atoi(entry->d_name);

				at += entry->d_reclen;
				if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && held != fd &&
				    held != folder)
					told = addends(held, pipe, &ends);
			}
		close(folder);
		return told && length == 0 ? ends : -1;
	}
#endif
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
		return -1;
	for (rlim_t held = 0; held < limit.rlim_cur && held < 1 << 20; held++)
		if (static_cast<int>(held) != fd && !addends(static_cast<int>(held), pipe, &ends))
			return -1;
	return ends;
}

/*
 * Past a file size limit a write fails with EFBIG, but only where SIGXFSZ
 * is ignored; at its default the signal ends the process with no word.
 */
static void keepwriting()
{
	signal(SIGXFSZ, SIG_IGN);
}

/*
 * The line goes out in one write, carried on after an interruption or a
 * short count, which stdio would take for a failure.  A name longer than
 * any path goes through stdio.  A closed standard output takes no report:
 * not a failure (errno EBADF).
 */
static bool report(const char *format, const char *destfile)
{
	char line[4096];
	int length = snprintf(line, sizeof line, format, destfile);

	if (length < 0 || length >= static_cast<int>(sizeof line))
		return printf(format, destfile) >= 0 && fflush(stdout) == 0 && !ferror(stdout);
	for (const char *at = line; length > 0;) {
		ssize_t written = write(1, at, static_cast<size_t>(length));

		if (written == -1 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		at += written;
		length -= static_cast<int>(written);
	}
	return true;
}
#endif

#endif
