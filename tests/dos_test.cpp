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
//
// A case's names, messages and command line may say "{case}" for its own
// folder (T00, T01...), which the runner fills in.

#include <gtest/gtest.h>

#include "testfiles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string usage = usagelines("\r\n");

// DOS ends the lines of its messages in CR LF.
std::string created(const std::string &destfile) { return ::created(destfile, "\r\n"); }
std::string updated(const std::string &destfile) { return ::updated(destfile, "\r\n"); }

size_t firstdifference(const std::string &a, const std::string &b)
{
	size_t at = 0;
	while (at < a.size() && at < b.size() && a[at] == b[at])
		at++;
	return at;
}

// A 160 KiB single-sided floppy with a FAT12 file system: 313 clusters of
// one 512-byte sector, of which `filler' bytes are taken by FILL.BIN, and
// one more by an empty folder SUB where `folder' says so.
std::string floppy(size_t filler, bool folder = false)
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
	if (folder) {
		// A folder's cluster starts with its "." and ".." entries.
		size_t cluster = 2 + clusters;
		setfat(cluster, 0xfff);
		for (size_t i = 0; i < fats; i++)
			image.replace((reserved + i * fatsectors) * 512, fat.size(), fat);
		size_t data = root + rootentries * 32 + (cluster - 2) * 512;
		for (auto [at, name, start] : {std::tuple{root + 32, "SUB        ", cluster},
					      {data, ".          ", cluster},
					      {data + 32, "..         ", size_t{0}}}) {
			image.replace(at, 11, name, 11);
			image[at + 11] = 0x10;           // a directory
			put16(at + 24, 0x21);
			put16(at + 26, static_cast<unsigned>(start));
		}
	}
	return image;
}

// One case: the files it starts with in its own folder, the tool's operands,
// and what it should end with.  Built by name: run(name, operands) and then
// what it starts with and how it ends.
struct DosCase {
	std::string name;
	std::map<std::string, std::string> files; // name (upper case) -> bytes
	std::vector<std::string> args;
	int status = 0;
	std::string out, err;
	// The folder afterwards: every name with its bytes.  Unset: as it began.
	std::optional<std::map<std::string, std::string>> after;
	// Names that end shorter than in `after', holding the start of its bytes.
	std::set<std::string> shortened;
	std::vector<std::string> untouched; // same inode and times as before
	std::string program = "CMPCPY.COM";
	// Given: the command line itself, in place of the operands, handed to
	// the program as DOS hands over a typed line (cut at 126 characters).
	std::optional<std::string> tail;
	// Given: CMDLINE in the program's environment, set by the batch file.
	std::optional<std::string> cmdline;
	// True: the command runs from a batch file of its own through DOSBox's
	// shell, which makes its tail; the status is what ERRORLEVEL says.
	bool shell = false;
	// The launcher's options for the standard streams ("/0-", "/1",
	// "/1=NAME", "/1-": see dosrun), and a redirection of the shell's on
	// the launcher's line.
	std::string launch, redirect;
	// Files on the read-only drive D:, in the case's folder there: they must
	// end as they began, and nothing may be added beside them.
	std::map<std::string, std::string> cdfiles;
	// A subfolder made a full disk of its own before the run: a 32 KiB
	// tmpfs holding the case's files under it and then filled up.
	std::string fulldisk;

	DosCase &with(const std::string &file, const std::string &bytes)
	{
		files[file] = bytes;
		return *this;
	}
	DosCase &ends(int code, std::string stdoutbytes, std::string stderrbytes)
	{
		status = code;
		out = std::move(stdoutbytes);
		err = std::move(stderrbytes);
		return *this;
	}
	DosCase &fails(std::string stderrbytes, std::string stdoutbytes = "")
	{
		return ends(1, std::move(stdoutbytes), std::move(stderrbytes));
	}
	DosCase &keeps(std::vector<std::string> names)
	{
		untouched = std::move(names);
		return *this;
	}
	DosCase &leaves(std::map<std::string, std::string> files)
	{
		after = std::move(files);
		return *this;
	}
};

DosCase run(std::string name, std::vector<std::string> args)
{
	DosCase c;
	c.name = std::move(name);
	c.args = std::move(args);
	return c;
}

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

	void TearDown() override
	{
		for (const std::string &mount : mounts)
			EXPECT_EQ(umount(mount.c_str()), 0) << mount << ": " << std::strerror(errno);
		fs::remove_all(root);
	}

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

	// Text with "{case}" replaced by the case's folder name.
	static std::string here(std::string text, size_t index)
	{
		const std::string placeholder = "{case}";
		for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
			text.replace(at, placeholder.size(), casename(index));
		return text;
	}

	// Runs every case in one DOSBox session; extra lines of its start-up
	// (drives) come before the cases.  The cases are a batch file of their
	// own: DOSBox keeps only the first 4 KiB of its start-up lines.
	std::vector<DosResult> runall(const std::vector<DosCase> &cases,
				      const std::string &drives = "")
	{
		std::string batch;
		writebytes(root + "/c/R/S0", "0");
		writebytes(root + "/c/R/S1", "1");
		for (size_t i = 0; i < cases.size(); i++) {
			const DosCase &c = cases[i];
			std::string prefix = "\\R\\" + casename(i);
			std::string line = "\\" + c.program;
			for (const std::string &arg : c.args)
				line.append(" ").append(here(arg, i));
			std::string launcher = "\\DOSRUN.COM ";
			if (!c.launch.empty())
				launcher += here(c.launch, i) + " ";
			std::string command;
			if (c.shell) {
				// DOSBox's shell cannot redirect standard error: the
				// launcher runs a shell with both streams in files.
				writebytes(root + "/c" + slashes(prefix) + ".BAT",
					   "@echo off\r\n" + line + "\r\n"
					   "if errorlevel 1 copy \\R\\S1 " + prefix + ".BST > NUL\r\n"
					   "if not errorlevel 1 copy \\R\\S0 " + prefix + ".BST > NUL\r\n");
				command = launcher + prefix + " Z:\\COMMAND.COM /C " + prefix + ".BAT";
			} else {
				command = launcher + prefix + " " + line;
				if (c.tail) {
					writebytes(root + "/c" + slashes(prefix) + ".TL", here(*c.tail, i));
					command += " @" + prefix + ".TL";
				}
			}
			// The launcher's own tail must reach it whole.
			if (command.size() - std::strlen("\\DOSRUN.COM") >= 126)
				throw std::runtime_error("the command tail is too long: " + command);
			if (!c.redirect.empty())
				command += " " + here(c.redirect, i);
			batch += "cd \\" + casename(i) + "\r\n";
			if (c.cmdline)
				batch += "set CMDLINE=" + here(*c.cmdline, i) + "\r\n";
			batch += command + "\r\n";
			if (c.cmdline)
				batch += "set CMDLINE=\r\n";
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
			std::string statusfile = prefix + (cases[i].shell ? ".BST" : ".ST");
			if (!fs::exists(statusfile))
				throw std::runtime_error("case " + casename(i) + " did not run:\n" + readbytes(log));
			// Standard output sent elsewhere leaves no file of its own.
			results.push_back({readbytes(statusfile),
					   fs::exists(prefix + ".OUT") ? readbytes(prefix + ".OUT") : "",
					   readbytes(prefix + ".ERR")});
		}
		return results;
	}

	static std::string slashes(std::string dospath)
	{
		for (char &c : dospath)
			if (c == '\\')
				c = '/';
		return dospath;
	}

	// Makes a subfolder of a case a 32 KiB disk of its own, and returns it.
	std::string mountdisk(const std::string &path)
	{
		fs::create_directories(path);
		if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=32k") != 0)
			throw std::runtime_error("cannot mount a tmpfs on " + path + ": " +
						 std::strerror(errno));
		mounts.push_back(path);
		return path;
	}

	// Fills a disk up with FILL.BIN, and returns the bytes it took.
	static std::string fill(const std::string &disk)
	{
		std::string path = disk + "/FILL.BIN";
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
		if (fd == -1)
			throw std::runtime_error("cannot create " + path);
		const std::string zeros(4096, '\0');
		ssize_t written;
		while ((written = write(fd, zeros.data(), zeros.size())) > 0)
			;
		int error = errno;
		close(fd);
		if (written == 0 || error != ENOSPC)
			throw std::runtime_error("cannot fill " + disk + ": " + std::strerror(error));
		return readbytes(path);
	}

	// The stamps of the files a case must leave alone, on C: and on D:.
	struct Stamps {
		std::vector<std::map<std::string, Stamp>> c, cd;
	};

	// Puts each case's files in its folder, and gives the stamps to check.
	void place(std::vector<DosCase> &cases, Stamps &stamps)
	{
		stamps.c.resize(cases.size());
		stamps.cd.resize(cases.size());
		for (size_t i = 0; i < cases.size(); i++) {
			DosCase &c = cases[i];
			ASSERT_TRUE(fs::create_directory(folder(i)));
			ASSERT_TRUE(fs::create_directory(cdfolder(i)));
			if (!c.fulldisk.empty())
				mountdisk(folder(i) + "/" + c.fulldisk);
			for (const auto &[name, bytes] : c.files) {
				fs::create_directories(fs::path(folder(i) + "/" + name).parent_path());
				writebytes(folder(i) + "/" + name, bytes);
				makeold(folder(i) + "/" + name);
			}
			if (!c.fulldisk.empty()) {
				std::string filler = fill(folder(i) + "/" + c.fulldisk);
				c.files[c.fulldisk + "/FILL.BIN"] = filler;
				if (c.after)
					(*c.after)[c.fulldisk + "/FILL.BIN"] = filler;
			}
			for (const std::string &name : c.untouched)
				stamps.c[i].emplace(name, stampof(folder(i) + "/" + name));
			for (const auto &[name, bytes] : c.cdfiles) {
				fs::create_directories(fs::path(cdfolder(i) + "/" + name).parent_path());
				writebytes(cdfolder(i) + "/" + name, bytes);
				makeold(cdfolder(i) + "/" + name);
				stamps.cd[i].emplace(name, stampof(cdfolder(i) + "/" + name));
			}
		}
	}

	// Checks each case's status, streams and files after the run.
	void verify(const std::vector<DosCase> &cases, const std::vector<DosResult> &results,
		    const Stamps &stamps)
	{
		for (size_t i = 0; i < cases.size(); i++) {
			const DosCase &c = cases[i];
			SCOPED_TRACE(casename(i) + ": " + c.name);
			EXPECT_EQ(results[i].status, std::to_string(c.status));
			EXPECT_EQ(results[i].out, here(c.out, i));
			EXPECT_EQ(results[i].err, here(c.err, i));
			std::map<std::string, std::string> found = contents(folder(i));
			const auto &expected = c.after ? *c.after : c.files;
			EXPECT_EQ(keys(found), keys(expected));
			for (const auto &[name, bytes] : expected) {
				if (!found.count(name))
					continue;
				if (c.shortened.count(name)) {
					EXPECT_LT(found[name].size(), bytes.size()) << name;
					EXPECT_EQ(found[name], bytes.substr(0, found[name].size())) << name;
				} else {
					EXPECT_TRUE(found[name] == bytes)
						<< name << " holds " << found[name].size() << " bytes, "
						<< bytes.size() << " expected, first difference at "
						<< firstdifference(found[name], bytes);
				}
			}
			for (const auto &[name, before] : stamps.c[i])
				expectuntouched(before, stampof(folder(i) + "/" + name), name);
			EXPECT_EQ(contents(cdfolder(i)), c.cdfiles);
			for (const auto &[name, before] : stamps.cd[i])
				expectuntouched(before, stampof(cdfolder(i) + "/" + name), "D: " + name);
		}
	}

	// Puts each case's files in its folder, runs the table, checks each case.
	void check(std::vector<DosCase> cases, const std::string &drives = "")
	{
		Stamps stamps;
		place(cases, stamps);
		if (HasFatalFailure())
			return;
		verify(cases, runall(cases, drives), stamps);
	}

	// Every file under a folder, by its name there, with its bytes.
	static std::map<std::string, std::string> contents(const std::string &top)
	{
		std::map<std::string, std::string> found;
		for (const auto &entry : fs::recursive_directory_iterator(top))
			if (entry.is_regular_file())
				found.emplace(fs::relative(entry.path(), top).string(),
					      readbytes(entry.path().string()));
		return found;
	}

	static std::set<std::string> keys(const std::map<std::string, std::string> &files)
	{
		std::set<std::string> names;
		for (const auto &entry : files)
			names.insert(entry.first);
		return names;
	}

	std::string root;
	std::vector<std::string> mounts;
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

// A command tail of the given length, with the destination last: blanks
// and tabs between the operands, and a long name for the destination.
// (DOSBox takes no name of 80 characters or more.)
std::string tailof(size_t length, const std::string &destfile)
{
	std::string blanks(length - std::strlen(" \tSRC.BIN") - destfile.size(), ' ');
	blanks[blanks.size() / 2] = '\t';
	return " \tSRC.BIN" + blanks + destfile;
}

// A name of 60 characters for DEST.BIN in the case's folder.
std::string longdest()
{
	std::string name = "DEST.BIN";
	while (name.size() < 60)
		name = ".\\" + name;
	return name;
}

const std::string toolong = "Command line too long\r\n";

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
		copied("updated, destination blocks longer", text, flipped(text, 0) + awkwardbytes(2000)),
		copied("updated, destination blocks shorter", awkwardbytes(2000) + text, text),
		copied("bytes a text layer would change, created", awkwardbytes(3000), std::nullopt),
		copied("bytes a text layer would change, equal", awkwardbytes(3000), awkwardbytes(3000)),
		copied("bytes a text layer would change, updated", awkwardbytes(3000),
		       flipped(awkwardbytes(3000), 2999)),
		copied("destination named in lower case", text, std::nullopt, "dest.bin"),
		// Names that lead to the case's own folder: the report says them as given.
		copied("destination named by a full path", text, flipped(text, 3),
		       "C:\\{case}\\DEST.BIN"),
		copied("destination named through ..", text, std::nullopt, "..\\{case}\\DEST.BIN"),
	};
	// Operands after the second are ignored.
	DosCase extra = copied("a third operand", text, std::nullopt);
	extra.args.push_back("OTHER.BIN");
	cases.push_back(extra);
	// The longest command tail DOS hands over whole, 125 characters, the
	// last of them the destination's.
	DosCase longest = copied("a command tail of 125 characters", text, std::nullopt, longdest());
	longest.args.clear();
	longest.tail = tailof(125, longdest());
	cases.push_back(longest);
	// 126 characters may be what DOS kept of a longer line: refused, and
	// nothing opened (see CutCommandLine).
	DosCase full = run("a command tail of 126 characters", {}).with("SRC.BIN", text).fails(toolong);
	full.tail = tailof(126, longdest());
	full.keeps({"SRC.BIN"});
	cases.push_back(full);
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
		// The cut is past 64 KiB, in two registers too.
		copied("over 64 KiB, a destination over 128 KiB", past64k,
		       flipped(past64k, 0) + past64k),
		copied("over 64 KiB, a destination cut to it", past64k.substr(0, 65536 + 512),
		       past64k),
		copied("over 16 MiB, equal", past16m, past16m),
		copied("over 16 MiB, the last byte differs", past16m,
		       flipped(past16m, past16m.size() - 1)),
	});
}

// --- Refusals: nothing is written --------------------------------------------

TEST_F(DosSession, Refusals)
{
	const std::string text = "the source\r\n";
	const std::string cannotopen = "Cannot open src file\r\n";
	check({
		run("no operands", {}).fails(usage),
		run("one operand", {"SRC.BIN"}).with("SRC.BIN", text).fails(usage).keeps({"SRC.BIN"}),
		run("missing source", {"NONE.BIN", "DEST.BIN"})
			.with("DEST.BIN", text).fails(cannotopen).keeps({"DEST.BIN"}),
		run("missing source, no destination", {"NONE.BIN", "DEST.BIN"}).fails(cannotopen),
		run("a directory as source", {"SUB", "DEST.BIN"})
			.with("SUB/FILE.BIN", text).with("DEST.BIN", text).fails(cannotopen)
			.keeps({"DEST.BIN"}),
		run("the root directory as source", {"\\", "DEST.BIN"}).fails(cannotopen),
		run("source in a missing folder", {"NONE\\SRC.BIN", "DEST.BIN"}).fails(cannotopen),
	});
}

// A directory as the destination: DOS will not open one, and the tool must
// not take it for a missing file, report a copy and then fail to create it.
TEST_F(DosSession, DirectoryDestination)
{
	const std::string text = "the source\r\n";
	const std::string cannotread = "Cannot read dest file\r\n";
	writebytes(root + "/a.img", floppy(0, true));
	auto into = [&](std::string name, const std::string &destfile) {
		return run(std::move(name), {"SRC.BIN", destfile})
			.with("SRC.BIN", text).with("SUB/FILE.BIN", "kept\r\n")
			.fails(cannotread).keeps({"SRC.BIN", "SUB/FILE.BIN"});
	};
	check({
		into("a folder", "SUB"),
		into("a folder named in lower case", "sub"),
		into("a folder with a backslash after it", "SUB\\"),
		into("a folder by a full path", "C:\\{case}\\SUB"),
		into("the current folder", "."),
		into("the parent folder", ".."),
		into("the root folder", "\\"),
		into("the drive's root", "C:\\"),
		into("a drive alone", "C:"),
		into("a FAT disk's root", "A:\\"),
		into("a FAT disk's folder", "A:\\SUB"),
		into("a CD-ROM's folder", "D:\\{case}"),
	}, "imgmount a " + root + "/a.img -t floppy\nmount d " + root + "/cd -t cdrom\n");
}

// --- A command line longer than DOS keeps ------------------------------------

// DOS hands a program at most 126 characters of its command line and cuts
// the rest without a word; a cut destination names another file (GENERA for
// GENERATE.H).  A tail of 126 is taken whole only from a CMDLINE that goes
// on from it; otherwise the tool stops before it opens anything.  The line
// runs through DOSBox's own shell, which cuts it, and through the launcher,
// which cuts it as DOS does.  Who set a CMDLINE that goes on from the tail
// cannot be told (a shell may keep its own where SET puts one): a batch
// file's that ends in another name is taken, as the DOS docs warn.
TEST_F(DosSession, CutCommandLine)
{
	const std::string text = awkwardbytes(1000);
	// 49 and 79 characters: a tail of 130, cut inside GENERATE.H.
	const std::string srcfile = ".\\EEEEEEEE\\..\\.\\EEEEEEEE\\..\\.\\EEEEEEEE\\..\\SRC.BIN";
	std::string destfile;
	for (int i = 0; i < 5; i++)
		destfile += "EEEEEEEE\\..\\";
	destfile += "EEEEEEEE\\GENERATE.H";
	const std::string line = " " + srcfile + " " + destfile;
	EXPECT_EQ(line.size(), 130u);
	EXPECT_EQ(line.substr(0, 126), " " + srcfile + " " + destfile.substr(0, 75));
	EXPECT_EQ(destfile.substr(69, 6), "GENERA");

	auto start = [&](std::string name) {
		return run(std::move(name), {srcfile, destfile})
			.with("SRC.BIN", text).with("EEEEEEEE/KEEP.TXT", "kept\r\n")
			.keeps({"SRC.BIN", "EEEEEEEE/KEEP.TXT"});
	};
	auto refused = [&](std::string name) { return start(std::move(name)).fails(toolong); };
	auto whole = [&](std::string name) {
		DosCase c = start(std::move(name)).ends(0, created(destfile), "");
		c.leaves(c.files);
		(*c.after)["EEEEEEEE/GENERATE.H"] = text;
		return c;
	};
	auto bylauncher = [&](DosCase c) {
		c.args.clear();
		c.tail = line;
		return c;
	};
	auto byshell = [](DosCase c) {
		c.shell = true;
		return c;
	};
	auto withcmdline = [](DosCase c, std::string value) {
		c.cmdline = std::move(value);
		return c;
	};
	const std::string ours = "\\CMPCPY.COM" + line;
	const std::string stale = "\\CMPCPY.COM SRC.BIN EEEEEEEE\\OLD.H";
	// A CMDLINE with the same operands, but not the tail this program got.
	const std::string shifted = "\\CMPCPY.COM  " + srcfile + " " + destfile;
	// The same 126 characters, then GENERATE.C where the line says GENERATE.H.
	const std::string othername = destfile.substr(0, destfile.size() - 1) + "C";
	DosCase taken = byshell(withcmdline(start("a batch file's CMDLINE that goes on from "
						  "the tail with another name"),
					    "\\CMPCPY.COM " + srcfile + " " + othername));
	taken.ends(0, created(othername), "");
	taken.leaves(taken.files);
	(*taken.after)["EEEEEEEE/GENERATE.C"] = text;
	DosCase shortline = copied("a short line beside a stale CMDLINE", text, std::nullopt);
	shortline.cmdline = stale;
	DosCase exact = copied("126 characters backed by CMDLINE", text, std::nullopt, longdest());
	exact.args.clear();
	exact.tail = tailof(126, longdest());
	exact.cmdline = "CMPCPY" + *exact.tail;
	check({
		byshell(refused("a batch line over 126 characters")),
		bylauncher(refused("a typed line over 126 characters")),
		byshell(withcmdline(whole("a batch line with the shell's CMDLINE"), ours)),
		bylauncher(withcmdline(whole("a typed line with the shell's CMDLINE"), ours)),
		byshell(withcmdline(refused("a batch line with a stale CMDLINE"), stale)),
		bylauncher(withcmdline(refused("a typed line with a stale CMDLINE"), stale)),
		bylauncher(withcmdline(refused("a CMDLINE that does not go on from the tail"),
				       shifted)),
		taken,
		shortline,
		exact,
	});
}

// --- One file under two names -------------------------------------------------

TEST_F(DosSession, SameFileUnderTwoNames)
{
	const std::string text = awkwardbytes(1500);
	auto same = [&](const std::string &name, const std::string &srcfile,
			const std::string &destfile) {
		return run(name, {srcfile, destfile}).with("SRC.BIN", text).keeps({"SRC.BIN"});
	};
	check({
		same("one name twice", "SRC.BIN", "SRC.BIN"),
		same("upper and lower case", "SRC.BIN", "src.bin"),
		same("a dot folder", "SRC.BIN", ".\\SRC.BIN"),
		same("a full path", "SRC.BIN", "C:\\{case}\\SRC.BIN"),
		same("a drive and no folder", "C:SRC.BIN", "SRC.BIN"),
		same("through the parent", "..\\{case}\\SRC.BIN", "src.bin"),
		same("forward slashes", "SRC.BIN", "/{case}/SRC.BIN"),
		// Two files to DOS (see CanonicalNames), found equal by their bytes.
		same("one host folder as two drives", "SRC.BIN", "E:\\{case}\\SRC.BIN"),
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
		DosCase c = run(name, {first, second})
				    .with("SRC.BIN", text).with("COPY.BIN", text)
				    .ends(status, out, "").keeps({"SRC.BIN", "COPY.BIN"});
		c.program = "SAMENAME.COM";
		return c;
	};
	auto one = [](const std::string &canonical) {
		return canonical + "\r\n" + canonical + "\r\n";
	};
	check({
		probe("upper and lower case", "SRC.BIN", "src.bin", 0, one("C:\\{case}\\SRC.BIN")),
		probe("a dot folder", "SRC.BIN", ".\\SRC.BIN", 0, one("C:\\{case}\\SRC.BIN")),
		probe("through the parent", "C:\\{case}\\..\\{case}\\SRC.BIN", "SRC.BIN", 0,
		      one("C:\\{case}\\SRC.BIN")),
		probe("two files, equal bytes", "SRC.BIN", "COPY.BIN", 1,
		      "C:\\{case}\\SRC.BIN\r\nC:\\{case}\\COPY.BIN\r\n"),
		probe("one host folder as two drives", "SRC.BIN", "E:\\{case}\\SRC.BIN", 1,
		      "C:\\{case}\\SRC.BIN\r\nE:\\{case}\\SRC.BIN\r\n"),
	}, "mount e " + root + "/c\n");
}

// --- Files the host changes while the tool runs -----------------------------

// A host process's hand on files in a mounted folder while DOSBox runs, at
// moments DOSBox's own access picks.  fanotify holds each open and each
// read of a watched file until the action has done its part, so what the
// host writes falls between the calls of the program in DOSBox, not at
// moments of the clock.  The files are watched through their folders, so
// one the run creates is watched too.  The action gets the file's place
// among the paths, whether DOSBox opens or reads it, its opens and reads so
// far (this one counted), and a handle that writes it (-1 for a file that
// was not there at the start); it says false when it failed.  The host acts
// only until stop().
class HostWatch {
public:
	struct Access {
		size_t file;
		bool open;
		unsigned opens, reads;
		int fd;
	};
	using Action = std::function<bool(const Access &)>;

	HostWatch(const std::vector<std::string> &paths, Action action) : action(std::move(action))
	{
		group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
		if (group == -1)
			throw std::runtime_error(std::string("fanotify_init: ") + std::strerror(errno));
		for (const std::string &path : paths) {
			fs::path folder = fs::canonical(fs::path(path).parent_path());
			// Opened before the mark: the host's own open is not an event.
			int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
			if ((fd == -1 && errno != ENOENT) ||
			    fanotify_mark(group, FAN_MARK_ADD,
					  FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_EVENT_ON_CHILD,
					  AT_FDCWD, folder.c_str()) != 0) {
				std::string error = path + ": " + std::strerror(errno);
				if (fd != -1)
					close(fd);
				release();
				throw std::runtime_error(error);
			}
			files.push_back({(folder / fs::path(path).filename()).string(), fd, 0, 0});
		}
		thread = std::thread([this] { watch(); });
	}

	~HostWatch() { release(); }

	// Ends the watch, and throws what the host failed to do.
	void stop()
	{
		release();
		if (!failure.empty())
			throw std::runtime_error(failure);
	}

private:
	struct Watched {
		std::string path;
		int fd;
		unsigned opens, reads;
	};

	void watch()
	{
		alignas(fanotify_event_metadata) char buffer[4096];
		while (!done) {
			pollfd ready = {group, POLLIN, 0};
			if (poll(&ready, 1, 50) <= 0)
				continue;
			ssize_t length = read(group, buffer, sizeof buffer);
			if (length <= 0)
				continue;
			auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
			for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
				if (event->fd < 0)
					continue;
				answer(event);
				fanotify_response allow = {event->fd, FAN_ALLOW};
				if (write(group, &allow, sizeof allow) != sizeof allow)
					failure = "cannot answer fanotify";
				close(event->fd);
			}
		}
	}

	void answer(const fanotify_event_metadata *event)
	{
		std::error_code error;
		fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), error);
		for (size_t i = 0; !error && i < files.size(); i++) {
			Watched &file = files[i];
			if (file.path != path.string())
				continue;
			bool open = (event->mask & FAN_OPEN_PERM) != 0;
			(open ? file.opens : file.reads)++;
			if (!action({i, open, file.opens, file.reads, file.fd}))
				failure = "the host could not change " + file.path;
			return;
		}
	}

	// Ends the watch; closing the group lets any held access go on.
	void release()
	{
		done = true;
		if (thread.joinable())
			thread.join();
		if (group != -1)
			close(group);
		group = -1;
		for (Watched &file : files) {
			if (file.fd != -1)
				close(file.fd);
			file.fd = -1;
		}
	}

	Action action;
	int group = -1;
	std::vector<Watched> files;
	std::atomic<bool> done{false};
	std::string failure;
	std::thread thread;
};

// Writes bytes at the end of a file.
bool append(int fd, const std::string &bytes)
{
	off_t end = lseek(fd, 0, SEEK_END);
	return end != -1 && pwrite(fd, bytes.data(), bytes.size(), end) ==
				    static_cast<ssize_t>(bytes.size());
}

// The host appends a line to each file as DOSBox opens it and before every
// second read of it, at most `limit' lines a file, and keeps them in
// appended, one string a file.
HostWatch::Action appendlines(std::vector<std::string> &appended, unsigned limit)
{
	return [&appended, limit](const HostWatch::Access &access) {
		std::string &lines = appended[access.file];
		size_t count = std::count(lines.begin(), lines.end(), '\n');
		if ((!access.open && access.reads % 2 != 0) || count >= limit)
			return true;
		std::string line = "line " + std::to_string(count + 1) + " appended by the host\r\n";
		lines += line;
		return append(access.fd, line);
	};
}

// A file named twice is one file even while a host process appends to it:
// the tool prints nothing, writes nothing, and the file loses no byte.  The
// host appends as DOSBox opens the file and before every second read, so a
// tool that compared the file with itself would meet two different ends,
// take them for a difference and truncate the file it reads.  One host
// folder mounted as two drives is two files to DOS (see CanonicalNames):
// there the ends do differ and the file is copied onto itself, each block
// back where it was read from; the lines appended meanwhile lie past them,
// nothing is cut, and the run fails since its source grew.
TEST_F(DosSession, OneFileGrowingUnderTwoNames)
{
	std::string log;
	for (int i = 0; i < 5; i++)
		log += "a line the log held before\r\n";
	struct Growing {
		DosCase c;
		std::string out, err;
	};
	std::vector<Growing> cases = {
		{run("one name twice", {"LOG.TXT", "LOG.TXT"}), "", ""},
		{run("a name and a full path", {"LOG.TXT", "C:\\{case}\\log.txt"}), "", ""},
		{run("one host folder as two drives", {"LOG.TXT", "E:\\{case}\\LOG.TXT"}),
		 updated("E:\\{case}\\LOG.TXT"), "Cannot read src file\r\n"},
	};
	std::vector<DosCase> table;
	std::vector<std::string> paths;
	for (size_t i = 0; i < cases.size(); i++) {
		ASSERT_TRUE(fs::create_directory(folder(i)));
		writebytes(folder(i) + "/LOG.TXT", log);
		paths.push_back(folder(i) + "/LOG.TXT");
		table.push_back(cases[i].c);
	}
	// Eight lines and the log stay below one block: both names' reads end
	// inside the first block, where the appends make their ends differ.
	std::vector<std::string> appended(paths.size());
	HostWatch host(paths, appendlines(appended, 8));
	std::vector<DosResult> results = runall(table, "mount e " + root + "/c\n");
	host.stop();
	for (size_t i = 0; i < cases.size(); i++) {
		SCOPED_TRACE(casename(i) + ": " + cases[i].c.name);
		EXPECT_EQ(results[i].status, cases[i].err.empty() ? "0" : "1");
		EXPECT_EQ(results[i].out, here(cases[i].out, i));
		EXPECT_EQ(results[i].err, cases[i].err);
		// The tool opened the file while the host appended to it.
		EXPECT_NE(appended[i], "");
		EXPECT_EQ(readbytes(paths[i]), log + appended[i]);
		EXPECT_EQ(contents(folder(i)).size(), 1u);
	}
}

// A source whose size or time moves while it is read gave no whole state
// of itself: the run fails, and nothing is cut, so the destination holds
// the source's bytes as they were read over what it held before.  The host
// changes the source as DOSBox opens the destination to write the copy
// (after the comparison): it appends a line and sets the source's time
// back to what it was, or leaves its bytes and sets its time two seconds
// on (DOS keeps times in steps of two seconds) or a day on (DOS keeps the
// date apart).
TEST_F(DosSession, SourceChangedWhileRead)
{
	const std::string text = awkwardbytes(1000);
	const std::string line = "a line appended by the host\r\n";
	const std::string longer = std::string(3000, '#');
	enum Change { GROWS, RETIMED, REDATED };
	struct Changed {
		std::string name;
		Change change;
		std::optional<std::string> dest;
	};
	const std::vector<Changed> changes = {
		{"it grows, no destination", GROWS, std::nullopt},
		{"it grows, a longer destination", GROWS, longer},
		{"it grows, a shorter destination", GROWS, "old\r\n"},
		{"its time moves, no destination", RETIMED, std::nullopt},
		{"its time moves, a longer destination", RETIMED, longer},
		{"its time moves, a destination of its length", RETIMED, flipped(text, 999)},
		{"its date moves, no destination", REDATED, std::nullopt},
		{"its date moves, a longer destination", REDATED, longer},
	};
	std::vector<DosCase> cases;
	for (const Changed &changed : changes) {
		const std::string read = changed.change == GROWS ? text + line : text;
		DosCase c = run(changed.name, {"SRC.BIN", "DEST.BIN"}).with("SRC.BIN", text);
		if (changed.dest)
			c.with("DEST.BIN", *changed.dest);
		c.fails("Cannot read src file\r\n",
			changed.dest ? updated("DEST.BIN") : created("DEST.BIN"));
		std::string old = changed.dest.value_or("");
		c.leaves({{"SRC.BIN", read},
			  {"DEST.BIN", read + old.substr(std::min(old.size(), read.size()))}});
		cases.push_back(c);
	}
	Stamps stamps;
	place(cases, stamps);
	if (HasFatalFailure())
		return;
	// The destinations are watched, the sources written: a missing
	// destination is opened once, by the copy; one that is there is opened
	// first for the comparison.
	std::vector<std::string> paths;
	std::vector<int> sources;
	for (size_t i = 0; i < cases.size(); i++) {
		paths.push_back(folder(i) + "/DEST.BIN");
		sources.push_back(open((folder(i) + "/SRC.BIN").c_str(), O_WRONLY | O_CLOEXEC));
		ASSERT_NE(sources.back(), -1);
	}
	HostWatch host(paths, [&](const HostWatch::Access &access) {
		const Changed &changed = changes[access.file];
		if (!access.open || access.opens != (changed.dest ? 2u : 1u))
			return true;
		// The time makeold() gave, or later.
		time_t time = 978307200;
		if (changed.change == GROWS && !append(sources[access.file], line))
			return false;
		if (changed.change == RETIMED)
			time += 2;
		if (changed.change == REDATED)
			time += 86400;
		const timespec times[2] = {{time, 0}, {time, 0}};
		return futimens(sources[access.file], times) == 0;
	});
	std::vector<DosResult> results = runall(cases);
	host.stop();
	for (int fd : sources)
		close(fd);
	verify(cases, results, stamps);
}

// --- Standard output onto the destination ----------------------------------

// The report is written before the destination is touched, and standard
// output may be the destination itself.  DOSBox keeps a buffer of its own
// for a handle on a host folder: a report still held in the shell's handle
// would be written into the finished copy when the shell closes it.  The
// flush before the copy must be harmless where standard output is the
// console, a device or NUL.
TEST_F(DosSession, ReportIntoDestination)
{
	const std::string src = randombytes(3000, 30);
	const std::string old = "the old destination\r\n";
	auto onto = [&](std::string name, std::string launch, std::string redirect) {
		DosCase c = run(std::move(name), {"SRC.BIN", "D1.BIN"})
				    .with("SRC.BIN", src).with("D1.BIN", old).keeps({"SRC.BIN"});
		c.launch = std::move(launch);
		c.redirect = std::move(redirect);
		c.leaves(c.files);
		(*c.after)["D1.BIN"] = src;
		return c;
	};
	check({
		onto("the shell's > onto the destination", "/1", "> D1.BIN"),
		onto("the shell's >> onto the destination", "/1", ">> D1.BIN"),
		onto("the shell's > onto the destination by a full path", "/1",
		     "> C:\\{case}\\D1.BIN"),
		onto("a launcher's standard output is the destination", "/1=D1.BIN", ""),
		onto("the console", "/1", ""),
		onto("the console device", "/1=CON", ""),
		onto("NUL", "/1=NUL", ""),
		onto("the shell's > onto NUL", "/1", "> NUL"),
		onto("the printer device", "/1=LPT1", ""),
	});
}

// --- Failures DOS can produce -------------------------------------------------

// DOSBox keeps no read-only attribute of its own: as root it writes over a
// host file without write permission, and on a FAT image it writes over a
// file marked read-only.  Its CD-ROM drives are read-only throughout.
TEST_F(DosSession, ReadOnlyDestination)
{
	const std::string text = "the source\r\n";
	const std::string old = "the old destination\r\n";
	const std::string cannotcreate = "Cannot create dest file\r\n";
	auto oncd = [&](std::string name, const std::string &destfile, const std::string &src) {
		return run(std::move(name), {"SRC.BIN", "D:\\{case}\\" + destfile})
			.with("SRC.BIN", src).keeps({"SRC.BIN"});
	};
	std::vector<DosCase> cases = {
		oncd("differs", "DEST.BIN", text).fails(cannotcreate, updated("D:\\{case}\\DEST.BIN")),
		oncd("absent", "NEW.BIN", text).fails(cannotcreate, created("D:\\{case}\\NEW.BIN")),
		oncd("equal", "DEST.BIN", old),
	};
	cases[0].cdfiles["DEST.BIN"] = old;
	cases[2].cdfiles["DEST.BIN"] = old;
	check(cases, "mount d " + root + "/cd -t cdrom\n");
}

// A full disk: a floppy image with 11 clusters of 512 bytes left.  DOS
// writes what fits and reports the count; the next write gets nothing.
TEST_F(DosSession, FullDisk)
{
	const std::string big = randombytes(8000, 8);
	const std::string fits = randombytes(3000, 3);
	writebytes(root + "/a.img", floppy(302 * 512));
	auto ontodisk = [](std::string name, const std::string &src, const std::string &destfile) {
		return run(std::move(name), {"SRC.BIN", destfile}).with("SRC.BIN", src).keeps({"SRC.BIN"});
	};
	// The first file takes 6 of the 11 clusters, the second what is left.
	const std::string cutoff = big.substr(0, 5 * 512);
	check({
		ontodisk("fits in what is left", fits, "A:\\FITS.BIN").ends(0, created("A:\\FITS.BIN"), ""),
		ontodisk("read back from the disk", fits, "A:\\FITS.BIN"),
		ontodisk("does not fit", big, "A:\\BIG.BIN")
			.fails("Cannot write dest file\r\n", created("A:\\BIG.BIN")),
		ontodisk("what did not fit holds the source's start", cutoff, "A:\\BIG.BIN"),
	}, "imgmount a " + root + "/a.img -t floppy\n");
}

// DOSBox's own FAT images ignore the call that cuts a file (a write of no
// bytes): a shorter copy over a longer file keeps the old file's end, and
// the tool says so, run after run, instead of status 0.  A copy of the same
// length or longer needs no cut.  In this order, on one floppy image.
TEST_F(DosSession, CutDroppedOnDiskImage)
{
	const std::string first = randombytes(3000, 31);
	const std::string shorter = randombytes(1000, 32);
	const std::string longer = randombytes(4000, 33);
	const std::string same = flipped(longer, 3999);
	const std::string cannotwrite = "Cannot write dest file\r\n";
	writebytes(root + "/a.img", floppy(0));
	auto onto = [](std::string name, const std::string &src) {
		return run(std::move(name), {"SRC.BIN", "A:\\OLD.BIN"}).with("SRC.BIN", src)
			.keeps({"SRC.BIN"});
	};
	check({
		onto("created", first).ends(0, created("A:\\OLD.BIN"), ""),
		onto("a shorter copy", shorter).fails(cannotwrite, updated("A:\\OLD.BIN")),
		onto("the old end is still there", shorter + first.substr(1000)),
		onto("a shorter copy again", shorter).fails(cannotwrite, updated("A:\\OLD.BIN")),
		onto("a longer copy", longer).ends(0, updated("A:\\OLD.BIN"), ""),
		onto("read back", longer),
		onto("a copy of the same length", same).ends(0, updated("A:\\OLD.BIN"), ""),
		onto("read back again", same),
	}, "imgmount a " + root + "/a.img -t floppy\n");
}

// A full disk behind a DOSBox drive on a host folder: DOSBox takes every
// write and loses what the host cannot hold when the file is closed.  The
// tool must not end with status 0 and a short file.  FULL is a 32 KiB
// tmpfs, filled up before the run.
TEST_F(DosSession, FullHostDisk)
{
	const std::string small = randombytes(3000, 300);
	const std::string big = randombytes(8000, 800);
	const std::string cannotwrite = "Cannot write dest file\r\n";
	auto ontodisk = [](std::string name, const std::string &src, const std::string &destfile) {
		DosCase c = run(std::move(name), {"SRC.BIN", destfile}).with("SRC.BIN", src)
				    .keeps({"SRC.BIN"});
		c.fulldisk = "FULL";
		return c;
	};
	// The destination short, holding the start of the source.
	auto cut = [](DosCase c, const std::string &destname, const std::string &src) {
		c.leaves(c.files);
		(*c.after)[destname] = src;
		c.shortened = {destname};
		return c;
	};
	// The copy is written over the old file: its own page holds the copy.
	DosCase roomy = ontodisk("the old file's room holds the copy", small, "FULL\\OLD.BIN")
				.with("FULL/OLD.BIN", "old\r\n").ends(0, updated("FULL\\OLD.BIN"), "");
	roomy.leaves(roomy.files);
	(*roomy.after)["FULL/OLD.BIN"] = small;
	// A longer old file needs no room at all: the copy is written over it,
	// and the cut gives the rest back.
	DosCase longer = ontodisk("over a longer file", small, "FULL\\OLD.BIN")
				 .with("FULL/OLD.BIN", big).ends(0, updated("FULL\\OLD.BIN"), "");
	longer.leaves(longer.files);
	(*longer.after)["FULL/OLD.BIN"] = small;
	// With standard input and output closed, the source takes slot 0 and
	// the copy slot 1, from which the tool moves it up: what was counted
	// must follow it.
	DosCase noslot = cut(ontodisk("standard input and output closed: the copy moves up",
				      small, "FULL\\NEW.BIN").fails(cannotwrite),
			     "FULL/NEW.BIN", small);
	noslot.launch = "/0- /1-";
	// A copy one byte longer than the old file, which holds one page of the
	// tmpfs: the copy is written over that page, and its last byte needs
	// one more.
	const std::string page = randombytes(4096, 4096);
	const std::string pageandbyte = randombytes(4097, 4097);
	DosCase bytetoomany = cut(ontodisk("one byte more than the room left", pageandbyte,
					   "FULL\\OLD.BIN").with("FULL/OLD.BIN", page)
					  .fails(cannotwrite, updated("FULL\\OLD.BIN")),
				  "FULL/OLD.BIN", pageandbyte);
	DosCase noslotroomy = copied("standard input and output closed, on a disk with room",
				     small, std::nullopt);
	noslotroomy.launch = "/0- /1-";
	noslotroomy.out = "";
	check({
		cut(ontodisk("a new file", small, "FULL\\NEW.BIN")
			    .fails(cannotwrite, created("FULL\\NEW.BIN")),
		    "FULL/NEW.BIN", small),
		cut(ontodisk("over an empty file", small, "FULL\\OLD.BIN").with("FULL/OLD.BIN", "")
			    .fails(cannotwrite, updated("FULL\\OLD.BIN")),
		    "FULL/OLD.BIN", small),
		cut(ontodisk("over a file smaller than the source", big, "FULL\\OLD.BIN")
			    .with("FULL/OLD.BIN", "old\r\n")
			    .fails(cannotwrite, updated("FULL\\OLD.BIN")),
		    "FULL/OLD.BIN", big),
		ontodisk("equal: nothing to write", small, "FULL\\OLD.BIN")
			.with("FULL/OLD.BIN", small).keeps({"SRC.BIN", "FULL/OLD.BIN"}),
		roomy,
		longer,
		bytetoomany,
		noslot,
		noslotroomy,
		// A device keeps nothing of what is written to it: no short file.
		run("NUL as the destination", {"SRC.BIN", "NUL"}).with("SRC.BIN", small)
			.ends(0, updated("NUL"), "").keeps({"SRC.BIN"}),
	});
}

} // namespace
