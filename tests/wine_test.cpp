// The Windows build under Wine, where a file's identity and its locks are
// the host's: drive letters on views in user space and two drives of one
// serial, other processes' answers to the lock test, one file named twice,
// one file on C: and through a hard link outside it, the traces the lock
// test leaves in the host's lock table, and a directory as the destination.
// Built into the Wine test program alone.
//
// Many cases follow the exe one system call at a time with ptrace: a
// Windows program under Wine reads and writes a file, and asks Wine's
// server for each lock, in system calls of its own, so the test can look
// and act between any two of them (append to a file, take or drop a lock,
// read /proc/locks, where the server's locks for the exe show).

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Where the lock test's probe byte lies: 2^62 on, in a range of 2^29
// bytes that the Windows process id picks.
const off_t probebase = off_t{1} << 62;
const int probebits = 29;

// The Windows name of a host path: through Z:, which Wine gives the host's root.
std::string onz(const std::string &path)
{
	std::string name = "Z:" + path;
	std::replace(name.begin(), name.end(), '/', '\\');
	return name;
}

// --- Following the exe one system call at a time ------------------------------

// A file as the host knows it: its device and inode number.
struct HostFile {
	dev_t dev = 0;
	ino_t ino = 0;
};

HostFile hostfile(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		throw std::runtime_error("cannot stat " + path);
	return {st.st_dev, st.st_ino};
}

// One stop of the exe at a system call: as it begins, or once it has
// returned (with the number and first argument it began with).
struct Stop {
	pid_t pid = 0;
	bool entry = false;
	unsigned long long number = 0;
	unsigned long long fd = 0; // its first argument, a handle for read and write
	long long result = 0;	   // once returned

	bool read() const { return number == SYS_read; }
	bool write() const { return number == SYS_write; }
	// Whether it begins a write of any kind: each request to Wine's server
	// is one (a lock, an unlock, a close), so that what the server did for
	// the last request shows here, before the next one is sent.
	bool sends() const { return entry && (number == SYS_write || number == SYS_writev); }
	// Whether its first argument is a handle that reaches `file`.
	bool on(const HostFile &file) const
	{
		struct stat st;
		const std::string handle = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
		return stat(handle.c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino;
	}
};

// Runs the exe with `args` and shows each of its system calls to `react`,
// as it begins and once it has returned, until `react` says it has seen
// enough; the exe waits meanwhile.  Wine's threads of its own run free:
// the exe's reads, writes and requests to the server are its main thread's.
Result runstepped(const Cmpcpy &test, const std::vector<std::string> &args,
		  const std::function<bool(const Stop &)> &react)
{
	RunOptions options;
	options.whilerunning = [&](pid_t pid) {
		if (ptrace(PTRACE_SEIZE, pid, nullptr,
			   PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC) != 0 ||
		    ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
			throw std::runtime_error("cannot trace the exe");
		Stop stop;
		stop.pid = pid;
		for (bool done = false;;) {
			int status;
			if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
				throw std::runtime_error("the exe ended while traced");
			int event = status >> 16, signal = WSTOPSIG(status);
			__ptrace_syscall_info info = {};
			if (signal == (SIGTRAP | 0x80) &&
			    ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
			    (info.op == PTRACE_SYSCALL_INFO_ENTRY || info.op == PTRACE_SYSCALL_INFO_EXIT)) {
				stop.entry = info.op == PTRACE_SYSCALL_INFO_ENTRY;
				if (stop.entry) {
					stop.number = info.entry.nr;
					stop.fd = info.entry.args[0];
				} else {
					stop.result = info.exit.rval;
				}
				done = react(stop);
			}
			if (done || event == PTRACE_EVENT_EXIT) {
				ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
				return;
			}
			// A signal for the exe goes on to it; the tracer's own stops do not.
			if (signal == (SIGTRAP | 0x80) || event != 0)
				signal = 0;
			ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
		}
	};
	return test.run(args, options);
}

// The Windows process id of the stopped exe, as GetCurrentProcessId() gives
// it: from its thread's block, which Wine keeps where the x86-64 GS
// register points (the block's own address at 0x30, the id at 0x40); -1 if
// that is not so.
long long windowspid(pid_t pid)
{
	user_regs_struct regs;
	if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
		return -1;
	errno = 0;
	const long self = ptrace(PTRACE_PEEKDATA, pid, regs.gs_base + 0x30, nullptr);
	const long id = ptrace(PTRACE_PEEKDATA, pid, regs.gs_base + 0x40, nullptr);
	if (errno != 0 || static_cast<unsigned long long>(self) != regs.gs_base)
		return -1;
	return id;
}

// The moment of the comparison when the source's read has found the end of
// the file and the destination's read of the same block begins: a line
// appended then reaches the destination's read alone.  The source is the
// handle of the exe's first read of the file (its block is read first).
class EndOfSource {
public:
	explicit EndOfSource(const HostFile &file) : file(file) {}

	// Whether the exe is at that stop: the first that begins a read of the
	// file through another handle after the source's read returned 0.
	bool destinationreads(const Stop &stop)
	{
		if (!stop.read() || done)
			return false;
		if (stop.entry && src == ~0ULL && stop.on(file))
			src = stop.fd;
		if (!stop.entry && stop.fd == src && stop.result == 0)
			ended = true;
		done = ended && stop.entry && stop.fd != src && stop.on(file);
		return done;
	}

private:
	HostFile file;
	unsigned long long src = ~0ULL;
	bool ended = false, done = false;
};

// --- The host's lock table ---------------------------------------------------

// A file as /proc/locks names it: its device and inode number.
std::string lockid(const std::string &path)
{
	const HostFile file = hostfile(path);
	char id[64];
	snprintf(id, sizeof id, "%02x:%02x:%llu", major(file.dev), minor(file.dev),
		 static_cast<unsigned long long>(file.ino));
	return id;
}

// Where the locks past 2^62 start that some other process than this one
// holds on the file `id` as a process's locks: Wine's server, for the exe.
// The test's own locks of an open file show without a process.
std::set<off_t> serverlocks(const std::string &id)
{
	std::ifstream locks("/proc/locks");
	std::set<off_t> starts;
	for (std::string text; std::getline(locks, text);) {
		std::istringstream line(text);
		std::string number, kind, advisory, type, pid, file;
		off_t start = -1;
		line >> number >> kind >> advisory >> type >> pid >> file >> start;
		if (kind == "POSIX" && pid != std::to_string(getpid()) && file == id && start >= probebase)
			starts.insert(start);
	}
	return starts;
}

// The exe's locks past 2^62 on the files at `paths`, seen at each stop: no
// lock may be left once the answer is given, that is from the first read of
// either file on.  The first stop that shows one is kept, to be reported.
class LeftLocks {
public:
	explicit LeftLocks(const std::vector<std::string> &paths)
	{
		for (const std::string &path : paths) {
			ids.push_back(lockid(path));
			files.push_back(hostfile(path));
		}
	}

	void see(const Stop &stop)
	{
		if (!answered && stop.entry && stop.read())
			for (const HostFile &file : files)
				answered = answered || stop.on(file);
		if (!answered || !left.empty() || !stop.sends())
			return;
		for (const std::string &id : ids)
			for (off_t start : serverlocks(id))
				left += "a lock at 2^62 + " + std::to_string(start - probebase) + " on " + id +
					" at a stop of system call " + std::to_string(stop.number) + "; ";
	}

	// Checks what was seen: the answer was given (a file was read), and no
	// lock was left then.
	void expectnone() const
	{
		EXPECT_TRUE(answered) << "the exe read neither file";
		EXPECT_EQ(left, "") << "the lock test left a lock after its answer";
	}

private:
	std::vector<std::string> ids;
	std::vector<HostFile> files;
	bool answered = false;
	std::string left;
};

// --- The fixture: drive letters, views, files of one inode number -------------

class Wine : public Cmpcpy {
protected:
	void TearDown() override
	{
		for (auto link = drives.rbegin(); link != drives.rend(); ++link)
			relink(link->first, link->second);
		for (const std::string &folder : outside)
			fs::remove_all(folder);
		Cmpcpy::TearDown();
	}

	// Points the drive letter at the folder `folder` of the work folder, for
	// the rest of the test: tests/wine-run makes Q:, R: and S: (R: and S:
	// with one serial) before the session starts, as links of its own.
	void drive(char letter, const std::string &folder)
	{
		const std::string link = std::string(CMPCPY_WINE_DIR) + "/drives/" + letter;
		const std::string was = linktarget(link);
		if (was.empty())
			throw std::runtime_error("no drive " + std::string(1, letter) +
						 ": here; tests/wine-run start makes it");
		drives.emplace_back(link, was);
		relink(link, path(folder));
	}

	// A folder of the test's own outside the work folder, on the file system
	// of Wine's prefix: under drive_c (its C: name given back in `dosname`),
	// or beside the prefix, reached through Z:.  Removed after the test.
	std::string besideprefix(bool ondrivec, std::string *dosname = nullptr)
	{
		const std::string leaf = fs::path(root).filename().string();
		const std::string folder =
			std::string(CMPCPY_WINE_DIR) + (ondrivec ? "/prefix/drive_c/" : "/") + leaf;
		if (!fs::create_directory(folder))
			throw std::runtime_error("cannot make " + folder);
		outside.push_back(folder);
		if (dosname != nullptr)
			*dosname = "C:\\" + leaf;
		return folder;
	}

private:
	// Points the link at `target`, in one step.
	static void relink(const std::string &link, const std::string &target)
	{
		const std::string fresh = link + ".new";
		unlink(fresh.c_str());
		if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0)
			throw std::runtime_error("cannot point " + link + " at " + target);
	}

	std::vector<std::pair<std::string, std::string>> drives; // link, its target before
	std::vector<std::string> outside;
};

// A view in user space of another folder that passes on the inode numbers
// of the files beneath it, and so shows the first files of two tmpfs
// mounts under one device and inode number.
enum class View { Bindfs, Mergerfs, Unionfs };

// Mounts the view of the folder `of` on the folder `name`; false where it
// cannot be had (it needs root, /dev/fuse and the view's program).
bool mountvia(Cmpcpy &test, View view, const std::string &name, const std::string &of)
{
	const std::string source = test.path(of), target = test.path(name);
	if (mkdir(target.c_str(), 0755) != 0)
		return false;
	std::vector<std::string> command;
	switch (view) {
	case View::Bindfs:
		command = {"bindfs", source, target};
		break;
	case View::Mergerfs:
		command = {"mergerfs", "-o", "use_ino,inodecalc=passthrough", source, target};
		break;
	case View::Unionfs:
		command = {"unionfs-fuse", "-o", "use_ino", source, target};
		break;
	}
	if (runprogram(command) != 0)
		return false;
	test.mounts.push_back(target);
	return true;
}

// --- A drive letter on a view in user space -----------------------------------

// "Q:\A\gen.h" and "Q:\B\gen.h": the first files of two tmpfs mounts in the
// folder t, seen through a view of t that Q: reaches.  Wine gives every file
// under a drive's root, whatever lies there, the drive's volume serial, and
// the view gives both files one device and inode number; Wine keys its locks
// by those, so the lock test answers as one file's would.  Under Wine that
// answer proves nothing: the pair is compared, an equal one left alone, a
// stale one too, with the line that says the exe cannot tell.
struct ViewCase {
	const char *name;
	View view;
	const char *program; // the package that has it, too
};

class DriveView : public Wine, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(DriveView, NeverTakesTwoFilesForOne)
{
	const ViewCase &c = GetParam();
	if (mkdir(path("t").c_str(), 0755) != 0 || !equalinodes({{"t/A", "NEW\n"}, {"t/B", "OLD\n"}}))
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	if (!mountvia(*this, c.view, "v", "t"))
		GTEST_SKIP() << "cannot mount a view here (it needs root, /dev/fuse and " << c.program << ")";
	const HostFile a = hostfile(path("v/A/gen.h")), b = hostfile(path("v/B/gen.h"));
	ASSERT_TRUE(a.dev == b.dev && a.ino == b.ino) << "the view shows both files under one identity";
	drive('q', "v");

	expectcomparedthrough("Q:\\A\\gen.h", "Q:\\B\\gen.h");
}

INSTANTIATE_TEST_SUITE_P(Table, DriveView,
			 ::testing::Values(ViewCase{"Bindfs", View::Bindfs, "bindfs"},
					   ViewCase{"MergerfsPassthrough", View::Mergerfs, "mergerfs"},
					   ViewCase{"UnionfsUseIno", View::Unionfs, "unionfs-fuse"}),
			 casename);

// --- Another process that answers the lock test -------------------------------

// Two files of one inode number, "A/gen.h" and "B/gen.h" (two tmpfs mounts),
// named through Z:, where both have volume serial 0, or as "R:\gen.h" and
// "S:\gen.h", two drives given one serial: equal identities either way, so
// that only the lock test can tell them apart.  The exe is followed one
// system call at a time, and another process (the test) locks and unlocks
// through its own handles of A and B between any two of them:
//   Holds: once it sees the exe's first lock on A, at the byte P it probes,
//     it locks bytes around P on B and holds them;
//   UntilReleased: the same, letting go once the exe has let go of P on A;
//   Moves: it holds a lock of everything past 2^62 on B from before the
//     run, and once the exe has let go of P on A, moves its lock of P from
//     B to A before the exe's next call: one reaction, which answers the
//     whole test as one file would.
// The outcome is exact: the lock test tells two files (updated), cannot
// decide (compared: "Cannot tell"), or answers "one file", which under Wine
// proves nothing (compared).  An equal destination is left alone.  Once the
// answer is given, none of the exe's locks is left.
enum class Names { Mounts, Drives };
enum class Forger { None, Holds, UntilReleased, Moves };
enum class Answer { Updated, CannotTell, Equal };

struct WatcherCase {
	const char *name;
	Names names;
	Forger forger;
	LockKind kind;
	off_t from, length; // Holds, UntilReleased: the bytes P + from to P + from + length - 1
	Answer outcome;
};

class Watcher : public Wine, public ::testing::WithParamInterface<WatcherCase> {};

TEST_P(Watcher, NeverMakesTwoFilesOne)
{
	const WatcherCase &c = GetParam();
	const std::string dest = c.outcome == Answer::Equal ? "NEW\n" : "OLD\n";
	if (!equalinodes({{"A", "NEW\n"}, {"B", dest}}))
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	std::vector<std::string> args = {"A/gen.h", "B/gen.h"};
	if (c.names == Names::Drives) {
		drive('r', "A");
		drive('s', "B");
		args = {"R:\\gen.h", "S:\\gen.h"};
	}
	Stamp before = stamp("B/gen.h");
	const std::string srcid = lockid(path("A/gen.h")), destid = lockid(path("B/gen.h"));
	int a = open(path("A/gen.h").c_str(), O_RDWR | O_CLOEXEC);
	int b = open(path("B/gen.h").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_TRUE(a >= 0 && b >= 0);
	if (c.forger == Forger::Moves) {
		ASSERT_TRUE(setlock(b, probebase, 0, c.kind)) << strerror(errno);
	}
	LeftLocks left({path("A/gen.h"), path("B/gen.h")});
	off_t probe = -1;
	bool answered = false; // the forger has done all it does

	Result r = runstepped(*this, args, [&](const Stop &stop) {
		left.see(stop);
		if (c.forger == Forger::None || answered || !stop.sends())
			return false;
		const std::set<off_t> src = serverlocks(srcid);
		if (probe == -1) {
			if (src.empty())
				return false;
			probe = *src.begin();
			if (c.forger == Forger::Moves)
				return false;
			if (!setlock(b, probe + c.from, c.length, c.kind))
				throw std::runtime_error(std::string("cannot lock: ") + strerror(errno));
			answered = c.forger == Forger::Holds;
			return false;
		}
		if (src.count(probe) != 0)
			return false;
		if (c.forger == Forger::Moves) {
			if (!setlock(b, probe, 1, c.kind, F_UNLCK) || !setlock(a, probe, 1, c.kind))
				throw std::runtime_error(std::string("cannot move the lock: ") + strerror(errno));
		} else if (!setlock(b, probe + c.from, c.length, c.kind, F_UNLCK)) {
			throw std::runtime_error(std::string("cannot unlock: ") + strerror(errno));
		}
		answered = true;
		return false;
	});

	close(a);
	close(b);
	if (c.forger != Forger::None) {
		EXPECT_NE(probe, -1) << "the exe took no lock on A past 2^62";
		EXPECT_TRUE(answered) << "the forger never did all it does";
	}
	left.expectnone();
	EXPECT_EQ(get("A/gen.h"), "NEW\n");
	switch (c.outcome) {
	case Answer::Updated:
		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.out, updated(args[1]));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(get("B/gen.h"), "NEW\n");
		break;
	case Answer::CannotTell:
		EXPECT_EQ(r.status, 1) << streams(r);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, cannottell);
		EXPECT_EQ(get("B/gen.h"), "OLD\n");
		expectuntouched(before, stamp("B/gen.h"));
		break;
	case Answer::Equal:
		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		expectuntouched(before, stamp("B/gen.h"));
		break;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, Watcher,
	::testing::Values(
		WatcherCase{"None", Names::Mounts, Forger::None, LockKind::Process, 0, 0, Answer::Updated},
		WatcherCase{"ProbeByte", Names::Mounts, Forger::Holds, LockKind::Process, 0, 1,
			    Answer::CannotTell},
		WatcherCase{"ProbeByteOpenFile", Names::Mounts, Forger::Holds, LockKind::OpenFile, 0, 1,
			    Answer::CannotTell},
		WatcherCase{"ProbeByteEqual", Names::Mounts, Forger::Holds, LockKind::Process, 0, 1,
			    Answer::Equal},
		WatcherCase{"ProbeAndNextByte", Names::Mounts, Forger::Holds, LockKind::Process, 0, 2,
			    Answer::CannotTell},
		WatcherCase{"ProbeAndByteBefore", Names::Mounts, Forger::Holds, LockKind::Process, -1, 2,
			    Answer::CannotTell},
		WatcherCase{"ProbeByteUntilReleased", Names::Mounts, Forger::UntilReleased,
			    LockKind::Process, 0, 1, Answer::Updated},
		WatcherCase{"ProbeByteUntilReleasedOpenFile", Names::Mounts, Forger::UntilReleased,
			    LockKind::OpenFile, 0, 1, Answer::Updated},
		WatcherCase{"Moves", Names::Mounts, Forger::Moves, LockKind::OpenFile, 0, 1,
			    Answer::CannotTell},
		WatcherCase{"DrivesNone", Names::Drives, Forger::None, LockKind::Process, 0, 0,
			    Answer::Updated},
		WatcherCase{"DrivesProbeByte", Names::Drives, Forger::Holds, LockKind::Process, 0, 1,
			    Answer::CannotTell},
		WatcherCase{"DrivesMoves", Names::Drives, Forger::Moves, LockKind::OpenFile, 0, 1,
			    Answer::CannotTell},
		WatcherCase{"DrivesMovesProcess", Names::Drives, Forger::Moves, LockKind::Process, 0, 1,
			    Answer::CannotTell},
		WatcherCase{"DrivesMovesEqual", Names::Drives, Forger::Moves, LockKind::OpenFile, 0, 1,
			    Answer::Equal}),
	casename);

// --- One file named twice ----------------------------------------------------

// A log of 300 lines named twice: by one name, by another form of it, by a
// hard link, by a symbolic link.  Wine shows one identity for both, and the
// lock test answers "one file", which under Wine proves nothing: the two are
// compared, an equal file is read twice and left alone.  When the file grows
// between the source's last read and the destination's (the test appends a
// line once the source's read has found the end, before the destination's
// read of that block), the two differ, and the
// exe cannot tell them from two files: it stops with the line that says so,
// and the file keeps every byte.  None of the exe's locks is left once the
// answer is given.
struct NamedTwiceCase {
	const char *name;
	std::string srcfile, destfile; // "log" itself, "hard" a link, "soft" a symlink
	bool grows;
};

class NamedTwice : public Wine, public ::testing::WithParamInterface<NamedTwiceCase> {};

TEST_P(NamedTwice, IsComparedAndNeverCopied)
{
	const NamedTwiceCase &c = GetParam();
	const std::string start = numberedlines(300);
	put("log", start);
	ASSERT_EQ(link(path("log").c_str(), path("hard").c_str()), 0);
	ASSERT_EQ(symlink("log", path("soft").c_str()), 0);
	makeold("log");
	settle();
	Stamp before = stamp("log");
	const HostFile log = hostfile(path("log"));
	int appender = open(path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(appender, 0);
	LeftLocks left({path("log")});
	EndOfSource end(log);
	bool appended = false;

	Result r = runstepped(*this, {c.srcfile, c.destfile}, [&](const Stop &stop) {
		left.see(stop);
		if (c.grows && !appended && end.destinationreads(stop)) {
			if (write(appender, "more\n", 5) != 5)
				throw std::runtime_error("cannot append to the log");
			appended = true;
		}
		return false;
	});

	close(appender);
	left.expectnone();
	EXPECT_EQ(r.out, "");
	if (c.grows) {
		EXPECT_TRUE(appended) << "the source's read never found the end";
		EXPECT_EQ(r.status, 1) << streams(r);
		EXPECT_EQ(r.err, cannottell);
		EXPECT_TRUE(get("log") == start + "more\n") << "the log lost or gained bytes";
	} else {
		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(get("log") == start);
		expectuntouched(before, stamp("log"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, NamedTwice,
	::testing::Values(NamedTwiceCase{"SameName", "log", "log", false},
			  NamedTwiceCase{"DotBackslash", "log", ".\\log", false},
			  NamedTwiceCase{"HardLink", "log", "hard", false},
			  NamedTwiceCase{"Symlink", "soft", "log", false},
			  NamedTwiceCase{"SameNameGrowing", "log", "log", true},
			  NamedTwiceCase{"DotBackslashGrowing", "log", ".\\log", true},
			  NamedTwiceCase{"HardLinkGrowing", "log", "hard", true},
			  NamedTwiceCase{"SymlinkGrowing", "soft", "log", true}),
	casename);

// --- One file on C: and through a hard link outside drive_c -------------------

// "C:\...\log" and a hard link of it beside Wine's prefix, reached through
// Z:: Wine gives the two names the serials of two drives, and the exe takes
// them for two files.  Equal, they are left alone.  When the file grows
// between the source's last read and the destination's, the exe sees a
// difference and copies the file onto itself: each block goes back where it
// was read from, what is appended lies past it, and nothing is cut, so no
// byte is lost; the source's size moved, and the run says so (status 1).
// The test appends once the source's read has found the end, before the
// destination's read of that block, and with GrowsThroughTheCopy once more
// as the copy's first write begins.  A second run finds
// the file equal to itself and leaves it alone.
struct HardLinkCase {
	const char *name;
	int appends; // 0, 1: before the destination's last read, 2: also at the copy's first write
};

class HardLinkOutsideC : public Wine, public ::testing::WithParamInterface<HardLinkCase> {};

TEST_P(HardLinkOutsideC, KeepsEveryByte)
{
	const HardLinkCase &c = GetParam();
	std::string onc;
	const std::string log = besideprefix(true, &onc) + "/log";
	const std::string hard = besideprefix(false) + "/hard";
	const std::string start = numberedlines(3000);
	writebytes(log, start);
	ASSERT_EQ(link(log.c_str(), hard.c_str()), 0);
	makeold(log);
	settle();
	Stamp before = stampof(log);
	const HostFile file = hostfile(log);
	int appender = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(appender, 0);
	const std::vector<std::string> args = {onc + "\\log", onz(hard)};
	EndOfSource end(file);
	int appended = 0;

	Result r = runstepped(*this, args, [&](const Stop &stop) {
		const bool compared = appended == 0 && end.destinationreads(stop);
		const bool copying = appended == 1 && stop.entry && stop.write() && stop.on(file);
		if (appended < c.appends && (compared || copying)) {
			if (write(appender, "more\n", 5) != 5)
				throw std::runtime_error("cannot append to the log");
			appended++;
		}
		return false;
	});

	close(appender);
	EXPECT_EQ(appended, c.appends) << "the exe never reached each moment of an append";
	expectgrown(readbytes(log), start, appended);
	if (c.appends == 0) {
		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		expectuntouched(before, stampof(log));
		return;
	}
	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, updated(args[1]));
	EXPECT_EQ(r.err, line("Cannot read src file"));

	makeold(log);
	settle();
	before = stampof(log);
	Result again = run(args);

	EXPECT_EQ(again.status, 0) << streams(again);
	EXPECT_EQ(again.out, "");
	EXPECT_EQ(again.err, "");
	expectuntouched(before, stampof(log));
}

INSTANTIATE_TEST_SUITE_P(Table, HardLinkOutsideC,
			 ::testing::Values(HardLinkCase{"Equal", 0}, HardLinkCase{"GrowsWhileCompared", 1},
					   HardLinkCase{"GrowsThroughTheCopy", 2}),
			 casename);

// --- Where the lock test probes ----------------------------------------------

// The byte P the lock test probes lies in the exe's own range, 2^62 plus 2^29
// bytes for each Windows process id below its own, so that two runs at once
// never meet; and it is drawn afresh in each run, so that no other process
// can know it beforehand.  Three runs on one file named twice (a hard link)
// show P as the server's lock, and the exe's process id in its thread's
// block: P lies in that range each time, and the three do not all lie at
// one place in it (the chance that three draws meet is 2^-58).
TEST_F(Wine, LockProbeIsDrawnInTheProcessOwnRange)
{
	put("log", "line\n");
	ASSERT_EQ(link(path("log").c_str(), path("hard").c_str()), 0);
	const std::string id = lockid(path("log"));
	std::set<off_t> places;
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		off_t probe = -1;
		long long process = -1;

		Result r = runstepped(*this, {"log", "hard"}, [&](const Stop &stop) {
			if (!stop.sends())
				return false;
			const std::set<off_t> locks = serverlocks(id);
			if (locks.empty())
				return false;
			probe = *locks.begin();
			process = windowspid(stop.pid);
			return true;
		});

		EXPECT_EQ(r.status, 0) << streams(r);
		ASSERT_NE(probe, -1) << "the exe took no lock past 2^62";
		ASSERT_GT(process, 0) << "the exe's thread block is not where the GS register points";
		const off_t range = probebase + (static_cast<off_t>(process) << probebits);
		EXPECT_GE(probe, range) << "process " << process;
		EXPECT_LT(probe, range + (off_t{1} << probebits)) << "process " << process;
		places.insert(probe - range);
	}
	EXPECT_GT(places.size(), 1U) << "three runs probed one place of their ranges";
}

// --- A directory as the destination ------------------------------------------

// A destination that is a directory does not open as a file under Windows:
// it fails before any report, and the directory and what it holds stay.
struct DirectoryCase {
	const char *name;
	bool holdsfile;
};

class DestDirectory : public Wine, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DestDirectory, FailsBeforeAnyReport)
{
	const DirectoryCase &c = GetParam();
	put("src", "source\n");
	ASSERT_EQ(mkdir(path("dest").c_str(), 0755), 0);
	if (c.holdsfile) {
		put("dest/kept", "kept\n");
		makeold("dest/kept");
	}
	makeold("dest");
	settle();
	Stamp before = stamp("dest"), kept = c.holdsfile ? stamp("dest/kept") : Stamp{};
	const std::set<std::string> names = listing();

	Result r = run({"src", "dest"});

	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Cannot read dest file\r\n");
	EXPECT_EQ(listing(), names);
	expectuntouched(before, stamp("dest"), "dest");
	if (c.holdsfile) {
		EXPECT_EQ(get("dest/kept"), "kept\n");
		expectuntouched(kept, stamp("dest/kept"), "dest/kept");
	}
	EXPECT_EQ(get("src"), "source\n");
}

INSTANTIATE_TEST_SUITE_P(Table, DestDirectory,
			 ::testing::Values(DirectoryCase{"Empty", false}, DirectoryCase{"HoldingAFile", true}),
			 casename);

} // namespace
