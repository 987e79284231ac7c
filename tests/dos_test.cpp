// Runs the DOS program, cmpcpy.com, inside DOSBox and checks what its users
// see: the exit status (as errorlevel would), both output streams byte for
// byte with their CR LF line ends, and the files afterwards (bytes, and for
// a file left alone its host inode and times).
//
// Starting DOSBox costs about a second, so each table of cases runs in one
// session: every case gets a folder of its own on drive C: and is run there
// by dosrun.com, the tests' launcher, which points the tool's standard
// output and standard error at files and writes down its exit status.
// DOSBox ends by itself after the last case; nothing waits on a clock.

#include <gtest/gtest.h>

#include "testfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string usage =
	"Usage: cmpcpy <srcfile> <destfile>\r\n"
	"If srcfile is different than destfile, srcfile is copied to destfile.\r\n";

std::string created(const std::string &destfile) { return "File `" + destfile + "' created\r\n"; }
std::string updated(const std::string &destfile) { return "File `" + destfile + "' updated\r\n"; }

size_t firstdifference(const std::string &a, const std::string &b)
{
	size_t at = 0;
	while (at < a.size() && at < b.size() && a[at] == b[at])
		at++;
	return at;
}

// An old modification time, so that any write shows in it.
void makeold(const std::string &path)
{
	const timespec old[2] = {{978307200, 0}, {978307200, 0}};
	if (utimensat(AT_FDCWD, path.c_str(), old, 0) != 0)
		throw std::runtime_error("cannot set the times of " + path);
}

// A 160 KiB single-sided floppy with a FAT12 file system: 313 clusters of
// one 512-byte sector, of which `filler' bytes are taken by FILL.BIN.
std::string floppy(size_t filler)
{
	const size_t sectors = 320, reserved = 1, fats = 2, fatsectors = 1, rootentries = 64;
	std::string image(sectors * 512, '\0');
	auto put16 = [&](size_t at, unsigned value) {
		image[at] = static_cast<char>(value & 0xff);
		image[at + 1] = static_cast<char>(value >> 8);
	};
	auto put32 = [&](size_t at, unsigned long value) {
		put16(at, value & 0xffff);
		put16(at + 2, static_cast<unsigned>(value >> 16));
	};
	image.replace(0, 11, "\xeb\x3c\x90" "CMPCPY  ", 11);
	put16(11, 512);                          // bytes per sector
	image[13] = 1;                           // sectors per cluster
	put16(14, reserved);
	image[16] = static_cast<char>(fats);
	put16(17, rootentries);
	put16(19, sectors);
	image[21] = static_cast<char>(0xfe);     // media: single-sided, 8 sectors
	put16(22, fatsectors);
	put16(24, 8);                            // sectors per track
	put16(26, 1);                            // heads
	image[510] = 0x55;
	image[511] = static_cast<char>(0xaa);

	std::string fat(fatsectors * 512, '\0');
	auto setfat = [&](size_t cluster, unsigned value) {
		size_t at = cluster * 3 / 2;
		if (cluster & 1) {
			fat[at] = static_cast<char>((fat[at] & 0x0f) | ((value << 4) & 0xf0));
			fat[at + 1] = static_cast<char>((value >> 4) & 0xff);
		} else {
			fat[at] = static_cast<char>(value & 0xff);
			fat[at + 1] = static_cast<char>((fat[at + 1] & 0xf0) | ((value >> 8) & 0x0f));
		}
	};
	setfat(0, 0xffe);
	setfat(1, 0xfff);
	size_t clusters = (filler + 511) / 512;
	for (size_t i = 0; i < clusters; i++)
		setfat(2 + i, i + 1 == clusters ? 0xfff : static_cast<unsigned>(3 + i));
	for (size_t i = 0; i < fats; i++)
		image.replace((reserved + i * fatsectors) * 512, fat.size(), fat);

	size_t root = (reserved + fats * fatsectors) * 512;
	image.replace(root, 11, "FILL    BIN", 11);
	image[root + 11] = 0x20;                 // archive
	put16(root + 24, 0x21);                  // 1980-01-01
	put16(root + 26, clusters > 0 ? 2 : 0);
	put32(root + 28, filler);
	return image;
}

// One case: the files it starts with in its own folder, the tool's operands,
// and what it should end with.
struct DosCase {
	std::string name;
	std::map<std::string, std::string> files; // name (upper case) -> bytes
	std::vector<std::string> args;
	int status;
	std::string out, err;
	// The folder afterwards: every name with its bytes.  Unset: as it began.
	std::optional<std::map<std::string, std::string>> after;
	std::vector<std::string> untouched; // same inode and times as before
	std::string program = "CMPCPY.COM";
	// Given: the command tail itself, in place of the operands.
	std::optional<std::string> tail = std::nullopt;
};

struct DosResult {
	std::string status, out, err;
};

class DosSession : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "cmpcpy-dos-XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		for (const char *folder : {"/home", "/c", "/c/R", "/cd"})
			ASSERT_TRUE(fs::create_directory(root + folder));
		fs::copy_file(CMPCPY_DOS_COM, root + "/c/CMPCPY.COM");
		fs::copy_file(CMPCPY_DOS_LAUNCHER, root + "/c/DOSRUN.COM");
		fs::copy_file(CMPCPY_DOS_SAMENAME, root + "/c/SAMENAME.COM");
	}

	void TearDown() override { fs::remove_all(root); }

	// The host folder of a case, and of its part of the CD-ROM drive D:.
	std::string folder(size_t index) const { return root + "/c/" + casename(index); }
	std::string cdfolder(size_t index) const { return root + "/cd/" + casename(index); }
	static std::string casename(size_t index)
	{
		// DOS names are 8.3: T00 to T99.
		if (index > 99)
			throw std::runtime_error("too many cases for one table");
		return "T" + std::to_string(index / 10) + std::to_string(index % 10);
	}

	// Runs every case in one DOSBox session; extra lines of its start-up
	// (drives) come before the cases.  The cases are a batch file of their
	// own: DOSBox keeps only the first 4 KiB of its start-up lines.
	std::vector<DosResult> runall(const std::vector<DosCase> &cases,
				      const std::string &drives = "")
	{
		std::string batch;
		for (size_t i = 0; i < cases.size(); i++) {
			std::string command =
				"\\DOSRUN.COM \\R\\" + casename(i) + " \\" + cases[i].program;
			for (const std::string &arg : cases[i].args)
				command += " " + arg;
			if (cases[i].tail) {
				writebytes(root + "/c/R/" + casename(i) + ".TL", *cases[i].tail);
				command += " @\\R\\" + casename(i) + ".TL";
			}
			if (command.size() - std::strlen("\\DOSRUN.COM") > 126)
				throw std::runtime_error("the command tail is too long: " + command);
			batch += "cd \\" + casename(i) + "\r\n" + command + "\r\n";
		}
		writebytes(root + "/c/CASES.BAT", batch);
		std::string autoexec =
			"mount c " + root + "/c\n" + drives + "c:\ncall \\CASES.BAT\nexit\n";
		// A fixed speed: with "max" DOSBox sat idle for most of a long
		// copy (a 16 MiB copy took 26 s, 1 s of it on the processor).
		writebytes(root + "/dosbox.conf",
			   "[sdl]\nfullscreen=false\n"
			   "[dosbox]\nmemsize=4\ncaptures=" + root + "/home\n"
			   "[cpu]\ncore=auto\ncycles=fixed 1000000\n"
			   "[mixer]\nnosound=true\n"
			   "[speaker]\npcspeaker=false\ntandy=off\n"
			   "[joystick]\njoysticktype=none\n"
			   "[serial]\nserial1=disabled\nserial2=disabled\nserial3=disabled\nserial4=disabled\n"
			   "[dos]\nkeyboardlayout=none\n"
			   "[autoexec]\n" + autoexec);

		std::string log = root + "/dosbox.log";
		pid_t pid = fork();
		if (pid == -1)
			throw std::runtime_error("fork failed");
		if (pid == 0) {
			int in = open("/dev/null", O_RDONLY);
			int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
			    dup2(out, 2) < 0 || chdir(root.c_str()) != 0)
				_exit(127);
			// No window, no sound card, and its own settings kept in the
			// test's folder.
			setenv("SDL_VIDEODRIVER", "dummy", 1);
			setenv("SDL_AUDIODRIVER", "dummy", 1);
			setenv("HOME", (root + "/home").c_str(), 1);
			execlp(CMPCPY_DOSBOX, CMPCPY_DOSBOX, "-conf", (root + "/dosbox.conf").c_str(),
			       static_cast<char *>(nullptr));
			_exit(127);
		}
		int status;
		if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
			throw std::runtime_error("DOSBox failed:\n" + readbytes(log));

		std::vector<DosResult> results;
		for (size_t i = 0; i < cases.size(); i++) {
			std::string prefix = root + "/c/R/" + casename(i);
			if (!fs::exists(prefix + ".ST"))
				throw std::runtime_error("case " + casename(i) + " did not run:\n" + readbytes(log));
			results.push_back({readbytes(prefix + ".ST"), readbytes(prefix + ".OUT"),
					   readbytes(prefix + ".ERR")});
		}
		return results;
	}

	// Puts each case's files in its folder, runs the table, checks each case.
	void check(const std::vector<DosCase> &cases, const std::string &drives = "")
	{
		std::vector<std::map<std::string, Stamp>> stamps(cases.size());
		for (size_t i = 0; i < cases.size(); i++) {
			ASSERT_TRUE(fs::create_directory(folder(i)));
			for (const auto &[name, bytes] : cases[i].files) {
				fs::create_directories(fs::path(folder(i) + "/" + name).parent_path());
				writebytes(folder(i) + "/" + name, bytes);
				makeold(folder(i) + "/" + name);
			}
			for (const std::string &name : cases[i].untouched)
				stamps[i].emplace(name, stampof(folder(i) + "/" + name));
		}
		std::vector<DosResult> results = runall(cases, drives);
		for (size_t i = 0; i < cases.size(); i++) {
			const DosCase &c = cases[i];
			SCOPED_TRACE(casename(i) + ": " + c.name);
			EXPECT_EQ(results[i].status, std::to_string(c.status));
			EXPECT_EQ(results[i].out, c.out);
			EXPECT_EQ(results[i].err, c.err);
			std::map<std::string, std::string> found;
			for (const auto &entry : fs::recursive_directory_iterator(folder(i)))
				if (entry.is_regular_file())
					found.emplace(fs::relative(entry.path(), folder(i)).string(),
						      readbytes(entry.path().string()));
			const auto &expected = c.after ? *c.after : c.files;
			EXPECT_EQ(keys(found), keys(expected));
			for (const auto &[name, bytes] : expected) {
				if (found.count(name)) {
					EXPECT_TRUE(found[name] == bytes)
						<< name << " holds " << found[name].size() << " bytes, "
						<< bytes.size() << " expected, first difference at "
						<< firstdifference(found[name], bytes);
				}
			}
			for (const auto &[name, before] : stamps[i]) {
				Stamp after = stampof(folder(i) + "/" + name);
				EXPECT_EQ(before.ino, after.ino) << name;
				EXPECT_TRUE(sametime(before.mtime, after.mtime)) << name << ": modification time changed";
				EXPECT_TRUE(sametime(before.ctime, after.ctime)) << name << ": change time changed";
			}
		}
	}

	static std::set<std::string> keys(const std::map<std::string, std::string> &files)
	{
		std::set<std::string> names;
		for (const auto &entry : files)
			names.insert(entry.first);
		return names;
	}

	std::string root;
};

// A case whose destination ends as a copy of the source.
DosCase copied(std::string name, const std::string &src, std::optional<std::string> dest,
	       std::string destfile = "DEST.BIN")
{
	DosCase c;
	c.name = std::move(name);
	c.files["SRC.BIN"] = src;
	if (dest)
		c.files["DEST.BIN"] = *dest;
	c.args = {"SRC.BIN", destfile};
	c.status = 0;
	if (!dest)
		c.out = created(destfile);
	else if (*dest != src)
		c.out = updated(destfile);
	else
		c.untouched = {"SRC.BIN", "DEST.BIN"};
	c.after = c.files;
	(*c.after)["DEST.BIN"] = src;
	return c;
}

// --- Outcomes: equal, created, updated --------------------------------------

TEST_F(DosSession, Outcomes)
{
	const std::string text = "line one\r\nline two\nline three\r\n\x1a" "after the end mark";
	std::vector<DosCase> cases = {
		copied("equal", text, text),
		copied("equal, both empty", "", ""),
		copied("created", text, std::nullopt),
		copied("created empty", "", std::nullopt),
		copied("updated, last byte differs", text, flipped(text, text.size() - 1)),
		copied("updated, first byte differs", text, flipped(text, 0)),
		copied("updated, destination longer", text, text + "x"),
		copied("updated, destination shorter", text, text.substr(0, text.size() - 1)),
		copied("updated to empty", "", text),
		copied("bytes a text layer would change, created", awkwardbytes(3000), std::nullopt),
		copied("bytes a text layer would change, equal", awkwardbytes(3000), awkwardbytes(3000)),
		copied("bytes a text layer would change, updated", awkwardbytes(3000),
		       flipped(awkwardbytes(3000), 2999)),
		copied("destination named in lower case", text, std::nullopt, "dest.bin"),
	};
	// Names that lead to the case's own folder: the report says them as given.
	cases.push_back(copied("destination named by a full path", text, flipped(text, 3),
			       "C:\\" + casename(cases.size()) + "\\DEST.BIN"));
	cases.push_back(copied("destination named through ..", text, std::nullopt,
			       "..\\" + casename(cases.size()) + "\\DEST.BIN"));
	// Operands after the second are ignored.
	DosCase extra = copied("a third operand", text, std::nullopt);
	extra.args.push_back("OTHER.BIN");
	cases.push_back(extra);
	// The longest command tail DOS hands over, 126 characters, the last
	// of them the destination's; blanks and tabs between the operands.
	// (DOSBox takes no name of 80 characters or more.)
	std::string longname = "DEST.BIN";
	while (longname.size() < 60)
		longname = ".\\" + longname;
	std::string blanks(126 - std::strlen(" \tSRC.BIN") - longname.size(), ' ');
	blanks[blanks.size() / 2] = '\t';
	DosCase longest = copied("a command tail of 126 characters", text, std::nullopt, longname);
	longest.args.clear();
	longest.tail = " \tSRC.BIN" + blanks + longname;
	ASSERT_EQ(longest.tail->size(), 126u);
	cases.push_back(longest);
	check(cases);
}

// Full blocks, a block and a byte, a byte short of one: the comparison and
// the copy go 512 bytes at a time.
TEST_F(DosSession, BlockBoundaries)
{
	std::vector<DosCase> cases;
	for (size_t size : {1, 511, 512, 513, 1023, 1024, 1025, 4096}) {
		std::string src = randombytes(size, static_cast<unsigned>(size));
		std::string n = std::to_string(size) + " bytes";
		cases.push_back(copied(n + ", equal", src, src));
		cases.push_back(copied(n + ", created", src, std::nullopt));
		cases.push_back(copied(n + ", last byte differs", src, flipped(src, size - 1)));
		cases.push_back(copied(n + ", destination a byte longer", src, src + "\n"));
		if (size > 1)
			cases.push_back(copied(n + ", destination a byte shorter", src,
					       src.substr(0, size - 1)));
	}
	check(cases);
}

// Offsets beyond 16 bits and beyond 24 bits: DOS takes them in two registers.
TEST_F(DosSession, BigFiles)
{
	const std::string past64k = randombytes(70000, 64);
	const std::string past16m = randombytes((16u << 20) + 1000, 16);
	check({
		copied("over 64 KiB, equal", past64k, past64k),
		copied("over 64 KiB, created", past64k, std::nullopt),
		copied("over 64 KiB, a byte past 64 KiB differs", past64k, flipped(past64k, 65537)),
		copied("over 16 MiB, equal", past16m, past16m),
		copied("over 16 MiB, the last byte differs", past16m,
		       flipped(past16m, past16m.size() - 1)),
	});
}

// --- Refusals: nothing is written --------------------------------------------

TEST_F(DosSession, Refusals)
{
	const std::string text = "the source\r\n";
	DosCase none{"no operands", {}, {}, 1, "", usage, std::nullopt, {}};
	DosCase one{"one operand", {{"SRC.BIN", text}}, {"SRC.BIN"}, 1, "", usage, std::nullopt,
		    {"SRC.BIN"}};
	DosCase missing{"missing source", {{"DEST.BIN", text}}, {"NONE.BIN", "DEST.BIN"}, 1, "",
			"Cannot open src file\r\n", std::nullopt, {"DEST.BIN"}};
	DosCase missingnew{"missing source, no destination", {}, {"NONE.BIN", "DEST.BIN"}, 1, "",
			   "Cannot open src file\r\n", std::nullopt, {}};
	DosCase directory{"a directory as source", {{"SUB/FILE.BIN", text}, {"DEST.BIN", text}},
			  {"SUB", "DEST.BIN"}, 1, "", "Cannot open src file\r\n", std::nullopt,
			  {"DEST.BIN"}};
	DosCase root{"the root directory as source", {}, {"\\", "DEST.BIN"}, 1, "",
		     "Cannot open src file\r\n", std::nullopt, {}};
	DosCase missingpath{"source in a missing folder", {}, {"NONE\\SRC.BIN", "DEST.BIN"}, 1, "",
			    "Cannot open src file\r\n", std::nullopt, {}};
	check({none, one, missing, missingnew, directory, root, missingpath});
}

// --- One file under two names -------------------------------------------------

TEST_F(DosSession, SameFileUnderTwoNames)
{
	const std::string text = awkwardbytes(1500);
	auto same = [&](const std::string &name, const std::string &srcfile,
			const std::string &destfile) {
		return DosCase{name, {{"SRC.BIN", text}}, {srcfile, destfile}, 0, "", "",
			       std::nullopt, {"SRC.BIN"}};
	};
	check({
		same("one name twice", "SRC.BIN", "SRC.BIN"),
		same("upper and lower case", "SRC.BIN", "src.bin"),
		same("a dot folder", "SRC.BIN", ".\\SRC.BIN"),
		same("a full path", "SRC.BIN", "C:\\T03\\SRC.BIN"),
		same("a drive and no folder", "C:SRC.BIN", "SRC.BIN"),
		same("through the parent", "..\\T05\\SRC.BIN", "src.bin"),
		same("forward slashes", "SRC.BIN", "/T06/SRC.BIN"),
		// Two files to DOS (see CanonicalNames), found equal by their bytes.
		same("one host folder as two drives", "SRC.BIN", "E:\\T07\\SRC.BIN"),
	}, "mount e " + root + "/c\n");
}

// What the identity check sees: the canonical name the host layer keeps for
// each handle.  One file reached by two names has one; two files, equal or
// not, have two; and one host folder mounted as two drives is two files to
// DOS, so the tool compares them as it compares any two.
TEST_F(DosSession, CanonicalNames)
{
	const std::string text = "the source\r\n";
	auto probe = [&](const std::string &name, const std::string &first,
			 const std::string &second, int status, const std::string &out) {
		DosCase c{name, {{"SRC.BIN", text}, {"COPY.BIN", text}}, {first, second}, status,
			  out, "", std::nullopt, {"SRC.BIN", "COPY.BIN"}};
		c.program = "SAMENAME.COM";
		return c;
	};
	auto one = [](const std::string &canonical) {
		return canonical + "\r\n" + canonical + "\r\n";
	};
	check({
		probe("upper and lower case", "SRC.BIN", "src.bin", 0, one("C:\\T00\\SRC.BIN")),
		probe("a dot folder", "SRC.BIN", ".\\SRC.BIN", 0, one("C:\\T01\\SRC.BIN")),
		probe("through the parent", "C:\\T02\\..\\T02\\SRC.BIN", "SRC.BIN", 0,
		      one("C:\\T02\\SRC.BIN")),
		probe("two files, equal bytes", "SRC.BIN", "COPY.BIN", 1,
		      "C:\\T03\\SRC.BIN\r\nC:\\T03\\COPY.BIN\r\n"),
		probe("one host folder as two drives", "SRC.BIN", "E:\\T04\\SRC.BIN", 1,
		      "C:\\T04\\SRC.BIN\r\nE:\\T04\\SRC.BIN\r\n"),
	}, "mount e " + root + "/c\n");
}

// --- Failures DOS can produce -------------------------------------------------

// DOSBox keeps no read-only attribute of its own: as root it writes over a
// host file without write permission, and on a FAT image it writes over a
// file marked read-only.  Its CD-ROM drives are read-only throughout.
TEST_F(DosSession, ReadOnlyDestination)
{
	const std::string text = "the source\r\n";
	const std::string old = "the old destination\r\n";
	std::vector<DosCase> cases = {
		{"differs", {{"SRC.BIN", text}}, {"SRC.BIN", "D:\\T00\\DEST.BIN"}, 1,
		 updated("D:\\T00\\DEST.BIN"), "Cannot create dest file\r\n", std::nullopt, {"SRC.BIN"}},
		{"absent", {{"SRC.BIN", text}}, {"SRC.BIN", "D:\\T01\\NEW.BIN"}, 1,
		 created("D:\\T01\\NEW.BIN"), "Cannot create dest file\r\n", std::nullopt, {"SRC.BIN"}},
		{"equal", {{"SRC.BIN", old}}, {"SRC.BIN", "D:\\T02\\DEST.BIN"}, 0, "", "", std::nullopt,
		 {"SRC.BIN"}},
	};
	std::vector<std::string> cdfiles = {"T00/DEST.BIN", "T02/DEST.BIN"};
	for (const std::string &name : cdfiles) {
		fs::create_directories(fs::path(root + "/cd/" + name).parent_path());
		writebytes(root + "/cd/" + name, old);
		makeold(root + "/cd/" + name);
	}
	fs::create_directories(root + "/cd/T01");
	std::map<std::string, Stamp> before;
	for (const std::string &name : cdfiles)
		before.emplace(name, stampof(root + "/cd/" + name));

	check(cases, "mount d " + root + "/cd -t cdrom\n");
	for (const std::string &name : cdfiles) {
		EXPECT_EQ(readbytes(root + "/cd/" + name), old) << name;
		Stamp after = stampof(root + "/cd/" + name);
		EXPECT_TRUE(sametime(before.at(name).mtime, after.mtime)) << name;
		EXPECT_EQ(before.at(name).ino, after.ino) << name;
	}
	EXPECT_FALSE(fs::exists(root + "/cd/T01/NEW.BIN"));
}

// A full disk: a floppy image with 11 clusters of 512 bytes left.  DOS
// writes what fits and reports the count; the next write gets nothing.
TEST_F(DosSession, FullDisk)
{
	const std::string big = randombytes(8000, 8);
	const std::string fits = randombytes(3000, 3);
	writebytes(root + "/a.img", floppy(302 * 512));
	// In this order: the first file takes 6 of the 11 clusters.
	check({
		{"fits in what is left", {{"SRC.BIN", fits}}, {"SRC.BIN", "A:\\FITS.BIN"}, 0,
		 created("A:\\FITS.BIN"), "", std::nullopt, {"SRC.BIN"}},
		{"read back from the disk", {{"SRC.BIN", fits}}, {"SRC.BIN", "A:\\FITS.BIN"}, 0, "", "",
		 std::nullopt, {"SRC.BIN"}},
		{"does not fit", {{"SRC.BIN", big}}, {"SRC.BIN", "A:\\BIG.BIN"}, 1,
		 created("A:\\BIG.BIN"), "Cannot write dest file\r\n", std::nullopt, {"SRC.BIN"}},
	}, "imgmount a " + root + "/a.img -t floppy\n");
}

} // namespace
