// The cases that need a POSIX host, natively and under qemu-user: names of
// any bytes, FIFOs, standard output that is the destination, and files past
// 4 GiB.  The fixture is fixture.h; the table of outcomes tables.h.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// --- Outcomes: names of any bytes ---------------------------------------------

// Names are bytes to the tool: printed as they are, whatever they hold.  No
// Windows name holds these.
INSTANTIATE_TEST_SUITE_P(
	OddNames, Outcomes,
	::testing::Values(
		OutcomeCase{"NotUtf8", "x\n", std::nullopt, Outcome::Created, "src", "d\xff\xfe\x80"},
		OutcomeCase{"Newline", "x\n", "y\n", Outcome::Updated, "src", "two\nlines"},
		OutcomeCase{"ControlAndPercent", "x\n", std::nullopt, Outcome::Created, "src", "\x1b[1m%%%c"}),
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
