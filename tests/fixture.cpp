/*
 * Gives each test a temporary folder of its own, runs a program from there in a forked child under
 * chosen conditions, and returns its exit status and output. The child's streams go to files
 * beside the work folder, or through a pseudo-terminal, and are read back once the child has been
 * waited for. The helpers that mount file systems record each mount in a shared list, which
 * teardown undoes in reverse before it deletes the folder. The free functions at the end read
 * /proc and wait states, so that a test can act on the tool while it is still running.
 */
#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif
#ifdef CMPCPY_TRACE
#include <sys/ptrace.h>
#endif

#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

#ifdef CMPCPY_TRACE
// Not every C library declares it in <unistd.h>.
extern char **environ;
#endif

std::string streams(const Result &r)
{
	return "standard output: \"" + r.out + "\"\nstandard error: \"" + r.err + "\"";
}

// Tries the PATH entries in order and returns the first executable match, or an empty string. With
// "/usr/bin:/bin" the entries are cut at 0 to 8 and 9 to 13; the next start, 14, is past the size
// of 13 and ends the loop. An empty entry is skipped, not taken as the current folder.
std::string onpath(const std::string &program)
{
	const char *folders = getenv("PATH");
	const std::string rest = folders != nullptr ? folders : "/usr/bin:/bin";
	for (size_t at = 0; at <= rest.size();) {
		size_t end = rest.find(':', at);
		if (end == std::string::npos)
			end = rest.size();
		const std::string candidate = rest.substr(at, end - at) + "/" + program;
		if (end > at && access(candidate.c_str(), X_OK) == 0)
			return candidate;
		at = end + 1;
	}
	return "";
}

// Returns the program's exit status, or -1 if it could not be forked or waited for, or was ended
// by a signal. A program that cannot be executed gives 127, as in a shell.
int runprogram(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		execvp(argv[0], argv.data());
		// Plain exit would run the test process's exit handlers and flush its copied stdio buffers
		// a second time.
		_exit(127);
	}
	int status = -1;
	if (pid == -1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// Neither command waits: a conflicting lock makes the call return false at once, with the reason
// in errno. A length of 0 reaches to the end of the file however far it grows, and the type
// F_UNLCK releases the range.
bool setlock(int fd, off_t start, off_t length, LockKind kind, short type)
{
	// Zeroed because Linux refuses a lock of the open file unless l_pid is 0.
	struct flock range = {};
	range.l_type = type;
	range.l_whence = SEEK_SET;
	range.l_start = start;
	range.l_len = length;
	if (kind == LockKind::Process)
		return fcntl(fd, F_SETLK, &range) == 0;
#ifdef F_OFD_SETLK
	return fcntl(fd, F_OFD_SETLK, &range) == 0;
#else
	// Locks of the open file are Linux's.
	errno = ENOSYS;
	return false;
#endif
}

namespace {

// All that a terminal showed, read from its master side once its program has
// ended.  A mark written after the program's output tells when all of it
// has come through.
std::string readterminal(int terminal, int slave)
{
	const std::string mark = "<end of output>";
	// The caller keeps its slave handle open until here, as reading the master fails on Linux once
	// the last slave handle closes. The mark holds no newline, which the terminal could turn into
	// "\r\n", so it arrives unchanged.
	if (write(slave, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size()))
		throw std::runtime_error("cannot write to the terminal");
	std::string shown;
	char buffer[4096];
	// Looks at the end of all that was gathered, since the mark may arrive split over two reads.
	while (shown.size() < mark.size() ||
	       shown.compare(shown.size() - mark.size(), mark.size(), mark) != 0) {
		pollfd ready = {terminal, POLLIN, 0};
		// The minute is allowed for each wait, not for the whole output.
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

// Hides /proc from this process and what it starts: an empty tmpfs over it,
// in a mount namespace of its own that no other process sees.
bool hideproc()
{
#ifdef __linux__
	// The order matters: the mounts are made private in the new namespace first, because on a
	// shared mount the tmpfs would spread back and hide /proc from the whole system.
	return unshare(CLONE_NEWNS) == 0 &&
	       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
	       mount("tmpfs", "/proc", "tmpfs", MS_RDONLY, "size=4k") == 0;
#else
	errno = ENOSYS;
	return false;
#endif
}

// Marks every handle of the test's process past the standard three to be
// closed when the tool starts: it then holds those three and the handles a
// case gives it, and nothing the test inherited (ctest's log on 3, a
// shell's handles), which would shift the slots its own opens take under a
// small limit of open files.
void closeinheritedatexec()
{
	std::error_code error;
	std::vector<int> held;
	for (const char *folder : {"/proc/self/fd", "/dev/fd"}) {
		for (const auto &entry : fs::directory_iterator(folder, error))
			held.push_back(atoi(entry.path().filename().c_str()));
		if (!error)
			break;
		held.clear();
	}
	// The flags are set after the listing is complete. The listing also names the handle it was
	// read through; that one is closed by now, so fcntl merely fails on it. Flagging instead of
	// closing keeps the handles usable in the test's own process.
	for (int fd : held)
		if (fd > 2)
			fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

} // namespace

void Cmpcpy::SetUp()
{
	std::string pattern = (fs::temp_directory_path() / "cmpcpy-test-XXXXXX").string();
	ASSERT_NE(mkdtemp(pattern.data()), nullptr);
	root = pattern;
	ASSERT_EQ(mkdir((root + "/work").c_str(), 0755), 0);
	// Free of symbolic links, as /proc shows the names of open files, so that the two can be
	// compared as strings.
	work = fs::canonical(root + "/work").string();
}

void Cmpcpy::TearDown()
{
#ifdef __linux__
	// Taken down at once even while a process still uses them.
	for (auto mounted = mounts.rbegin(); mounted != mounts.rend(); ++mounted)
		umount2(mounted->c_str(), MNT_DETACH);
#endif
	// On a view in user space a file still open when it is removed lives on
	// under a hidden name, which goes once its last handle (a file system
	// just taken down) closes: a pass that meets it gone makes another.
	std::error_code failed;
	do
		fs::remove_all(root, failed);
	while (failed == std::errc::no_such_file_or_directory);
	if (failed)
		throw fs::filesystem_error("cannot remove the test's folder", root, failed);
}

// Returns false with the reason in errno, for instance when the name is already taken or the
// process lacks the right to mount.
bool Cmpcpy::mounttmpfs(const std::string &name)
{
	if (mkdir(path(name).c_str(), 0755) != 0)
		return false;
#ifdef __linux__
	if (mount("tmpfs", path(name).c_str(), "tmpfs", 0, "size=1m") != 0)
		return false;
	mounts.push_back(path(name));
	return true;
#else
	// Each system mounts its own way; the tests that need it skip.
	errno = ENOSYS;
	return false;
#endif
}

bool Cmpcpy::mountview(const std::string &name, [[maybe_unused]] const std::string &of)
{
	if (mkdir(path(name).c_str(), 0755) != 0)
		return false;
#ifdef __linux__
	if (runprogram({"bindfs", path(of), path(name)}) != 0) {
		// The mounting happened in a child, whose errno is lost, so one is set here for the caller
		// to report.
		errno = ENODEV;
		return false;
	}
	mounts.push_back(path(name));
	return true;
#else
	errno = ENOSYS;
	return false;
#endif
}

// Mounts an empty tmpfs for each pair and makes gen.h the first file in each, so that files of
// different file systems carry the same inode number. The zero start value lets the first file
// pass, and each later one is compared with the one before.
bool Cmpcpy::equalinodes(const std::vector<std::pair<std::string, std::string>> &files)
{
	for (const auto &[folder, bytes] : files)
		if (!mounttmpfs(folder))
			return false;
	ino_t inode = 0;
	for (const auto &[folder, bytes] : files) {
		put(folder + "/gen.h", bytes);
		makeold(folder + "/gen.h");
		struct stat st;
		EXPECT_EQ(stat(path(folder + "/gen.h").c_str(), &st), 0);
		EXPECT_TRUE(inode == 0 || st.st_ino == inode)
			<< "the first files of fresh mounts share an inode number";
		inode = st.st_ino;
	}
	settle();
	return true;
}

// Expects t/A/gen.h to hold "NEW\n" already. The run must then succeed silently when the
// destination has the same bytes, and give status 1 with the cannottell message when it differs.
// The destination must stay untouched both times.
void Cmpcpy::expectcomparedthrough(const std::string &srcfile, const std::string &destfile)
{
	for (const std::string dest : {"OLD\n", "NEW\n"}) {
		SCOPED_TRACE("destination " + dest);
		put("t/B/gen.h", dest);
		makeold("t/B/gen.h");
		settle();
		Stamp before = stamp("t/B/gen.h");

		Result r = run({srcfile, destfile});

		EXPECT_EQ(r.status, dest == "NEW\n" ? 0 : 1) << streams(r);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, dest == "NEW\n" ? "" : cannottell);
		EXPECT_EQ(get("t/A/gen.h"), "NEW\n");
		EXPECT_EQ(get("t/B/gen.h"), dest);
		expectuntouched(before, stamp("t/B/gen.h"));
	}
}

bool Cmpcpy::makefulldisk([[maybe_unused]] const std::string &name)
{
#ifdef __linux__
	struct statvfs folder;
	if (statvfs(work.c_str(), &folder) != 0)
		return false;
	// A file system mounted with nodev accepts a device node but refuses to open it. In that case
	// the node is made on a small tmpfs without that flag and bound over a file in the work
	// folder.
	if (!(folder.f_flag & ST_NODEV))
		return mknod(path(name).c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
	const std::string devices = root + "/devices", node = devices + "/full";
	if (mkdir(devices.c_str(), 0755) != 0 || mount("tmpfs", devices.c_str(), "tmpfs", 0, "size=64k") != 0)
		return false;
	// Recorded at once, so that teardown also undoes it if a later step fails.
	mounts.push_back(devices);
	if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
		return false;
	// A bind mount needs an existing target, and for a node that must not be a folder. O_EXCL
	// keeps a file already under that name from being covered.
	int placeholder = open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (placeholder == -1)
		return false;
	close(placeholder);
	if (mount(node.c_str(), path(name).c_str(), nullptr, MS_BIND, nullptr) != 0)
		return false;
	mounts.push_back(path(name));
	return true;
#else
	errno = ENOSYS;
	return false;
#endif
}

// Tries it in a child, because the new namespace would otherwise stay with the test process. The
// child's errno travels back as its exit status: EPERM, which is 1, makes it exit with 1, and the
// caller finds EPERM in errno.
bool Cmpcpy::canhideproc()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(hideproc() ? 0 : errno & 0xff);
	int status = -1;
	if (pid == -1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return false;
	errno = WEXITSTATUS(status);
	return errno == 0;
}

// Leaves the work folder as it is on the file systems listed, and otherwise mounts a tmpfs of the
// given size over it. That mount hides whatever the folder already holds, so this must come before
// a test creates its files.
bool Cmpcpy::certainidentities([[maybe_unused]] const std::string &size)
{
#if defined(__linux__) && !defined(CMPCPY_WINE_RUN)
	// By the magic number statfs(2) gives each, as the manual lists them.
	struct statfs folder;
	if (statfs(work.c_str(), &folder) != 0)
		return false;
	// The cast lets values above 0x7fffffff, such as that of Btrfs, match even where f_type is a
	// signed 32-bit type.
	switch (static_cast<unsigned int>(folder.f_type)) {
	case 0xEF53u:	  // ext2, ext3, ext4
	case 0x58465342u: // XFS
	case 0x9123683Eu: // Btrfs
	case 0xF2F52010u: // F2FS
	case 0x01021994u: // tmpfs
	case 0x858458F6u: // ramfs
		return true;
	}
	if (mount("tmpfs", work.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0)
		return false;
	mounts.push_back(work);
#endif
	return true;
}

bool Cmpcpy::exists(const std::string &name) const
{
	struct stat st;
	// lstat does not follow links, so a dangling symbolic link counts as existing.
	return lstat(path(name).c_str(), &st) == 0;
}

void Cmpcpy::settle() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

// Without bytes no file is made and an empty Stamp comes back; a mode of 0 keeps the mode that put
// gave. The stamp is taken last, after every change made here.
Stamp Cmpcpy::putold(const std::string &name, const std::optional<std::string> &bytes,
		     mode_t mode) const
{
	if (!bytes)
		return Stamp{};
	put(name, *bytes);
	if (mode != 0 && chmod(path(name).c_str(), mode) != 0)
		throw std::runtime_error("cannot change the mode of " + name);
	makeold(name);
	settle();
	return stamp(name);
}

std::set<std::string> Cmpcpy::listing() const
{
	std::set<std::string> names;
	for (const auto &entry : fs::directory_iterator(work))
		names.insert(entry.path().filename().string());
	return names;
}

// Tells whether a new file can be created under the name, by creating and removing one. O_EXCL
// makes a name already in use count as refused.
bool Cmpcpy::takesname(const std::string &name) const
{
	int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (fd == -1)
		return false;
	close(fd);
	if (unlink(path(name).c_str()) != 0)
		throw std::runtime_error("cannot remove the probe " + name);
	return true;
}

// Runs the launcher's words followed by args, with the work folder as current folder. The status
// is the exit code, or the negated signal number. A child whose setup or start fails exits with
// 127, which looks the same as a tool that returns 127 itself.
Result Cmpcpy::run(const std::vector<std::string> &args, const RunOptions &options) const
{
	if (traced(options) && !cantrace())
		throw std::logic_error("a traced run in a build without the tracer");
	std::string outpath = root + "/stdout", errpath = root + "/stderr";
	std::vector<char *> argv;
	if (options.launcher.empty())
		for (const char *word : launcher)
			argv.push_back(const_cast<char *>(word));
	for (const std::string &word : options.launcher)
		argv.push_back(const_cast<char *>(word.c_str()));
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
#ifdef CMPCPY_TRACE
	// The leak checker of a sanitizer build cannot run under a tracer.
	std::vector<char *> envp{const_cast<char *>("ASAN_OPTIONS=detect_leaks=0")};
	for (char **entry = environ; *entry != nullptr; entry++)
		envp.push_back(*entry);
	envp.push_back(nullptr);
#endif

	Result result;
	int terminal = -1, slave = -1;
	if (options.streams == Streams::Terminal) {
		// O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
		terminal = posix_openpt(O_RDWR | O_NOCTTY);
		if (terminal == -1 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
		    (slave = open(ptsname(terminal), O_RDWR | O_NOCTTY)) == -1)
			throw std::runtime_error("cannot open a terminal");
	}
	// Standard output into a file of the test's own ("cmpcpy ... >> dest").
	const std::string outfile = options.stdoutto.empty() ? outpath : path(options.stdoutto);
	const int outflags = O_WRONLY | O_CREAT | (options.appendout ? O_APPEND : O_TRUNC);
	closeinheritedatexec();
	pid_t pid = fork();
	if (pid == -1)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		int in = open("/dev/null", O_RDONLY);
		int out = slave != -1 ? dup(slave) : open(outfile.c_str(), outflags, 0644);
		// A duplicate shares the file offset, so merged output lands in the order written and
		// neither stream overwrites the other.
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
		// One bit for each handle: 5, which is 1 + 4, closes standard input and standard error.
		// This comes before the handles below are placed, so one of them may take a freed number.
		for (int fd = 0; fd <= 2; fd++)
			if (options.closed & (1 << fd))
				close(fd);
		// dup2 gives the copy no close-on-exec flag, but does nothing when both numbers are equal.
		// There the flag set by closeinheritedatexec has to be cleared by hand, or the handle
		// would vanish at exec.
		for (const auto &[number, handle] : options.handles)
			if ((number == handle ? fcntl(handle, F_SETFD, 0) : dup2(handle, number)) == -1)
				_exit(127);
		if (options.withoutproc && !hideproc())
			_exit(127);
		// Not the usual 022, so that a fixed creation mode shows.
		umask(002);
		// An ignored signal stays ignored across exec, and runfeeding ignores this one in the test
		// process, so the child sets it explicitly either way.
		signal(SIGPIPE, options.pipesignalignored ? SIG_IGN : SIG_DFL);
		if (options.fsize != RLIM_INFINITY) {
			const rlimit limit = {options.fsize, options.fsize};
			setrlimit(RLIMIT_FSIZE, &limit);
		}
		// Set after the child's own opens and duplicates, which a small limit could make fail.
		if (options.nofile != RLIM_INFINITY) {
			const rlimit limit = {options.nofile, options.nofile};
			setrlimit(RLIMIT_NOFILE, &limit);
		}
#ifdef CMPCPY_TRACE
		if (traced(options)) {
			ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
			// Stops the child before exec until the parent's trace call lets it go on, so the
			// tracer is in place from the tool's start.
			raise(SIGSTOP);
			execve(argv[0], argv.data(), envp.data());
		}
#endif
		execv(argv[0], argv.data());
		_exit(127);
	}
	int status = -1;
#ifdef CMPCPY_TRACE
	if (traced(options))
		status = trace(pid, work, options.onentry, options.onexit, result.injected);
	else
#endif
	{
		if (options.whilerunning) {
			try {
				options.whilerunning(pid);
			} catch (...) {
				// The child is killed and reaped before the exception goes on, so no tool keeps
				// running in a folder about to be removed.
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				throw;
			}
		}
		waitpid(pid, &status, 0);
	}
	// A tool ended by SIGKILL, signal 9, gives -9, which no exit code can equal.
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

// Runs the tool while a thread writes bytes into an existing FIFO, pausing 50 ms after each piece,
// then sends the rest without pauses. Ten bytes with pieces {3, 4} go out as 3, 4 and 3. The
// pieces must not add up to more than bytes holds.
Result Cmpcpy::runfeeding(const std::string &name, const std::string &bytes,
			  const std::vector<size_t> &pieces,
			  const std::vector<std::string> &args) const
{
	// A reader that leaves early then makes write fail, which ends the thread's loops, instead of
	// killing the test process.
	signal(SIGPIPE, SIG_IGN);
	std::string fifo = path(name);
	int keeper = -1;
	std::thread writer([&] {
		// Blocks until something opens the FIFO for reading, which is why this needs a thread of
		// its own.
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
	// The thread sets keeper, so it may be read only after the join.
	writer.join();
	close(unblock);
	close(keeper);
	return result;
}

std::string linktarget(const std::string &link)
{
	char target[4096];
	ssize_t length = readlink(link.c_str(), target, sizeof target);
	// readlink adds no terminating null, so the length bounds the string. A failure gives an empty
	// string.
	return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// Counts the process's handles whose /proc link equals target exactly, so target must be an
// absolute path without symbolic links. A folder that cannot be opened, as after the process is
// gone, counts as 0.
int handlesof(pid_t pid, const std::string &target)
{
	int count = 0;
	std::error_code error;
	for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
		count += linktarget(entry.path().string()) == target;
	return count;
}

std::string programof(pid_t pid)
{
	return linktarget("/proc/" + std::to_string(pid) + "/exe");
}

bool procshowsprocesses()
{
	std::error_code error;
	return !programof(getpid()).empty() &&
	       fs::is_directory("/proc/" + std::to_string(getpid()) + "/fd", error);
}

bool hasended(pid_t pid)
{
	siginfo_t info = {};
	// WNOWAIT leaves an ended child unreaped, so that run can still collect its status. While the
	// child runs, si_pid keeps its initial 0. A failing waitid counts as ended, which keeps
	// waiting loops from going on forever.
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
	       info.si_pid == pid;
}

// Checks that the file is start followed by exactly the given number of "more\n" lines: 10 first
// bytes and 3 appends make 25. The size is asserted first, so the later comparisons stay within
// the string.
void expectgrown(const std::string &after, const std::string &start, long appended)
{
	ASSERT_EQ(after.size(), start.size() + 5 * static_cast<size_t>(appended));
	EXPECT_TRUE(after.compare(0, start.size(), start) == 0) << "the first bytes changed";
	for (size_t at = start.size(); at < after.size(); at += 5)
		ASSERT_EQ(after.compare(at, 5, "more\n"), 0) << "at byte " << at;
}

std::string numberedlines(int count)
{
	std::string lines;
	for (int i = 1; i <= count; i++)
		lines += std::to_string(i) + "\n";
	return lines;
}

// Appends to the log through fd while the tool has it open. The count is added to appended, not
// reset, so it can run on over several calls.
Result GrowingLog::runappending(const std::vector<std::string> &args, int fd, long &appended,
				const std::string &log) const
{
	RunOptions options;
	options.whilerunning = [&](pid_t pid) {
		const std::string target = path(log), test = programof(getpid());
		if (test.empty()) // the appends would never wait for the tool
			throw std::runtime_error("/proc does not show when the tool has the log open");
		// Until exec the child is still the test's program and holds copies of its handles, the
		// log's perhaps among them. Only once the program has changed does an open log show that
		// the tool itself opened it. A tool that ends early also stops the wait.
		while ((programof(pid) == test || handlesof(pid, target) == 0) && !hasended(pid))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		// Checks for the tool's end only at every 64th append, at i = 0, 64, 128 and so on, to
		// keep the appends fast. Some may therefore follow its end; they are counted as well.
		for (int i = 0; i < appendsperrun && (i % 64 != 0 || !hasended(pid)); i++) {
			if (write(fd, "more\n", 5) != 5)
				throw std::runtime_error("cannot append to the log");
			appended++;
		}
	};
	return run(args, options);
}
