// The cases that need a POSIX host, natively and under qemu-user: names of
// any bytes, failures on the way, the report next to an error, a pipe as
// source, closed standard streams, standard output that is the destination,
// and files past 4 GiB.  The fixture is fixture.h; the tables whose cases
// are split by where they hold are in tables.h.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"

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
#include <vector>

namespace {

// --- Outcomes: names of any bytes ---------------------------------------------

// Names are bytes to the tool: printed as they are, whatever they hold.  No
// Windows name holds these.  A new name the file system refuses (not UTF-8
// on APFS; longer than a file system takes, 255 bytes on most) is reported
// as created, and then the creation fails.
INSTANTIATE_TEST_SUITE_P(
	OddNames, Outcomes,
	::testing::Values(
		OutcomeCase{"NotUtf8", "x\n", std::nullopt, Outcome::Created, "src", "d\xff\xfe\x80"},
		OutcomeCase{"LongerThanFileSystemsTake", "x\n", std::nullopt, Outcome::Created, "src",
			    std::string(300, 'n')},
		OutcomeCase{"Newline", "x\n", "y\n", Outcome::Updated, "src", "two\nlines"},
		OutcomeCase{"ControlAndPercent", "x\n", std::nullopt, Outcome::Created, "src", "\x1b[1m%%%c"}),
	casename);

// --- Failures on the way: never reported as success --------------------------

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
		if (!makefulldisk(c.destfile))
			GTEST_SKIP() << "cannot make a device node here (it needs root): " << strerror(errno);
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
	case After::SourcePrefix: {
		const std::string old = c.dest == Dest::File ? "old\n" : "";
		const std::string expected =
			src.substr(0, c.prefix) + (old.size() > c.prefix ? old.substr(c.prefix) : "");
		EXPECT_TRUE(get(c.destfile) == expected)
			<< "destination holds " << get(c.destfile).size() << " bytes";
		break;
	}
	}
}

RunOptions sizelimit(rlim_t bytes) { return {.fsize = bytes}; }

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
		FailureCase{"SizeLimitMidBlock", "src", Dest::Absent, "dest", sizelimit(700),
			    created("dest"), "Cannot write dest file\n", After::SourcePrefix, 700},
		FailureCase{"SizeLimitAtBlock", "src", Dest::File, "dest", sizelimit(1024),
			    updated("dest"), "Cannot write dest file\n", After::SourcePrefix, 1024}),
	casename);

// --- When the report line shows, next to an error of the copy ---------------

TEST_P(ReportOrder, ComesBeforeAnErrorOfTheCopy)
{
	const ReportCase &c = GetParam();
	put("src", "source\n");
	if (c.destfile == "full" && !makefulldisk("full"))
		GTEST_SKIP() << "cannot make a device node here (it needs root): " << strerror(errno);

	Result r = run({"src", c.destfile}, {.streams = c.streams});

	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, c.shown);
	if (c.streams == Streams::Separate) {
		EXPECT_EQ(r.err, c.err);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, ReportOrder,
	::testing::Values(
		// The error of a destination that cannot be created, after the
		// report.  A C library that sends a line to a file as it ends shows
		// the order only with a line end inside the name.
		ReportCase{"SharedLogCannotCreate", "nowhere/dest", Streams::Merged,
			   "File `nowhere/dest' created\nCannot create dest file\n"},
		ReportCase{"SharedLogCannotCreateNameWithNewline", "nowhere/a\nb", Streams::Merged,
			   "File `nowhere/a\nb' created\nCannot create dest file\n"}),
	casename);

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

class FifoSource : public Cmpcpy, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(FifoSource, CopiesOnlyWhatItCanReadWhole)
{
	const FifoCase &c = GetParam();
	ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
	Stamp before = putold("dest", c.dest);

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
// A pipe whose bytes the comparison took cannot be read again for the copy:
// the run stops before its report, the destination untouched.
// Pieces of 300 and 500 bytes: the second crosses the first block's end.
const std::vector<size_t> crossing = {300, 500};

INSTANTIATE_TEST_SUITE_P(
	Table, FifoSource,
	::testing::Values(
		FifoCase{"ToAbsent", piped, std::nullopt, 0, created("dest"), "", true},
		FifoCase{"Equal", piped, piped, 0, "", "", false},
		FifoCase{"EmptyToNonEmpty", "", "old\n", 0, updated("dest"), "", true},
		FifoCase{"DiffersInFirstBlock", piped, flipped(piped, 0), 1, "",
			 "Cannot rewind src file\n", false},
		FifoCase{"DiffersAfterBlocks", piped, flipped(piped, 1500), 1, "",
			 "Cannot rewind src file\n", false},
		FifoCase{"InPiecesToAbsent", piped, std::nullopt, 0, created("dest"), "", true, crossing},
		FifoCase{"InPiecesEqual", piped, piped, 0, "", "", false, crossing},
		FifoCase{"InPiecesEqualShort", piped.substr(0, 700), piped.substr(0, 700), 0, "", "",
			 false, {1, 1, 510, 1}},
		FifoCase{"InPiecesDiffersAfterPause", piped, flipped(piped, 700), 1, "",
			 "Cannot rewind src file\n", false, crossing},
		FifoCase{"InPiecesDestLonger", piped, piped + "x", 1, "",
			 "Cannot rewind src file\n", false, crossing}),
	casename);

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

// --- Closed standard streams: a message reaches its stream or nowhere --------

TEST_P(ClosedStreams, KeepMessagesOutOfFiles)
{
	const ClosedCase &c = GetParam();
	put("src", "new\n");
	Stamp before = putold("dest", c.dest);
	std::set<std::string> names = listing();
	names.insert("dest");

	Result r = run({c.srcfile, "dest"}, {.closed = c.closed});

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

// Each set of closed streams with a source that reads: created, updated, equal.
std::vector<ClosedCase> closedwithreadablesource()
{
	std::vector<ClosedCase> cases;
	for (int closed = 1; closed <= 7; closed++) {
		const std::string which = closedname(closed);
		cases.push_back({which + "Created", closed, "src", std::nullopt, 0, created("dest"), "", "new\n"});
		cases.push_back({which + "Updated", closed, "src", "old\n", 0, updated("dest"), "", "new\n"});
		cases.push_back({which + "Equal", closed, "src", "new\n", 0, "", "", "new\n"});
	}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStreams,
			 ::testing::ValuesIn(closedwithreadablesource()), casename);

// --- Output that cannot be written -------------------------------------------

// A file size limit reached by the report or an error line (">> log"), a
// pipe whose reader has gone, or a standard output open for reading only
// ("1<src"): never the end by SIGXFSZ.  A report that cannot be written
// stops the run before the destination is touched, with the line that says
// so.  A pipe with no reader ends the run by SIGPIPE, as with any command in
// a pipeline, unless the caller ignores that signal.
enum class Output { Log, PipeWithoutReader, ReadOnly };

struct UnwritableCase {
	const char *name;
	Output output;
	size_t logged;	 // bytes in "log" before the run: its size limit
	bool merged;	 // standard error goes there too
	bool pipesignalignored;
	std::vector<std::string> args;
	std::optional<std::string> dest; // "dest", if there is one
	int status;
	std::string err;
};

class Unwritable : public Cmpcpy, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(Unwritable, OutputNeverEndsTheRunUnsaid)
{
	const UnwritableCase &c = GetParam();
	put("src", "new\n");
	Stamp before = putold("dest", c.dest);
	std::set<std::string> names = listing();
	RunOptions options{.pipesignalignored = c.pipesignalignored};
	int ends[2] = {-1, -1};
	if (c.output == Output::Log) {
		put("log", std::string(c.logged, 'x'));
		names.insert("log");
		options.fsize = c.logged;
		options.stdoutto = "log";
		options.appendout = true;
		options.streams = c.merged ? Streams::Merged : Streams::Separate;
	} else if (c.output == Output::PipeWithoutReader) {
		ASSERT_EQ(pipe(ends), 0) << strerror(errno);
		close(ends[0]);
		fcntl(ends[1], F_SETFD, FD_CLOEXEC);
		options.handles = {{1, ends[1]}};
	} else {
		ends[1] = open(path("src").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_NE(ends[1], -1) << strerror(errno);
		options.handles = {{1, ends[1]}};
	}

	Result r = run(c.args, options);
	if (ends[1] != -1)
		close(ends[1]);

	EXPECT_EQ(r.status, c.status) << streams(r);
	if (!c.merged) {
		EXPECT_EQ(r.err, c.err);
	}
	if (c.output == Output::Log) {
		EXPECT_EQ(get("log"), std::string(c.logged, 'x')) << "the log changed";
	}
	EXPECT_EQ(get("src"), "new\n");
	EXPECT_EQ(listing(), names);
	if (c.dest) {
		EXPECT_EQ(get("dest"), *c.dest);
		expectuntouched(before, stamp("dest"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, Unwritable,
	::testing::Values(
		// "prlimit --fsize=1024 cmpcpy src dest >> log" with log at 1024 bytes
		UnwritableCase{"ReportOntoLogAtLimit", Output::Log, 1024, false, false, {"src", "dest"},
			       std::nullopt, 1, "Cannot write standard output\n"},
		UnwritableCase{"ReportOfUpdateOntoLogAtLimit", Output::Log, 1024, false, false,
			       {"src", "dest"}, "old\n", 1, "Cannot write standard output\n"},
		// "prlimit --fsize=0 cmpcpy src dest > out": no room for the error
		// line either.
		UnwritableCase{"ReportUnderNoRoomAtAll", Output::Log, 0, false, false, {"src", "dest"},
			       "old\n", 1, ""},
		// Nowhere to say it: the status alone tells.
		UnwritableCase{"ErrorLineOntoLogAtLimit", Output::Log, 1024, true, false,
			       {"missing", "dest"}, std::nullopt, 1, ""},
		UnwritableCase{"UsageOntoLogAtLimit", Output::Log, 1024, true, false, {"src"},
			       std::nullopt, 1, ""},
		UnwritableCase{"ReportAndErrorOntoLogAtLimit", Output::Log, 1024, true, false,
			       {"src", "dest"}, "old\n", 1, ""},
		// "cmpcpy src dest | true", the reader gone first
		UnwritableCase{"ReportIntoPipeWithoutReader", Output::PipeWithoutReader, 0, false, false,
			       {"src", "dest"}, "old\n", -SIGPIPE, ""},
		UnwritableCase{"ReportIntoPipeWithoutReaderSignalIgnored", Output::PipeWithoutReader, 0,
			       false, true, {"src", "dest"}, std::nullopt, 1,
			       "Cannot write standard output\n"},
		// "cmpcpy src dest 1<src": open, unlike a closed one, and it refuses
		// the report.
		UnwritableCase{"ReportOntoReadOnlyOutput", Output::ReadOnly, 0, false, false, {"src", "dest"},
			       std::nullopt, 1, "Cannot write standard output\n"},
		UnwritableCase{"ReportOfUpdateOntoReadOnlyOutput", Output::ReadOnly, 0, false, false,
			       {"src", "dest"}, "old\n", 1, "Cannot write standard output\n"}),
	casename);

// Three open files allowed, standard input and output closed: the source and
// the destination take their slots, and the copy's handle cannot be moved
// above them.  That is found before the destination is cut.
TEST_F(Cmpcpy, NoRoomForTheCopysHandleLeavesTheDestination)
{
#if defined(__SANITIZE_ADDRESS__)
	// Built with the sanitizers, the tool's run-time library needs handles
	// of its own, and with three it never starts.
	GTEST_SKIP() << "the sanitizers' run-time library needs more than three open files";
#endif
	put("src", "new\n");
	Stamp before = putold("dest", "old\n");

	Result r = run({"src", "dest"}, {.nofile = 3, .closed = 3});

	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.err, "Cannot create dest file\n");
	EXPECT_EQ(get("dest"), "old\n");
	expectuntouched(before, stamp("dest"));
}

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
	// Shorter than the report, the copy cannot cover a report written into
	// the file after it was created.
	std::string src = randombytes(1500, 8);
};

class OwnOutput : public Cmpcpy, public ::testing::WithParamInterface<OwnOutputCase> {};

TEST_P(OwnOutput, EndsAsAnExactCopy)
{
	const OwnOutputCase &c = GetParam();
	const std::string &src = c.src;
	put("src", src);
	Stamp before = putold(c.stdoutto, c.dest);

	Result r = run({"src", c.destfile}, {.stdoutto = c.stdoutto, .appendout = c.append});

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
		OwnOutputCase{"DevStdoutAppended", "/dev/stdout", "out", true, "old\n", false},
		OwnOutputCase{"AppendedToDifferingShortSource", "dest", "dest", true, "old\n", false, "x\n"},
		OwnOutputCase{"DevStdoutIntoFileShortSource", "/dev/stdout", "out", false, "old\n", false, "x\n"},
		// A C library that sends a line to a file as it ends keeps what
		// follows a line end inside the name.
		OwnOutputCase{"AppendedNameWithNewline", "a\nb", "a\nb", true, "old\n", false},
		OwnOutputCase{"AppendedNameWithNewlineShortSource", "a\nb", "a\nb", true, "old\n", false, "x\n"}),
	casename);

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
	casename);

} // namespace
