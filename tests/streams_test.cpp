// The tool and its own streams: a destination that is the pipe its output
// goes into, a pipe source that cannot be copied once compared, the
// handles it leaves in the standard slots, pipes it holds on any handle
// under any limit, and a report longer than its own line.  POSIX pipes and
// FIFOs; the handle check and a destination it reads itself need the
// tracer.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"
#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything written into the FIFO at `fifo` until its last writer closes it.
std::string drain(const std::string &fifo)
{
	std::string bytes;
	int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
	char block[4096];
	ssize_t count;
	while (fd >= 0 && (count = read(fd, block, sizeof block)) > 0)
		bytes.append(block, static_cast<size_t>(count));
	if (fd >= 0)
		close(fd);
	return bytes;
}

// --- A destination that is the tool's own output pipe -------------------------

// "cmpcpy gen.h /dev/stdout | cat": the pipe's only writer is the tool, so
// a read of it would wait for ever.  It is taken as absent, and the copy
// goes down the pipe after the report; nothing is read from it.
struct OwnPipeCase {
	const char *name;
	std::string destfile;
	Streams streams; // Merged: standard error goes into the pipe too
};

class OwnPipe : public Cmpcpy, public ::testing::WithParamInterface<OwnPipeCase> {};

TEST_P(OwnPipe, IsNeverReadAndTakesTheCopy)
{
	const OwnPipeCase &c = GetParam();
	const std::string src = randombytes(1500, 3);
	put("src", src);
	ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0) << strerror(errno);
	std::string piped;
	std::thread reader([&] { piped = drain(path("out")); });
	bool waited = false;

	Result r = run({"src", c.destfile},
		       {.streams = c.streams,
			.stdoutto = "out",
			.whilerunning = [&](pid_t pid) {
				// The read it would wait in for ever: seen, it is ended.
				waited = waituntil(pid, [&] { return waitsinread(pid, path("out"), 512); });
				if (waited)
					kill(pid, SIGKILL);
			}});
	reader.join();

	EXPECT_FALSE(waited) << "the tool waits in a read of its own output";
	EXPECT_EQ(r.status, 0) << streams(r);
	if (c.streams == Streams::Separate) {
		EXPECT_EQ(r.err, "");
	}
	EXPECT_TRUE(piped == created(c.destfile) + src)
		<< "the pipe carried " << piped.size() << " bytes";
	EXPECT_TRUE(get("src") == src) << "source changed";
}

INSTANTIATE_TEST_SUITE_P(
	Table, OwnPipe,
	::testing::Values(OwnPipeCase{"DevStdout", "/dev/stdout", Streams::Separate},
			  OwnPipeCase{"DevFd1", "/dev/fd/1", Streams::Separate},
			  OwnPipeCase{"FifoByItsName", "out", Streams::Separate},
			  OwnPipeCase{"DevStderr", "/dev/stderr", Streams::Merged}),
	casename);

// --- A copy that cannot start is never reported -------------------------------

// A pipe source whose bytes the comparison took cannot be read again: the
// run stops before its report, and the destination keeps its bytes, also
// when the report would have gone into it (">> dest") or onto a terminal.
struct RewindCase {
	const char *name;
	Streams streams;
	std::string stdoutto; // "dest": standard output appended to the destination
	std::string shown;    // standard output (all of a terminal)
	std::string err;
};

class RewindFirst : public Cmpcpy, public ::testing::WithParamInterface<RewindCase> {};

TEST_P(RewindFirst, LeavesTheDestinationAndSaysNothingOfACopy)
{
	const RewindCase &c = GetParam();
	signal(SIGPIPE, SIG_IGN);
	const std::string old = randombytes(600, 5);
	Stamp before = putold("dest", old);
	ASSERT_EQ(mkfifo(path("gen").c_str(), 0600), 0) << strerror(errno);
	// A generator that writes its bytes and ends, as "<(gen)" does.
	std::thread generator([&] {
		const std::string bytes = randombytes(700, 6);
		int fd = open(path("gen").c_str(), O_WRONLY | O_CLOEXEC);
		if (fd >= 0) {
			EXPECT_EQ(write(fd, bytes.data(), bytes.size()), 700);
			close(fd);
		}
	});

	Result r = run({"gen", "dest"},
		       {.streams = c.streams, .stdoutto = c.stdoutto, .appendout = !c.stdoutto.empty()});
	// A tool that never opened the FIFO would leave the generator waiting.
	int unblock = open(path("gen").c_str(), O_RDONLY | O_NONBLOCK);
	generator.join();
	close(unblock);

	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, c.shown);
	if (c.streams == Streams::Separate) {
		EXPECT_EQ(r.err, c.err);
	}
	EXPECT_TRUE(get("dest") == old) << "the destination holds " << get("dest").size() << " bytes";
	expectuntouched(before, stamp("dest"));
}

INSTANTIATE_TEST_SUITE_P(
	Table, RewindFirst,
	::testing::Values(
		RewindCase{"SeparateFiles", Streams::Separate, "", "", "Cannot rewind src file\n"},
		RewindCase{"Terminal", Streams::Terminal, "", "Cannot rewind src file\r\n", ""},
		RewindCase{"ReportAppendedToDest", Streams::Separate, "dest", "",
			   "Cannot rewind src file\n"}),
	casename);

// --- The standard slots after the copy ----------------------------------------

// With standard streams closed, the destination opened for writing takes
// their slots and is moved above them; every slot it took is closed again,
// so no handle of the tool's still reaches the destination once it has
// closed the copy.  The tracer follows each handle on it: open, copies, close.
struct SlotCase {
	const char *name;
	int closed; // bit n: descriptor n left closed
	std::optional<std::string> dest;
};

class ClosedSlots : public Cmpcpy, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(ClosedSlots, AreAllReleasedAfterTheCopy)
{
	const SlotCase &c = GetParam();
	if (!cantrace())
		GTEST_SKIP() << "no tracer in this build (it needs an x86-64 Linux test program)";
	put("src", "new\n");
	putold("dest", c.dest);
	std::set<long long> held;
	bool copied = false;
	RunOptions options{.closed = c.closed};
	options.onexit = [&](const Call &call, long long result) {
		if (call.file != "dest" || result < 0)
			return;
		if (call.kind == Kind::Open || call.kind == Kind::Dup)
			held.insert(result);
		else if (call.kind == Kind::Close)
			held.erase(call.handle);
		else if (call.kind == Kind::Write)
			copied = true;
	};

	Result r = run({"src", "dest"}, options);

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_TRUE(copied);
	EXPECT_EQ(get("dest"), "new\n");
	EXPECT_TRUE(held.empty()) << "handles left on the destination: " << ::testing::PrintToString(held);
}

INSTANTIATE_TEST_SUITE_P(
	Table, ClosedSlots,
	::testing::Values(SlotCase{"AllThreeCreated", 7, std::nullopt},
			  SlotCase{"AllThreeUpdated", 7, "old\n"},
			  SlotCase{"InputAndOutputCreated", 3, std::nullopt},
			  SlotCase{"OutputAndErrorUpdated", 6, "old\n"}),
	casename);

// --- Pipes held on any handle -------------------------------------------------

// The tool holds one end of a pipe on some handle, and is named the pipe by
// "/dev/stdin", "/dev/fd/N" or "/dev/stdout".  A read of a pipe whose only
// writer is the tool, or a write into one whose only reader it is, would
// wait for ever: a destination the tool writes itself is taken as absent
// and takes the copy; one it reads itself is compared but takes no copy; a
// source it writes itself is refused.  Nothing ever waits on the pipe.
enum class End { Read, Write };

struct HeldPipeCase {
	const char *name;
	int handle;	  // the tool's handle on the pipe
	End end;	  // which end of it
	std::string fed;  // bytes in the pipe before the run (read end only)
	std::string src;  // the file "src", if the source is not the pipe
	std::vector<std::string> args;
	int status;
	std::string out, err;
	std::string piped; // what a reader of the pipe got (write end only)
};

class HeldPipe : public Cmpcpy, public ::testing::WithParamInterface<HeldPipeCase> {};

TEST_P(HeldPipe, IsNeverWaitedOn)
{
	const HeldPipeCase &c = GetParam();
	put("src", c.src);
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << strerror(errno);
	const std::string target = fdtarget(getpid(), static_cast<unsigned long long>(ends[0]));
	const int held = c.end == End::Read ? ends[0] : ends[1];
	std::string piped;
	std::thread reader;
	if (c.end == End::Read) {
		ASSERT_EQ(write(ends[1], c.fed.data(), c.fed.size()), static_cast<ssize_t>(c.fed.size()));
		close(ends[1]);
	} else {
		reader = std::thread([&] {
			char block[4096];
			ssize_t count;
			while ((count = read(ends[0], block, sizeof block)) > 0)
				piped.append(block, static_cast<size_t>(count));
			close(ends[0]);
		});
	}
	bool waited = false;

	Result r = run(c.args, {.handles = {{c.handle, held}},
				.whilerunning = [&](pid_t pid) {
					// Only the tool holds this end now.
					close(held);
					waited = waituntil(pid, [&] {
						return waitsinread(pid, target, 512) || waitsinwrite(pid, target);
					});
					if (waited)
						kill(pid, SIGKILL);
				}});
	if (reader.joinable())
		reader.join();

	EXPECT_FALSE(waited) << "the tool waits on a pipe only it holds the other end of";
	EXPECT_EQ(r.status, c.status) << streams(r);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_TRUE(piped == c.piped) << "the pipe carried " << piped.size() << " bytes";
	EXPECT_EQ(get("src"), c.src);
	EXPECT_FALSE(exists("dest")) << "a destination was created";
}

const std::string heldsrc = randombytes(1500, 11);
// Past what a pipe holds, so that a write into one that nobody reads waits.
const std::string bigsrc = randombytes(200000, 12);

INSTANTIATE_TEST_SUITE_P(
	Table, HeldPipe,
	::testing::Values(
		// "printf x | cmpcpy big /dev/stdin"
		HeldPipeCase{"OwnInputAsDest", 0, End::Read, "x", bigsrc, {"src", "/dev/stdin"}, 1, "",
			     "Cannot write dest file\n", ""},
		// "printf 'x\n' | cmpcpy src /dev/stdin" with src "x\n": equal.
		HeldPipeCase{"OwnInputAsEqualDest", 0, End::Read, "x\n", "x\n", {"src", "/dev/stdin"}, 0, "",
			     "", ""},
		// "cmpcpy big <(printf x)"
		HeldPipeCase{"SubstitutedInputAsDest", 63, End::Read, "x", bigsrc, {"src", "/dev/fd/63"}, 1,
			     "", "Cannot write dest file\n", ""},
		// "cmpcpy src /dev/fd/3 3> >(cat)"
		HeldPipeCase{"OwnHandleAsDest", 3, End::Write, "", heldsrc, {"src", "/dev/fd/3"}, 0,
			     created("/dev/fd/3"), "", heldsrc},
		// "cmpcpy src /dev/stderr 2>&1 >/dev/null | cat": only standard error
		// goes into the pipe.
		HeldPipeCase{"OwnErrorAsDest", 2, End::Write, "", heldsrc, {"src", "/dev/stderr"}, 0,
			     created("/dev/stderr"), "", heldsrc},
		// "cmpcpy /dev/stdout dest | cat"
		HeldPipeCase{"OwnOutputAsSource", 1, End::Write, "", heldsrc, {"/dev/stdout", "dest"}, 1, "",
			     "Cannot open src file\n", ""}),
	casename);

// "cmpcpy big /dev/stdout | head -c 1": the pipe's reader goes after one
// byte.  The tool let go of the handle it probed the pipe with, so the next
// write fails and it ends, by SIGPIPE as a shell leaves it.
TEST_F(Cmpcpy, OwnOutputPipeWhoseReaderGoesEndsTheRun)
{
	put("src", bigsrc);
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << strerror(errno);
	const std::string target = fdtarget(getpid(), static_cast<unsigned long long>(ends[0]));
	bool waited = false;

	Result r = run({"src", "/dev/stdout"},
		       {.handles = {{1, ends[1]}},
			.whilerunning = [&](pid_t pid) {
				close(ends[1]);
				char first;
				EXPECT_EQ(read(ends[0], &first, 1), 1);
				close(ends[0]);
				// With no reader left, a write into the pipe fails at once,
				// and the close has woken a write that slept before it
				// returned: one still asleep in a write waits for ever.
				waited = waituntil(pid, [&] { return waitsinwrite(pid, target); });
				if (waited)
					kill(pid, SIGKILL);
			}});

	EXPECT_FALSE(waited) << "the tool waits in a write of a pipe nobody reads";
	EXPECT_EQ(r.status, -SIGPIPE) << streams(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(get("src"), bigsrc);
}

// A handle the tool cannot look at may hold either end of the pipe: with
// every look at standard output failing, "cmpcpy src /dev/stdout" stops
// before it reads the pipe.
TEST_F(Cmpcpy, OwnOutputThatCannotBeLookedAtIsNeverRead)
{
	if (!cantrace())
		GTEST_SKIP() << "no tracer in this build (it needs an x86-64 Linux test program)";
	put("src", heldsrc);
	ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0) << strerror(errno);
	std::string piped;
	std::thread reader([&] { piped = drain(path("out")); });
	bool read = false;
	RunOptions options{.stdoutto = "out"};
	options.onentry = [&](const Call &call) {
		if (call.file == "out" && call.kind == Kind::Read) { // it would wait: it is failed
			read = true;
			return Action{Effect::Fail, EIO};
		}
		if (call.file == "out" && call.kind == Kind::Stat && call.handle == 1)
			return Action{Effect::Fail, EIO};
		return Action{};
	};

	Result r = run({"src", "/dev/stdout"}, options);
	reader.join();

	EXPECT_FALSE(read) << "the tool read its own output";
	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.err, "Cannot read dest file\n");
	EXPECT_GT(r.injected, 0) << "the fault never happened";
	EXPECT_EQ(piped, "");
}

// --- A pipe held on any number, under any limit --------------------------------

// The tool holds the FIFO "f" read-write on a handle of a high number, one
// opened before the limit of open files was lowered below it ("exec 9<>f;
// ulimit -n 5; cmpcpy s f").  Where it cannot list its handles in /proc (no
// handle left for the list, or no /proc) it looks at every number a handle
// can have, up to Linux's ceiling (2^20), whatever the limit: either way it
// finds the pipe and refuses it before any report, never waiting on it.
struct HighHandleCase {
	const char *name;
	int handle;		      // the tool's read-write handle on "f"
	rlim_t nofile;		      // its limit of open files, lowered once the handle is open
	bool withoutproc;	      // /proc hidden from it, as in a chroot
	std::vector<std::string> args; // "s" is a file, "f" the FIFO
	std::string err;
};

class HighHandle : public Cmpcpy, public ::testing::WithParamInterface<HighHandleCase> {
protected:
	void TearDown() override
	{
		if (raised)
			setrlimit(RLIMIT_NOFILE, &saved);
		Cmpcpy::TearDown();
	}

	rlimit saved = {};
	bool raised = false;
};

TEST_P(HighHandle, IsFoundAndNeverWaitedOn)
{
	const HighHandleCase &c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
	// Its leak checker reads /proc at the end, with handles of its own.
	if (c.nofile < 10 || c.withoutproc)
		GTEST_SKIP() << "the sanitizers' run-time library needs /proc and more open files "
				"than the case leaves";
#endif
	// The test's own limit must reach the handle's number to give it.
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0) << strerror(errno);
	if (saved.rlim_cur <= static_cast<rlim_t>(c.handle)) {
		const rlim_t needed = static_cast<rlim_t>(c.handle) + 1;
		const bool higher = saved.rlim_max == RLIM_INFINITY || saved.rlim_max >= needed;
		rlimit more = {needed, higher ? saved.rlim_max : needed};
		if (setrlimit(RLIMIT_NOFILE, &more) != 0)
			GTEST_SKIP() << "cannot raise the limit of open files here (it needs root with CAP_SYS_RESOURCE): "
				     << strerror(errno) << "; the handle is numbered " << c.handle;
		raised = true;
	}
	if (c.withoutproc && !canhideproc())
		GTEST_SKIP() << "cannot hide /proc here (it needs root): " << strerror(errno);
	put("s", "source\n");
	const std::string fifo = path("f");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
	int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // never waits
	ASSERT_GE(held, 0) << strerror(errno);
	std::set<std::string> names = listing();
	bool waited = false;

	Result r = run(c.args, {.nofile = c.nofile,
				.handles = {{c.handle, held}},
				.withoutproc = c.withoutproc,
				.whilerunning = [&](pid_t pid) {
					// Only the tool holds the pipe now.
					close(held);
					held = -1;
					waited = waituntil(pid, [&] {
						return waitsinread(pid, fifo, 512) || waitsinwrite(pid, fifo);
					});
					if (waited)
						kill(pid, SIGKILL);
				}});
	if (held != -1)
		close(held);

	EXPECT_FALSE(waited) << "the tool waits on a pipe it holds itself";
	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(get("s"), "source\n");
	EXPECT_TRUE(S_ISFIFO(stamp("f").mode));
	EXPECT_EQ(listing(), names);
}

// The last handle number the tool looks at: Linux's ceiling, less one.
const int lastlookedat = (1 << 20) - 1;

INSTANTIATE_TEST_SUITE_P(
	Table, HighHandle,
	::testing::Values(
		// "exec 9<>f; ulimit -n 5; cmpcpy s f": no handle left to list /proc.
		HighHandleCase{"DestAbovePlaceToListThem", 9, 5, false, {"s", "f"}, "Cannot write dest file\n"},
		// "exec 9<>f; ulimit -n 5; cmpcpy f d": no report, no read for
		// ever.  The handles are listed: the destination is not open yet.
		HighHandleCase{"SourceAboveLimitListed", 9, 5, false, {"f", "d"}, "Cannot open src file\n"},
		// With the source open, no handle is left to list them.
		HighHandleCase{"SourceAbovePlaceToListThem", 9, 4, false, {"f", "d"}, "Cannot open src file\n"},
		HighHandleCase{"DestAtLastNumberLookedAt", lastlookedat, 5, false, {"s", "f"},
			       "Cannot write dest file\n"},
		// "exec 1000<>f; ulimit -n 100; cmpcpy s f" with no /proc.
		HighHandleCase{"DestAboveLimitWithoutProc", 1000, 100, true, {"s", "f"},
			       "Cannot write dest file\n"},
		// "cmpcpy s f 1000<>f": listed in /proc.
		HighHandleCase{"DestListed", 1000, RLIM_INFINITY, false, {"s", "f"}, "Cannot write dest file\n"}),
	casename);

// --- A destination the tool reads itself, taken for absent --------------------

// A probe of the destination that fails counts as absent, yet the tool may
// hold a read end of that very FIFO: the open for writing then finds a
// reader at once, itself, and a copy written into it would wait for ever
// once the pipe is full.  The handle that open gives is looked at too, and
// the run stops before the first byte goes in.  The tracer fails the probe;
// a write into the FIFO ends the tool there.
struct OwnReadEndCase {
	const char *name;
	int mode; // the tool's handle on the FIFO: O_RDWR ("4<>f") or O_RDONLY ("4<f")
};

class OwnReadEnd : public Cmpcpy, public ::testing::WithParamInterface<OwnReadEndCase> {};

TEST_P(OwnReadEnd, NeverTakesTheCopy)
{
	const OwnReadEndCase &c = GetParam();
	if (!cantrace())
		GTEST_SKIP() << "no tracer in this build (it needs an x86-64 Linux test program)";
	const std::string src = randombytes(3000, 23);
	put("src", src);
	const std::string fifo = path("f");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
	// A writer first, so that the opens never wait; the test keeps both.
	int keeper = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(keeper, 0) << strerror(errno);
	int held = c.mode == O_RDWR ? keeper : open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(held, 0) << strerror(errno);
	bool wrote = false;
	RunOptions options{.handles = {{4, held}}};
	options.onentry = [&](const Call &call) {
		if (call.file == "f" && call.kind == Kind::Open && (call.flags & O_ACCMODE) == O_RDONLY)
			return Action{Effect::Fail, EIO};
		if (call.file == "f" && call.kind == Kind::Write) {
			wrote = true;
			return Action{Effect::Kill};
		}
		return Action{};
	};

	Result r = run({"src", "f"}, options);
	if (held != keeper)
		close(held);
	close(keeper);

	EXPECT_EQ(r.injected, 1) << "the probe was not failed";
	EXPECT_FALSE(wrote) << "the tool wrote into a pipe it reads itself";
	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, created("f"));
	EXPECT_EQ(r.err, "Cannot write dest file\n");
	EXPECT_TRUE(get("src") == src) << "source changed";
	EXPECT_TRUE(S_ISFIFO(stamp("f").mode));
}

INSTANTIATE_TEST_SUITE_P(Table, OwnReadEnd,
			 ::testing::Values(OwnReadEndCase{"ReadWrite", O_RDWR},
					   OwnReadEndCase{"ReadOnly", O_RDONLY}),
			 casename);

// --- A report longer than the line buffer -------------------------------------

// A destination name of 4086 bytes, through 15 nested folders, makes a
// report longer than the tool's own line (4 KiB), which then goes through
// the C library's buffered output.  It must be out before the destination
// is touched, however standard output is open: appended to the
// destination itself (">> dest"), open for reading only (a failure, before
// the copy), or closed (no failure).
enum class LongOut { File, AppendedToDest, ReadOnly, Closed };

struct LongNameCase {
	const char *name;
	LongOut output;
	std::optional<std::string> dest; // none: no destination yet
	int status;
	bool reported; // standard output (a file) shows the report
	std::string err;
	bool copied; // the destination holds the source, else it is as it was
};

class LongName : public Cmpcpy, public ::testing::WithParamInterface<LongNameCase> {
protected:
	void SetUp() override
	{
		Cmpcpy::SetUp();
		// Each folder is made in the one before it: the whole path from the
		// root would be longer than any the system takes.
		folder = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		for (int depth = 0; depth < 15 && folder != -1; depth++) {
			const std::string step(255, static_cast<char>('a' + depth));
			int inner = mkdirat(folder, step.c_str(), 0755) == 0
					    ? openat(folder, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
					    : -1;
			close(folder);
			folder = inner;
			name += step + "/";
		}
		ASSERT_NE(folder, -1) << strerror(errno);
		name += leaf;
		ASSERT_EQ(name.size(), 4086u);
		// A view in user space hands the whole name from its root on to the
		// folder beneath, where it may be longer than any the system takes.
		int probe = openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (probe == -1 && errno == ENAMETOOLONG)
			GTEST_SKIP() << "the temporary folder's file system takes no name this deep: "
				     << strerror(errno);
		ASSERT_NE(probe, -1) << strerror(errno);
		close(probe);
		ASSERT_EQ(unlinkat(folder, leaf.c_str(), 0), 0) << strerror(errno);
	}

	void TearDown() override
	{
		if (folder != -1)
			close(folder);
		Cmpcpy::TearDown();
	}

	// The destination's bytes, or none if it is not there.
	std::optional<std::string> dest() const
	{
		int fd = openat(folder, leaf.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd == -1)
			return std::nullopt;
		std::string bytes;
		char block[4096];
		ssize_t count;
		while ((count = read(fd, block, sizeof block)) > 0)
			bytes.append(block, static_cast<size_t>(count));
		close(fd);
		return bytes;
	}

	int folder = -1; // the innermost folder
	const std::string leaf = std::string(246, 'z');
	std::string name; // the destination's name from the work folder
};

TEST_P(LongName, ReportIsOutBeforeTheCopy)
{
	const LongNameCase &c = GetParam();
	const std::string src = randombytes(1500, 24);
	put("src", src);
	if (c.dest) {
		int fd = openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		ASSERT_NE(fd, -1) << strerror(errno);
		ASSERT_EQ(write(fd, c.dest->data(), c.dest->size()), static_cast<ssize_t>(c.dest->size()));
		close(fd);
	}
	RunOptions options;
	int out = -1;
	switch (c.output) {
	case LongOut::File:
		break;
	case LongOut::AppendedToDest:
		out = openat(folder, leaf.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
		ASSERT_NE(out, -1) << strerror(errno);
		options.handles = {{1, out}};
		break;
	case LongOut::ReadOnly:
		out = open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_NE(out, -1) << strerror(errno);
		options.handles = {{1, out}};
		break;
	case LongOut::Closed:
		options.closed = 2;
		break;
	}

	Result r = run({"src", name}, options);
	if (out != -1)
		close(out);

	EXPECT_EQ(r.status, c.status) << streams(r);
	EXPECT_TRUE(r.out == (c.reported ? (c.dest ? updated(name) : created(name)) : ""))
		<< "standard output holds " << r.out.size() << " bytes";
	EXPECT_EQ(r.err, c.err);
	const std::optional<std::string> after = dest();
	if (c.copied) {
		ASSERT_TRUE(after.has_value()) << "no destination";
		EXPECT_TRUE(*after == src) << "the destination holds " << after->size() << " bytes, ending \""
					   << after->substr(std::min(after->size(), src.size())) << "\"";
	} else {
		EXPECT_EQ(after, c.dest);
	}
	EXPECT_TRUE(get("src") == src) << "source changed";
}

INSTANTIATE_TEST_SUITE_P(
	Table, LongName,
	::testing::Values(
		LongNameCase{"IntoFile", LongOut::File, std::nullopt, 0, true, "", true},
		// "cmpcpy src long/.../dest >> long/.../dest"
		LongNameCase{"AppendedToDest", LongOut::AppendedToDest, "old\n", 0, false, "", true},
		// "cmpcpy src long/.../dest 1<src"
		LongNameCase{"ReadOnlyOutput", LongOut::ReadOnly, std::nullopt, 1, false,
			     "Cannot write standard output\n", false},
		LongNameCase{"ReadOnlyOutputUpdate", LongOut::ReadOnly, "old\n", 1, false,
			     "Cannot write standard output\n", false},
		// "cmpcpy src long/.../dest >&-"
		LongNameCase{"ClosedOutput", LongOut::Closed, std::nullopt, 0, false, "", true}),
	casename);

} // namespace
