// Real file systems under the tool, each mounted in the test's work folder:
// one file under two identities while the test appends to it (an overlay's
// upper and merged names, a view in user space and its backing file, a hard
// link in a union mount in user space), a FAT image in user space whose cut
// the copy relies on, pseudo files as sources (sysfs, and securityfs and
// tracefs files that cannot be sought), file systems whose identities are
// certain, and a look at the file system that fails.  Each case skips,
// saying why, where it cannot mount what it needs (root, /dev/fuse, a
// program).  Linux only; the appends and the fault need the tracer.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

bool sameidentity(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file holds the lines "1" to `count` in order and nothing else; a
// failure names the first line that is not where it should be.
void expectlines(const std::string &bytes, int count)
{
	size_t at = 0;
	for (int number = 1; number <= count; number++) {
		const std::string want = std::to_string(number) + "\n";
		if (bytes.compare(at, want.size(), want) != 0) {
			const size_t end = bytes.find('\n', at);
			ADD_FAILURE() << "line " << number << " is \""
				      << bytes.substr(at, end == std::string::npos ? end : end - at)
				      << "\" (the file holds " << bytes.size() << " bytes, lines 1 to "
				      << count << " should be " << numberedlines(count).size() << ")";
			return;
		}
		at += want.size();
	}
	EXPECT_EQ(at, bytes.size()) << "bytes past line " << count << ": \"" << bytes.substr(at) << "\"";
}

// Appends the next numbered line (line `lines` + 1, which it counts) to a
// log through `fd`, a handle opened for appending.
void appendline(int fd, int &lines)
{
	const std::string next = std::to_string(++lines) + "\n";
	if (write(fd, next.data(), next.size()) != static_cast<ssize_t>(next.size()))
		ADD_FAILURE() << "cannot append: " << strerror(errno);
}

// A work folder whose cases mount file systems in it, taken down after the
// test even when it fails (the fixture's TearDown, lazily).
class FileSystems : public Cmpcpy {
protected:
	// A second run of `args`, over a pair that a first one left equal:
	// status 0 with no word, and `file`, the destination's file on the
	// disk, old and settled before it, untouched.
	void expectequalagain(const std::vector<std::string> &args, const std::string &file)
	{
		makeold(file);
		settle();
		Stamp before = stamp(file);
		Result again = run(args);

		EXPECT_EQ(again.status, 0) << streams(again);
		EXPECT_EQ(again.out, "");
		EXPECT_EQ(again.err, "");
		expectuntouched(before, stamp(file));
	}

	// A file system of the kernel's on the new folder `name`: empty, or why not.
	std::string mountkernel(const std::string &type, const std::string &name,
				const std::string &options = "")
	{
		if (mkdir(path(name).c_str(), 0755) != 0)
			return "cannot make " + name + ": " + strerror(errno);
		if (mount(type.c_str(), path(name).c_str(), type.c_str(), 0,
			  options.empty() ? nullptr : options.c_str()) != 0)
			return "cannot mount " + type + " here (it needs root): " + strerror(errno);
		mounts.push_back(path(name));
		return "";
	}

	// A file system in user space on the new folder `name`, mounted by
	// `args`, a program that returns once it is mounted: empty, or why not.
	std::string mountuser(const std::vector<std::string> &args, const std::string &name)
	{
		if (access("/dev/fuse", R_OK | W_OK) != 0)
			return "no /dev/fuse here: " + std::string(strerror(errno));
		if (onpath(args[0]).empty())
			return "no " + args[0] + " here (install the package " + args[0] + ")";
		if (mkdir(path(name).c_str(), 0755) != 0)
			return "cannot make " + name + ": " + strerror(errno);
		const int status = runprogram(args);
		struct stat folder, parent;
		if (status != 0 || stat(path(name).c_str(), &folder) != 0 ||
		    stat((path(name) + "/..").c_str(), &parent) != 0 || folder.st_dev == parent.st_dev)
			return args[0] + " did not mount " + name + " (status " + std::to_string(status) + ")";
		mounts.push_back(path(name));
		return "";
	}
};

// --- One file under two identities, growing while the tool runs -------------

// How the two names reach one file.
enum class Layout {
	KernelOverlay, // "upper/f" and "merged/f": an overlay whose upper folder holds f
	FuseOverlay,   // the same, mounted in user space
	View,	       // "view/f", a view in user space of the folder "back"
	Mergerfs,      // "m/r" and its hard link "m/h", in a union mount in user space
	Unionfs,       // "u/r" and "u/h", the same in another
};

// The lines the file starts with: two blocks, the second short.
const int startlines = 200;

struct TwoIdentitiesCase {
	const char *name;
	Layout layout;
	std::string srcfile, destfile;
	// The name the test appends through (one whose reads show its appends
	// at once to the tool's reads of the destination), and the file's own
	// name on the disk, which the bytes are checked on.
	std::string appendto, file;
};

class TwoIdentities : public FileSystems, public ::testing::WithParamInterface<TwoIdentitiesCase> {
protected:
	// Puts the file and mounts what reaches it twice: empty, or why not.
	std::string lay(const TwoIdentitiesCase &c)
	{
		const std::string lines = numberedlines(startlines);
		switch (c.layout) {
		case Layout::KernelOverlay:
		case Layout::FuseOverlay: {
			for (const char *folder : {"lower", "upper", "scratch"})
				if (mkdir(path(folder).c_str(), 0755) != 0)
					return std::string("cannot make a folder: ") + strerror(errno);
			put("upper/f", lines);
			const std::string options = "lowerdir=" + path("lower") + ",upperdir=" + path("upper") +
						    ",workdir=" + path("scratch");
			if (c.layout == Layout::KernelOverlay)
				return mountkernel("overlay", "merged", options);
			return mountuser({"fuse-overlayfs", "-o", options, path("merged")}, "merged");
		}
		case Layout::View:
			if (mkdir(path("back").c_str(), 0755) != 0)
				return std::string("cannot make a folder: ") + strerror(errno);
			put("back/f", lines);
			return mountuser({"bindfs", path("back"), path("view")}, "view");
		case Layout::Mergerfs:
		case Layout::Unionfs: {
			if (mkdir(path("branch").c_str(), 0755) != 0)
				return std::string("cannot make a folder: ") + strerror(errno);
			put("branch/r", lines);
			const bool merger = c.layout == Layout::Mergerfs;
			const std::string mounted = merger ? "m" : "u";
			const std::string why =
				merger ? mountuser({"mergerfs", path("branch"), path("m")}, "m")
				       : mountuser({"unionfs-fuse", path("branch") + "=RW", path("u")}, "u");
			if (why.empty() && link(path(mounted + "/r").c_str(), path(mounted + "/h").c_str()) != 0)
				return "cannot make a hard link in the union mount: " + std::string(strerror(errno));
			return why;
		}
		}
		return "no such layout";
	}
};

// The tool compares the file with itself under two identities, and the test
// appends a numbered line through a handle of its own opened for appending:
// as the tool's second read of the destination begins (between the two
// reads of the comparison's last pass, which then differ), and as the
// copy's first read of the source begins.  The copy writes each block back
// where it read it from and never cuts what was appended; the source grew
// while it was read, which the run says.  The file keeps every original
// byte and every appended line in order, and a second run finds the two
// names equal and writes nothing.
TEST_P(TwoIdentities, KeepEveryAppendedByte)
{
	const TwoIdentitiesCase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "cannot mount here: it needs root";
	if (!cantrace())
		GTEST_SKIP() << "the appends need the tracer, on an x86-64 host";
	const std::string why = lay(c);
	if (!why.empty())
		GTEST_SKIP() << why;
	struct stat src, dest;
	ASSERT_EQ(stat(path(c.srcfile).c_str(), &src), 0) << strerror(errno);
	ASSERT_EQ(stat(path(c.destfile).c_str(), &dest), 0) << strerror(errno);
	ASSERT_FALSE(sameidentity(src, dest)) << "the two names show one identity";
	ASSERT_EQ(get(c.destfile), numberedlines(startlines));

	const int appender = open(path(c.appendto).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(appender, 0) << strerror(errno);
	int lines = startlines, destreads = 0;
	bool copying = false, comparedappend = false, copiedappend = false;
	auto append = [&] { appendline(appender, lines); };
	RunOptions options;
	options.onentry = [&](const Call &call) {
		if (call.kind == Kind::Open && call.file == c.destfile && (call.flags & O_ACCMODE) != O_RDONLY)
			copying = true;
		if (call.kind == Kind::Read && call.file == c.destfile && ++destreads == 2) {
			append();
			comparedappend = true;
		}
		if (call.kind == Kind::Read && call.file == c.srcfile && copying && !copiedappend) {
			append();
			copiedappend = true;
		}
		return Action{};
	};

	Result r = run({c.srcfile, c.destfile}, options);
	close(appender);

	EXPECT_TRUE(comparedappend) << "no append met the comparison";
	EXPECT_TRUE(copiedappend) << "no append met the copy";
	EXPECT_EQ(r.status, 1) << streams(r);
	EXPECT_EQ(r.out, updated(c.destfile));
	EXPECT_EQ(r.err, line("Cannot read src file"));
	expectlines(get(c.file), lines);
	EXPECT_EQ(get(c.srcfile), get(c.file));
	EXPECT_EQ(get(c.destfile), get(c.file));

	expectequalagain({c.srcfile, c.destfile}, c.file);
	expectlines(get(c.file), lines);
}

INSTANTIATE_TEST_SUITE_P(
	Table, TwoIdentities,
	::testing::Values(
		TwoIdentitiesCase{"KernelOverlayUpperToMerged", Layout::KernelOverlay, "upper/f", "merged/f",
				  "upper/f", "upper/f"},
		TwoIdentitiesCase{"KernelOverlayMergedToUpper", Layout::KernelOverlay, "merged/f", "upper/f",
				  "upper/f", "upper/f"},
		TwoIdentitiesCase{"FuseOverlayUpperToMerged", Layout::FuseOverlay, "upper/f", "merged/f",
				  "merged/f", "upper/f"},
		TwoIdentitiesCase{"ViewToBackingFile", Layout::View, "view/f", "back/f", "back/f", "back/f"},
		TwoIdentitiesCase{"MergerfsHardLink", Layout::Mergerfs, "m/r", "m/h", "m/h", "branch/r"},
		TwoIdentitiesCase{"UnionfsHardLink", Layout::Unionfs, "u/r", "u/h", "u/h", "branch/r"}),
	casename);

// --- A FAT image in user space --------------------------------------------------

// A FAT image mounted in user space ("fat"), whose file system loses a cut
// made before the copy writes: the destination "u", 5000 bytes, updated from
// the source "a".  The run ends with status 0 only when the destination
// holds exactly the source's bytes, as a second, read-only mount of the
// image shows them; else with the line that says the destination could not
// be written, the source's bytes over the start of the old ones.
struct FatCase {
	const char *name;
	std::string src;
};

class FatImage : public FileSystems, public ::testing::WithParamInterface<FatCase> {};

TEST_P(FatImage, EndsAsAnExactCopyOrSaysSo)
{
	const FatCase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "cannot mount here: it needs root";
	if (onpath("mkfs.fat").empty())
		GTEST_SKIP() << "no mkfs.fat here (install the package dosfstools)";
	put("image", "");
	ASSERT_EQ(truncate(path("image").c_str(), 4 << 20), 0) << strerror(errno);
	ASSERT_EQ(runprogram({"mkfs.fat", path("image")}), 0) << "mkfs.fat failed";
	const std::string why = mountuser({"fusefat", "-o", "rw+", path("image"), path("fat")}, "fat");
	if (!why.empty())
		GTEST_SKIP() << why;
	const std::string old = randombytes(5000, 21);
	put("fat/u", old);
	put("fat/a", c.src);

	Result r = run({"fat/a", "fat/u"});

	// What the image holds, as a mount of its own reads it.
	const std::string again = mountuser({"fusefat", "-o", "ro", path("image"), path("check")}, "check");
	ASSERT_EQ(again, "");
	const std::string ondisk = get("check/u");
	EXPECT_EQ(get("fat/u"), ondisk) << "the two mounts show different bytes";
	EXPECT_EQ(r.out, updated("fat/u"));
	if (ondisk.size() == c.src.size()) {
		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(ondisk == c.src) << "status 0 with other bytes";
	} else {
		EXPECT_EQ(r.status, 1) << "the destination holds " << ondisk.size() << " bytes, not "
				       << c.src.size() << "; " << streams(r);
		EXPECT_EQ(r.err, line("Cannot write dest file"));
		EXPECT_TRUE(ondisk == c.src + old.substr(std::min(c.src.size(), old.size())))
			<< "the destination holds " << ondisk.size() << " bytes";
	}
}

INSTANTIATE_TEST_SUITE_P(Table, FatImage,
			 ::testing::Values(FatCase{"TwelveBytes", "twelve bytes"}, FatCase{"Empty", ""},
					   FatCase{"Longer", randombytes(9000, 22)}),
			 casename);

// --- Pseudo files as sources ------------------------------------------------------

// Files whose size says nothing of their bytes, or that cannot be sought:
// sysfs's (4096 bytes by their size), a message queue's (0 bytes by its
// size, and each read sets its change time), and securityfs's and
// tracefs's (0 bytes by their size), which refuse a seek.  Each is read to its end
// and copied whole, fresh or over a stale destination; a second run finds
// it equal and writes nothing.  The bytes expected are the test's own read
// of the file.
enum class Pseudo { Sysfs, MessageQueue, Lockdown, SavedCmdlinesSize };

struct PseudoCase {
	const char *name;
	Pseudo file;
	std::optional<std::string> dest; // none: no destination yet
};

class PseudoFile : public FileSystems, public ::testing::WithParamInterface<PseudoCase> {
protected:
	// The pseudo file's name: empty with why not in `why`.
	std::string find(Pseudo file, std::string &why)
	{
		switch (file) {
		case Pseudo::Sysfs:
			if (access("/sys/class/net/lo/address", R_OK) != 0)
				why = "no /sys/class/net/lo/address here: " + std::string(strerror(errno));
			return "/sys/class/net/lo/address";
		case Pseudo::MessageQueue: {
			why = mountkernel("mqueue", "mq");
			if (!why.empty())
				return "";
			const int queue = open(path("mq/queue").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
			if (queue == -1) {
				why = "cannot make a message queue here: " + std::string(strerror(errno));
				return "";
			}
			close(queue);
			return "mq/queue";
		}
		case Pseudo::Lockdown:
		case Pseudo::SavedCmdlinesSize: {
			const bool security = file == Pseudo::Lockdown;
			why = mountkernel(security ? "securityfs" : "tracefs", security ? "sec" : "trace");
			const std::string name = security ? "sec/lockdown" : "trace/saved_cmdlines_size";
			if (why.empty() && access(path(name).c_str(), R_OK) != 0)
				why = "no " + name + " here: " + strerror(errno);
			return name;
		}
		}
		return "";
	}
};

TEST_P(PseudoFile, IsCopiedWhole)
{
	const PseudoCase &c = GetParam();
	std::string why;
	const std::string src = find(c.file, why);
	if (!why.empty())
		GTEST_SKIP() << why;
	const std::string bytes = get(src);
	ASSERT_FALSE(bytes.empty());
	struct stat st;
	ASSERT_EQ(stat(path(src).c_str(), &st), 0);
	ASSERT_TRUE(S_ISREG(st.st_mode));
	const int fd = open(path(src).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	char first;
	ASSERT_EQ(read(fd, &first, 1), 1);
	const bool seeks = lseek(fd, 0, SEEK_SET) == 0;
	close(fd);
	if (c.file == Pseudo::Lockdown || c.file == Pseudo::SavedCmdlinesSize) {
		ASSERT_FALSE(seeks) << src << " can be sought";
	} else {
		ASSERT_NE(st.st_size, static_cast<off_t>(bytes.size())) << src << " gives its length as its size";
	}
	putold("dest", c.dest);
	// A queue's times count in seconds, and the reads above set its change
	// time: once the clock has left that second, the tool's read moves it.
	if (c.file == Pseudo::MessageQueue) {
		ASSERT_EQ(stat(path(src).c_str(), &st), 0);
		while (time(nullptr) <= st.st_ctim.tv_sec)
			usleep(10000);
	}

	Result r = run({path(src), "dest"});

	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, c.dest ? updated("dest") : created("dest"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(get("dest"), bytes);

	expectequalagain({path(src), "dest"}, "dest");
	EXPECT_EQ(get("dest"), bytes);
}

INSTANTIATE_TEST_SUITE_P(
	Table, PseudoFile,
	::testing::Values(PseudoCase{"SysfsFresh", Pseudo::Sysfs, std::nullopt},
			  PseudoCase{"MessageQueueFresh", Pseudo::MessageQueue, std::nullopt},
			  PseudoCase{"SysfsStale", Pseudo::Sysfs, "ff:ff:ff:ff:ff:ff\n"},
			  PseudoCase{"LockdownStale", Pseudo::Lockdown, "none\n"},
			  PseudoCase{"SavedCmdlinesSizeStale", Pseudo::SavedCmdlinesSize, "1\n"}),
	casename);

// --- File systems whose identities are certain --------------------------------------

// One file named twice on a file system whose inode numbers are its own
// grows while the tool runs: the test appends a line as each of the tool's
// looks at it begins, and as its second read through the second name would
// begin.  Its identity is certain there: status 0 with no word, nothing read,
// nothing written; a tool that compared would see the appended line and say
// it cannot tell.
struct CertainCase {
	const char *name;
	const char *type;
	std::string destfile;
};

class CertainFileSystem : public FileSystems, public ::testing::WithParamInterface<CertainCase> {};

TEST_P(CertainFileSystem, TakesOneFileNamedTwiceForOne)
{
	const CertainCase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "cannot mount here: it needs root";
	if (!cantrace())
		GTEST_SKIP() << "the appends need the tracer, on an x86-64 host";
	const std::string why = mountkernel(c.type, "t");
	if (!why.empty())
		GTEST_SKIP() << why;
	put("t/log", numberedlines(startlines));
	if (c.destfile != "t/./log") {
		ASSERT_EQ(link(path("t/log").c_str(), path(c.destfile).c_str()), 0) << strerror(errno);
	}
	const int appender = open(path("t/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(appender, 0) << strerror(errno);
	int lines = startlines, reads = 0, otherreads = 0, writes = 0;
	long long firsthandle = -1; // the source's: the tool reads it first
	auto append = [&] { appendline(appender, lines); };
	RunOptions options;
	options.onentry = [&](const Call &call) {
		if (call.kind == Kind::Stat || call.kind == Kind::StatFs)
			append();
		if (call.kind == Kind::Read) {
			reads++;
			if (firsthandle < 0)
				firsthandle = call.handle;
			if (call.handle != firsthandle && ++otherreads == 2)
				append();
		}
		if (call.kind == Kind::Write || call.kind == Kind::Truncate ||
		    (call.kind == Kind::Open && (call.flags & O_ACCMODE) != O_RDONLY))
			writes++;
		return Action{};
	};

	Result r = run({"t/log", c.destfile}, options);
	close(appender);

	EXPECT_GT(lines, startlines) << "the file did not grow while the tool ran";
	EXPECT_EQ(r.status, 0) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(reads, 0) << "one file on " << c.type << " was compared with itself";
	EXPECT_EQ(writes, 0);
	expectlines(get("t/log"), lines);
}

INSTANTIATE_TEST_SUITE_P(
	Table, CertainFileSystem,
	::testing::Values(CertainCase{"TmpfsSameName", "tmpfs", "t/./log"},
			  CertainCase{"TmpfsHardLink", "tmpfs", "t/hard"},
			  CertainCase{"RamfsHardLink", "ramfs", "t/hard"}),
	casename);

// --- A look at the file system that fails --------------------------------------

// Where the tool cannot learn which file system a pair showing one identity
// is on (its fstatfs fails), that identity is no certainty: the pair is
// compared.  Two files of two tmpfs mounts seen through one view in user
// space, which shows both under one identity, stale: the tool says it
// cannot tell and leaves them.  One file named twice on a tmpfs, equal:
// compared and left alone.
struct FailedLookCase {
	const char *name;
	bool view;
	std::string srcfile, destfile;
	int status;
	std::string err;
};

class FailedLook : public FileSystems, public ::testing::WithParamInterface<FailedLookCase> {};

TEST_P(FailedLook, IsNoCertainty)
{
	const FailedLookCase &c = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "cannot mount here: it needs root";
	if (!cantrace())
		GTEST_SKIP() << "the fault needs the tracer, on an x86-64 host";
	ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
	std::string why = mountkernel("tmpfs", "t/A");
	if (why.empty() && c.view)
		why = mountkernel("tmpfs", "t/B");
	if (!why.empty())
		GTEST_SKIP() << why;
	put("t/A/gen.h", "NEW\n");
	if (c.view) {
		put("t/B/gen.h", "OLD\n");
		why = mountuser({"bindfs", path("t"), path("v")}, "v");
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	struct stat src, dest;
	ASSERT_EQ(stat(path(c.srcfile).c_str(), &src), 0) << strerror(errno);
	ASSERT_EQ(stat(path(c.destfile).c_str(), &dest), 0) << strerror(errno);
	ASSERT_TRUE(sameidentity(src, dest)) << "the pair shows two identities";
	const std::string before = get(c.destfile);
	makeold(c.destfile);
	settle();
	Stamp stampbefore = stamp(c.destfile);
	int reads = 0;
	RunOptions options;
	options.onentry = [&](const Call &call) {
		if (call.kind == Kind::Read)
			reads++;
		if (call.number == SYS_fstatfs)
			return Action{Effect::Fail, EIO};
		return Action{};
	};

	Result r = run({c.srcfile, c.destfile}, options);

	EXPECT_GT(r.injected, 0) << "the tool never looked at the file system";
	EXPECT_GT(reads, 0) << "the pair was not compared";
	EXPECT_EQ(r.status, c.status) << streams(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(get(c.destfile), before);
	expectuntouched(stampbefore, stamp(c.destfile));
}

INSTANTIATE_TEST_SUITE_P(
	Table, FailedLook,
	::testing::Values(FailedLookCase{"ViewOfTwoFiles", true, "v/A/gen.h", "v/B/gen.h", 1, cannottell},
			  FailedLookCase{"TmpfsOneFile", false, "t/A/gen.h", "t/A/./gen.h", 0, ""}),
	casename);

} // namespace
