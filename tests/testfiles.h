// What the tests of every host need to make and check files: their bytes,
// bytes that show a fault, and the stamps of a file left alone.
#ifndef CMPCPY_TESTFILES_H
#define CMPCPY_TESTFILES_H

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
	return {st.st_ino, st.st_mode, st.st_mtim, st.st_ctim};
}

inline bool sametime(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

#endif
