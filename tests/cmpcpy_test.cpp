// Runs the built cmpcpy in a fresh folder per case and checks what its users
// see: the exit status, both output streams byte for byte, and the files
// afterwards (bytes, and for a file left alone its inode and times).
//
// Built twice: against the native binary, and with CMPCPY_WINE_RUN against
// the Windows binary run under Wine, whose messages end in CR LF while its
// files stay byte for byte.  Faults that only a POSIX host can make are
// tested natively only.

#include <gtest/gtest.h>

#include "testfiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifdef CMPCPY_WINE_RUN
const char *const launcher[] = {CMPCPY_WINE_RUN, CMPCPY_WINE_DIR, "exec", CMPCPY_BINARY};
const std::string eol = "\r\n";
const int randompairs = 100; // each run starts a Windows process
// Windows has no permission bits: Wine's server creates the files, under its
// own umask.
const bool creationmode = false;
#elif defined(CMPCPY_QEMU)
// A cross-built binary under qemu-user, which hands its calls to this host.
const char *const launcher[] = {CMPCPY_QEMU, CMPCPY_BINARY};
const std::string eol = "\n";
const int randompairs = CMPCPY_QEMU_PAIRS; // each run starts an emulator
const bool creationmode = true;
#else
const char *const launcher[] = {CMPCPY_BINARY};
const std::string eol = "\n";
const int randompairs = 300;
const bool creationmode = true;
#endif

// A message line as the tool's standard streams end it on this host.
std::string line(const std::string &text) { return text + eol; }

const std::string usage = line("Usage: cmpcpy <srcfile> <destfile>") +
	line("If srcfile is different than destfile, srcfile is copied to destfile.");

// Faults that a tracer injects into the tool's own calls on the test's files.
enum class Fault { None, Interrupt, ShortWrite, CloseFails, CloseInterrupted };

// Where the tool's standard output and standard error go: two files, one
// file for both (a build log), or one terminal for both.
enum class Streams { Separate, Merged, Terminal };

// What a call of the tool does with one of the test's files.
enum class Kind { Open, Stat, Read, Write, Seek, Close, Dup };

// A call of the tool on one of the test's files, as a tracer sees it when the
// call begins.
struct Call {
	int index = 0;		      // its place among the tool's calls on the test's files
	long long number = -1;	      // the system call
	Kind kind = Kind::Open;
	std::string file;	      // the file's name in the work folder
	int flags = 0;		      // an open's flags, or those its handle was opened with
	unsigned long long count = 0; // the bytes a read or write asks for
	long long handle = -1;	      // the descriptor it goes through, if any
};

// What the tracer does with such a call: let it be, fail it with an error
// (it does not happen), halve its count, or kill the tool once it returns.
enum class Effect { None, Fail, Shorten, Kill };

struct Action {
	Effect effect = Effect::None;
	int error = 0; // with Fail
};

struct RunOptions {
	rlim_t fsize = RLIM_INFINITY; // file size limit, with SIGXFSZ ignored
	Fault fault = Fault::None;
	Streams streams = Streams::Separate;
	int closed = 0;	      // standard streams left closed: bit n for descriptor n
	std::string stdoutto = {}; // a file of the work folder that standard output goes to
	bool appendout = false; // ... opened for appending (">> name"), else truncated
	// Called with the tool's process id while it runs (untraced runs only).
	std::function<void(pid_t)> whilerunning = {};
	// A tracer's view of each call on the test's files, when it begins and
	// when it returns (with its result); the first says what to do with it.
	std::function<Action(const Call &)> onentry = {};
	std::function<void(const Call &, long long)> onexit = {};
};

bool traced(const RunOptions &options)
{
	return options.fault != Fault::None || options.onentry || options.onexit;
}

struct Result {
	int status = -1; // exit status, or minus the signal that ended it
	std::string out, err;
	int injected = 0; // how many faults the tracer injected
};

// Both streams, for a failed check of the exit status: a launch that failed
// says why there.
std::string streams(const Result &r)
{
	return "standard output: \"" + r.out + "\"\nstandard error: \"" + r.err + "\"";
}

// All that a terminal showed, read from its master side once its program has
// ended.  A mark written after the program's output tells when all of it
// has come through.
std::string readterminal(int terminal, int slave)
{
	const std::string mark = "<end of output>";
	if (write(slave, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size()))
		throw std::runtime_error("cannot write to the terminal");
	std::string shown;
	char buffer[4096];
	while (shown.size() < mark.size() ||
	       shown.compare(shown.size() - mark.size(), mark.size(), mark) != 0) {
		pollfd ready = {terminal, POLLIN, 0};
		if (poll(&ready, 1, 60000) != 1)
			throw std::runtime_error("the terminal went quiet");
		ssize_t count = read(terminal, buffer, sizeof buffer);
		if (count <= 0)
			throw std::runtime_error("cannot read the terminal");
		shown.append(buffer, static_cast<size_t>(count));
	}
	close(slave);
	close(terminal);
	return shown.substr(0, shown.size() - mark.size());
}

void expectuntouched(const Stamp &before, const Stamp &after)
{
	EXPECT_EQ(before.ino, after.ino);
	EXPECT_TRUE(sametime(before.mtime, after.mtime)) << "modification time changed";
	EXPECT_TRUE(sametime(before.ctime, after.ctime)) << "change time changed";
}

#ifndef CMPCPY_WINE_RUN
// --- What a running tool is doing, as /proc shows it -------------------------

std::string fdtarget(pid_t pid, unsigned long long fd)
{
	char link[4096];
	std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
	ssize_t length = readlink(proc.c_str(), link, sizeof link);
	return length > 0 ? std::string(link, static_cast<size_t>(length)) : "";
}

int fdflags(pid_t pid, unsigned long long fd)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
	std::string key;
	while (info >> key)
		if (key == "flags:") {
			int flags = 0;
			info >> std::oct >> flags;
			return flags;
		}
	return -1;
}

// How many of the process's handles reach the file at `target`.
int handlesto(pid_t pid, const std::string &target)
{
	int count = 0;
	std::error_code error;
	for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
		count += fdtarget(pid, std::stoull(entry.path().filename().string())) == target;
	return count;
}

// Whether the process has ended (its parent has not yet collected it).
bool ended(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text;
	std::getline(stat, text);
	size_t name = text.rfind(')');
	return name == std::string::npos || name + 2 >= text.size() || text[name + 2] == 'Z' ||
	       text[name + 2] == 'X';
}

// The system call the process waits in, as its number and arguments; empty
// while it runs.
std::vector<unsigned long long> waitingcall(pid_t pid)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/syscall");
	std::vector<unsigned long long> fields;
	std::string word;
	while (info >> word) {
		if (word == "running")
			return {};
		fields.push_back(std::stoull(word, nullptr, 0));
	}
	return fields;
}

// Whether the process waits in an open of a file for writing.
bool waitsinopenforwriting(pid_t pid)
{
	std::vector<unsigned long long> call = waitingcall(pid);
	if (call.size() < 4)
		return false;
#ifdef SYS_open
	if (call[0] == SYS_open)
		return (call[2] & O_ACCMODE) == O_WRONLY;
#endif
	return call[0] == SYS_openat && (call[3] & O_ACCMODE) == O_WRONLY;
}

// Whether the process waits in a read of `count` bytes from the file at `target`.
bool waitsinread(pid_t pid, const std::string &target, unsigned long long count)
{
	std::vector<unsigned long long> call = waitingcall(pid);
	return call.size() >= 4 && call[0] == SYS_read && call[3] == count &&
	       fdtarget(pid, call[1]) == target;
}

// Waits until `ready` holds or the process has ended, and says which.  This
// looks at the process's state, which changes only when it acts: no guess of
// how long anything takes.
bool waituntil(pid_t pid, const std::function<bool()> &ready)
{
	for (int tries = 0; tries < 120000; tries++) {
		if (ready())
			return true;
		if (ended(pid))
			return ready();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	throw std::runtime_error("the tool neither ended nor came to the awaited state");
}
#endif

#if defined(__x86_64__) && !defined(CMPCPY_WINE_RUN)
#define CMPCPY_TRACE 1
#endif

#ifdef CMPCPY_TRACE
std::string peekstring(pid_t pid, unsigned long long address)
{
	std::string text;
	while (text.size() < 4096) {
		errno = 0;
		long word = ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
		if (errno != 0)
			break;
		const char *bytes = reinterpret_cast<const char *>(&word);
		for (size_t i = 0; i < sizeof word; i++) {
			if (bytes[i] == '\0')
				return text;
			text += bytes[i];
		}
	}
	return text;
}

// The name in the work folder that `name`, opened from the work folder,
// reaches; empty for a file elsewhere.
std::string workname(const std::string &work, const std::string &name)
{
	fs::path full = name.rfind('/', 0) == 0 ? fs::path(name) : fs::path(work) / name;
	std::string normal = full.lexically_normal().string();
	return normal.rfind(work + "/", 0) == 0 ? normal.substr(work.size() + 1) : "";
}

// The call beginning at these registers, when it is one on a file of the
// work folder.  Each C library has its own calls: musl opens with open and
// asks fstat, glibc opens with openat and asks newfstatat or statx.
std::optional<Call> callon(pid_t pid, const user_regs_struct &regs, const std::string &work)
{
	Call call;
	call.number = static_cast<long long>(regs.orig_rax);
	auto byhandle = [&](unsigned long long fd) {
		std::string target = fdtarget(pid, fd);
		if (target.rfind(work + "/", 0) == 0) {
			call.file = target.substr(work.size() + 1);
			call.flags = fdflags(pid, fd);
			call.handle = static_cast<long long>(fd);
		}
	};
	auto byname = [&](unsigned long long address) {
		call.file = workname(work, peekstring(pid, address));
	};
	switch (call.number) {
#ifdef SYS_open
	case SYS_open:
		call.kind = Kind::Open;
		byname(regs.rdi);
		call.flags = static_cast<int>(regs.rsi);
		break;
#endif
	case SYS_openat:
		call.kind = Kind::Open;
		byname(regs.rsi);
		call.flags = static_cast<int>(regs.rdx);
		break;
	case SYS_read:
	case SYS_write:
		call.kind = call.number == SYS_read ? Kind::Read : Kind::Write;
		byhandle(regs.rdi);
		call.count = regs.rdx;
		break;
	case SYS_close:
		call.kind = Kind::Close;
		byhandle(regs.rdi);
		break;
	case SYS_lseek:
		call.kind = Kind::Seek;
		byhandle(regs.rdi);
		break;
	case SYS_dup:
	case SYS_dup2:
	case SYS_dup3:
		call.kind = Kind::Dup;
		byhandle(regs.rdi);
		break;
	case SYS_fstat:
		call.kind = Kind::Stat;
		byhandle(regs.rdi);
		break;
	case SYS_newfstatat:
#ifdef SYS_statx
	case SYS_statx:
#endif
		// An empty name asks about the handle itself.
		call.kind = Kind::Stat;
		if (peekstring(pid, regs.rsi).empty())
			byhandle(regs.rdi);
		else
			byname(regs.rsi);
		break;
	default:
		return std::nullopt;
	}
	if (call.file.empty())
		return std::nullopt;
	return call;
}

// What one of the fixed faults does with a call.
Action faultaction(Fault fault, const Call &call, bool &interruptnext)
{
	switch (fault) {
	case Fault::Interrupt: // every open, read and write once; its retry goes through
		if (call.kind == Kind::Open || call.kind == Kind::Read || call.kind == Kind::Write) {
			interruptnext = !interruptnext;
			if (!interruptnext)
				return {Effect::Fail, EINTR};
		}
		break;
	case Fault::ShortWrite:
		if (call.kind == Kind::Write && call.count > 1)
			return {Effect::Shorten, 0};
		break;
	case Fault::CloseFails:
	case Fault::CloseInterrupted:
		if (call.kind == Kind::Close && (call.flags & O_ACCMODE) == O_WRONLY)
			return {Effect::Fail, fault == Fault::CloseFails ? EIO : EINTR};
		break;
	case Fault::None:
		break;
	}
	return {};
}

// Runs the stopped child to its end.  Each call on a file of the work folder
// (opened by a name there, or through a handle open there) is shown to the
// options' hooks and gets the fixed fault's or the entry hook's action.
int trace(pid_t pid, const RunOptions &options, const std::string &work, int &injected)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return status;
	ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	       PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
	bool entering = true, interruptnext = true;
	int signal = 0, index = 0;
	std::optional<Call> current;
	Action action;
	for (;;) {
		ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
		signal = 0;
		if (waitpid(pid, &status, 0) != pid)
			return -1;
		if (WIFEXITED(status) || WIFSIGNALED(status))
			return status;
		if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
			if (WSTOPSIG(status) != SIGTRAP)
				signal = WSTOPSIG(status);
			continue;
		}
		user_regs_struct regs;
		ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
		if (!entering) {
			entering = true;
			if (!current)
				continue;
			long long result = static_cast<long long>(regs.rax);
			if (action.effect == Effect::Fail) {
				result = -action.error;
				regs.rax = static_cast<unsigned long long>(result);
				ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
			}
			if (options.onexit)
				options.onexit(*current, result);
			if (action.effect == Effect::Kill)
				kill(pid, SIGKILL);
			current.reset();
			continue;
		}
		entering = false;
		current = callon(pid, regs, work);
		if (!current)
			continue;
		current->index = index++;
		action = options.fault != Fault::None ? faultaction(options.fault, *current, interruptnext)
			 : options.onentry	       ? options.onentry(*current)
						       : Action{};
		// A failed close has still released the handle (so Linux does);
		// other failed calls do not happen.
		if (action.effect == Effect::Fail && current->kind != Kind::Close) {
			regs.orig_rax = static_cast<unsigned long long>(-1); // skip the call
			ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
		} else if (action.effect == Effect::Shorten) {
			if (current->count > 1) {
				regs.rdx = current->count / 2;
				ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
			} else {
				action = {};
			}
		}
		if (action.effect != Effect::None)
			injected++;
	}
}
#endif

class Cmpcpy : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "cmpcpy-test-XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		ASSERT_EQ(mkdir((root + "/work").c_str(), 0755), 0);
		work = fs::canonical(root + "/work").string();
	}

	void TearDown() override
	{
		// Taken down at once even while a process still uses them.
		for (auto mounted = mounts.rbegin(); mounted != mounts.rend(); ++mounted)
			umount2(mounted->c_str(), MNT_DETACH);
		fs::remove_all(root);
	}

	// A fresh tmpfs on the folder `name` of the work folder, taken down after
	// the test.  A plain mount, seen by every process: Wine's server, which
	// opens the files, runs outside anything the test could set up.
	bool mounttmpfs(const std::string &name)
	{
		if (mkdir(path(name).c_str(), 0755) != 0 ||
		    mount("tmpfs", path(name).c_str(), "tmpfs", 0, "size=1m") != 0)
			return false;
		mounts.push_back(path(name));
		return true;
	}

	std::string path(const std::string &name) const
	{
		return name.rfind('/', 0) == 0 ? name : work + "/" + name;
	}
	void put(const std::string &name, const std::string &bytes) const
	{
		writebytes(path(name), bytes);
	}
	std::string get(const std::string &name) const { return readbytes(path(name)); }
	bool exists(const std::string &name) const
	{
		struct stat st;
		return lstat(path(name).c_str(), &st) == 0;
	}
	Stamp stamp(const std::string &name) const { return stampof(path(name)); }

	// An old modification time, so that any write shows in it.
	void makeold(const std::string &name) const
	{
		const timespec old[2] = {{978307200, 0}, {978307200, 0}};
		ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), old, 0), 0);
	}
	// Waits out the clock that stamps change times, so a write shows there too.
	static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

	std::set<std::string> listing() const
	{
		std::set<std::string> names;
		for (const auto &entry : fs::directory_iterator(work))
			names.insert(entry.path().filename().string());
		return names;
	}

	Result run(const std::vector<std::string> &args, const RunOptions &options = {}) const
	{
		std::string outpath = root + "/stdout", errpath = root + "/stderr";
		std::vector<char *> argv;
		for (const char *word : launcher)
			argv.push_back(const_cast<char *>(word));
		for (const std::string &arg : args)
			argv.push_back(const_cast<char *>(arg.c_str()));
		argv.push_back(nullptr);
		// The leak checker of a sanitizer build cannot run under a tracer.
		std::vector<char *> envp{const_cast<char *>("ASAN_OPTIONS=detect_leaks=0")};
		for (char **entry = environ; *entry != nullptr; entry++)
			envp.push_back(*entry);
		envp.push_back(nullptr);

		Result result;
		int terminal = -1, slave = -1;
		if (options.streams == Streams::Terminal) {
			terminal = posix_openpt(O_RDWR | O_NOCTTY);
			if (terminal == -1 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
			    (slave = open(ptsname(terminal), O_RDWR | O_NOCTTY)) == -1)
				throw std::runtime_error("cannot open a terminal");
		}
		// Standard output into a file of the test's own ("cmpcpy ... >> dest").
		const std::string outfile = options.stdoutto.empty() ? outpath : path(options.stdoutto);
		const int outflags = O_WRONLY | O_CREAT | (options.appendout ? O_APPEND : O_TRUNC);
		pid_t pid = fork();
		if (pid == -1)
			throw std::runtime_error("fork failed");
		if (pid == 0) {
			int in = open("/dev/null", O_RDONLY);
			int out = slave != -1 ? dup(slave) : open(outfile.c_str(), outflags, 0644);
			int err = options.streams != Streams::Separate
					  ? dup(out)
					  : open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 ||
			    dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(work.c_str()) != 0)
				_exit(127);
			close(in);
			close(out);
			close(err);
			if (slave != -1) {
				close(slave);
				close(terminal);
			}
			for (int fd = 0; fd <= 2; fd++)
				if (options.closed & (1 << fd))
					close(fd);
			// Not the usual 022, so that a fixed creation mode shows.
			umask(002);
			signal(SIGPIPE, SIG_DFL);
			if (options.fsize != RLIM_INFINITY) {
				const rlimit limit = {options.fsize, options.fsize};
				signal(SIGXFSZ, SIG_IGN);
				setrlimit(RLIMIT_FSIZE, &limit);
			}
			if (traced(options)) {
				ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
				raise(SIGSTOP);
				execve(argv[0], argv.data(), envp.data());
			}
			execv(argv[0], argv.data());
			_exit(127);
		}
		int status = -1;
#ifdef CMPCPY_TRACE
		if (traced(options))
			status = trace(pid, options, work, result.injected);
		else
#endif
		{
			if (options.whilerunning) {
				try {
					options.whilerunning(pid);
				} catch (...) {
					kill(pid, SIGKILL);
					waitpid(pid, &status, 0);
					throw;
				}
			}
			waitpid(pid, &status, 0);
		}
		result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
		if (options.streams == Streams::Terminal) {
			result.out = readterminal(terminal, slave);
		} else {
			// Standard output sent to a file of the test's is read from there.
			result.out = options.stdoutto.empty() ? readbytes(outpath) : "";
			result.err = options.streams == Streams::Merged ? "" : readbytes(errpath);
		}
		return result;
	}

	// Runs the tool while another thread feeds bytes into the FIFO `name`,
	// the first of them in pieces of the given sizes with a pause after each,
	// as a generator that writes as it goes does.
	Result runfeeding(const std::string &name, const std::string &bytes,
			  const std::vector<size_t> &pieces,
			  const std::vector<std::string> &args) const
	{
		signal(SIGPIPE, SIG_IGN);
		std::string fifo = path(name);
		int keeper = -1;
		std::thread writer([&] {
			int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
			size_t done = 0;
			for (size_t piece : pieces) {
				if (fd < 0 || write(fd, bytes.data() + done, piece) != static_cast<ssize_t>(piece))
					break;
				done += piece;
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			while (fd >= 0 && done < bytes.size()) {
				ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
				if (count <= 0)
					break;
				done += static_cast<size_t>(count);
			}
			if (fd >= 0)
				close(fd);
			// A tool that goes on to write into the FIFO must not wait forever.
			keeper = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		});
		Result result = run(args);
		// A tool that never opened the FIFO would leave the writer waiting.
		int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		writer.join();
		close(unblock);
		close(keeper);
		return result;
	}

	static bool cantrace()
	{
#ifdef CMPCPY_TRACE
		return true;
#else
		return false;
#endif
	}

	std::string root, work;
	std::vector<std::string> mounts;
};

std::string created(const std::string &destfile) { return line("File `" + destfile + "' created"); }
std::string updated(const std::string &destfile) { return line("File `" + destfile + "' updated"); }

// --- Outcomes: equal, created, updated --------------------------------------

enum class Outcome { Equal, Created, Updated };

struct OutcomeCase {
	const char *name;
	std::string src;
	std::optional<std::string> dest; // none: no destination yet
	Outcome outcome;
	std::string srcfile = "src";
	std::string destfile = "dest";
	std::vector<std::string> extra = {};
};

void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }

class Outcomes : public Cmpcpy, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, LeaveEqualAloneAndCopyTheRestExactly)
{
	const OutcomeCase &c = GetParam();
	put(c.srcfile, c.src);
	if (c.dest) {
		put(c.destfile, *c.dest);
		ASSERT_EQ(chmod(path(c.destfile).c_str(), 0600), 0);
		makeold(c.destfile);
		settle();
	}
	Stamp before = c.dest ? stamp(c.destfile) : Stamp{};
	std::set<std::string> names = listing();
	names.insert(c.destfile);
	std::vector<std::string> args{c.srcfile, c.destfile};
	args.insert(args.end(), c.extra.begin(), c.extra.end());

	Result r = run(args);

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, c.outcome == Outcome::Equal   ? ""
			 : c.outcome == Outcome::Created ? created(c.destfile)
							 : updated(c.destfile));
	EXPECT_TRUE(get(c.destfile) == c.src) << "destination is not an exact copy";
	EXPECT_TRUE(get(c.srcfile) == c.src) << "source changed";
	EXPECT_EQ(listing(), names);
	Stamp after = stamp(c.destfile);
	switch (c.outcome) {
	case Outcome::Equal:
		expectuntouched(before, after);
		break;
	case Outcome::Updated: // rewritten in place, keeping its own permissions
		EXPECT_EQ(before.ino, after.ino);
		EXPECT_EQ(after.mode, S_IFREG | 0600);
		EXPECT_FALSE(sametime(before.mtime, after.mtime));
		break;
	case Outcome::Created: // the host's default for a new file (umask 002)
		if (creationmode) {
			EXPECT_EQ(after.mode, S_IFREG | 0664);
		}
		break;
	}
}

const std::string block2 = randombytes(1024, 1);
const std::string odd = randombytes(1000, 2);
const std::string large = randombytes(300000, 3);

INSTANTIATE_TEST_SUITE_P(
	Table, Outcomes,
	::testing::Values(
		OutcomeCase{"EqualText", "hello\n", "hello\n", Outcome::Equal},
		OutcomeCase{"EqualEmpty", "", "", Outcome::Equal},
		OutcomeCase{"EqualOneBlock", block2.substr(0, 512), block2.substr(0, 512), Outcome::Equal},
		OutcomeCase{"EqualTwoBlocks", block2, block2, Outcome::Equal},
		OutcomeCase{"EqualAwkwardBytes", awkwardbytes(1500), awkwardbytes(1500), Outcome::Equal},
		OutcomeCase{"EqualLarge", large, large, Outcome::Equal},
		OutcomeCase{"EqualSameFile", "same\n", "same\n", Outcome::Equal, "same", "same"},
		OutcomeCase{"CreatedText", "hello\n", std::nullopt, Outcome::Created},
		OutcomeCase{"CreatedEmpty", "", std::nullopt, Outcome::Created},
		OutcomeCase{"CreatedTwoBlocks", block2, std::nullopt, Outcome::Created},
		OutcomeCase{"CreatedAwkwardBytes", awkwardbytes(1500), std::nullopt, Outcome::Created},
		OutcomeCase{"CreatedLarge", large, std::nullopt, Outcome::Created},
		OutcomeCase{"UpdatedFirstByte", odd, flipped(odd, 0), Outcome::Updated},
		OutcomeCase{"UpdatedLastByteOfBlock", block2, flipped(block2, 511), Outcome::Updated},
		OutcomeCase{"UpdatedLastByteOfSecondBlock", block2, flipped(block2, 1023), Outcome::Updated},
		OutcomeCase{"UpdatedLastByteOfFile", odd, flipped(odd, 999), Outcome::Updated},
		OutcomeCase{"UpdatedLastByteOfLarge", large, flipped(large, 299999), Outcome::Updated},
		OutcomeCase{"UpdatedSourceEmpty", "", "old\n", Outcome::Updated},
		OutcomeCase{"UpdatedDestEmpty", "new\n", "", Outcome::Updated},
		OutcomeCase{"UpdatedDestPrefixAtBlock", block2, block2.substr(0, 512), Outcome::Updated},
		OutcomeCase{"UpdatedDestPrefixByOne", odd, odd.substr(0, 999), Outcome::Updated},
		OutcomeCase{"UpdatedDestPrefixPastBlock", block2, block2.substr(0, 513), Outcome::Updated},
		OutcomeCase{"UpdatedSourcePrefixAtBlock", block2.substr(0, 512), block2, Outcome::Updated},
		OutcomeCase{"UpdatedSourcePrefixByOne", odd.substr(0, 999), odd, Outcome::Updated},
		OutcomeCase{"UpdatedLineEnds", "a\r\nb\r\n", "a\nb\n", Outcome::Updated},
		OutcomeCase{"UpdatedAwkwardBytes", awkwardbytes(1500), flipped(awkwardbytes(1500), 1499), Outcome::Updated},
		OutcomeCase{"NameLikeFormat", "x\n", std::nullopt, Outcome::Created, "src", "%s%n%d"},
		OutcomeCase{"NamesLikeOptions", "x\n", "y\n", Outcome::Updated, "-", "-x"},
		OutcomeCase{"NameWithQuotesAndSpace", "x\n", "y\n", Outcome::Updated, "src", "a b'c`"},
		OutcomeCase{"ExtraOperandsIgnored", "x\n", std::nullopt, Outcome::Created, "src", "dest", {"extra", "--help"}},
		OutcomeCase{"ExtraOperandsIgnoredWhenEqual", "x\n", "x\n", Outcome::Equal, "src", "dest", {"dest"}},
		// Names in any script, each reaching its own file; the report carries
		// the name's UTF-8 bytes.
		OutcomeCase{"PolishNames", "x\n", std::nullopt, Outcome::Created, "źródło.txt", "Łódź.txt"},
		OutcomeCase{"CyrillicNames", "x\n", "y\n", Outcome::Updated, "файл.txt", "копия.txt"},
		OutcomeCase{"GreekNames", "x\n", "x\n", Outcome::Equal, "αρχείο.txt", "αντίγραφο.txt"},
		OutcomeCase{"JapaneseNames", "x\n", std::nullopt, Outcome::Created, "ファイル.txt", "写し.txt"},
		OutcomeCase{"EmojiNames", "x\n", "y\n", Outcome::Updated, "📄.txt", "📋 copy.txt"},
		OutcomeCase{"AccentAndSpace", "x\n", std::nullopt, Outcome::Created, "mój plik.txt", "café menu.txt"}),
	[](const ::testing::TestParamInfo<OutcomeCase> &info) { return info.param.name; });

// --- One file under two names, while another process appends to it ----------

// How many of the process's handles reach the file at `target`: under Wine
// too, where a Windows process keeps the host's handles of the files it reads.
int handlesof(pid_t pid, const std::string &target)
{
	int count = 0;
	std::error_code error;
	for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
		char link[4096];
		ssize_t length = readlink(entry.path().c_str(), link, sizeof link);
		count += length > 0 && std::string(link, static_cast<size_t>(length)) == target;
	}
	return count;
}

// The program the process runs: until it has started the tool, the test's
// own, with the test's handles.
std::string programof(pid_t pid)
{
	char link[4096];
	std::string proc = "/proc/" + std::to_string(pid) + "/exe";
	ssize_t length = readlink(proc.c_str(), link, sizeof link);
	return length > 0 ? std::string(link, static_cast<size_t>(length)) : "";
}

// Whether the process has ended, without collecting it.
bool hasended(pid_t pid)
{
	siginfo_t info = {};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
	       info.si_pid == pid;
}

// The bytes of a log that was "start" and then had "more\n" appended
// `appended` times: nothing lost, nothing else written.
void expectgrown(const std::string &after, const std::string &start, long appended)
{
	ASSERT_EQ(after.size(), start.size() + 5 * static_cast<size_t>(appended));
	EXPECT_TRUE(after.compare(0, start.size(), start) == 0) << "the first bytes changed";
	for (size_t at = start.size(); at < after.size(); at += 5)
		ASSERT_EQ(after.compare(at, 5, "more\n"), 0) << "at byte " << at;
}

// Lines "1" to "count": a log long enough that comparing it with itself
// takes a while, so that appends meet the comparison.
std::string numberedlines(int count)
{
	std::string lines;
	for (int i = 1; i <= count; i++)
		lines += std::to_string(i) + "\n";
	return lines;
}

// A log that another process appends to while the tool reads it.
class GrowingLog : public Cmpcpy {
protected:
	// Runs the tool while "more\n" is appended through `fd`: from the moment
	// the tool has the log open, so that the appends meet its reads however
	// long it takes to start, until it ends, at most `appendsperrun` times,
	// so that the work stays the same whatever the machine's load.
	Result runappending(const std::vector<std::string> &args, int fd, long &appended) const
	{
		RunOptions options;
		options.whilerunning = [&](pid_t pid) {
			const std::string log = path("log"), test = programof(getpid());
			while ((programof(pid) == test || handlesof(pid, log) == 0) && !hasended(pid))
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			for (int i = 0; i < appendsperrun && (i % 64 != 0 || !hasended(pid)); i++) {
				if (write(fd, "more\n", 5) != 5)
					throw std::runtime_error("cannot append to the log");
				appended++;
			}
		};
		return run(args, options);
	}

#ifdef CMPCPY_WINE_RUN
	static const int appendsperrun = 10000; // a Windows process reads slowly
#else
	static const int appendsperrun = 2000;
#endif
};

struct SameFileCase {
	const char *name;
	std::string srcfile, destfile; // "log" itself, "hard" a link, "soft" a symlink
};

void PrintTo(const SameFileCase &c, std::ostream *os) { *os << c.name; }

class SameFile : public GrowingLog, public ::testing::WithParamInterface<SameFileCase> {};

#ifdef CMPCPY_WINE_RUN
const int appendruns = 30; // each run starts a Windows process
#else
const int appendruns = 200;
#endif

TEST_P(SameFile, EqualsItselfWhileGrowing)
{
	const SameFileCase &c = GetParam();
	const std::string start = numberedlines(200000);
	put("log", start);
	ASSERT_EQ(link(path("log").c_str(), path("hard").c_str()), 0);
	ASSERT_EQ(symlink("log", path("soft").c_str()), 0);
	int fd = open(path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(fd, 0);

	long appended = 0;
	for (int i = 0; i < appendruns; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		Result r = runappending({c.srcfile, c.destfile}, fd, appended);
		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		if (r.status != 0 || !r.out.empty())
			break;
	}
	close(fd);

	// All that was ever written is still there, in order.
	expectgrown(get("log"), start, appended);
}

INSTANTIATE_TEST_SUITE_P(
	Table, SameFile,
	::testing::Values(
		SameFileCase{"SameName", "log", "log"},
		SameFileCase{"DotSlash", "log", "./log"},
		SameFileCase{"HardLink", "log", "hard"},
		SameFileCase{"Symlink", "soft", "log"}),
	[](const ::testing::TestParamInfo<SameFileCase> &info) { return info.param.name; });

// Two files on two file systems may carry one inode number; they are still
// two files, and the stale one is updated.  Under Wine both also show volume
// serial 0 and the inode number as their file index.
TEST_F(Cmpcpy, EqualInodesOnTwoFileSystemsAreTwoFiles)
{
	if (!mounttmpfs("A") || !mounttmpfs("B"))
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	put("A/gen.h", "NEW\n");
	put("B/gen.h", "old\n");
	struct stat a, b;
	ASSERT_EQ(stat(path("A/gen.h").c_str(), &a), 0);
	ASSERT_EQ(stat(path("B/gen.h").c_str(), &b), 0);
	ASSERT_EQ(a.st_ino, b.st_ino) << "the first files of two fresh mounts share an inode number";
	ASSERT_NE(a.st_dev, b.st_dev);

	Result first = run({"A/gen.h", "B/gen.h"});

	EXPECT_EQ(first.status, 0) << streams(first);
	EXPECT_EQ(first.out, updated("B/gen.h"));
	EXPECT_EQ(first.err, "");
	EXPECT_EQ(get("B/gen.h"), "NEW\n");
	EXPECT_EQ(get("A/gen.h"), "NEW\n");

	// Now equal: compared, found so, and left alone.
	makeold("B/gen.h");
	settle();
	Stamp before = stamp("B/gen.h");
	Result second = run({"A/gen.h", "B/gen.h"});

	EXPECT_EQ(second.status, 0) << streams(second);
	EXPECT_EQ(second.out, "");
	EXPECT_EQ(second.err, "");
	expectuntouched(before, stamp("B/gen.h"));
}

// A lock that another process holds on a file, through the descriptor it
// keeps: a write lock of `length` bytes from `start` (0: to the end of any
// file), as fcntl() and lockf() take it.  Wine's server sees such locks.
bool lockrange(int fd, off_t start, off_t length)
{
	struct flock range = {};
	range.l_type = F_WRLCK;
	range.l_whence = SEEK_SET;
	range.l_start = start;
	range.l_len = length;
	return fcntl(fd, F_SETLK, &range) == 0;
}

const std::string cannottell = line("Cannot tell whether src file and dest file are one file");

// Equal inode numbers on two mounts while another process holds a lock on
// the stale destination, past its end (where a lock probe would lie) or
// over the whole file: the tool updates it, or, where it cannot tell the
// two from one file, says so and leaves it untouched.  Never status 0 with
// the old bytes.
struct ForeignLockCase {
	const char *name;
	off_t start, length;
};

void PrintTo(const ForeignLockCase &c, std::ostream *os) { *os << c.name; }

class ForeignLock : public Cmpcpy, public ::testing::WithParamInterface<ForeignLockCase> {};

TEST_P(ForeignLock, NeverLeavesAStaleCopy)
{
	const ForeignLockCase &c = GetParam();
	if (!mounttmpfs("A") || !mounttmpfs("B"))
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	put("A/gen.h", "NEW\n");
	put("B/gen.h", "OLD\n");
	struct stat a, b;
	ASSERT_EQ(stat(path("A/gen.h").c_str(), &a), 0);
	ASSERT_EQ(stat(path("B/gen.h").c_str(), &b), 0);
	ASSERT_EQ(a.st_ino, b.st_ino) << "the first files of two fresh mounts share an inode number";
	makeold("B/gen.h");
	settle();
	Stamp before = stamp("B/gen.h");
	int holder = open(path("B/gen.h").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(holder, 0);
	ASSERT_TRUE(lockrange(holder, c.start, c.length)) << strerror(errno);

	Result r = run({"A/gen.h", "B/gen.h"});

	close(holder);
	EXPECT_EQ(get("A/gen.h"), "NEW\n");
	if (r.status == 0) {
		EXPECT_EQ(r.out, updated("B/gen.h"));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(get("B/gen.h"), "NEW\n") << "status 0 with the old bytes";
	} else {
		EXPECT_EQ(r.status, 1) << streams(r);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, cannottell);
		EXPECT_EQ(get("B/gen.h"), "OLD\n");
		expectuntouched(before, stamp("B/gen.h"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, ForeignLock,
	::testing::Values(
		ForeignLockCase{"PastTheEnd", off_t{1} << 40, 0},
		ForeignLockCase{"WholeFile", 0, 0}),
	[](const ::testing::TestParamInfo<ForeignLockCase> &info) { return info.param.name; });

// A comparison of one file with itself sees a difference only when an append
// falls between its last reads through the two handles, a few microseconds:
// under Wine about one run in fifteen.
#ifdef CMPCPY_WINE_RUN
const int lockedruns = 100;
#else
const int lockedruns = 200;
#endif

// One file named twice while another process appends to it under a lock of
// the whole file, as loggers take it: no identity test can lock it then.
// Whatever the tool makes of it, the file never loses a byte: status 0, or
// status 1 with the line that says it cannot tell, never a copy.
TEST_F(GrowingLog, NamedTwiceUnderAForeignLockIsNeverCut)
{
	const std::string start = numberedlines(200000);
	put("log", start);
	int fd = open(path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(lockrange(fd, 0, 0)) << strerror(errno);

	long appended = 0;
	for (int i = 0; i < lockedruns; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		Result r = runappending({"log", "log"}, fd, appended);
		EXPECT_EQ(r.out, "");
		if (r.status != 0) {
			EXPECT_EQ(r.status, 1) << streams(r);
			EXPECT_EQ(r.err, cannottell);
		} else {
			EXPECT_EQ(r.err, "");
		}
		if (!r.out.empty() || (r.status != 0 && r.err != cannottell))
			break;
	}
	close(fd);

	expectgrown(get("log"), start, appended);
}

// --- Names reach exactly the file they name ----------------------------------

// A name reaches its own file and nothing beside it: not a look-alike from
// a code page ("Łodź.txt" beside "Lodz.txt"), not a file outside its folder
// through a full-width reverse solidus (U+FF3C), which is a character of the
// name and never a separator.
struct NameCase {
	const char *name;
	std::string destfile;
	std::optional<std::string> dest; // none: no destination yet
	std::string bystander;		 // a file that must stay untouched
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class Names : public Cmpcpy, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Names, ReachOnlyTheirOwnFile)
{
	const NameCase &c = GetParam();
	put("src", "new\n");
	put(c.bystander, "keep\n");
	fs::create_directories(fs::path(path(c.destfile)).parent_path());
	if (c.dest)
		put(c.destfile, *c.dest);
	makeold(c.bystander);
	settle();
	Stamp before = stamp(c.bystander);

	Result r = run({"src", c.destfile});

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, c.dest ? updated(c.destfile) : created(c.destfile));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(get(c.destfile), "new\n");
	EXPECT_EQ(get(c.bystander), "keep\n");
	expectuntouched(before, stamp(c.bystander));
}

INSTANTIATE_TEST_SUITE_P(
	Table, Names,
	::testing::Values(
		NameCase{"LookAlike", "Łodź.txt", "old\n", "Lodz.txt"},
		NameCase{"FullWidthSolidus", "sub/..＼victim.txt", std::nullopt, "victim.txt"}),
	[](const ::testing::TestParamInfo<NameCase> &info) { return info.param.name; });

// A path of more than 260 characters, the old Windows limit.
TEST_F(Cmpcpy, LongPathIsReached)
{
	const std::string folder = std::string(100, 'd') + "/" + std::string(100, 'e') + "/" +
				   std::string(100, 'f');
	ASSERT_TRUE(fs::create_directories(path(folder)));
	const std::string destfile = folder + "/" + std::string(40, 'g') + "-ünïcode.txt";
	put("src", "new\n");

	Result first = run({"src", destfile});
	Result second = run({"src", destfile});

	EXPECT_EQ(first.status, 0) << streams(first);
	EXPECT_EQ(first.out, created(destfile));
	EXPECT_EQ(get(destfile), "new\n");
	EXPECT_EQ(second.status, 0) << streams(second);
	EXPECT_EQ(second.out, "");
}

// --- Refusals: usage and an unreadable source --------------------------------

enum class Source { Missing, File, Directory };

struct RefusalCase {
	const char *name;
	std::vector<std::string> args;
	Source source; // what "src" is
	bool destexists;
	std::string err;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusals : public Cmpcpy, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, TouchNothing)
{
	const RefusalCase &c = GetParam();
	if (c.source == Source::File)
		put("src", "source\n");
	if (c.source == Source::Directory) {
		ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
	}
	if (c.destexists) {
		put("dest", "destination\n");
		makeold("dest");
		settle();
	}
	Stamp before = c.destexists ? stamp("dest") : Stamp{};
	std::set<std::string> names = listing();

	Result r = run(c.args);

	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(listing(), names);
	if (c.destexists) {
		EXPECT_EQ(get("dest"), "destination\n");
		expectuntouched(before, stamp("dest"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, Refusals,
	::testing::Values(
		RefusalCase{"NoOperands", {}, Source::File, true, usage},
		RefusalCase{"OneOperand", {"src"}, Source::File, true, usage},
		RefusalCase{"OneMissingOperand", {"dest"}, Source::Missing, false, usage},
		RefusalCase{"SourceMissing", {"src", "dest"}, Source::Missing, false, line("Cannot open src file")},
		RefusalCase{"SourceMissingDestKept", {"src", "dest"}, Source::Missing, true, line("Cannot open src file")},
		RefusalCase{"SourceInMissingFolder", {"nowhere/src", "dest"}, Source::Missing, true, line("Cannot open src file")},
		RefusalCase{"SourceDirectory", {"src", "dest"}, Source::Directory, false, line("Cannot open src file")},
		RefusalCase{"SourceDirectoryDestKept", {"src", "dest"}, Source::Directory, true, line("Cannot open src file")}),
	[](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

#ifndef CMPCPY_WINE_RUN
// --- Failures on the way: never reported as success --------------------------

enum class Dest { Absent, File, Directory, FullDevice };
enum class After { Unchanged, Absent, SourcePrefix };

struct FailureCase {
	const char *name;
	std::string srcfile;
	Dest dest;
	std::string destfile;
	RunOptions options;
	std::string out, err;
	After after;
	size_t prefix = 0; // with SourcePrefix: how much of the source arrived
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failures : public Cmpcpy, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndWithOneLineAndStatusOne)
{
	const FailureCase &c = GetParam();
	if (traced(c.options) && !cantrace())
		GTEST_SKIP() << "fault injection needs an x86-64 host";
	const std::string src = randombytes(4096, 4);
	if (c.srcfile == "src")
		put("src", src);
	switch (c.dest) {
	case Dest::Absent:
		break;
	case Dest::File:
		put(c.destfile, "old\n");
		makeold(c.destfile);
		break;
	case Dest::Directory:
		ASSERT_EQ(mkdir(path(c.destfile).c_str(), 0755), 0);
		break;
	case Dest::FullDevice: // a disk that is always full
		if (mknod(path(c.destfile).c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
			GTEST_SKIP() << "cannot make a device node here";
		break;
	}
	settle();
	Stamp before = c.dest != Dest::Absent ? stamp(c.destfile) : Stamp{};
	std::set<std::string> names = listing();

	Result r = run({c.srcfile, c.destfile}, c.options);

	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	if (traced(c.options)) {
		EXPECT_GT(r.injected, 0) << "the fault never happened";
	}
	switch (c.after) {
	case After::Unchanged:
		EXPECT_EQ(listing(), names);
		expectuntouched(before, stamp(c.destfile));
		if (c.dest == Dest::File) {
			EXPECT_EQ(get(c.destfile), "old\n");
		}
		break;
	case After::Absent:
		EXPECT_EQ(listing(), names);
		break;
	case After::SourcePrefix:
		EXPECT_TRUE(get(c.destfile) == src.substr(0, c.prefix))
			<< "destination holds " << get(c.destfile).size() << " bytes";
		break;
	}
}

RunOptions sizelimit(rlim_t bytes) { return RunOptions{bytes, Fault::None}; }

// Every call of the given kind on the named file fails with `error`.
RunOptions failing(Kind kind, const std::string &file, int error)
{
	RunOptions options;
	options.onentry = [=](const Call &call) {
		return call.kind == kind && call.file == file ? Action{Effect::Fail, error} : Action{};
	};
	return options;
}
RunOptions injecting(Fault fault) { return RunOptions{RLIM_INFINITY, fault}; }

INSTANTIATE_TEST_SUITE_P(
	Table, Failures,
	::testing::Values(
		FailureCase{"DestDirectory", "src", Dest::Directory, "dest", {}, "",
			    "Cannot read dest file\n", After::Unchanged},
		FailureCase{"DestFolderMissing", "src", Dest::Absent, "nowhere/dest", {},
			    created("nowhere/dest"), "Cannot create dest file\n", After::Absent},
		// Any failed probe counts as absent, not only a missing file.
		FailureCase{"DestBelowAFile", "src", Dest::Absent, "src/dest", {},
			    created("src/dest"), "Cannot create dest file\n", After::Absent},
		FailureCase{"DiskFull", "src", Dest::FullDevice, "full", {}, updated("full"),
			    "Cannot write dest file\n", After::Unchanged},
		FailureCase{"SizeLimitMidBlock", "src", Dest::Absent, "dest", sizelimit(700),
			    created("dest"), "Cannot write dest file\n", After::SourcePrefix, 700},
		FailureCase{"SizeLimitAtBlock", "src", Dest::File, "dest", sizelimit(1024),
			    updated("dest"), "Cannot write dest file\n", After::SourcePrefix, 1024},
		// Reading a process's memory at offset 0 fails: nothing is mapped there.
		FailureCase{"SourceReadFailsWhileComparing", "/proc/self/mem", Dest::File, "dest", {},
			    "", "Cannot read src file\n", After::Unchanged},
		FailureCase{"SourceReadFailsWhileCopying", "/proc/self/mem", Dest::Absent, "dest", {},
			    created("dest"), "Cannot read src file\n", After::SourcePrefix, 0},
		// What the destination is cannot be told: it is not taken as absent.
		FailureCase{"DestStatFails", "src", Dest::File, "dest", failing(Kind::Stat, "dest", EIO),
			    "", "Cannot read dest file\n", After::Unchanged},
		FailureCase{"CloseFails", "src", Dest::File, "dest", injecting(Fault::CloseFails),
			    updated("dest"), "Cannot write dest file\n", After::SourcePrefix, 4096}),
	[](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// --- When the report line shows, next to an error of the copy ---------------

struct ReportCase {
	const char *name;
	Streams streams;
	std::string shown; // standard output, or all of a shared log or terminal
};

void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class ReportOrder : public Cmpcpy, public ::testing::WithParamInterface<ReportCase> {};

// The report is out before the destination is touched, whatever the C
// library buffers, so an error of the copy always follows it.
TEST_P(ReportOrder, ComesBeforeAnErrorOfTheCopy)
{
	const ReportCase &c = GetParam();
	put("src", "source\n");
	if (mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
		GTEST_SKIP() << "cannot make a device node here";

	Result r = run({"src", "full"}, RunOptions{RLIM_INFINITY, Fault::None, c.streams});

	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, c.shown);
	if (c.streams == Streams::Separate) {
		EXPECT_EQ(r.err, "Cannot write dest file\n");
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, ReportOrder,
	::testing::Values(
		ReportCase{"SeparateFiles", Streams::Separate, "File `full' updated\n"},
		ReportCase{"SharedLog", Streams::Merged, "File `full' updated\nCannot write dest file\n"},
		ReportCase{"Terminal", Streams::Terminal,
			   "File `full' updated\r\nCannot write dest file\r\n"}),
	[](const ::testing::TestParamInfo<ReportCase> &info) { return info.param.name; });

// Names are bytes to the tool: printed as they are, whatever they hold.
INSTANTIATE_TEST_SUITE_P(
	OddNames, Outcomes,
	::testing::Values(
		OutcomeCase{"NotUtf8", "x\n", std::nullopt, Outcome::Created, "src", "d\xff\xfe\x80"},
		OutcomeCase{"Newline", "x\n", "y\n", Outcome::Updated, "src", "two\nlines"},
		OutcomeCase{"ControlAndPercent", "x\n", std::nullopt, Outcome::Created, "src", "\x1b[1m%%%c"}),
	[](const ::testing::TestParamInfo<OutcomeCase> &info) { return info.param.name; });

// --- A pipe as source: it can be read once only -------------------------------

struct FifoCase {
	const char *name;
	std::string bytes; // what the pipe carries
	std::optional<std::string> dest;
	int status;
	std::string out, err;
	bool copied; // the destination holds the pipe's bytes, else it is untouched
	std::vector<size_t> pieces = {}; // sizes of the first pieces, each followed by a pause
};

void PrintTo(const FifoCase &c, std::ostream *os) { *os << c.name; }

class FifoSource : public Cmpcpy, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoSource, CopiesOnlyWhatItCanReadWhole)
{
	const FifoCase &c = GetParam();
	ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
	if (c.dest) {
		put("dest", *c.dest);
		makeold("dest");
		settle();
	}
	Stamp before = c.dest ? stamp("dest") : Stamp{};

	Result r = runfeeding("pipe", c.bytes, c.pieces, {"pipe", "dest"});

	EXPECT_EQ(r.status, c.status) << streams(r);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	if (c.copied) {
		EXPECT_TRUE(get("dest") == c.bytes) << "destination is not an exact copy";
	} else {
		EXPECT_TRUE(get("dest") == *c.dest) << "destination changed";
		expectuntouched(before, stamp("dest"));
	}
}

const std::string piped = randombytes(2000, 5);
// Pieces of 300 and 500 bytes: the second crosses the first block's end.
const std::vector<size_t> crossing = {300, 500};

INSTANTIATE_TEST_SUITE_P(
	Table, FifoSource,
	::testing::Values(
		FifoCase{"ToAbsent", piped, std::nullopt, 0, created("dest"), "", true},
		FifoCase{"Equal", piped, piped, 0, "", "", false},
		FifoCase{"EmptyToNonEmpty", "", "old\n", 0, updated("dest"), "", true},
		FifoCase{"DiffersInFirstBlock", piped, flipped(piped, 0), 1, updated("dest"),
			 "Cannot rewind src file\n", false},
		FifoCase{"DiffersAfterBlocks", piped, flipped(piped, 1500), 1, updated("dest"),
			 "Cannot rewind src file\n", false},
		FifoCase{"InPiecesToAbsent", piped, std::nullopt, 0, created("dest"), "", true, crossing},
		FifoCase{"InPiecesEqual", piped, piped, 0, "", "", false, crossing},
		FifoCase{"InPiecesEqualShort", piped.substr(0, 700), piped.substr(0, 700), 0, "", "",
			 false, {1, 1, 510, 1}},
		FifoCase{"InPiecesDiffersAfterPause", piped, flipped(piped, 700), 1, updated("dest"),
			 "Cannot rewind src file\n", false, crossing},
		FifoCase{"InPiecesDestLonger", piped, piped + "x", 1, updated("dest"),
			 "Cannot rewind src file\n", false, crossing}),
	[](const ::testing::TestParamInfo<FifoCase> &info) { return info.param.name; });

// A destination that arrives in pieces is read whole too: equal stays equal.
TEST_F(Cmpcpy, FifoDestinationInPiecesMatchesItsBytes)
{
	put("src", piped);
	ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);

	Result r = runfeeding("pipe", piped, crossing, {"src", "pipe"});

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(get("src") == piped) << "source changed";
}

// --- Interrupted calls and short writes are carried through ------------------

struct HiccupCase {
	const char *name;
	Fault fault;
	std::optional<std::string> dest;
	std::string out;
};

void PrintTo(const HiccupCase &c, std::ostream *os) { *os << c.name; }

class Hiccups : public Cmpcpy, public ::testing::WithParamInterface<HiccupCase> {};

const std::string hiccupsrc = randombytes(3000, 6);

TEST_P(Hiccups, StillGiveAnExactResult)
{
	const HiccupCase &c = GetParam();
	if (!cantrace())
		GTEST_SKIP() << "fault injection needs an x86-64 host";
	put("src", hiccupsrc);
	if (c.dest) {
		put("dest", *c.dest);
		makeold("dest");
		settle();
	}
	Stamp before = c.dest ? stamp("dest") : Stamp{};

	Result r = run({"src", "dest"}, injecting(c.fault));

	EXPECT_GT(r.injected, 0) << "the fault never happened";
	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(get("dest") == hiccupsrc) << "destination is not an exact copy";
	if (c.dest == hiccupsrc) {
		expectuntouched(before, stamp("dest"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, Hiccups,
	::testing::Values(
		HiccupCase{"InterruptedCreate", Fault::Interrupt, std::nullopt, created("dest")},
		HiccupCase{"InterruptedUpdate", Fault::Interrupt, flipped(hiccupsrc, 2999), updated("dest")},
		HiccupCase{"InterruptedEqual", Fault::Interrupt, hiccupsrc, ""},
		HiccupCase{"ShortWritesCreate", Fault::ShortWrite, std::nullopt, created("dest")},
		HiccupCase{"ShortWritesUpdate", Fault::ShortWrite, "old\n", updated("dest")},
		// Linux has released the descriptor and kept the data: not a failure.
		HiccupCase{"InterruptedClose", Fault::CloseInterrupted, "old\n", updated("dest")}),
	[](const ::testing::TestParamInfo<HiccupCase> &info) { return info.param.name; });


// --- Closed standard streams: a message reaches its stream or nowhere --------

// The tool's own opens take the slots of standard streams the caller closed;
// no message may then land in a file it opened.
struct ClosedCase {
	std::string name;
	int closed;			 // bit n: descriptor n left closed
	std::string srcfile;		 // "src" holds "new\n"
	std::optional<std::string> dest; // none: no destination yet
	int status;
	std::string out, err; // what reaches the streams left open
	std::string after;    // the destination's bytes afterwards
};

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

class ClosedStreams : public Cmpcpy, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStreams, KeepMessagesOutOfFiles)
{
	const ClosedCase &c = GetParam();
	put("src", "new\n");
	if (c.dest) {
		put("dest", *c.dest);
		makeold("dest");
		settle();
	}
	Stamp before = c.dest ? stamp("dest") : Stamp{};
	std::set<std::string> names = listing();
	names.insert("dest");
	RunOptions options;
	options.closed = c.closed;

	Result r = run({c.srcfile, "dest"}, options);

	EXPECT_EQ(r.status, c.status) << streams(r);
	if (!(c.closed & 2)) {
		EXPECT_EQ(r.out, c.out);
	}
	if (!(c.closed & 4)) {
		EXPECT_EQ(r.err, c.err);
	}
	EXPECT_TRUE(get("dest") == c.after) << "destination holds \"" << get("dest") << "\"";
	EXPECT_EQ(get("src"), "new\n");
	EXPECT_EQ(listing(), names);
	if (c.dest && *c.dest == c.after) {
		expectuntouched(before, stamp("dest"));
	}
}

std::vector<ClosedCase> closedcases()
{
	// Reading a process's memory at offset 0 fails: nothing is mapped there.
	const std::string unreadable = "/proc/self/mem";
	std::vector<ClosedCase> cases;
	for (int closed = 1; closed <= 7; closed++) {
		std::string which = "Closed";
		for (int fd = 0; fd <= 2; fd++)
			if (closed & (1 << fd))
				which += std::to_string(fd);
		cases.push_back({which + "Created", closed, "src", std::nullopt, 0, created("dest"), "", "new\n"});
		cases.push_back({which + "Updated", closed, "src", "old\n", 0, updated("dest"), "", "new\n"});
		cases.push_back({which + "Equal", closed, "src", "new\n", 0, "", "", "new\n"});
		cases.push_back({which + "FailsWhileComparing", closed, unreadable, "old\n", 1, "",
				 "Cannot read src file\n", "old\n"});
		cases.push_back({which + "FailsWhileCopying", closed, unreadable, std::nullopt, 1,
				 created("dest"), "Cannot read src file\n", ""});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStreams, ::testing::ValuesIn(closedcases()),
			 [](const ::testing::TestParamInfo<ClosedCase> &info) { return info.param.name; });

// --- Standard output that is the destination itself --------------------------

// "cmpcpy src dest >> dest", "cmpcpy src /dev/stdout > out": the report goes
// out before the copy begins, so the finished copy holds the source's bytes
// and nothing after them.
struct OwnOutputCase {
	const char *name;
	std::string destfile;		 // the operand
	std::string stdoutto;		 // the file standard output goes to
	bool append;			 // ">>", else ">"
	std::optional<std::string> dest; // what that file holds before, none: absent
	bool equal;			 // the run finds it equal and leaves it alone
};

void PrintTo(const OwnOutputCase &c, std::ostream *os) { *os << c.name; }

class OwnOutput : public Cmpcpy, public ::testing::WithParamInterface<OwnOutputCase> {};

TEST_P(OwnOutput, EndsAsAnExactCopy)
{
	const OwnOutputCase &c = GetParam();
	const std::string src = randombytes(1500, 8);
	put("src", src);
	if (c.dest) {
		put(c.stdoutto, *c.dest);
		makeold(c.stdoutto);
		settle();
	}
	Stamp before = c.dest ? stamp(c.stdoutto) : Stamp{};
	RunOptions options;
	options.stdoutto = c.stdoutto;
	options.appendout = c.append;

	Result r = run({"src", c.destfile}, options);

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(get(c.stdoutto) == src)
		<< "the copy holds " << get(c.stdoutto).size() << " bytes, ending \""
		<< get(c.stdoutto).substr(std::min(get(c.stdoutto).size(), src.size())) << "\"";
	EXPECT_TRUE(get("src") == src) << "source changed";
	if (c.equal) {
		expectuntouched(before, stamp(c.stdoutto));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, OwnOutput,
	::testing::Values(
		OwnOutputCase{"AppendedToDiffering", "dest", "dest", true, "old\n", false},
		OwnOutputCase{"AppendedToAbsent", "dest", "dest", true, std::nullopt, false},
		OwnOutputCase{"AppendedToEqual", "dest", "dest", true, randombytes(1500, 8), true},
		OwnOutputCase{"DevStdoutIntoFile", "/dev/stdout", "out", false, "old\n", false},
		OwnOutputCase{"DevStdoutAppended", "/dev/stdout", "out", true, "old\n", false}),
	[](const ::testing::TestParamInfo<OwnOutputCase> &info) { return info.param.name; });

// --- FIFOs whose other end the test holds, step by step ----------------------

// One FIFO named as both source and destination is one file: nothing is read
// from it, nothing written.  The test writes "abc" and keeps its end open
// until the tool has opened both names (or has ended): a tool that compared
// would take the bytes and find the second name empty.
TEST_F(Cmpcpy, OneFifoNamedTwiceEqualsItself)
{
	const std::string fifo = path("pipe");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	int feeder = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // never waits for a reader
	ASSERT_GE(feeder, 0);
	ASSERT_EQ(write(feeder, "abc", 3), 3);
	RunOptions options;
	options.whilerunning = [&](pid_t pid) {
		waituntil(pid, [&] { return handlesto(pid, fifo) == 2; });
		close(feeder);
		feeder = -1;
	};

	Result r = run({"pipe", "pipe"}, options);

	if (feeder >= 0)
		close(feeder);
	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(S_ISFIFO(stamp("pipe").mode));
}

// A small file named twice grows between the tool's reads through its two
// handles: the tracer appends to it the moment the tool first reads through
// the second.  One file, so a right tool reads nothing and writes nothing; a
// tool that compared before asking would see two different blocks and
// truncate the file it reads.
TEST_F(Cmpcpy, SmallFileNamedTwiceEqualsItselfWhileGrowing)
{
	if (!cantrace())
		GTEST_SKIP() << "tracing needs an x86-64 host";
	put("log", "first line\n");
	long long firsthandle = -1;
	bool appended = false;
	RunOptions options;
	options.onentry = [&](const Call &call) {
		if (call.kind != Kind::Read || call.file != "log")
			return Action{};
		if (firsthandle < 0)
			firsthandle = call.handle;
		if (call.handle != firsthandle && !appended) {
			std::ofstream(path("log"), std::ios::binary | std::ios::app) << "more\n";
			appended = true;
		}
		return Action{};
	};

	Result r = run({"log", "./log"}, options);

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(get("log"), appended ? "first line\nmore\n" : "first line\n");
}

// A block from a pipe is full only at its 512th byte.  The source arrives in
// pieces of 1 and 510 bytes, 511 in all, and the rest follows only once the
// tool waits for the block's last byte: a tool that took 511 bytes for a full
// block would compare it with 512 of the equal destination and see a
// difference.
TEST_F(Cmpcpy, PipeBlockInPiecesIsFullOnlyAtItsLastByte)
{
	const std::string bytes = randombytes(700, 7);
	const std::string fifo = path("pipe");
	put("dest", bytes);
	makeold("dest");
	settle();
	Stamp before = stamp("dest");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	signal(SIGPIPE, SIG_IGN);
	bool waited = true;
	RunOptions options;
	options.whilerunning = [&](pid_t pid) {
		int fd = -1;
		// Open for writing once the tool opens the FIFO for reading.
		if (!waituntil(pid, [&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) {
			waited = false;
			return;
		}
		fcntl(fd, F_SETFL, 0);
		size_t done = 0;
		for (size_t piece : {size_t{1}, size_t{510}}) {
			if (write(fd, bytes.data() + done, piece) != static_cast<ssize_t>(piece))
				break;
			done += piece;
			const unsigned long long rest = 512 - done;
			waited = waituntil(pid, [&] { return waitsinread(pid, fifo, rest); }) && waited;
		}
		if (write(fd, bytes.data() + done, bytes.size() - done) < 0)
			waited = false;
		close(fd);
	};

	Result r = run({"pipe", "dest"}, options);

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(waited) << "the tool did not wait for the rest of the block";
	EXPECT_TRUE(get("dest") == bytes) << "destination changed";
	expectuntouched(before, stamp("dest"));
}

// A FIFO destination that differs is written for whoever reads it next.  Its
// old bytes are fed by a writer; the reader opens it only once the tool waits
// in its open for writing (or has ended), so a tool that still held its own
// read handle -- and so opened for writing at once, wrote into a pipe only it
// read, and ended -- leaves the reader with nothing.
TEST_F(Cmpcpy, DifferingFifoDestinationDeliversTheNewBytes)
{
	const std::string fifo = path("dest");
	put("src", "new\n");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	signal(SIGPIPE, SIG_IGN);
	std::thread writer([&] {
		int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
		if (fd >= 0) {
			if (write(fd, "old\n", 4) != 4)
				ADD_FAILURE() << "cannot feed the FIFO";
			close(fd);
		}
	});
	std::string delivered;
	bool waited = false;
	RunOptions options;
	options.whilerunning = [&](pid_t pid) {
		waited = waituntil(pid, [&] { return waitsinopenforwriting(pid); });
		int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		if (reader < 0)
			return;
		fcntl(reader, F_SETFL, 0); // from here, reads wait for the writer
		char buffer[512];
		ssize_t count;
		while ((count = read(reader, buffer, sizeof buffer)) > 0)
			delivered.append(buffer, static_cast<size_t>(count));
		close(reader);
	};

	Result r = run({"src", "dest"}, options);

	// A tool that never opened the FIFO would leave the writer waiting.
	int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	writer.join();
	close(unblock);
	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, updated("dest"));
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(waited) << "the tool never waited for a reader";
	EXPECT_EQ(delivered, "new\n");
}

#ifdef CMPCPY_TRACE
// --- The fault sweep: every call on the test's files failed in every way ------

// A kind of run.  A FIFO's bytes are all in it before the tool starts; the
// test closes its writing end once the tool has opened the FIFO, so each run
// makes the same calls in the same order, and the sweep can fail each one.
struct SweepCase {
	const char *name;
	std::string src;		 // the source's bytes
	bool srcfifo;			 // the source is the FIFO "pipe", else the file "src"
	std::optional<std::string> dest; // the destination's bytes; none: absent
	bool destfifo;			 // the destination is a FIFO that carries them
	std::string report;		 // what the undisturbed run prints
	int closed = 0;			 // standard streams left closed
};

const std::string sweepsrc = randombytes(1300, 9); // three blocks, the last short

const SweepCase sweepcases[] = {
	{"EqualFiles", sweepsrc, false, sweepsrc, false, ""},
	{"UpdatedFile", sweepsrc, false, flipped(sweepsrc, 1200), false, updated("dest")},
	{"CreatedFile", sweepsrc, false, std::nullopt, false, created("dest")},
	{"EqualFromPipe", sweepsrc, true, sweepsrc, false, ""},
	// Nothing taken from the pipe, so it needs no rewinding.
	{"UpdatedFromEmptyPipe", "", true, "old\n", false, updated("dest")},
	{"CreatedFromPipe", sweepsrc, true, std::nullopt, false, created("dest")},
	{"EqualIntoFifo", sweepsrc, false, sweepsrc, true, ""},
	{"UpdatedIntoFifo", sweepsrc, false, flipped(sweepsrc, 700), true, updated("dest")},
	// The source and the new destination take the slots of standard input
	// and output, so the destination's handle is moved up with dup.
	{"CreatedWithInputAndOutputClosed", sweepsrc, false, std::nullopt, false, "", 3},
};

// The failures a call can really meet.  Interrupted calls and short counts
// are no failures: the tool carries them through to the undisturbed result.
std::vector<Action> failuresof(const Call &call)
{
	std::vector<Action> failures;
	auto fail = [&](int error) { failures.push_back({Effect::Fail, error}); };
	switch (call.kind) {
	case Kind::Open:
		fail(EIO);
		fail(EINTR);
		if (call.flags & O_CREAT) {
			fail(ENOSPC);
			fail(EDQUOT);
		}
		break;
	case Kind::Stat:
		fail(EIO);
		break;
	case Kind::Read:
		fail(EIO);
		fail(EINTR);
		failures.push_back({Effect::Shorten, 0});
		break;
	case Kind::Write:
		fail(EIO);
		fail(ENOSPC);
		fail(EFBIG);
		fail(EDQUOT);
		fail(EINTR);
		failures.push_back({Effect::Shorten, 0});
		break;
	case Kind::Seek:
		fail(ESPIPE);
		break;
	case Kind::Close:
		fail(EIO);
		fail(EINTR);
		if ((call.flags & O_ACCMODE) != O_RDONLY) { // a network file system's late write error
			fail(ENOSPC);
			fail(EDQUOT);
		}
		break;
	case Kind::Dup:
		fail(EMFILE);
		break;
	}
	failures.push_back({Effect::Kill, 0});
	return failures;
}

std::string describe(const Call &call, const Action &action)
{
	static const char *const kinds[] = {"open", "stat", "read", "write", "seek", "close", "dup"};
	std::string text = "call " + std::to_string(call.index) + " (system call " +
			   std::to_string(call.number) + ", " + kinds[static_cast<int>(call.kind)] +
			   " of " + call.file + ")";
	switch (action.effect) {
	case Effect::Fail: return text + " failed with " + strerrorname_np(action.error);
	case Effect::Shorten: return text + " cut short";
	case Effect::Kill: return text + ", then killed";
	case Effect::None: break;
	}
	return text;
}

// Everything a run of one kind needs and leaves: the FIFOs' other ends, and
// what reached a reader of the destination FIFO.
struct SweepRun {
	int srcfeeder = -1, destfeeder = -1, reader = -1;
	std::string delivered;
};

TEST_F(Cmpcpy, FaultSweepKeepsThePromise)
{
	signal(SIGPIPE, SIG_IGN);
	const std::string srcname = "src", fifoname = "pipe";
	int injected = 0, runs = 0, broken = 0;

	for (const SweepCase &c : sweepcases) {
		SCOPED_TRACE(c.name);
		const std::string srcfile = c.srcfifo ? fifoname : srcname;
		const std::string &src = c.src;

		// The files as a run of this kind finds them.
		auto makefiles = [&] {
			for (const auto &entry : fs::directory_iterator(work))
				fs::remove_all(entry.path());
			if (c.srcfifo)
				ASSERT_EQ(mkfifo(path(fifoname).c_str(), 0644), 0);
			else
				put(srcname, src);
			if (c.destfifo) {
				ASSERT_EQ(mkfifo(path("dest").c_str(), 0644), 0);
			} else if (c.dest) {
				put("dest", *c.dest);
				makeold("dest");
			}
		};
		// The FIFOs filled, their writing ends held by the test.
		auto arm = [&](SweepRun &state) {
			auto feed = [&](const std::string &name, const std::string &bytes) {
				int fd = open(path(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
				if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
					throw std::runtime_error("cannot fill the FIFO " + name);
				return fd;
			};
			if (c.srcfifo)
				state.srcfeeder = feed(fifoname, src);
			if (c.destfifo)
				state.destfeeder = feed("dest", *c.dest);
		};
		// The FIFOs' ends let go, and what the destination FIFO's reader got.
		auto disarm = [&](SweepRun &state) {
			for (int fd : {state.srcfeeder, state.destfeeder})
				if (fd >= 0)
					close(fd);
			if (state.reader >= 0) {
				char buffer[4096];
				ssize_t count;
				while ((count = read(state.reader, buffer, sizeof buffer)) > 0)
					state.delivered.append(buffer, static_cast<size_t>(count));
				close(state.reader);
			}
			state = SweepRun{-1, -1, -1, state.delivered};
		};
		// Runs the tool; `decide` says what to do with each call.
		auto runonce = [&](SweepRun &state, const std::function<Action(const Call &)> &decide) {
			RunOptions options;
			options.closed = c.closed;
			options.onentry = [&](const Call &call) {
				// A FIFO opened for writing waits for a reader: be one.
				// Bytes the tool never read go first, with the test's writing end.
				if (c.destfifo && call.kind == Kind::Open && call.file == "dest" &&
				    (call.flags & O_ACCMODE) == O_WRONLY && state.reader < 0) {
					if (state.destfeeder >= 0)
						close(state.destfeeder);
					state.destfeeder = -1;
					state.reader = open(path("dest").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
				}
				return decide(call);
			};
			options.onexit = [&](const Call &call, long long result) {
				// Once the tool holds a FIFO open, its bytes end where the test's end closes.
				if (call.kind != Kind::Open || result < 0 || (call.flags & O_ACCMODE) != O_RDONLY)
					return;
				for (int *feeder : {&state.srcfeeder, &state.destfeeder})
					if (*feeder >= 0 && call.file == (feeder == &state.srcfeeder ? fifoname : "dest")) {
						close(*feeder);
						*feeder = -1;
					}
			};
			arm(state);
			Result r = run({srcfile, "dest"}, options);
			disarm(state);
			runs++;
			injected += r.injected;
			return r;
		};
		// What the destination holds: a file's bytes, or what its FIFO's reader got.
		auto destbytes = [&](const SweepRun &state) -> std::optional<std::string> {
			if (c.destfifo)
				return state.delivered;
			return exists("dest") ? std::optional<std::string>(get("dest")) : std::nullopt;
		};
		const std::string exact = c.destfifo && c.report.empty() ? "" : src;

		// The undisturbed run, and the calls it makes.
		makefiles();
		if (HasFatalFailure())
			return;
		std::vector<Call> calls;
		SweepRun first;
		Result undisturbed = runonce(first, [&](const Call &call) {
			calls.push_back(call);
			return Action{};
		});
		ASSERT_EQ(undisturbed.status, 0) << streams(undisturbed);
		ASSERT_EQ(undisturbed.out, c.report);
		ASSERT_EQ(undisturbed.err, "");
		ASSERT_EQ(destbytes(first), exact);
		// The tracer sees this C library's opens and stats of the source.
		bool opens = false, stats = false;
		for (const Call &call : calls) {
			opens = opens || (call.kind == Kind::Open && call.file == srcfile);
			stats = stats || (call.kind == Kind::Stat && call.file == srcfile);
		}
		ASSERT_TRUE(opens && stats) << "the tracer missed the source's open or stat";
		int probe = -1; // the call that opens the destination to compare it
		for (const Call &call : calls)
			if (call.kind == Kind::Open && call.file == "dest" && probe < 0)
				probe = call.index;
		size_t creation = calls.size(); // the call that creates or truncates the destination
		for (const Call &call : calls)
			if (call.kind == Kind::Open && call.file == "dest" &&
			    (call.flags & O_ACCMODE) != O_RDONLY && creation == calls.size())
				creation = static_cast<size_t>(call.index);

		for (const Call &target : calls)
			for (const Action &action : failuresof(target)) {
				const std::string what = describe(target, action);
				makefiles();
				if (HasFatalFailure())
					return;
				Stamp srcbefore = stamp(srcfile);
				Stamp destbefore = c.dest ? stamp("dest") : Stamp{};
				std::set<std::string> names = listing();
				bool samepath = true;
				SweepRun state;
				Result r = runonce(state, [&](const Call &call) {
					if (call.index != target.index)
						return Action{};
					samepath = call.kind == target.kind && call.file == target.file;
					return action;
				});

				std::vector<std::string> faults;
				auto require = [&](bool holds, const std::string &fault) {
					if (!holds)
						faults.push_back(fault);
				};
				require(samepath, "the run took another path before the call");
				require(r.injected == 1, "the fault was not injected");
				// The source is never changed, no other file appears or goes.  A
				// FIFO's times move with every byte through it: it stays that FIFO.
				Stamp srcafter = stamp(srcfile);
				require(srcafter.ino == srcbefore.ino &&
						(c.srcfifo ? S_ISFIFO(srcafter.mode)
							   : sametime(srcafter.mtime, srcbefore.mtime) &&
								     sametime(srcafter.ctime, srcbefore.ctime) &&
								     get(srcname) == src),
					"the source changed");
				std::set<std::string> after = listing();
				after.erase("dest");
				names.erase("dest");
				require(after == names, "another file was created or removed");
				std::optional<std::string> bytes = destbytes(state);
				auto untouched = [&] {
					if (!c.dest)
						return !exists("dest");
					Stamp now = stamp("dest");
					if (c.destfifo) // nothing written into it
						return now.ino == destbefore.ino && S_ISFIFO(now.mode) && state.delivered.empty();
					return now.ino == destbefore.ino && sametime(now.mtime, destbefore.mtime) &&
					       sametime(now.ctime, destbefore.ctime) && bytes == c.dest;
				};
				const bool beforecreation =
					static_cast<size_t>(target.index) < creation ||
					(static_cast<size_t>(target.index) == creation && action.effect == Effect::Fail &&
					 action.error != EINTR);
				const bool carriedthrough = action.effect == Effect::Shorten ||
							    (action.effect == Effect::Fail && action.error == EINTR);
				// A destination that cannot be opened for reading is taken as
				// absent: it is created anew, whatever it held.
				const bool probefailed = target.kind == Kind::Open && target.file == "dest" &&
							 (target.flags & O_ACCMODE) == O_RDONLY &&
							 action.effect == Effect::Fail && action.error != EINTR &&
							 target.index == probe;
				const std::string report = probefailed && !(c.closed & 2) ? created("dest") : c.report;

				if (action.effect == Effect::Kill) {
					require(r.status == -SIGKILL, "the tool was not killed");
					if (static_cast<size_t>(target.index) < creation) {
						require(untouched(), "killed before the copy, the destination changed");
					} else {
						require(bytes && src.compare(0, bytes->size(), *bytes) == 0,
							"killed during the copy, the destination is no part of the source");
					}
					// A second, undisturbed run heals it.  A pipe cannot be read
					// twice: the part a killed copy from a pipe left behind differs,
					// and the next run from a pipe stops without touching it; one
					// from a file with the same bytes heals it.
					std::optional<std::string> left = destbytes(state);
					SweepRun again;
					Result healed = runonce(again, [](const Call &) { return Action{}; });
					if (c.srcfifo && healed.status == 1 && left != exact) {
						require(healed.err == "Cannot rewind src file\n" && destbytes(again) == left,
							"the run from a pipe after the kill: " + streams(healed));
						put("file", src);
						healed = run({"file", "dest"});
						runs++;
						ASSERT_EQ(unlink(path("file").c_str()), 0);
					}
					require(healed.status == 0 && healed.err.empty() && destbytes(again) == exact,
						"the run after the kill did not heal the destination: " + streams(healed));
				} else if (r.status == 0) {
					require(r.out == report, "status 0 with the report \"" + r.out + "\"");
					require(r.err.empty(), "status 0 with an error line");
					require(c.report.empty() && c.dest && !probefailed ? untouched()
											    : bytes == (probefailed ? src : exact),
						c.report.empty() && !probefailed ? "an equal destination was written"
										 : "status 0 without an exact copy");
				} else {
					require(!carriedthrough, "status " + std::to_string(r.status) +
									 " where the tool should carry on");
					require(r.status == 1, "status " + std::to_string(r.status));
					static const std::set<std::string> failures = {
						"Cannot open src file\n", "Cannot read src file\n",
						"Cannot read dest file\n", "Cannot rewind src file\n",
						"Cannot create dest file\n", "Cannot write dest file\n"};
					require(failures.count(r.err) == 1, "the error output is \"" + r.err + "\"");
					require(r.out.empty() || r.out == report, "the report is \"" + r.out + "\"");
					if (beforecreation)
						require(untouched(), "failed before the copy, the destination changed");
				}
				if (!faults.empty()) {
					broken++;
					std::string text = what + " broke the promise:";
					for (const std::string &fault : faults)
						text += "\n  " + fault;
					ADD_FAILURE() << text;
				}
			}
	}

	std::cout << injected << " faults injected in " << runs << " runs, " << broken
		  << " broke the promise" << std::endl;
	EXPECT_GT(injected, 0) << "the sweep injected nothing";
	EXPECT_EQ(broken, 0);
}
#endif
#endif

// --- The rule, on many random pairs -----------------------------------------

TEST_F(Cmpcpy, RandomPairsFollowTheRule)
{
	const unsigned seed = 20261213;
	std::mt19937 rng(seed);
	const size_t sizes[] = {0, 1, 2, 511, 512, 513, 1023, 1024, 1025, 1536, 4096, 5000};
	auto anysize = [&] {
		return rng() % 2 ? sizes[rng() % std::size(sizes)] : size_t{rng() % 6000};
	};
	for (int pair = 0; pair < randompairs; pair++) {
		std::string src = randombytes(anysize(), rng());
		std::optional<std::string> dest;
		switch (rng() % 5) {
		case 0: dest = src; break;
		case 1: break;
		case 2: dest = src.empty() ? "x" : flipped(src, rng() % src.size()); break;
		case 3: dest = src.substr(0, rng() % (src.size() + 1)) + randombytes(rng() % 600, rng()); break;
		default: dest = randombytes(anysize(), rng()); break;
		}
		SCOPED_TRACE("seed " + std::to_string(seed) + ", pair " + std::to_string(pair) +
			     ": source of " + std::to_string(src.size()) + " bytes, destination " +
			     (dest ? "of " + std::to_string(dest->size()) + " bytes" : "absent"));
		put("src", src);
		if (dest) {
			put("dest", *dest);
			makeold("dest");
		}
		Stamp before = dest ? stamp("dest") : Stamp{};

		Result r = run({"src", "dest"});

		ASSERT_EQ(r.status, 0) << streams(r);
		ASSERT_EQ(r.err, "");
		ASSERT_TRUE(get("dest") == src) << "destination is not an exact copy";
		if (!dest) {
			ASSERT_EQ(r.out, created("dest"));
		} else if (*dest != src) {
			ASSERT_EQ(r.out, updated("dest"));
		} else {
			ASSERT_EQ(r.out, "");
			Stamp after = stamp("dest");
			ASSERT_EQ(before.ino, after.ino);
			ASSERT_TRUE(sametime(before.mtime, after.mtime)) << "equal destination was written";
		}
		ASSERT_EQ(unlink(path("dest").c_str()), 0);
	}
}

#ifndef CMPCPY_WINE_RUN
// --- Files past 4 GiB: offsets of 32 bits would wrap -----------------------

// A sparse file of 4 GiB and a few bytes: zeros, with marks across the
// 2 GiB and 4 GiB offsets and a last byte.  Run as CTest entries of their
// own, labelled "bigfile" (see tests/CMakeLists.txt).
const off_t bigsize = (off_t{1} << 32) + 5;

struct Mark {
	off_t at;
	const char *text;
};

const Mark bigmarks[] = {{(off_t{1} << 31) - 3, "two GiB"}, {(off_t{1} << 32) - 4, "four GiB"}};

struct BigCase {
	const char *name;
	char last; // the destination's last byte; the source's is '!'
	Outcome outcome;
};

void PrintTo(const BigCase &c, std::ostream *os) { *os << c.name; }

class BigFile : public Cmpcpy, public ::testing::WithParamInterface<BigCase> {
protected:
	void putbig(const std::string &name, char last) const
	{
		int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_NE(fd, -1);
		ASSERT_EQ(ftruncate(fd, bigsize), 0);
		for (const Mark &mark : bigmarks)
			ASSERT_EQ(pwrite(fd, mark.text, strlen(mark.text), mark.at),
				  static_cast<ssize_t>(strlen(mark.text)));
		ASSERT_EQ(pwrite(fd, &last, 1, bigsize - 1), 1);
		ASSERT_EQ(close(fd), 0);
	}

	// Whether the file holds exactly the source's bytes, read whole.
	bool holdsbigsource(const std::string &name) const
	{
		const off_t chunk = 1 << 20;
		std::vector<char> expected(chunk), got(chunk);
		int fd = open(path(name).c_str(), O_RDONLY);
		struct stat st;
		bool same = fd != -1 && fstat(fd, &st) == 0 && st.st_size == bigsize;
		for (off_t at = 0; same && at < bigsize; at += chunk) {
			off_t size = bigsize - at < chunk ? bigsize - at : chunk;
			memset(expected.data(), 0, expected.size());
			for (const Mark &mark : bigmarks)
				for (off_t i = 0; mark.text[i] != '\0'; i++)
					if (mark.at + i >= at && mark.at + i < at + size)
						expected[static_cast<size_t>(mark.at + i - at)] = mark.text[i];
			if (at + size == bigsize)
				expected[static_cast<size_t>(size - 1)] = '!';
			same = pread(fd, got.data(), static_cast<size_t>(size), at) == size &&
			       memcmp(got.data(), expected.data(), static_cast<size_t>(size)) == 0;
		}
		if (fd != -1)
			close(fd);
		return same;
	}
};

TEST_P(BigFile, ComparesAndCopiesPast4GiB)
{
	const BigCase &c = GetParam();
	putbig("src", '!');
	putbig("dest", c.last);
	makeold("dest");
	settle();
	Stamp before = stamp("dest");

	Result r = run({"src", "dest"});

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, c.outcome == Outcome::Equal ? "" : updated("dest"));
	EXPECT_EQ(r.err, "");
	if (c.outcome == Outcome::Equal) {
		expectuntouched(before, stamp("dest"));
	}
	EXPECT_TRUE(holdsbigsource("dest")) << "destination is not an exact copy";
}

INSTANTIATE_TEST_SUITE_P(
	Table, BigFile,
	::testing::Values(BigCase{"Equal", '!', Outcome::Equal},
			  BigCase{"LastByteDiffers", '?', Outcome::Updated}),
	[](const ::testing::TestParamInfo<BigCase> &info) { return info.param.name; });
#endif

} // namespace
