// Runs the built cmpcpy in a fresh folder per case and checks what its users
// see: the exit status, both output streams byte for byte, and the files
// afterwards (bytes, and for a file left alone its inode and times).  Each
// behaviour is a table of cases; the fixture that runs them is fixture.h.
//
// The cases of this file hold on every host the tool runs on.  Built three
// times: against the native binary; with CMPCPY_QEMU against a cross-built
// one under qemu-user; and with CMPCPY_WINE_RUN against the Windows binary
// run under Wine, whose messages end in CR LF while its files stay byte for
// byte.  What only a POSIX host can do is in posix_test.cpp; what only
// Linux can in linux_test.cpp, onefile_test.cpp (one file under two names,
// also built for Wine), streams_test.cpp and sweep_test.cpp.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// --- Outcomes: equal, created, updated --------------------------------------

TEST_P(Outcomes, LeaveEqualAloneAndCopyTheRestExactly)
{
	const OutcomeCase &c = GetParam();
	put(c.srcfile, c.src);
	// A new name the file system refuses (APFS takes UTF-8 alone) is
	// reported and then cannot be created: status 1, that line, no file.
	const bool refused = !c.dest && !takesname(c.destfile);
	Stamp before = putold(c.destfile, c.dest, 0600);
	std::set<std::string> names = listing();
	std::vector<std::string> args{c.srcfile, c.destfile};
	args.insert(args.end(), c.extra.begin(), c.extra.end());

	Result r = run(args);

	if (refused) {
		EXPECT_EQ(r.status, 1) << streams(r);
		EXPECT_EQ(r.out, created(c.destfile));
		EXPECT_EQ(r.err, line("Cannot create dest file"));
		EXPECT_TRUE(get(c.srcfile) == c.src) << "source changed";
		EXPECT_EQ(listing(), names);
		return;
	}
	names.insert(c.destfile);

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

// Where the tool holds one file under two names certain (Linux, on the local
// Where the tool holds one file under two names certain (Linux, on the local
// file systems it trusts, of which the test makes its folder one), it never
// compares; elsewhere it compares, and a growing file may stop it with the
// line that says it cannot tell.  Never a copy.  Under Wine nothing makes one
// file certain: the lock test's "one file" may be a view's doing
// (wine_test.cpp).
#if defined(__linux__) && !defined(CMPCPY_WINE_RUN)
const bool onefilecertain = true;
#else
const bool onefilecertain = false;
#endif

TEST_P(SameFile, EqualsItselfWhileGrowing)
{
	const SameFileCase &c = GetParam();
	if (!procshowsprocesses())
		GTEST_SKIP() << "needs /proc, which shows when the tool has the log open: without it "
				"the appends would not meet the tool's reads";
	// Room for the log and the appends of all its runs.
	if (onefilecertain && !certainidentities("16m"))
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root), and the temporary folder's "
				"file system gives no certain identities: " << strerror(errno);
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
		EXPECT_EQ(r.out, "");
		if (onefilecertain || r.status == 0) {
			EXPECT_EQ(r.status, 0) << streams(r);
			EXPECT_EQ(r.err, "");
		} else {
			// Compared, it may differ from itself while it grows.
			EXPECT_EQ(r.status, 1) << streams(r);
			EXPECT_EQ(r.err, line("Cannot tell whether src file and dest file are one file"));
		}
		if (!r.out.empty() || (r.status != 0 && (onefilecertain || r.status != 1)))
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

} // namespace
