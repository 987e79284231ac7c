// The tool and its own streams: a destination that is the pipe its output
// goes into, a pipe source that cannot be copied once compared, and the
// handles it leaves in the standard slots.  POSIX pipes and FIFOs; the
// handle check needs the tracer.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"
#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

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

} // namespace
