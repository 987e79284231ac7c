// One file under two names, as the tool tells it where identities alone are
// not certain: two files on two file systems that carry one inode number,
// other processes' locks on them placed before the run, two runs at once, and
// one file named twice under a lock of the whole file.  Runs the built tool
// as cmpcpy_test.cpp does, on the same fixture; built into the native, the
// qemu-user and the Wine test programs.  Locks placed as the tool goes, on
// the very byte it probes, are Wine's cases: wine_test.cpp.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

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

// Two files of equal identity: "A/gen.h" and "B/gen.h", the first files of
// two fresh tmpfs mounts, which carry one inode number.  Under Wine they
// also show volume serial 0, so that only the lock test can tell them apart.
class EqualInodes : public Cmpcpy {
protected:
	// "A/gen.h" holding "NEW\n" and "B/gen.h" holding `dest`, as equalinodes()
	// leaves them, and a handle on B that another process's locks are held
	// through: -1 (with errno) if the mounts cannot be had.
	int pairwithholder(const std::string &dest)
	{
		if (!equalinodes({{"A", "NEW\n"}, {"B", dest}}))
			return -1;
		int holder = open(path("B/gen.h").c_str(), O_RDWR | O_CLOEXEC);
		if (holder < 0)
			throw std::runtime_error(std::string("cannot open B/gen.h: ") + strerror(errno));
		return holder;
	}

	// A run of "A/gen.h B/gen.h" with A holding "NEW\n" and B `dest` at the
	// start: an equal B is left alone, a stale one updated or, where the tool
	// cannot tell the two from one file, left untouched with the line that
	// says so.  Never status 0 with the old bytes.
	void expectnostalecopy(const Result &r, const std::string &dest, const Stamp &before) const
	{
		EXPECT_EQ(get("A/gen.h"), "NEW\n");
		if (dest == "NEW\n") {
			EXPECT_EQ(r.status, 0) << streams(r);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "");
			expectuntouched(before, stamp("B/gen.h"));
		} else if (r.status == 0) {
			EXPECT_EQ(r.out, updated("B/gen.h"));
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(get("B/gen.h"), "NEW\n") << "status 0 with the old bytes";
		} else {
			EXPECT_EQ(r.status, 1) << streams(r);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, cannottell);
			EXPECT_EQ(get("B/gen.h"), dest);
			expectuntouched(before, stamp("B/gen.h"));
		}
	}
};

// A write lock that another process holds on a file, through the descriptor
// it keeps (the fixture's setlock()).
bool lockrange(int fd, off_t start, off_t length, LockKind kind = LockKind::Process)
{
	return setlock(fd, start, length, kind);
}

// Equal inode numbers on two mounts while another process holds a lock on
// the destination, past its end (where a lock probe would lie) or over the
// whole file, before the tool starts: a stale destination is updated or
// left untouched with the line that says the tool cannot tell; an equal one
// is left alone with status 0, whatever the lock.
struct ForeignLockCase {
	const char *name;
	off_t start, length;
	std::string dest;
};

class ForeignLock : public EqualInodes, public ::testing::WithParamInterface<ForeignLockCase> {};

TEST_P(ForeignLock, NeverLeavesAStaleCopy)
{
	const ForeignLockCase &c = GetParam();
	const int holder = pairwithholder(c.dest);
	if (holder < 0)
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	Stamp before = stamp("B/gen.h");
	ASSERT_TRUE(lockrange(holder, c.start, c.length)) << strerror(errno);

	Result r = run({"A/gen.h", "B/gen.h"});

	close(holder);
	expectnostalecopy(r, c.dest, before);
}

INSTANTIATE_TEST_SUITE_P(
	Table, ForeignLock,
	::testing::Values(
		ForeignLockCase{"PastTheEnd", off_t{1} << 40, 0, "OLD\n"},
		ForeignLockCase{"WholeFile", 0, 0, "OLD\n"},
		ForeignLockCase{"PastTheEndEqual", off_t{1} << 40, 0, "NEW\n"},
		ForeignLockCase{"WholeFileEqual", 0, 0, "NEW\n"}),
	casename);

// One-byte locks on the stale destination at every byte a lock probe of
// the tool could once be predicted to use, 2^62 + 4k + 1 for the first 4096
// k, held while the tool runs again and again.  Locks of the open file:
// a process's own locks would go whenever the test closes any handle of B.
TEST_F(EqualInodes, CombOfOneByteLocksNeverLeavesAStaleCopy)
{
	const int holder = pairwithholder("OLD\n");
	if (holder < 0)
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	for (off_t k = 0; k < 4096; k++)
		ASSERT_TRUE(lockrange(holder, (off_t{1} << 62) + 4 * k + 1, 1, LockKind::OpenFile))
			<< strerror(errno);

	for (int i = 0; i < 20; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		put("B/gen.h", "OLD\n");
		makeold("B/gen.h");
		settle();
		Stamp before = stamp("B/gen.h");
		Result r = run({"A/gen.h", "B/gen.h"});
		expectnostalecopy(r, "OLD\n", before);
		if (HasFailure())
			break;
	}
	close(holder);
}

// Two runs at once on three files of one inode number, "X Y" beside "Y Z":
// the second's locks through Y never make the first take X and Y for one
// file (nor leave it undecided), whichever of the two gets there first.
TEST_F(EqualInodes, RunsAtOnceNeverMeet)
{
	if (!equalinodes({{"X", "NEW\n"}, {"Z", "OLD\n"}, {"Y", "OLD\n"}}))
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	for (int i = 0; i < 20; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		put("Y/gen.h", "OLD\n");
		// The second's streams go to a file of their own.
		RunOptions aside;
		aside.streams = Streams::Merged;
		aside.stdoutto = "second.txt";
		Result second;
		std::thread beside([&] { second = run({"Y/gen.h", "Z/gen.h"}, aside); });
		Result first = run({"X/gen.h", "Y/gen.h"});
		beside.join();
		second.out = get("second.txt");

		EXPECT_EQ(first.status, 0) << streams(first);
		EXPECT_EQ(first.out, updated("Y/gen.h"));
		EXPECT_EQ(first.err, "");
		EXPECT_EQ(get("Y/gen.h"), "NEW\n");
		// The second read Y before, during or after its rewrite, and
		// copied what it read, or found it equal; or Y was cut while it
		// copied, which it says.  Status 0 leaves Z as Y was at some
		// moment: old, cut by the first's copy, or new.
		if (second.status == 0) {
			const std::string z = get("Z/gen.h");
			EXPECT_TRUE(second.out.empty() || second.out == updated("Z/gen.h")) << second.out;
			EXPECT_TRUE(z == "OLD\n" || z.empty() || z == "NEW\n") << z;
		} else {
			EXPECT_EQ(second.status, 1) << streams(second);
			EXPECT_EQ(second.out, updated("Z/gen.h") + line("Cannot read src file"));
		}
		if (HasFailure())
			break;
	}
}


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

// --- A view in user space that shows other files' identities ------------------

// "v/A/gen.h" and "v/B/gen.h": the first files of two tmpfs mounts, seen
// through one view of their parent that passes their inode numbers on: one
// device and one inode number for two files.  Nothing can tell them from
// one file, so they are compared: an equal pair is left alone; a stale one
// too, with the line that says the tool cannot tell.  Under Wine the locks
// agree with the identities there, and the view, off any drive's root, has
// volume serial 0 (a drive letter on a view: wine_test.cpp).
TEST_F(EqualInodes, ThroughAViewAreNeverTakenForOne)
{
	if (mkdir(path("t").c_str(), 0755) != 0 || !equalinodes({{"t/A", "NEW\n"}, {"t/B", "OLD\n"}}))
		GTEST_SKIP() << "cannot mount a tmpfs here (it needs root): " << strerror(errno);
	if (!mountview("v", "t"))
		GTEST_SKIP() << "cannot mount a view here (it needs root, /dev/fuse and bindfs)";
	struct stat a, b;
	ASSERT_EQ(stat(path("v/A/gen.h").c_str(), &a), 0);
	ASSERT_EQ(stat(path("v/B/gen.h").c_str(), &b), 0);
	ASSERT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino)
		<< "the view shows both files under one identity";

	expectcomparedthrough("v/A/gen.h", "v/B/gen.h");
}

// One file reached directly and through a view: two devices, two identities,
// two files to any test the tool can make.  A run that meets appends sees a
// difference, and its copy through the view cuts the very file it reads;
// that run never ends with status 0.  Every other run finds the two equal.
TEST_F(GrowingLog, ReachedDirectlyAndThroughAViewIsNeverCutWithStatusZero)
{
	if (!mountview("v", "."))
		GTEST_SKIP() << "cannot mount a view here (it needs root, /dev/fuse and bindfs)";
	const std::string start = numberedlines(200000);
	put("log", start);
	ASSERT_EQ(get("v/log"), start);
	int fd = open(path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(fd, 0);

	long appended = 0;
	bool cut = false;
	for (int i = 0; i < 20 && !cut; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		Result r = runappending({"log", "v/log"}, fd, appended);
		if (r.status == 0) {
			EXPECT_EQ(r.out, "") << "status 0 after a copy onto the file it read";
			EXPECT_EQ(r.err, "");
		} else {
			EXPECT_EQ(r.status, 1) << streams(r);
			EXPECT_EQ(r.out, updated("v/log"));
			EXPECT_EQ(r.err, line("Cannot read src file"));
			cut = true;
		}
	}
	close(fd);

	if (!cut)
		expectgrown(get("log"), start, appended);
}

} // namespace
