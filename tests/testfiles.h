// What the tests of every host need to make and check files: their bytes,
// bytes that show a fault, the stamps of a file left alone, and the lines
// the tool reports a copy with.
#ifndef CMPCPY_TESTFILES_H
#define CMPCPY_TESTFILES_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

inline std::string readbytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writebytes(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

// Reproducible bytes covering every value from 0 to 255.
inline std::string randombytes(size_t size, unsigned seed)
{
	std::mt19937 rng(seed);
	std::string bytes(size, '\0');
	for (char &byte : bytes)
		byte = static_cast<char>(rng() & 0xff);
	return bytes;
}

// Bytes that a text-mode layer would change: CR, LF, ^Z, NUL, 0xFF.
inline std::string awkwardbytes(size_t size)
{
	static const char awkward[] = {'\r', '\n', '\x1a', '\0', '\xff', 'a'};
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; i++)
		bytes[i] = awkward[i % sizeof awkward];
	return bytes;
}

inline std::string flipped(std::string bytes, size_t at)
{
	bytes.at(at) = static_cast<char>(bytes[at] ^ 0x5a);
	return bytes;
}

struct Stamp {
	ino_t ino;
	mode_t mode;
	timespec mtime, ctime;
};

inline Stamp stampof(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		throw std::runtime_error("cannot stat " + path);
#ifdef __APPLE__
	return {st.st_ino, st.st_mode, st.st_mtimespec, st.st_ctimespec};
#else
	return {st.st_ino, st.st_mode, st.st_mtim, st.st_ctim};
#endif
}

inline bool sametime(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An old modification time, so that any write shows in it.
inline void makeold(const std::string &path)
{
	const timespec old[2] = {{978307200, 0}, {978307200, 0}};
	if (utimensat(AT_FDCWD, path.c_str(), old, 0) != 0)
		throw std::runtime_error("cannot set the times of " + path);
}

// A file left alone keeps its inode and both its times; `name` says which
// file a failed check is about.
inline void expectuntouched(const Stamp &before, const Stamp &after, const std::string &name = "")
{
	const std::string which = name.empty() ? "" : name + ": ";
	EXPECT_EQ(before.ino, after.ino) << which << "another inode";
	EXPECT_TRUE(sametime(before.mtime, after.mtime)) << which << "modification time changed";
	EXPECT_TRUE(sametime(before.ctime, after.ctime)) << which << "change time changed";
}

// The tool's report of a copy, its line ended as its host ends the lines of
// standard output ("\n", or "\r\n" on Windows and DOS).
inline std::string created(const std::string &destfile, const std::string &eol)
{
	return "File `" + destfile + "' created" + eol;
}
inline std::string updated(const std::string &destfile, const std::string &eol)
{
	return "File `" + destfile + "' updated" + eol;
}

// The two lines of its usage, for fewer than two operands.
inline std::string usagelines(const std::string &eol)
{
	return "Usage: cmpcpy <srcfile> <destfile>" + eol +
	       "If srcfile is different than destfile, srcfile is copied to destfile." + eol;
}

#endif
