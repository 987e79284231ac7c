// One file under two names, as the tool tells it where identities alone are
// not certain: two files on two file systems that carry one inode number,
// other processes' locks on them, and one file named twice under a lock of
// the whole file.  Runs the built tool as cmpcpy_test.cpp does, on the same
// fixture; built into the native, the qemu-user and the Wine test programs.

#include <gtest/gtest.h>

#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A case of a table shows by its name: where a check of it fails, and in
// the test's own name.
template <typename Case, typename = decltype(std::declval<const Case &>().name)>
std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

const auto casename = [](const auto &info) { return std::string(info.param.name); };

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
	casename);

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

} // namespace
