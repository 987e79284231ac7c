// The cases that need Linux, natively and under qemu-user: faults the
// tracer injects (tracer.h), /proc/self/mem as a source that cannot be
// read, a device node that is a full disk, and FIFOs whose other end the
// test works step by step, watching the tool through /proc (proc.h).  The
// tables they add to are in tables.h.

#include <gtest/gtest.h>

#include "fixture.h"
#include "proc.h"
#include "tables.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// --- Failures on the way: those that need Linux ------------------------------

// Every call of the given kind on the named file fails with `error`.
RunOptions failing(Kind kind, const std::string &file, int error)
{
	return {.onentry = [=](const Call &call) {
		return call.kind == kind && call.file == file ? Action{Effect::Fail, error} : Action{};
	}};
}

// Faults that the tracer injects into the tool's own calls on the test's files.
enum class Fault { Interrupt, ShortWrite, CloseFails, CloseInterrupted, WriteReturnsZero };

// A run with the fault injected wherever it can be.
RunOptions injecting(Fault fault)
{
	auto interruptnext = std::make_shared<bool>(true);
	return {.onentry = [=](const Call &call) -> Action {
		switch (fault) {
		case Fault::Interrupt: // every open, read and write once; its retry goes through
			if (call.kind == Kind::Open || call.kind == Kind::Read || call.kind == Kind::Write) {
				*interruptnext = !*interruptnext;
				if (!*interruptnext)
					return {Effect::Fail, EINTR};
			}
			break;
		case Fault::ShortWrite:
			if (call.kind == Kind::Write && call.count > 1)
				return {Effect::Shorten};
			break;
		case Fault::CloseFails:
		case Fault::CloseInterrupted:
			if (call.kind == Kind::Close && (call.flags & O_ACCMODE) == O_WRONLY)
				return {Effect::Fail, fault == Fault::CloseFails ? EIO : EINTR};
			break;
		case Fault::WriteReturnsZero:
			// Nothing written, and no error to tell why.  A tool that kept
			// trying would never end: it is ended after as many calls as no
			// run of a small file makes.
			if (call.kind == Kind::Write && call.file == "dest")
				return call.index < 200 ? Action{.effect = Effect::Return, .result = 0}
							: Action{.effect = Effect::Kill};
			break;
		}
		return {};
	}};
}

INSTANTIATE_TEST_SUITE_P(
	Table, Failures,
	::testing::Values(
		// /dev/full's device numbers.
		FailureCase{"DiskFull", "src", Dest::FullDevice, "full", {}, updated("full"),
			    "Cannot write dest file\n", After::Unchanged},
		// Reading a process's memory at offset 0 fails: nothing is mapped there.
		FailureCase{"SourceReadFailsWhileComparing", "/proc/self/mem", Dest::File, "dest", {},
			    "", "Cannot read src file\n", After::Unchanged},
		FailureCase{"SourceReadFailsWhileCopying", "/proc/self/mem", Dest::Absent, "dest", {},
			    created("dest"), "Cannot read src file\n", After::SourcePrefix, 0},
		// What the destination is cannot be told: it is not taken as absent.
		FailureCase{"DestStatFails", "src", Dest::File, "dest", failing(Kind::Stat, "dest", EIO),
			    "", "Cannot read dest file\n", After::Unchanged},
		FailureCase{"CloseFails", "src", Dest::File, "dest", injecting(Fault::CloseFails),
			    updated("dest"), "Cannot write dest file\n", After::SourcePrefix, 4096},
		FailureCase{"WriteReturnsZero", "src", Dest::File, "dest", injecting(Fault::WriteReturnsZero),
			    updated("dest"), "Cannot write dest file\n", After::SourcePrefix, 0}),
	casename);

// --- The copy never cuts the file it reads -----------------------------------

// A destination that cannot be opened for reading counts as absent, yet its
// name may reach the very file the source is read from: the same name, or a
// hard link, with a read-open that failed by chance.  The copy writes each
// block back where it read it from and cuts nothing, so the file keeps its
// bytes (its times show the rewrite) and the run ends with status 0.
struct OwnFileCase {
	const char *name;
	std::string destfile;
};

class SourceAsDest : public Cmpcpy, public ::testing::WithParamInterface<OwnFileCase> {};

TEST_P(SourceAsDest, IsNeverCut)
{
	const OwnFileCase &c = GetParam();
	if (!cantrace())
		GTEST_SKIP() << "fault injection needs an x86-64 host";
	if (!certainidentities())
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root), and the temporary folder's "
				"file system gives no certain identities: " << strerror(errno);
	const std::string precious = randombytes(1300, 13);
	put("s", precious);
	if (c.destfile != "s") {
		ASSERT_EQ(link(path("s").c_str(), path(c.destfile).c_str()), 0) << strerror(errno);
	}
	makeold("s");
	settle();
	Stamp before = stamp("s");
	int readopens = 0;
	RunOptions options;
	options.onentry = [&](const Call &call) {
		// The second open for reading is the destination's.
		if (call.kind == Kind::Open && (call.flags & O_ACCMODE) == O_RDONLY && ++readopens == 2)
			return Action{Effect::Fail, EIO};
		return Action{};
	};

	Result r = run({"s", c.destfile}, options);

	EXPECT_EQ(r.injected, 1) << "the destination's read-open was not failed";
	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, created(c.destfile));
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(get("s") == precious) << "the source holds " << get("s").size() << " bytes";
	EXPECT_EQ(stamp("s").ino, before.ino) << "the file was replaced";
}

INSTANTIATE_TEST_SUITE_P(Table, SourceAsDest,
			 ::testing::Values(OwnFileCase{"SameName", "s"}, OwnFileCase{"HardLink", "h"}),
			 casename);

// --- When the report line shows, next to an error of a full disk ------------

INSTANTIATE_TEST_SUITE_P(
	Table, ReportOrder,
	::testing::Values(
		ReportCase{"SeparateFiles", "full", Streams::Separate, "File `full' updated\n",
			   "Cannot write dest file\n"},
		ReportCase{"SharedLog", "full", Streams::Merged,
			   "File `full' updated\nCannot write dest file\n"},
		ReportCase{"Terminal", "full", Streams::Terminal,
			   "File `full' updated\r\nCannot write dest file\r\n"}),
	casename);

// --- Interrupted calls and short writes are carried through ------------------

struct HiccupCase {
	const char *name;
	Fault fault;
	std::optional<std::string> dest;
	std::string out;
};

class Hiccups : public Cmpcpy, public ::testing::WithParamInterface<HiccupCase> {};

const std::string hiccupsrc = randombytes(3000, 6);

TEST_P(Hiccups, StillGiveAnExactResult)
{
	const HiccupCase &c = GetParam();
	if (!cantrace())
		GTEST_SKIP() << "fault injection needs an x86-64 host";
	put("src", hiccupsrc);
	Stamp before = putold("dest", c.dest);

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
	casename);

// --- The order and size of the reads and writes ------------------------------

// Users' traces and the description of a run count on them: each pass of the
// comparison reads a block of the source, then one of the destination, and
// the copy reads the source alone.
TEST_F(Cmpcpy, ComparisonReadsSourceThenDestinationEachPass)
{
	if (!cantrace())
		GTEST_SKIP() << "tracing needs an x86-64 host";
	const std::string bytes = randombytes(1024, 10);
	put("src", bytes);
	std::vector<std::string> reads;
	const RunOptions options{.onentry = [&](const Call &call) {
		if (call.kind == Kind::Read)
			reads.push_back(call.file + " " + std::to_string(call.count));
		return Action{};
	}};

	for (const auto &[dest, out, expected] :
	     {std::tuple<std::string, std::string, std::vector<std::string>>{
		      bytes, "", {"src 512", "dest 512", "src 512", "dest 512", "src 512", "dest 512"}},
	      {flipped(bytes, 1023), updated("dest"),
	       {"src 512", "dest 512", "src 512", "dest 512", "src 512", "src 512", "src 512"}}}) {
		SCOPED_TRACE(out.empty() ? "equal" : "differing in the second block");
		put("dest", dest);
		reads.clear();

		Result r = run({"src", "dest"}, options);

		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.out, out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(reads, expected);
		EXPECT_TRUE(get("dest") == bytes) << "destination is not an exact copy";
	}
}

// A pipe that hands over its bytes in pieces is still copied in whole
// blocks: 512-byte writes, and a shorter one at the end.  Each read of the
// pipe finds one more piece in it; after the last piece the test's end is
// closed.
TEST_F(Cmpcpy, CopyFromPipeInPiecesWritesWholeBlocks)
{
	if (!cantrace())
		GTEST_SKIP() << "tracing needs an x86-64 host";
	const std::string bytes = randombytes(2000, 11);
	const std::vector<size_t> pieces = {300, 500, 700, 500};
	ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
	int feeder = open(path("pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); // never waits
	ASSERT_GE(feeder, 0);
	size_t fed = 0, next = 0;
	bool fedall = true;
	std::vector<unsigned long long> writes;
	const RunOptions options{.onentry = [&](const Call &call) {
		if (call.kind == Kind::Read && call.file == "pipe" && feeder >= 0) {
			if (next < pieces.size()) {
				fedall = write(feeder, bytes.data() + fed, pieces[next]) ==
						 static_cast<ssize_t>(pieces[next]) && fedall;
				fed += pieces[next++];
			} else {
				close(feeder);
				feeder = -1;
			}
		}
		if (call.kind == Kind::Write && call.file == "dest")
			writes.push_back(call.count);
		return Action{};
	}};

	Result r = run({"pipe", "dest"}, options);

	if (feeder >= 0)
		close(feeder);
	ASSERT_TRUE(fedall) << "cannot feed the pipe";
	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, created("dest"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(writes, (std::vector<unsigned long long>{512, 512, 512, 464}));
	EXPECT_TRUE(get("dest") == bytes) << "destination is not an exact copy";
}

// --- Closed standard streams, and a source that cannot be read --------------

// Each set of closed streams with a source whose read fails: while comparing,
// and while copying.
std::vector<ClosedCase> closedwithunreadablesource()
{
	// Reading a process's memory at offset 0 fails: nothing is mapped there.
	const std::string unreadable = "/proc/self/mem";
	std::vector<ClosedCase> cases;
	for (int closed = 1; closed <= 7; closed++) {
		const std::string which = closedname(closed);
		cases.push_back({which + "FailsWhileComparing", closed, unreadable, "old\n", 1, "",
				 "Cannot read src file\n", "old\n"});
		cases.push_back({which + "FailsWhileCopying", closed, unreadable, std::nullopt, 1,
				 created("dest"), "Cannot read src file\n", ""});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStreams,
			 ::testing::ValuesIn(closedwithunreadablesource()), casename);

// --- FIFOs whose other end the test holds, step by step ----------------------

// One FIFO named as both source and destination is one file: nothing is read
// from it, nothing written.  The test writes "abc" and keeps its end open
// until the tool has opened both names (or has ended): a tool that compared
// would take the bytes and find the second name empty.
TEST_F(Cmpcpy, OneFifoNamedTwiceEqualsItself)
{
	if (!certainidentities())
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root), and the temporary folder's "
				"file system gives no certain identities: " << strerror(errno);
	const std::string fifo = path("pipe");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	int feeder = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // never waits for a reader
	ASSERT_GE(feeder, 0);
	ASSERT_EQ(write(feeder, "abc", 3), 3);
	RunOptions options;
	options.whilerunning = [&](pid_t pid) {
		waituntil(pid, [&] { return handlesof(pid, fifo) == 2; });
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
	if (!certainidentities())
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root), and the temporary folder's "
				"file system gives no certain identities: " << strerror(errno);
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
	Stamp before = putold("dest", bytes);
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

// Whether the process ignores the signal, as /proc shows its dispositions.
bool ignoressignal(pid_t pid, int signal)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string key;
	while (status >> key)
		if (key == "SigIgn:") {
			std::string mask;
			status >> mask;
			return (std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1;
		}
	throw std::runtime_error("/proc shows no signals of process " + std::to_string(pid));
}

// An equal run writes nothing, so it leaves SIGXFSZ as the caller gave it:
// the tool turns that signal off only before its first write of any kind.
// Seen while the comparison waits for the rest of a block from a FIFO.
TEST_F(Cmpcpy, EqualRunLeavesTheSizeSignalAlone)
{
	const std::string bytes = randombytes(700, 25);
	const std::string fifo = path("pipe");
	Stamp before = putold("dest", bytes);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	signal(SIGPIPE, SIG_IGN);
	// At its default, as a shell leaves it; the tool inherits it.
	signal(SIGXFSZ, SIG_DFL);
	bool waited = false, ignored = true;
	RunOptions options;
	options.whilerunning = [&](pid_t pid) {
		int fd = -1;
		if (!waituntil(pid, [&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
			return;
		fcntl(fd, F_SETFL, 0);
		if (write(fd, bytes.data(), 100) == 100) {
			waited = waituntil(pid, [&] { return waitsinread(pid, fifo, 412); });
			if (waited)
				ignored = ignoressignal(pid, SIGXFSZ);
			if (write(fd, bytes.data() + 100, bytes.size() - 100) < 0)
				ADD_FAILURE() << "cannot feed the FIFO";
		}
		close(fd);
	};

	Result r = run({"pipe", "dest"}, options);

	EXPECT_TRUE(waited) << "the tool did not wait for the rest of the block";
	EXPECT_FALSE(ignored) << "the tool ignores SIGXFSZ while it compares";
	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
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

} // namespace
