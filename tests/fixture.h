// The fixture of the tests of the built tool: a fresh work folder per case,
// the tool run there with the standard streams, limits and tracing a case
// asks for, and the host's way of ending a message line.
//
// Built into three programs: against the native binary; with CMPCPY_QEMU
// against a cross-built one under qemu-user; and with CMPCPY_WINE_RUN
// against the Windows binary run under Wine, whose messages end in CR LF
// while its files stay byte for byte, and where nothing is traced.
#ifndef CMPCPY_FIXTURE_H
#define CMPCPY_FIXTURE_H

#include <gtest/gtest.h>

#include "testfiles.h"
#include "tracer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef CMPCPY_WINE_RUN
inline const char *const launcher[] = {CMPCPY_WINE_RUN, CMPCPY_WINE_DIR, "exec", CMPCPY_BINARY};
inline const std::string eol = "\r\n";
inline const int randompairs = 100; // each run starts a Windows process
// Windows has no permission bits: Wine's server creates the files, under its
// own umask.
inline const bool creationmode = false;
#elif defined(CMPCPY_QEMU)
// A cross-built binary under qemu-user, which hands its calls to this host.
inline const char *const launcher[] = {CMPCPY_QEMU, CMPCPY_BINARY};
inline const std::string eol = "\n";
inline const int randompairs = CMPCPY_QEMU_PAIRS; // each run starts an emulator
inline const bool creationmode = true;
#else
inline const char *const launcher[] = {CMPCPY_BINARY};
inline const std::string eol = "\n";
inline const int randompairs = 300;
inline const bool creationmode = true;
#endif

// A message line as the tool's standard streams end it on this host.
inline std::string line(const std::string &text) { return text + eol; }

inline std::string created(const std::string &destfile) { return created(destfile, eol); }
inline std::string updated(const std::string &destfile) { return updated(destfile, eol); }

inline const std::string usage = usagelines(eol);

// What the tool says where it cannot tell whether the two names are one file.
inline const std::string cannottell = line("Cannot tell whether src file and dest file are one file");

// Where the tool's standard output and standard error go: two files, one
// file for both (a build log), or one terminal for both.
enum class Streams { Separate, Merged, Terminal };

struct RunOptions {
	rlim_t fsize = RLIM_INFINITY; // file size limit, SIGXFSZ at its default as a shell leaves it
	rlim_t nofile = RLIM_INFINITY; // limit of open files, if lower than the test's
	Streams streams = Streams::Separate;
	int closed = 0;	      // standard streams left closed: bit n for descriptor n
	std::string stdoutto = {}; // a file of the work folder that standard output goes to
	bool appendout = false; // ... opened for appending (">> name"), else truncated
	// Handles the tool gets beyond the standard three, or in place of one:
	// its number, and the test's handle it is a copy of ("3> >(cat)").
	std::vector<std::pair<int, int>> handles = {};
	bool pipesignalignored = false; // SIGPIPE ignored, as some callers leave it
	// The words that start the tool in place of the fixture's own (an
	// emulator with options of its own, then the tool), if any.
	std::vector<std::string> launcher = {};
	// /proc hidden from the tool, as in a chroot without it: an empty tmpfs
	// over it in a mount namespace of the tool's own (see canhideproc()).
	bool withoutproc = false;
	// Called with the tool's process id while it runs (untraced runs only).
	std::function<void(pid_t)> whilerunning = {};
	// A tracer's view of each call on the test's files, when it begins and
	// when it returns (with its result); the first says what to do with it.
	OnEntry onentry = {};
	OnExit onexit = {};
};

inline bool traced(const RunOptions &options) { return options.onentry || options.onexit; }

struct Result {
	int status = -1; // exit status, or minus the signal that ended it
	std::string out, err;
	int injected = 0; // how many faults the tracer injected
};

// Both streams, for a failed check of the exit status: a launch that failed
// says why there.
std::string streams(const Result &r);

// Runs a program (looked up on the PATH) with its standard streams on
// /dev/null and waits for it: its exit status, or -1 where it could not be
// started or did not exit.
// Where `program` is on the PATH (/usr/bin and /bin where none is set):
// the first file of that name one may run, or empty.
std::string onpath(const std::string &program);

int runprogram(const std::vector<std::string> &args);

// A lock of `length` bytes from `start` (0: to the end of any file) that
// the test takes (or with F_UNLCK gives up) through `fd`: as a process's
// lock, as fcntl() and lockf() take it, or as a lock of the open file, which
// stays with it rather than with the process.  Wine's server sees both.
// False (with errno) where it cannot be had.
enum class LockKind { Process, OpenFile };
bool setlock(int fd, off_t start, off_t length, LockKind kind, short type = F_WRLCK);

class Cmpcpy : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

public:
	// The helpers are open to what a test builds on them (the fault sweep's
	// runner).

	// A fresh tmpfs on the folder `name` of the work folder, taken down after
	// the test.  A plain mount, seen by every process: Wine's server, which
	// opens the files, runs outside anything the test could set up.
	bool mounttmpfs(const std::string &name);
	// A view of the folder `of` on the folder `name` (both of the work
	// folder), in user space, that passes on the inode numbers of what it
	// shows: false where it cannot be had (it needs root, /dev/fuse and
	// bindfs).  Taken down after the test.
	bool mountview(const std::string &name, const std::string &of);
	// Fresh tmpfs mounts on the given folders, each with its first file
	// "gen.h" holding the given bytes, old and settled so that any write
	// shows: files of one inode number.  False (with errno) where no tmpfs
	// can be mounted.
	bool equalinodes(const std::vector<std::pair<std::string, std::string>> &files);
	// "t/A/gen.h" holding "NEW\n" and "t/B/gen.h", two files of two tmpfs
	// mounts, which `srcfile` and `destfile` (a view's names of them) show
	// under one identity: nothing can tell them from one file, so they are
	// compared.  With B stale, the tool says it cannot tell and leaves both;
	// with B equal, it leaves both with no word.
	void expectcomparedthrough(const std::string &srcfile, const std::string &destfile);
	// A device node at `name` of the work folder that is a disk always full,
	// as /dev/full is on Linux; false where there is none or it cannot be
	// made (it needs root).  Where the work folder's file system opens no
	// device nodes (mounted "nodev", as file systems in user space are), the
	// node is made on a tmpfs beside it and mounted onto a file of that name.
	bool makefulldisk(const std::string &name);
	// Makes the work folder one where the tool is certain that two names of
	// one file reach one file; called before anything is put there.  On
	// Linux it is on ext2, ext3, ext4, XFS, Btrfs, F2FS, tmpfs and ramfs
	// alone: a work folder on any other file system (an overlay, a view in
	// user space, a network file system) gets a fresh tmpfs of `size`
	// mounted on it, taken down after the test.  False (with errno) where
	// that cannot be had (it needs root).  On other systems, and under
	// Wine, the tests expect what the tool does in any folder: nothing to do.
	bool certainidentities(const std::string &size = "1m");

	std::string path(const std::string &name) const
	{
		return name.rfind('/', 0) == 0 ? name : work + "/" + name;
	}
	void put(const std::string &name, const std::string &bytes) const
	{
		writebytes(path(name), bytes);
	}
	std::string get(const std::string &name) const { return readbytes(path(name)); }
	bool exists(const std::string &name) const;
	Stamp stamp(const std::string &name) const { return stampof(path(name)); }

	// An old modification time, so that any write shows in it.
	void makeold(const std::string &name) const { ::makeold(path(name)); }
	// Waits out the clock that stamps change times, so a write shows there too.
	static void settle();
	// A file that holds `bytes` (none: no file at all), with the given
	// permissions (0: as created), an old modification time and the clock
	// waited out, so that any write shows; its stamp, to compare afterwards.
	Stamp putold(const std::string &name, const std::optional<std::string> &bytes,
		     mode_t mode = 0) const;

	std::set<std::string> listing() const;

	// Whether the file system takes `name` for a new file of the work
	// folder (APFS refuses a name that is not UTF-8); the probe leaves
	// nothing behind.
	bool takesname(const std::string &name) const;

	Result run(const std::vector<std::string> &args, const RunOptions &options = {}) const;

	// Runs the tool while another thread feeds bytes into the FIFO `name`,
	// the first of them in pieces of the given sizes with a pause after each,
	// as a generator that writes as it goes does.
	Result runfeeding(const std::string &name, const std::string &bytes,
			  const std::vector<size_t> &pieces,
			  const std::vector<std::string> &args) const;

	// Whether a run can hide /proc from the tool (it needs root); errno says
	// why not.
	static bool canhideproc();

	static bool cantrace()
	{
#ifdef CMPCPY_TRACE
		return ::cantrace();
#else
		return false;
#endif
	}

	std::string root, work;
	std::vector<std::string> mounts;
};

// --- A log that another process appends to ------------------------------------

// What the symbolic link `link` points to (as /proc shows a handle's file or
// a process's program); empty if it is none.
std::string linktarget(const std::string &link);

// How many of the process's handles reach the file at `target`: under Wine
// too, where a Windows process keeps the host's handles of the files it reads.
int handlesof(pid_t pid, const std::string &target);

// The program the process runs: until it has started the tool, the test's
// own, with the test's handles.
std::string programof(pid_t pid);

// Whether /proc shows the program and the handles of a process, as the two
// above read them: Linux's does; macOS has none.
bool procshowsprocesses();

// Whether the process, a child of the test, has ended, without collecting
// it: any POSIX host.  proc.h's ended() reads /proc, for any process, on Linux.
bool hasended(pid_t pid);

// The bytes of a log that was "start" and then had "more\n" appended
// `appended` times: nothing lost, nothing else written.
void expectgrown(const std::string &after, const std::string &start, long appended);

// Lines "1" to "count": a log long enough that comparing it with itself
// takes a while, so that appends meet the comparison.
std::string numberedlines(int count);

// A log that another process appends to while the tool reads it.
class GrowingLog : public Cmpcpy {
protected:
	// Runs the tool while "more\n" is appended through `fd`: from the moment
	// the tool has the log (the file `log`) open, so that the appends meet its reads however
	// long it takes to start, until it ends, at most `appendsperrun` times,
	// so that the work stays the same whatever the machine's load.
	Result runappending(const std::vector<std::string> &args, int fd, long &appended,
			    const std::string &log = "log") const;

#ifdef CMPCPY_WINE_RUN
	static const int appendsperrun = 10000; // a Windows process reads slowly
#else
	static const int appendsperrun = 2000;
#endif
};

#endif
