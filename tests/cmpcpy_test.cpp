// Runs the built cmpcpy in a fresh folder per case and checks what its users
// see: the exit status, both output streams byte for byte, and the files
// afterwards (bytes, and for a file left alone its inode and times).  Each
// behaviour is a table of cases; the fixture that runs them is fixture.h,
// the tracer that injects faults tracer.h, and the fault sweep sweep_test.cpp.
//
// Built twice: against the native binary, and with CMPCPY_WINE_RUN against
// the Windows binary run under Wine, whose messages end in CR LF while its
// files stay byte for byte.  Faults that only a POSIX host can make are
// tested natively only.

#include <gtest/gtest.h>

#include "fixture.h"
#ifndef CMPCPY_WINE_RUN
#include "proc.h"
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A case of a table shows by its name: where a check of it fails, and in
// the test's own name.
template <typename Case, typename = decltype(std::declval<const Case &>().name)>
std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

const auto casename = [](const auto &info) { return std::string(info.param.name); };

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

class Outcomes : public Cmpcpy, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, LeaveEqualAloneAndCopyTheRestExactly)
{
	const OutcomeCase &c = GetParam();
	put(c.srcfile, c.src);
	Stamp before = putold(c.destfile, c.dest, 0600);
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
		// The blocks a short read leaves unfilled are zeroes on both sides: only
		// the counts tell a trailing NUL byte from the end of the file.
		OutcomeCase{"UpdatedDestLongerByNul", "abc", std::string("abc\0", 4), Outcome::Updated},
		OutcomeCase{"UpdatedSourceLongerByNul", std::string("abc\0", 4), "abc", Outcome::Updated},
		OutcomeCase{"UpdatedDestLongerByNulAtBlockEnd", odd.substr(0, 511), odd.substr(0, 511) + '\0',
			    Outcome::Updated},
		OutcomeCase{"UpdatedSourceLongerByNulAtBlockEnd", odd.substr(0, 511) + '\0', odd.substr(0, 511),
			    Outcome::Updated},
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
	casename);

#ifndef CMPCPY_WINE_RUN
// Names are bytes to the tool: printed as they are, whatever they hold.  No
// Windows name holds these.
INSTANTIATE_TEST_SUITE_P(
	OddNames, Outcomes,
	::testing::Values(
		OutcomeCase{"NotUtf8", "x\n", std::nullopt, Outcome::Created, "src", "d\xff\xfe\x80"},
		OutcomeCase{"Newline", "x\n", "y\n", Outcome::Updated, "src", "two\nlines"},
		OutcomeCase{"ControlAndPercent", "x\n", std::nullopt, Outcome::Created, "src", "\x1b[1m%%%c"}),
	casename);
#endif

// --- One file under two names, while another process appends to it ----------

struct SameFileCase {
	const char *name;
	std::string srcfile, destfile; // "log" itself, "hard" a link, "soft" a symlink
};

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
	casename);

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

class Names : public Cmpcpy, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Names, ReachOnlyTheirOwnFile)
{
	const NameCase &c = GetParam();
	put("src", "new\n");
	fs::create_directories(fs::path(path(c.destfile)).parent_path());
	if (c.dest)
		put(c.destfile, *c.dest);
	Stamp before = putold(c.bystander, "keep\n");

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
	casename);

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

class Refusals : public Cmpcpy, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, TouchNothing)
{
	const RefusalCase &c = GetParam();
	if (c.source == Source::File)
		put("src", "source\n");
	if (c.source == Source::Directory) {
		ASSERT_EQ(mkdir(path("src").c_str(), 0755), 0);
	}
	Stamp before = putold("dest", c.destexists ? std::optional<std::string>("destination\n") : std::nullopt);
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
	casename);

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

RunOptions sizelimit(rlim_t bytes) { return {.fsize = bytes}; }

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
			    updated("dest"), "Cannot write dest file\n", After::SourcePrefix, 4096},
		FailureCase{"WriteReturnsZero", "src", Dest::File, "dest", injecting(Fault::WriteReturnsZero),
			    updated("dest"), "Cannot write dest file\n", After::SourcePrefix, 0}),
	casename);

// --- When the report line shows, next to an error of the copy ---------------

struct ReportCase {
	const char *name;
	std::string destfile; // "full", a disk that is always full, or one that cannot be created
	Streams streams;
	std::string shown; // standard output, or all of a shared log or terminal
	std::string err = {}; // standard error, when it is a stream of its own
};

class ReportOrder : public Cmpcpy, public ::testing::WithParamInterface<ReportCase> {};

// The report is out before the destination is touched, whatever the C
// library buffers, so an error of the copy always follows it.
TEST_P(ReportOrder, ComesBeforeAnErrorOfTheCopy)
{
	const ReportCase &c = GetParam();
	put("src", "source\n");
	if (c.destfile == "full" && mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
		GTEST_SKIP() << "cannot make a device node here";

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
		ReportCase{"SeparateFiles", "full", Streams::Separate, "File `full' updated\n",
			   "Cannot write dest file\n"},
		ReportCase{"SharedLog", "full", Streams::Merged,
			   "File `full' updated\nCannot write dest file\n"},
		ReportCase{"Terminal", "full", Streams::Terminal,
			   "File `full' updated\r\nCannot write dest file\r\n"},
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

class ClosedStreams : public Cmpcpy, public ::testing::WithParamInterface<ClosedCase> {};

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
			 casename);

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
#endif

} // namespace
