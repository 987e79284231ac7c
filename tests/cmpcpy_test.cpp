// Runs the built cmpcpy in a fresh folder per case and checks what its users
// see: the exit status, both output streams byte for byte, and the files
// afterwards (bytes, and for a file left alone its inode and times).
//
// Built twice: against the native binary, and with CMPCPY_WINE_RUN against
// the Windows binary run under Wine, whose messages end in CR LF while its
// files stay byte for byte.  Faults that only a POSIX host can make are
// tested natively only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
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

struct RunOptions {
	rlim_t fsize = RLIM_INFINITY; // file size limit, with SIGXFSZ ignored
	Fault fault = Fault::None;
	Streams streams = Streams::Separate;
};

struct Result {
	int status = -1; // exit status, or minus the signal that ended it
	std::string out, err;
	int injected = 0; // how many faults the tracer injected
};

struct Stamp {
	ino_t ino;
	mode_t mode;
	timespec mtime, ctime;
};

// Both streams, for a failed check of the exit status: a launch that failed
// says why there.
std::string streams(const Result &r)
{
	return "standard output: \"" + r.out + "\"\nstandard error: \"" + r.err + "\"";
}

std::string readbytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void writebytes(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

// Reproducible bytes covering every value from 0 to 255.
std::string randombytes(size_t size, unsigned seed)
{
	std::mt19937 rng(seed);
	std::string bytes(size, '\0');
	for (char &byte : bytes)
		byte = static_cast<char>(rng() & 0xff);
	return bytes;
}

// Bytes that a text-mode layer would change: CR, LF, ^Z, NUL, 0xFF.
std::string awkwardbytes(size_t size)
{
	static const char awkward[] = {'\r', '\n', '\x1a', '\0', '\xff', 'a'};
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; i++)
		bytes[i] = awkward[i % sizeof awkward];
	return bytes;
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

std::string flipped(std::string bytes, size_t at)
{
	bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5a);
	return bytes;
}

Stamp stampof(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		throw std::runtime_error("cannot stat " + path);
	return {st.st_ino, st.st_mode, st.st_mtim, st.st_ctim};
}

bool sametime(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void expectuntouched(const Stamp &before, const Stamp &after)
{
	EXPECT_EQ(before.ino, after.ino);
	EXPECT_TRUE(sametime(before.mtime, after.mtime)) << "modification time changed";
	EXPECT_TRUE(sametime(before.ctime, after.ctime)) << "change time changed";
}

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

// Runs the stopped child to its end, injecting the fault into its calls
// on files of the work folder: opened by relative name, or open below it.
int trace(pid_t pid, Fault fault, const std::string &work, int &injected)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return status;
	ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	       PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
	bool entering = true, interruptnext = true;
	long long failwith = 0;
	int signal = 0;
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
			if (failwith != 0) {
				regs.rax = static_cast<unsigned long long>(-failwith);
				ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
				failwith = 0;
			}
			entering = true;
			continue;
		}
		entering = false;
		long long call = static_cast<long long>(regs.orig_rax);
		bool ours = false;
		if (call == SYS_openat)
			ours = peekstring(pid, regs.rsi).rfind('/', 0) != 0;
		else if (call == SYS_read || call == SYS_write || call == SYS_close)
			ours = fdtarget(pid, regs.rdi).rfind(work + "/", 0) == 0;
		if (!ours)
			continue;
		if (fault == Fault::Interrupt && call != SYS_close) {
			// Every call is interrupted once; its retry goes through.
			if (interruptnext)
				failwith = EINTR;
			interruptnext = !interruptnext;
		} else if (fault == Fault::ShortWrite && call == SYS_write && regs.rdx > 1) {
			regs.rdx /= 2;
			ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
			injected++;
		} else if ((fault == Fault::CloseFails || fault == Fault::CloseInterrupted) &&
			   call == SYS_close && (fdflags(pid, regs.rdi) & O_ACCMODE) == O_WRONLY) {
			failwith = fault == Fault::CloseFails ? EIO : EINTR;
		}
		if (failwith != 0) {
			regs.orig_rax = static_cast<unsigned long long>(-1); // skip the call
			ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
			injected++;
		}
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

	void TearDown() override { fs::remove_all(root); }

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
		pid_t pid = fork();
		if (pid == -1)
			throw std::runtime_error("fork failed");
		if (pid == 0) {
			int in = open("/dev/null", O_RDONLY);
			int out = slave != -1 ? dup(slave)
					      : open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
			// Not the usual 022, so that a fixed creation mode shows.
			umask(002);
			signal(SIGPIPE, SIG_DFL);
			if (options.fsize != RLIM_INFINITY) {
				const rlimit limit = {options.fsize, options.fsize};
				signal(SIGXFSZ, SIG_IGN);
				setrlimit(RLIMIT_FSIZE, &limit);
			}
			if (options.fault != Fault::None) {
				ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
				raise(SIGSTOP);
				execve(argv[0], argv.data(), envp.data());
			}
			execv(argv[0], argv.data());
			_exit(127);
		}
		int status = -1;
#ifdef CMPCPY_TRACE
		if (options.fault != Fault::None)
			status = trace(pid, options.fault, work, result.injected);
		else
#endif
			waitpid(pid, &status, 0);
		result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
		if (options.streams == Streams::Terminal) {
			result.out = readterminal(terminal, slave);
		} else {
			result.out = readbytes(outpath);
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
			int fd = open(fifo.c_str(), O_WRONLY);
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

struct SameFileCase {
	const char *name;
	std::string srcfile, destfile; // "log" itself, "hard" a link, "soft" a symlink
};

void PrintTo(const SameFileCase &c, std::ostream *os) { *os << c.name; }

class SameFile : public Cmpcpy, public ::testing::WithParamInterface<SameFileCase> {};

#ifdef CMPCPY_WINE_RUN
const int appendruns = 30; // each run starts a Windows process
#else
const int appendruns = 200;
#endif

TEST_P(SameFile, EqualsItselfWhileGrowing)
{
	const SameFileCase &c = GetParam();
	std::string start;
	for (int i = 1; i <= 20000; i++)
		start += std::to_string(i) + "\n";
	put("log", start);
	ASSERT_EQ(link(path("log").c_str(), path("hard").c_str()), 0);
	ASSERT_EQ(symlink("log", path("soft").c_str()), 0);

	std::atomic<bool> stop{false};
	std::thread appender([&] {
		int fd = open(path("log").c_str(), O_WRONLY | O_APPEND);
		while (fd >= 0 && !stop && write(fd, "more\n", 5) == 5)
			continue;
		if (fd >= 0)
			close(fd);
	});
	for (int i = 0; i < appendruns; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		Result r = run({c.srcfile, c.destfile});
		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		if (r.status != 0 || !r.out.empty())
			break;
	}
	stop = true;
	appender.join();

	// All that was ever written is still there, in order.
	std::string after = get("log");
	ASSERT_GE(after.size(), start.size());
	EXPECT_TRUE(after.compare(0, start.size(), start) == 0) << "the first bytes changed";
	for (size_t at = start.size(); at < after.size(); at += 5)
		ASSERT_EQ(after.compare(at, 5, "more\n"), 0) << "at byte " << at;
}

INSTANTIATE_TEST_SUITE_P(
	Table, SameFile,
	::testing::Values(
		SameFileCase{"SameName", "log", "log"},
		SameFileCase{"DotSlash", "log", "./log"},
		SameFileCase{"HardLink", "log", "hard"},
		SameFileCase{"Symlink", "soft", "log"}),
	[](const ::testing::TestParamInfo<SameFileCase> &info) { return info.param.name; });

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
	if (c.options.fault != Fault::None && !cantrace())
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
	if (c.options.fault != Fault::None) {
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
