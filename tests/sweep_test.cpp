// The fault sweep.  The tracer (tracer.h) shows the test every system call
// the tool makes from its first on the test's files (the source's open) on,
// on any handle or path.  Left out: the C library's start-up before main
// (execve, brk, arch_prctl, set_tid_address, static glibc's readlink of
// /proc/self/exe and the like); under qemu-user the emulator's own calls
// between the tool's (brk, access, rt_sigprocmask...); under the sanitizers
// their run-time library's sigaltstack.  Where /proc cannot list the
// handles, the tool looks at every handle number below 2^20: the tracer lets
// those looks at numbers past any handle the process can hold pass unseen
// (each finds none), so that such a run takes about a second.
//
// Each kind of run (sweepcases) is recorded undisturbed, then run again with
// faults, failuresof() saying how each call can fail:
//
// - one fault per run: each call, each of its failures;
// - persistent: for each call and each of its failures but an interruption
//   or a short count, every call from that one on that can fail that way
//   fails too, but the writes of the message on standard error;
// - pairs: the first fault, each of the one-fault sweep's that the tool
//   carries past; the second, each failure of the next call and of every
//   other call that follows from the first and that the undisturbed run does
//   not make (found as the calls before the undisturbed run's last calls
//   come again: a repeat, the rest of a call cut short, the way of a
//   destination taken as absent, of the source opened again, of the scan of
//   every handle number), once for each way the run goes on from the same
//   call.  A first fault that ends the run is followed, once per error line
//   and kind of run, by each failure of its message's calls; one that ends
//   it with a line already so followed gets no second fault;
// - short: seven ways of cutting many reads, writes or listings short in
//   one run (cuts);
// - killed: a SIGKILL as each call returns (under qemu-user, each of the
//   tool's own), then the runs that heal the destination.
//
// The open of /proc/self/fd sends the tool through that scan, about a
// second a run: it fails with each of its errors in the first kind of run
// that makes it, with EMFILE where the tool holds a FIFO on a handle of the
// kind's that the scan must find, and in no other kind (Listings).  Under
// qemu-user the classes but the one-fault sweep take three kinds of run.
//
// Each run is held to the tool's procedure (Procedure: src/cmpcpy.cpp and
// src/posix.h, step by step), driven by the results the run's calls got:
// its calls must be those the procedure makes, on the handles it holds, and
// it must end as the procedure says, with its status, its line, its report
// and the destination it leaves, the bytes followed through every read and
// write (one left partial holds the source's first bytes over its own old
// bytes, which stay past them).  Then the promise, whatever the procedure
// says: status 0 only with the destination an exact copy (or an equal one
// left untouched); otherwise status 1 and the one line, whole unless its own
// writes failed; the source and every other file untouched; a destination
// the tool was killed in copying healed by the next run.  A read that would
// wait for ever (a FIFO holding nothing that only the tool and the test
// could write) is failed, and breaks the promise.
//
// Each prints its figure, "N faults injected in M runs, 0 broke the
// promise", a class after its name ("persistent: N faults ..."), then any
// kind of run it could not make here (on a mount, without root), and skips
// once the rest has run.

#include <gtest/gtest.h>

#include "fixture.h"

#ifdef CMPCPY_TRACE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// --- The kinds of run ----------------------------------------------------

// How the two operands reach their files: two files of the work folder; one
// file on a tmpfs, named twice, by a hard link or by a symbolic link; or two
// files of two tmpfs mounts that a view in user space shows under one
// identity.
enum class Names { Two, Same, HardLink, SymLink, View };

// A handle the tool gets besides the standard streams, or in place of one:
// its number, the file of the folder it reaches ("pipe", "dest", "out") and
// how it is open.
struct Held {
	int number;
	std::string file;
	int mode;
};

// A kind of run.  A FIFO's bytes are all in it before the tool starts; the
// test closes its writing end once the tool has opened the FIFO, so each run
// makes the same calls in the same order, and the sweep can fail each one.
struct SweepCase {
	const char *name;
	std::string src;		 // the source's bytes
	bool srcfifo = false;		 // the source is the FIFO "pipe", else a file
	std::optional<std::string> dest = std::nullopt; // the destination's bytes; none: absent
	bool destfifo = false;		 // the destination is a FIFO that carries them
	std::string report = "";	 // what the undisturbed run prints
	std::string line = "";		 // its error line, where it fails
	int closed = 0;			 // standard streams left closed
	bool outfile = false;		 // standard output goes into the file "out"
	Names names = Names::Two;
	std::vector<Held> held = {};
};

const std::string sweepsrc = randombytes(1300, 9); // three blocks, the last short

// A destination longer than the source, differing in its last block: the copy
// cuts it.  One shorter, differing in its second: the copy outgrows it.
const std::string longer = flipped(sweepsrc, 1200) + randombytes(300, 10);
const std::string shorter = flipped(sweepsrc.substr(0, 1000), 900);

const std::string cannottell = "Cannot tell whether src file and dest file are one file\n";

const SweepCase sweepcases[] = {
	{.name = "EqualFiles", .src = sweepsrc, .dest = sweepsrc},
	{.name = "UpdatedFile", .src = sweepsrc, .dest = longer, .report = updated("dest")},
	{.name = "CreatedFile", .src = sweepsrc, .report = created("dest")},
	{.name = "EqualFromPipe", .src = sweepsrc, .srcfifo = true, .dest = sweepsrc},
	// Nothing taken from the pipe, so it needs no rewinding.
	{.name = "UpdatedFromEmptyPipe", .src = "", .srcfifo = true, .dest = "old\n", .report = updated("dest")},
	{.name = "CreatedFromPipe", .src = sweepsrc, .srcfifo = true, .report = created("dest")},
	{.name = "EqualIntoFifo", .src = sweepsrc, .dest = sweepsrc, .destfifo = true},
	{.name = "UpdatedIntoFifo", .src = sweepsrc, .dest = flipped(sweepsrc, 700), .destfifo = true,
	 .report = updated("dest")},
	// The source and the new destination take the slots of standard input
	// and output, so the destination's handle is moved up with dup.
	{.name = "CreatedWithInputAndOutputClosed", .src = sweepsrc, .closed = 3},
	// The source takes the slot of standard output and is moved up.
	{.name = "UpdatedWithOutputClosed", .src = sweepsrc, .dest = longer, .closed = 2},
	// The report goes into a file of the folder; the copy outgrows the
	// destination.
	{.name = "UpdatedReportIntoFile", .src = sweepsrc, .dest = shorter, .report = updated("dest"),
	 .outfile = true},
	// Standard output open for reading only: the report fails.
	{.name = "UpdatedReportIntoReadOnlyOutput", .src = sweepsrc, .dest = longer,
	 .line = "Cannot write standard output\n", .held = {{1, "out", O_RDONLY}}},
	// A pipe whose other reading end the tool holds on handle 3, and a FIFO
	// whose writing end it holds there (taken as absent, then written).
	{.name = "CreatedFromPipeHeldForReading", .src = sweepsrc, .srcfifo = true, .report = created("dest"),
	 .held = {{3, "pipe", O_RDONLY}}},
	{.name = "CreatedIntoFifoHeldForWriting", .src = sweepsrc, .dest = "", .destfifo = true,
	 .report = created("dest"), .held = {{3, "dest", O_WRONLY}}},
	// One file named twice, on a tmpfs: left alone at once.
	{.name = "OneFileNamedTwice", .src = sweepsrc, .dest = sweepsrc, .names = Names::Same},
	{.name = "OneFileByHardLink", .src = sweepsrc, .dest = sweepsrc, .names = Names::HardLink},
	{.name = "OneFileBySymbolicLink", .src = sweepsrc, .dest = sweepsrc, .names = Names::SymLink},
	// Two files that a view shows under one identity: compared, and told
	// apart only where equal.
	{.name = "TwoFilesOneIdentity", .src = sweepsrc, .dest = flipped(sweepsrc, 700), .line = cannottell,
	 .names = Names::View},
	{.name = "TwoFilesOneIdentityEqual", .src = sweepsrc, .dest = sweepsrc, .names = Names::View},
};

// How the tool's identity test sees the two operands.
enum class Identity { Two, OneCertain, OneUncertain };

// Where a kind's files are: the tool's operands, the files that hold their
// bytes (the same file for one file under two names), how the identity
// test sees them.
struct Layout {
	std::string srcname, destname;
	std::string srcfile, destfile;
	Identity identity = Identity::Two;
	bool onefile = false;
};

Layout layoutof(const SweepCase &c)
{
	switch (c.names) {
	case Names::Two: {
		const std::string src = c.srcfifo ? "pipe" : "src";
		return {src, "dest", src, "dest"};
	}
	case Names::Same: return {"t/src", "t/src", "t/src", "t/src", Identity::OneCertain, true};
	case Names::HardLink: return {"t/src", "t/dest", "t/src", "t/src", Identity::OneCertain, true};
	case Names::SymLink: return {"t/src", "t/dest", "t/src", "t/src", Identity::OneCertain, true};
	case Names::View:
		return {"v/A/gen.h", "v/B/gen.h", "t/A/gen.h", "t/B/gen.h", Identity::OneUncertain, false};
	}
	return {};
}

// --- The tool's procedure ------------------------------------------------

bool islisting(const Call &call) { return call.kind == Kind::Open && call.target == "/proc/self/fd"; }

// Whether the call is one that a sanitizer's run-time library makes around
// the tool's own (its look at the signal stack when a signal's action is set
// and at the exit): left alone.
bool bylibrary(const Call &call) { return call.kind == Kind::Other && call.number == SYS_sigaltstack; }

// Whether the call writes the message, the tool's only write on handle 2.
bool message(const Call &call) { return call.kind == Kind::Write && call.handle == 2; }

// What a run of a kind starts from, besides its calls: the files' bytes, the
// handles the tool is given, and what decides its look at every handle
// number where /proc cannot list them.
struct Start {
	const SweepCase *c = nullptr;
	Layout layout;
	std::string src;		 // the source's bytes
	std::optional<std::string> dest; // the destination's (a FIFO's: what it carries)
	std::set<long long> inherited;	 // the handles the tool starts with
	long long unseen = -1;		 // the handle number from which the tracer shows no look
	rlim_t hardlimit = RLIM_INFINITY; // the hard limit of open files
};

// How a run must end and what it must leave, as the procedure gives it.
struct Outcome {
	bool ended = false;		 // the procedure came to its end (else the calls ran out: killed)
	int status = 0;
	std::string line;		 // the line it fails with, if it fails
	std::string err;		 // what of it reached standard error
	std::string out;		 // what of the report reached standard output
	std::optional<std::string> dest; // the destination's bytes (a FIFO's: what it delivered)
	bool destchanged = false;	 // made, written or cut: else its stamps stay
	bool srcchanged = false;	 // written into, where both names reach one file
	std::string strayed;		 // where the run left the procedure, if it did
};

const int BLOCKSIZE = 512;
enum { READEND = 1, WRITEEND = 2 };
const long long HANDLENUMBERS = 1 << 20;

// The tool's procedure, step by step as src/cmpcpy.cpp and src/posix.h take
// it, run along a run's calls and the results they got: each call must be
// the one the procedure makes next, and each result decides its way on.
// What each call was for (its step) is kept to name faults by.  The files'
// bytes are followed through the reads and writes, so that the destination
// it leaves and the comparison's verdict come from the procedure too.
class Procedure {
public:
	Procedure(const Start &start, const std::vector<Call> &calls, const std::vector<long long> &results)
		: start(start), calls(calls), results(results)
	{
		src.bytes = start.src;
		src.fifo = start.c->srcfifo;
		if (start.layout.onefile) {
			dest = &src;
		} else {
			dest = &destination;
			destination.exists = start.dest.has_value();
			destination.bytes = start.dest.value_or("");
			destination.fifo = start.c->destfifo;
		}
		for (long long fd : start.inherited)
			handles[fd] = std::make_shared<Description>(Description{heldfile(fd)});
		try {
			main();
		} catch (const Halt &) {
		}
		outcome.dest = dest->fifo ? std::optional<std::string>(dest->written)
			       : dest->exists ? std::optional<std::string>(dest->bytes)
					      : std::nullopt;
	}

	Outcome outcome;
	std::vector<std::string> steps; // what each call of the run was for

private:
	struct File {
		std::string bytes;   // what it holds (a FIFO: what it carries to a reader)
		bool fifo = false;
		bool exists = true;
		std::string written; // what a FIFO took from the copy
	};
	struct Description {
		File *file = nullptr; // none: a file the procedure does not follow
		size_t at = 0;
	};
	struct Halt {};

	const Start &start;
	const std::vector<Call> &calls;
	const std::vector<long long> &results;
	size_t next = 0;
	int error = 0; // errno: of the last call that failed
	File src, destination, other;
	File *dest = nullptr;
	std::map<long long, std::shared_ptr<Description>> handles;

	File *heldfile(long long fd)
	{
		for (const Held &held : start.c->held)
			if (held.number == fd)
				return held.file == start.layout.destname ? dest
				       : held.file == start.layout.srcname ? &src
									: &other;
		return nullptr;
	}

	[[noreturn]] void stray(const std::string &what)
	{
		std::string seen = next < calls.size() ? "call " + std::to_string(next) + " is system call " +
								 std::to_string(calls[next].number) + " on handle " +
								 std::to_string(calls[next].handle) + " (" +
								 calls[next].target + ")"
						       : "the calls end";
		outcome.strayed = seen + " where the procedure makes " + what;
		if (!outcome.line.empty())
			outcome.strayed += ", failing with \"" + outcome.line.substr(0, outcome.line.size() - 1) + "\"";
		throw Halt{};
	}

	// The call just taken was not what the procedure makes.
	[[noreturn]] void strayback(const std::string &what)
	{
		next--;
		steps.pop_back();
		stray(what);
	}

	// The next call, which must be of `kind` (on `handle`, unless -1) and
	// pass `also`: its result.  Where the calls end (the tool was killed)
	// the procedure stops there.
	long long take(Kind kind, long long handle, const std::string &step,
		       const std::function<bool(const Call &)> &also = {})
	{
		passlibrary();
		if (next >= calls.size() || next >= results.size())
			throw Halt{}; // killed: after its last call, or in it
		const Call &call = calls[next];
		if (call.kind != kind || (handle != -1 && call.handle != handle) || (also && !also(call)))
			stray(step);
		steps.push_back(step);
		const long long result = results[next++];
		if (result < 0)
			error = static_cast<int>(-result);
		return result;
	}

	// Whether the next call is of `kind` on `handle` and passes `also`; if
	// so it is taken.
	bool maybe(Kind kind, long long handle, const std::function<bool(const Call &)> &also)
	{
		passlibrary();
		if (next >= calls.size() || next >= results.size() || calls[next].kind != kind ||
		    calls[next].handle != handle || !also(calls[next]))
			return false;
		take(kind, handle, steps.empty() ? "" : steps.back(), also);
		return true;
	}

	// The calls of a sanitizer's run-time library between the tool's own.
	void passlibrary()
	{
		for (; next < calls.size() && next < results.size() && bylibrary(calls[next]); next++)
			steps.push_back("the run-time library's");
	}

	[[noreturn]] void finish(int status)
	{
		outcome.ended = true;
		outcome.status = status;
		passlibrary();
#ifndef CMPCPY_QEMU
		// The emulator's own calls are not followed, its exit among them.
		if (next >= calls.size())
			throw Halt{}; // killed after its last call
		if (calls[next].kind != Kind::Other || calls[next].number != SYS_exit_group)
			stray("the exit");
		steps.push_back("the exit");
		next++;
#endif
		if (next < calls.size())
			stray("no more calls");
		throw Halt{};
	}

	// fail(): the signal ignored, the line on standard error through stdio,
	// which carries a short write on and gives up at any failure.
	[[noreturn]] void fail(const std::string &line)
	{
		outcome.line = line;
		signal("the signal ignored before the message");
		for (size_t taken = 0; taken < line.size();) {
			const long long count = take(Kind::Write, 2, "the message", [&](const Call &call) {
				return call.count == line.size() - taken;
			});
			if (count <= 0)
				break;
			taken += static_cast<size_t>(count);
			outcome.err = line.substr(0, taken);
		}
		finish(1);
	}

	void signal(const std::string &step)
	{
		take(Kind::Signal, -1, step, [](const Call &call) { return call.argument == SIGXFSZ; });
	}

	Description &described(long long fd)
	{
		auto found = handles.find(fd);
		if (found == handles.end() || found->second->file == nullptr)
			stray("a call on one of the tool's files");
		return *found->second;
	}

	// open() repeated while interrupted (openfile()), and the file the handle reaches.
	long long openfile(const std::string &name, int flags, const std::string &step)
	{
		long long fd;
		do
			fd = take(Kind::Open, -1, step, [&](const Call &call) {
				return call.target == name && (call.flags & O_ACCMODE) == (flags & O_ACCMODE) &&
				       (call.flags & O_CREAT) == (flags & O_CREAT);
			});
		while (fd == -EINTR);
		if (fd < 0)
			return -1;
		File *file = name == start.layout.srcname ? &src : dest;
		if (!file->exists) {
			if (!(flags & O_CREAT))
				strayback("an open that fails: the file is not there");
			file->exists = true;
			file->bytes.clear();
			changed(file);
		}
		handles[fd] = std::make_shared<Description>(Description{file});
		return fd;
	}

	void changed(const File *file)
	{
		if (file == dest)
			outcome.destchanged = true;
		if (file == &src)
			outcome.srcchanged = true;
	}

	// aboveoutputs(): copied up past the slots of standard output and error.
	long long aboveoutputs(long long fd, const std::string &step)
	{
		std::vector<long long> slots;
		while (fd == 1 || fd == 2) {
			slots.push_back(fd);
			const long long copy = take(Kind::Dup, fd, step);
			if (copy >= 0)
				handles[copy] = handles[fd];
			fd = copy < 0 ? -1 : copy;
		}
		for (; !slots.empty(); slots.pop_back())
			close(slots.back(), step);
		return fd;
	}

	long long close(long long fd, const std::string &step)
	{
		const long long result = take(Kind::Close, fd, step);
		handles.erase(fd); // a failed close has let the handle go too
		return result;
	}

	// fstat(); musl asks fcntl(F_GETFD) after EBADF.
	long long stat(long long fd, const std::string &step)
	{
		const long long result = take(Kind::Stat, fd, step);
		if (result == -EBADF)
			maybe(Kind::Control, fd, [](const Call &call) { return call.argument == F_GETFD; });
		return result;
	}

	// readblock(): until the block is full or the file ends.
	long long readblock(long long fd, std::string &block, const std::string &step)
	{
		long long count = 0;
		while (count < BLOCKSIZE) {
			const long long got = take(Kind::Read, fd, step, [&](const Call &call) {
				return call.count == static_cast<unsigned long long>(BLOCKSIZE - count);
			});
			if (got == -EINTR)
				continue;
			if (got < 0)
				return -1;
			Description &read = described(fd);
			const size_t left = read.file->bytes.size() - std::min(read.at, read.file->bytes.size());
			if (static_cast<size_t>(got) > left || (got == 0 && left > 0))
				strayback("a read that gives some of the " + std::to_string(left) + " bytes left");
			if (got == 0)
				break;
			block.replace(static_cast<size_t>(count), static_cast<size_t>(got),
				      read.file->bytes.substr(read.at, static_cast<size_t>(got)));
			read.at += static_cast<size_t>(got);
			count += got;
		}
		return count;
	}

	// writeblock(): a short write carried on from where it stopped.
	bool writeblock(long long fd, const std::string &block, long long count)
	{
		size_t from = 0;
		while (count > 0) {
			const long long written = take(Kind::Write, fd, "a write of the copy", [&](const Call &call) {
				return call.count == static_cast<unsigned long long>(count);
			});
			if (written == -EINTR)
				continue;
			if (written <= 0)
				return false;
			Description &write = described(fd);
			const std::string bytes = block.substr(from, static_cast<size_t>(written));
			if (write.file->fifo) {
				write.file->written += bytes;
			} else {
				if (write.file->bytes.size() < write.at)
					write.file->bytes.resize(write.at, '\0');
				write.file->bytes.replace(write.at, bytes.size(), bytes);
			}
			write.at += bytes.size();
			changed(write.file);
			from += bytes.size();
			count -= written;
		}
		return true;
	}

	// report(): one write, carried on after an interruption or a short
	// count; a closed standard output is no failure.
	bool report(const std::string &line)
	{
		bool written = true;
		for (size_t at = 0, length = line.size(); written && length > 0;) {
			const long long count = take(Kind::Write, 1, "the report", [&](const Call &call) {
				return call.count == length;
			});
			if (count == -EINTR)
				continue;
			written = count > 0;
			if (written) {
				outcome.out += line.substr(at, static_cast<size_t>(count));
				at += static_cast<size_t>(count);
				length -= static_cast<size_t>(count);
			}
		}
		return written || (error == EBADF && take(Kind::Control, 1, "the report's look at standard output",
							   [](const Call &call) {
								   return call.argument == F_GETFD;
							   }) < 0);
	}

	// addends(): false where it cannot tell.
	bool addends(long long fd, const File *pipe, int &ends, const std::string &step)
	{
		if (stat(fd, step) < 0)
			return error == EBADF;
		auto found = handles.find(fd);
		if (found == handles.end() || found->second->file != pipe)
			return true;
		const long long flags = take(Kind::Control, fd, step, [](const Call &call) {
			return call.argument == F_GETFL;
		});
		if (flags < 0)
			return false;
		if ((flags & O_ACCMODE) != O_WRONLY)
			ends |= READEND;
		if ((flags & O_ACCMODE) != O_RDONLY)
			ends |= WRITEEND;
		return true;
	}

	// The length of a listing's record of the name.
	static long long recordlength(const std::string &name)
	{
		return static_cast<long long>((offsetof(struct dirent64, d_name) + name.size() + 1 + 7) & ~size_t{7});
	}

	// pipeends(): the handles /proc lists, else every number below 2^20.
	int pipeends(long long fd, const File *pipe, const std::string &step)
	{
		int ends = 0;
		if (!pipe->fifo)
			return 0;
		const long long folder = take(Kind::Open, -1, step, [](const Call &call) {
			return call.target == "/proc/self/fd" && (call.flags & O_DIRECTORY) != 0;
		});
		if (folder >= 0) {
			handles[folder] = std::make_shared<Description>();
			// The listing: ".", "..", and the handles by number.
			std::vector<std::string> entries = {".", ".."};
			for (const auto &[held, description] : handles)
				entries.push_back(std::to_string(held));
			size_t listed = 0;
			bool told = true;
			long long length = 0;
			while (told && (length = take(Kind::List, folder, step)) > 0) {
				long long left = length;
				for (; left > 0 && listed < entries.size(); listed++) {
					left -= recordlength(entries[listed]);
					const std::string &name = entries[listed];
					if (told && name[0] >= '0' && name[0] <= '9' && std::stoll(name) != fd &&
					    std::stoll(name) != folder)
						told = addends(std::stoll(name), pipe, ends, step);
				}
				if (left != 0)
					stray("a listing of the handles " + std::to_string(length) + " bytes long");
			}
			if (length == 0 && listed != entries.size())
				stray("the rest of the handles' listing");
			close(folder, step);
			return told && length == 0 ? ends : -1;
		}
		if (take(Kind::Limit, -1, step, [](const Call &call) { return call.argument == RLIMIT_NOFILE; }) < 0 ||
		    (start.hardlimit != RLIM_INFINITY && start.hardlimit > static_cast<rlim_t>(HANDLENUMBERS)))
			return -1;
		for (const auto &[held, description] : handles)
			if (start.unseen >= 0 && held >= start.unseen)
				stray("no handle past those the tracer shows");
		for (long long held = 0; held < HANDLENUMBERS; held++) {
			if (start.unseen >= 0 && held >= start.unseen)
				break; // no handle there: each look finds none, unseen
			if (held != fd && !addends(held, pipe, ends, step))
				return -1;
		}
		return ends;
	}

	void main()
	{
		const Layout &names = start.layout;
		std::string srcblock(BLOCKSIZE, '\0');
		long long consumed = 0;

		long long srcfd = aboveoutputs(openfile(names.srcname, O_RDONLY, "the source's open"),
					       "the source's move past the standard slots");
		if (srcfd == -1 || stat(srcfd, "the source's fstat") < 0 ||
		    (pipeends(srcfd, &src, "the look for the source's other ends") & WRITEEND))
			fail("Cannot open src file\n");
		const size_t srcsize = src.bytes.size();

		int destends = 0;
		long long destfd = openfile(names.destname, O_RDONLY, "the destination's open to compare");
		if (destfd != -1 && (stat(destfd, "the destination's fstat") < 0 ||
				     (destends = pipeends(destfd, dest, "the look for the destination's other ends")) == -1))
			fail("Cannot read dest file\n");
		if ((destends & READEND) && (destends & WRITEEND))
			fail("Cannot write dest file\n");
		if (destends & WRITEEND) {
			close(destfd, "the close of a FIFO that the tool writes itself");
			destfd = -1;
		}
		if (destfd == -1) {
			signal("the signal ignored before the report");
			if (!report("File `" + names.destname + "' created\n"))
				fail("Cannot write standard output\n");
			if (take(Kind::Seek, srcfd, "the seek to the source's start",
				 [](const Call &call) { return call.argument == 0; }) >= 0)
				described(srcfd).at = 0;
		} else {
			std::string destblock(BLOCKSIZE, '\0');
			// samefile(): one identity is one file only on a file system
			// that gives each file a number of its own.
			bool undecided = false;
			if (names.identity != Identity::Two) {
				const long long certain = take(Kind::StatFs, srcfd, "the look at the source's file system");
				if (certain >= 0 && names.identity == Identity::OneCertain)
					finish(0);
				undecided = true;
			}
			for (;;) {
				const long long srccount = readblock(srcfd, srcblock, "a read of the comparison from the source");
				if (srccount == -1)
					fail("Cannot read src file\n");
				consumed += srccount;
				const long long destcount =
					readblock(destfd, destblock, "a read of the comparison from the destination");
				if (destcount == -1)
					fail("Cannot read dest file\n");
				if (srccount != destcount || srcblock != destblock)
					break;
				if (srccount == 0)
					finish(0);
			}
			if (undecided)
				fail(cannottell);
			const long long rewound = take(Kind::Seek, srcfd, "the source's rewind",
						       [](const Call &call) { return call.argument == 0; });
			if (rewound >= 0)
				described(srcfd).at = 0;
			if (rewound < 0 && consumed > 0) {
				if (src.fifo)
					fail("Cannot rewind src file\n");
				// reopen()
				const long long fresh = aboveoutputs(openfile(names.srcname, O_RDONLY, "the source's open again"),
								     "the move of the source opened again");
				if (fresh == -1 || stat(fresh, "the fstat of the source opened again") < 0)
					fail("Cannot rewind src file\n");
				close(srcfd, "the close of the source's first handle");
				srcfd = fresh;
			}
			if (destends & READEND)
				fail("Cannot write dest file\n");
			close(destfd, "the close of the compared destination");
			signal("the signal ignored before the report");
			if (!report("File `" + names.destname + "' updated\n"))
				fail("Cannot write standard output\n");
		}

		destfd = aboveoutputs(openfile(names.destname, O_WRONLY | O_CREAT, "the destination's open to write"),
				      "the destination's move past the standard slots");
		if (destfd == -1 || stat(destfd, "the fstat of the destination opened to write") < 0)
			fail("Cannot create dest file\n");
		const size_t destsize = dest->bytes.size();
		if (dest->fifo && (pipeends(destfd, dest, "the look for the destination's reading ends") & READEND))
			fail("Cannot write dest file\n");
		long long copied = 0;
		for (long long count; (count = readblock(srcfd, srcblock, "a read of the copy")) != 0;) {
			if (count == -1)
				fail("Cannot read src file\n");
			if (!writeblock(destfd, srcblock, count))
				fail("Cannot write dest file\n");
			copied += count;
		}
		// changed(): the sweep's sources keep their times but where the copy
		// wrote into them, and a size that moved shows.
		if (!src.fifo && (stat(srcfd, "the source's fstat after the copy") < 0 || src.bytes.size() != srcsize))
			fail("Cannot read src file\n");
		long long cut = 0;
		if (!dest->fifo && destsize > static_cast<size_t>(copied)) {
			do
				cut = take(Kind::Truncate, destfd, "the cut past the copy",
					   [&](const Call &call) { return call.argument == copied; });
			while (cut == -EINTR);
			if (cut >= 0) {
				dest->bytes.resize(static_cast<size_t>(copied));
				changed(dest);
			}
		}
		if (cut < 0 || (!dest->fifo && (stat(destfd, "the fstat of the destination after the copy") < 0 ||
						 dest->bytes.size() != static_cast<size_t>(copied))))
			fail("Cannot write dest file\n");
		close(srcfd, "the source's close");
		const long long closed = close(destfd, "the destination's close");
		if (closed < 0 && closed != -EINTR)
			fail("Cannot write dest file\n");
		finish(0);
	}
};

// --- The faults ----------------------------------------------------------

// Which of its errors the open of /proc/self/fd meets: each sends the tool
// through its scan of every handle number, about a second.
enum class Listing { Every, NoHandle, None };

// The failures a call can really meet.  Interrupted calls and short counts
// are no failures: the tool carries them through to the undisturbed result.
// A call on a handle that reaches nothing gets EBADF already, its one
// error.  The open of /proc/self/fd meets those `listing` says.
std::vector<Action> failuresof(const Call &call, Listing listing = Listing::Every)
{
	std::vector<Action> failures;
	auto fail = [&](int error) { failures.push_back({Effect::Fail, error}); };
	if (call.handle >= 0 && call.target.empty() && call.kind != Kind::Open)
		return failures;
	switch (call.kind) {
	case Kind::Open:
		if (islisting(call)) {
			// No handle left, none in the system, no /proc (a chroot),
			// not allowed, no memory: never interrupted.
			if (listing != Listing::None)
				fail(EMFILE);
			if (listing == Listing::Every)
				for (int error : {ENFILE, ENOENT, EACCES, ENOMEM})
					fail(error);
			break;
		}
		for (int error : {EIO, EINTR, EMFILE, ENFILE, EACCES, ENOMEM})
			fail(error);
		if (call.flags & O_CREAT)
			for (int error : {ENOSPC, EDQUOT, EROFS})
				fail(error);
		break;
	case Kind::Stat:
		fail(EIO); // a network or user space file system
		fail(ENOMEM);
		break;
	case Kind::StatFs:
		for (int error : {EIO, ENOMEM, ENOSYS, EINTR})
			fail(error);
		break;
	case Kind::Control:
		// F_GETFL's one error; F_GETFD's, EBADF, is the answer it asks for.
		if (call.argument == F_GETFL)
			fail(EBADF);
		break;
	case Kind::List:
		fail(EIO);
		fail(ENOMEM);
		failures.push_back({.effect = Effect::Shorten, .count = 24}); // room for one entry
		break;
	case Kind::Read:
		fail(EIO);
		fail(EINTR);
		failures.push_back({Effect::Shorten});
		break;
	case Kind::Write:
		for (int error : {EIO, ENOSPC, EFBIG, EDQUOT})
			fail(error);
		// The message (the tool's only write on handle 2) goes through
		// stdio, which does not repeat an interrupted write; the tool sets
		// no signal handler, so none is.
		if (!message(call))
			fail(EINTR);
		failures.push_back({Effect::Shorten});
		break;
	case Kind::Seek:
		fail(ESPIPE);
		break;
	case Kind::Close:
		fail(EIO);
		fail(EINTR);
		if ((call.flags & O_ACCMODE) != O_RDONLY) { // a network file system's late write error
			fail(ENOSPC);
			fail(EDQUOT);
		}
		break;
	case Kind::Dup:
		fail(EMFILE);
		break;
	case Kind::Truncate:
		fail(EIO);
		fail(EPERM); // a file system or a seal that refuses it
		fail(EINTR);
		break;
	case Kind::Signal: // the one error of a valid call; the tool does not look
	case Kind::Limit:
		fail(EINVAL);
		break;
	case Kind::Other: // the exit
		break;
	}
	return failures;
}

// Whether the call can fail with `error`.
bool canfail(const Call &call, int error)
{
	for (const Action &action : failuresof(call))
		if (action.effect == Effect::Fail && action.error == error)
			return true;
	return false;
}

std::string describe(const Call &call, const std::string &step, const Action &action)
{
	static const char *const kinds[] = {"open",	 "stat",   "read",  "write",	"seek",
					    "close",	 "dup",	   "truncate", "statfs", "fcntl",
					    "getdents64", "rt_sigaction", "getrlimit", "call"};
	std::string text = "call " + std::to_string(call.index) + " (" + step + ": system call " +
			   std::to_string(call.number) + ", " + kinds[static_cast<int>(call.kind)] +
			   (call.handle >= 0 ? " of handle " + std::to_string(call.handle) : "") +
			   (call.target.empty() ? "" : " " + call.target) + ")";
	switch (action.effect) {
	case Effect::Fail: return text + " failed with " + strerrorname_np(action.error);
	case Effect::Return: return text + " returned " + std::to_string(action.result);
	case Effect::Shorten: return text + " cut short";
	case Effect::Kill:
		return text + ", then killed" +
		       (action.later == 0 ? "" : " once " + std::to_string(action.later) + " more calls returned");
	case Effect::None: break;
	}
	return text;
}

// Whether the call is on the source, by its name or its file.
bool ofsource(const Call &call, const Layout &layout)
{
	return call.file == layout.srcname || call.file == layout.srcfile;
}

// Whether two runs made the same call.
bool samecall(const Call &a, const Call &b)
{
	return a.kind == b.kind && a.number == b.number && a.handle == b.handle && a.file == b.file &&
	       a.count == b.count && a.argument == b.argument && (a.kind != Kind::Open || a.target == b.target);
}

// --- The runs ------------------------------------------------------------

// What a run with faults showed and left.
struct Seen {
	Result result;
	Start start;
	std::vector<Call> calls;	// every call the tool made from its first on the test's files
	std::vector<long long> results; // what each returned, in turn
	Outcome outcome;		// how the procedure says it must end
	std::vector<std::string> steps; // what each call was for
	bool samepath = true;		// the calls up to the last fault were those expected
	bool srcbytes = true;		// the source holds its bytes
	bool srcstamps = true;		// ... and its stamps
	bool othersunchanged = true;	// no file but the destination appeared or went
	bool destuntouched = true;	// the destination as it was, or still absent
	bool waited = false;		// a read that would have waited for ever was failed
	std::optional<std::string> destbytes;
	std::vector<std::string> healing; // after a kill: what the runs that heal it did wrong
};

// Everything a run of one kind needs and leaves: the FIFOs' other ends, the
// handles given to the tool, what reached a reader of the destination FIFO.
struct SweepRun {
	int srcfeeder = -1, destfeeder = -1, reader = -1;
	std::vector<int> held;
	std::string delivered;
	bool waited = false; // a read that would have waited for ever was failed
};

// The handles a child of this process starts the tool with: the standard
// ones left open, those of the kind, and any of this process's own that
// are not closed on exec.
std::set<long long> inheritedhandles(const SweepCase &c)
{
	std::set<long long> fds;
	for (int fd = 0; fd <= 2; fd++)
		if (!(c.closed & (1 << fd)))
			fds.insert(fd);
	for (const Held &held : c.held)
		fds.insert(held.number);
	for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
		const int fd = std::stoi(entry.path().filename().string());
		const int flags = fcntl(fd, F_GETFD);
		if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC))
			fds.insert(fd);
	}
	return fds;
}

// Runs the tool for one kind of case, as often as the sweep asks, each time
// on the files as that kind finds them.
class SweepRunner {
public:
	SweepRunner(Cmpcpy &fixture, const SweepCase &c)
		: layout(layoutof(c)), fixture(fixture), c(c), mounts(fixture.mounts.size())
	{
		setup();
	}

	// The kind's mounts taken down, for the next kind's files.
	~SweepRunner()
	{
		while (fixture.mounts.size() > mounts) {
			umount2(fixture.mounts.back().c_str(), MNT_DETACH);
			fixture.mounts.pop_back();
		}
		for (const char *folder : {"v", "t"})
			fs::remove_all(fixture.path(folder));
	}
	SweepRunner(const SweepRunner &) = delete;
	SweepRunner &operator=(const SweepRunner &) = delete;

	// Why this kind cannot run here; empty where it can.
	std::string unready;

	// One run with the faults `decide` gives, on the files as this kind
	// finds them: what it showed and left.  Its calls up to `until` must be
	// those of `path`.  A run the tool was killed in is followed by those
	// that heal the destination.
	Seen attempt(const OnEntry &decide, const std::vector<Call> &path = {}, int until = -1)
	{
		makefiles();
		Stamp srcbefore = fixture.stamp(layout.srcfile);
		Stamp destbefore = c.dest ? fixture.stamp(layout.destfile) : Stamp{};
		std::set<std::string> names = listing();
		Seen seen;
		SweepRun state;
		long long recorded = -1;
		seen.result = run(
			state, seen.start, c,
			[&](const Call &call) {
#ifdef CMPCPY_QEMU
				if (call.kind == Kind::Other) // the emulator's own
					return Action{};
#endif
				Call mine = call;
				mine.index = static_cast<int>(seen.calls.size());
				seen.calls.push_back(mine);
				recorded = call.serial;
				if (mine.index <= until &&
				    (mine.index >= static_cast<int>(path.size()) || !samecall(path[mine.index], mine)))
					seen.samepath = false;
				return decide ? decide(mine) : Action{};
			},
			[&](const Call &call, long long result) {
				if (call.serial == recorded)
					seen.results.push_back(result);
			});
		Procedure procedure(seen.start, seen.calls, seen.results);
		seen.outcome = procedure.outcome;
		seen.steps = procedure.steps;

		// The source keeps its bytes, and its stamps but where the tool
		// wrote into it; no other file appears or goes.  A FIFO's times
		// move with every byte through it: it stays that FIFO.
		Stamp srcafter = fixture.stamp(layout.srcfile);
		seen.srcbytes = c.srcfifo ? S_ISFIFO(srcafter.mode) : fixture.get(layout.srcfile) == c.src;
		seen.srcstamps = srcafter.ino == srcbefore.ino &&
				 (c.srcfifo || (sametime(srcafter.mtime, srcbefore.mtime) &&
						sametime(srcafter.ctime, srcbefore.ctime)));
		std::set<std::string> after = listing();
		for (std::set<std::string> *list : {&names, &after})
			list->erase(layout.destname);
		seen.othersunchanged = after == names;
		seen.destbytes = destbytes(state);
		seen.waited = state.waited;
		if (!c.dest) {
			seen.destuntouched = !fixture.exists(layout.destname);
		} else {
			Stamp now = fixture.stamp(layout.destfile);
			seen.destuntouched =
				c.destfifo ? now.ino == destbefore.ino && S_ISFIFO(now.mode) &&
						     state.delivered.empty() // nothing written into it
					   : now.ino == destbefore.ino && sametime(now.mtime, destbefore.mtime) &&
						     sametime(now.ctime, destbefore.ctime) && seen.destbytes == c.dest;
		}
		if (seen.result.status == -SIGKILL)
			heal(seen);
		return seen;
	}

	int runs = 0, injected = 0;
	const Layout layout;

private:
	// After a kill, a second, undisturbed run heals the destination, or
	// fails as the kind's undisturbed run does; where the source is a pipe
	// whose bytes the killed run took, that run cannot rewind it, and one
	// from a file with the source's bytes heals it.  Each is held to the
	// procedure from the destination the kill left.
	void heal(Seen &seen)
	{
		auto check = [&](const Result &r, const Start &start,
				 const std::vector<Call> &calls, const std::vector<long long> &results,
				 const std::optional<std::string> &bytes, const std::string &which) {
			const Outcome o = Procedure(start, calls, results).outcome;
			if (!o.strayed.empty() || !o.ended || r.status != o.status || r.err != o.err ||
			    r.out != o.out || bytes != o.dest)
				seen.healing.push_back(which + " is not what the procedure makes of it: status " +
						       std::to_string(r.status) + ", " + streams(r) +
						       (o.strayed.empty() ? "" : "; it left it: " + o.strayed));
			return o;
		};
		const std::optional<std::string> left = seen.destbytes;
		SweepRun again;
		Start start;
		std::vector<Call> calls;
		std::vector<long long> results;
		long long recorded = -1;
		auto record = [&](const Call &call) {
#ifdef CMPCPY_QEMU
			if (call.kind == Kind::Other)
				return Action{};
#endif
			calls.push_back(call);
			recorded = call.serial;
			return Action{};
		};
		auto returned = [&](const Call &call, long long result) {
			if (call.serial == recorded)
				results.push_back(result);
		};
		Result r = run(again, start, c, record, returned, c.destfifo ? c.dest : left);
		std::optional<std::string> bytes = destbytes(again);
		Outcome o = check(r, start, calls, results, bytes, "the run after the kill");
		if (c.srcfifo && o.line == "Cannot rewind src file\n") {
			SweepCase fromfile = c;
			fromfile.srcfifo = false;
			fromfile.closed = 0;
			fromfile.outfile = false;
			fromfile.held = {};
			fixture.put("file", c.src);
			SweepRun onfile;
			calls.clear();
			results.clear();
			const std::optional<std::string> partial = bytes;
			r = run(onfile, start, fromfile, record, returned, c.destfifo ? c.dest : partial, "file");
			if (unlink(fixture.path("file").c_str()) != 0)
				throw std::runtime_error("cannot remove the file of the source's bytes");
			bytes = destbytes(onfile);
			o = check(r, start, calls, results, bytes, "the run from a file after the kill");
		}
		// Healed: an exact copy, or the kind's own failure.
		const std::string exact = c.destfifo && c.report.empty() && c.line.empty() ? "" : c.src;
		if (c.line.empty() ? r.status != 0 || bytes != exact : r.status != 1 || r.err != c.line)
			seen.healing.push_back("the runs after the kill did not heal the destination: " + streams(r));
	}

	// The files as this kind's runs find them, made once.
	void setup()
	{
		auto mounted = [&](const std::string &name) {
			if (fixture.mounttmpfs(name))
				return true;
			unready = "cannot mount a tmpfs here (it needs root): " + std::string(strerror(errno));
			return false;
		};
		switch (c.names) {
		case Names::Two:
			break;
		case Names::Same:
		case Names::HardLink:
		case Names::SymLink:
			if (!mounted("t"))
				return;
			fixture.put("t/src", c.src);
			if ((c.names == Names::HardLink &&
			     link(fixture.path("t/src").c_str(), fixture.path("t/dest").c_str()) != 0) ||
			    (c.names == Names::SymLink && symlink("src", fixture.path("t/dest").c_str()) != 0))
				throw std::runtime_error("cannot name the file twice");
			break;
		case Names::View: {
			if (mkdir(fixture.path("t").c_str(), 0755) != 0)
				throw std::runtime_error("cannot make the folder of the mounts");
			if (!mounted("t/A") || !mounted("t/B"))
				return;
			fixture.put("t/A/gen.h", c.src);
			fixture.put("t/B/gen.h", *c.dest);
			if (!fixture.mountview("v", "t")) {
				unready = "cannot mount a view here (it needs root, /dev/fuse and bindfs)";
				return;
			}
			struct stat a, b;
			if (stat(fixture.path("v/A/gen.h").c_str(), &a) != 0 || stat(fixture.path("v/B/gen.h").c_str(), &b) != 0 ||
			    a.st_dev != b.st_dev || a.st_ino != b.st_ino)
				unready = "the view does not show the two files under one identity";
			break;
		}
		}
	}

	// The files as a run of this kind finds them.  Those on a mount are
	// written again where they are, through the view where there is one,
	// so that they keep the identity they have.
	void makefiles() const
	{
		if (c.names != Names::Two) {
			const bool view = c.names == Names::View;
			fixture.put(view ? layout.srcname : layout.srcfile, c.src);
			if (!layout.onefile)
				fixture.put(view ? layout.destname : layout.destfile, *c.dest);
			fixture.makeold(layout.srcfile);
			fixture.makeold(layout.destfile);
			return;
		}
		for (const auto &entry : fs::directory_iterator(fixture.work))
			fs::remove_all(entry.path());
		if (c.srcfifo)
			makefifo(layout.srcname);
		else
			fixture.put(layout.srcname, c.src);
		if (c.outfile ||
		    std::any_of(c.held.begin(), c.held.end(), [](const Held &held) { return held.file == "out"; }))
			fixture.put("out", "");
		if (c.destfifo) {
			makefifo("dest");
		} else if (c.dest) {
			fixture.put("dest", *c.dest);
			fixture.makeold("dest");
		}
	}

	// Every file and folder below the work folder.
	std::set<std::string> listing() const
	{
		std::set<std::string> names;
		for (const auto &entry : fs::recursive_directory_iterator(fixture.work))
			names.insert(fs::relative(entry.path(), fixture.work).string());
		return names;
	}

	// Runs the tool on `kind`'s operands (the source `srcname`, if given);
	// `decide` says what to do with each call, `returned` hears what it
	// returned.  `start` is set to what the procedure needs of the run, the
	// destination's bytes `dest` (else the kind's).
	Result run(SweepRun &state, Start &start, const SweepCase &kind, const OnEntry &decide,
		   const OnExit &returned = {}, const std::optional<std::optional<std::string>> &dest = {},
		   const std::string &srcname = "")
	{
		const std::string src = srcname.empty() ? layout.srcname : srcname;
		RunOptions options;
		options.closed = kind.closed;
		if (kind.outfile)
			options.stdoutto = "out";
		options.onentry = [&](const Call &call) {
			// A FIFO opened for writing waits for a reader: be one.
			// Bytes the tool never read go first, with the test's writing end.
			if (kind.destfifo && call.kind == Kind::Open && call.file == "dest" &&
			    (call.flags & O_ACCMODE) == O_WRONLY && state.reader < 0) {
				if (state.destfeeder >= 0)
					close(state.destfeeder);
				state.destfeeder = -1;
				state.reader = open(fixture.path("dest").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			}
			// A FIFO that holds nothing, with a writing end the tool holds
			// and the test's copy of it, would keep a read waiting for ever:
			// it fails, and the run with it.
			for (size_t at = 0; at < state.held.size(); at++) {
				int bytes = 0;
				if (call.kind == Kind::Read && call.file == kind.held[at].file && kind.held[at].mode == O_WRONLY &&
				    ioctl(state.held[at], FIONREAD, &bytes) == 0 && bytes == 0) {
					state.waited = true;
					return Action{Effect::Fail, EIO};
				}
			}
			return decide ? decide(call) : Action{};
		};
		options.onexit = [&](const Call &call, long long result) {
			if (returned)
				returned(call, result);
			// Once the tool holds a FIFO open, its bytes end where the test's end closes.
			if (call.kind != Kind::Open || result < 0 || (call.flags & O_ACCMODE) != O_RDONLY)
				return;
			for (int *feeder : {&state.srcfeeder, &state.destfeeder})
				if (*feeder >= 0 && call.file == (feeder == &state.srcfeeder ? src : "dest")) {
					close(*feeder);
					*feeder = -1;
				}
		};
		arm(state, kind, src);
		for (const Held &held : kind.held) {
			const int fd = open(fixture.path(held.file).c_str(), held.mode | O_NONBLOCK | O_CLOEXEC);
			if (fd < 0)
				throw std::runtime_error("cannot open " + held.file + " for the tool");
			state.held.push_back(fd);
			options.handles.push_back({held.number, fd});
		}
		start = Start{};
		start.c = &kind;
		start.layout = layout;
		start.layout.srcname = src;
		start.src = kind.src;
		start.dest = dest ? *dest : kind.dest;
		start.inherited = inheritedhandles(kind);
		rlimit limit;
		if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
			start.hardlimit = limit.rlim_max;
		EveryCall every;
		Result r = fixture.run({src, layout.destname}, options);
		start.unseen = unseenfrom();
		if (kind.outfile)
			r.out = fixture.get("out");
		disarm(state);
		runs++;
		injected += r.injected;
		return r;
	}

	// What the destination holds: a file's bytes, or what its FIFO's reader got.
	std::optional<std::string> destbytes(const SweepRun &state) const
	{
		if (c.destfifo)
			return state.delivered;
		return fixture.exists(layout.destfile) ? std::optional<std::string>(fixture.get(layout.destfile))
						       : std::nullopt;
	}

	void makefifo(const std::string &name) const
	{
		if (mkfifo(fixture.path(name).c_str(), 0644) != 0)
			throw std::runtime_error("cannot make the FIFO " + name);
	}

	// The FIFOs filled, their writing ends held by the test.
	void arm(SweepRun &state, const SweepCase &kind, const std::string &src) const
	{
		auto feed = [&](const std::string &name, const std::string &bytes) {
			int fd = open(fixture.path(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
			if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
				throw std::runtime_error("cannot fill the FIFO " + name);
			return fd;
		};
		if (kind.srcfifo)
			state.srcfeeder = feed(src, kind.src);
		if (kind.destfifo)
			state.destfeeder = feed("dest", *kind.dest);
	}

	// The FIFOs' ends let go, and what the destination FIFO's reader got.
	static void disarm(SweepRun &state)
	{
		for (int fd : {state.srcfeeder, state.destfeeder})
			if (fd >= 0)
				close(fd);
		for (int fd : state.held)
			close(fd);
		if (state.reader >= 0) {
			char buffer[4096];
			ssize_t count;
			while ((count = read(state.reader, buffer, sizeof buffer)) > 0)
				state.delivered.append(buffer, static_cast<size_t>(count));
			close(state.reader);
		}
		state = SweepRun{-1, -1, -1, {}, state.delivered, state.waited};
	}

	Cmpcpy &fixture;
	const SweepCase &c;
	const size_t mounts; // the fixture's mounts before this kind's
};

// --- The promise ---------------------------------------------------------

using Require = std::function<void(bool, const std::string &)>;

// What every run must keep, killed or not.
void keeps(const Seen &seen, const Require &require)
{
	const Outcome &o = seen.outcome;
	require(!seen.waited, "the tool read a FIFO that only it and the test could write, and nothing did: "
			      "it would have waited for ever (the read was failed)");
	require(o.strayed.empty(), "the run left the tool's procedure: " + o.strayed);
	require(seen.samepath, "the run took another path before the fault");
	require(seen.srcbytes, "the source's bytes changed");
	require(seen.srcstamps || o.srcchanged, "the source was written");
	require(seen.othersunchanged, "another file was created or removed");
	require(seen.result.err == o.err, "the error output is \"" + seen.result.err + "\", not \"" + o.err + "\"");
	require(seen.result.out == o.out, "the report is \"" + seen.result.out + "\", not \"" + o.out + "\"");
	const std::string held = seen.destbytes ? std::to_string(seen.destbytes->size()) + " bytes" : "nothing";
	require(seen.destbytes == o.dest, "the destination holds " + held + ", not what the procedure leaves");
	require(o.destchanged || seen.destuntouched, "the destination changed where the procedure leaves it alone");
}

// The promise, for a run: what of it broke, if anything.  `faults` is the
// number of faults the run must have had injected; -1: some.
std::vector<std::string> whatbroke(const SweepCase &c, const Seen &seen, int faults)
{
	std::vector<std::string> broken;
	auto require = [&](bool holds, const std::string &fault) {
		if (!holds)
			broken.push_back(fault);
	};
	const Result &r = seen.result;
	const Outcome &o = seen.outcome;
	keeps(seen, require);
	require(faults < 0 ? r.injected > 0 : r.injected == faults, std::to_string(r.injected) + " faults injected");
	require(o.ended || !o.strayed.empty(), "the run ended before the procedure did");
	require(r.status == o.status, "status " + std::to_string(r.status) + " where the procedure ends with " +
					      std::to_string(o.status) + " (\"" + o.line + "\")");
	// The promise itself, whatever the procedure says.
	const bool equal = c.dest == c.src;
	if (r.status == 0) {
		require(r.err.empty(), "status 0 with an error line");
		require(seen.destbytes == c.src || (seen.destuntouched && equal), "status 0 without an exact copy");
	} else {
		require(r.status == 1, "status " + std::to_string(r.status));
		// The whole line, but where its own writes failed.
		require(r.err == o.line || (r.err.size() < o.line.size() && r.err == o.err),
			"the error output is not one line: \"" + r.err + "\"");
	}
	return broken;
}

// The promise, for a run the tool was killed in: nothing but the report and
// the copy so far, as the procedure says, and healed by the next run.
std::vector<std::string> whatbrokekilled(const Seen &seen)
{
	std::vector<std::string> broken;
	auto require = [&](bool holds, const std::string &fault) {
		if (!holds)
			broken.push_back(fault);
	};
	keeps(seen, require);
	require(seen.result.injected == 1, "the tool was killed " + std::to_string(seen.result.injected) + " times");
	require(seen.result.status == -SIGKILL,
		"the tool was not killed: status " + std::to_string(seen.result.status));
	broken.insert(broken.end(), seen.healing.begin(), seen.healing.end());
	return broken;
}

// A class of faults' figures, each run that broke the promise, and the kinds
// of run that could not be had here.
struct Tally {
	int runs = 0, injected = 0, broken = 0;
	std::set<std::string> leftout;

	void check(const std::string &what, const std::vector<std::string> &faults)
	{
		if (faults.empty())
			return;
		broken++;
		std::string text = what + " broke the promise:";
		for (const std::string &fault : faults)
			text += "\n  " + fault;
		ADD_FAILURE() << text;
	}

	// "N faults injected in M runs, 0 broke the promise", after the class's
	// name if it has one; then what could not be run here, and why.
	void print(const std::string &name) const
	{
		std::cout << (name.empty() ? "" : name + ": ") << injected << " faults injected in " << runs
			  << " runs, " << broken << " broke the promise" << std::endl;
		for (const std::string &reason : leftout)
			std::cout << "not run: " << reason << std::endl;
		EXPECT_GT(injected, 0) << "the sweep injected nothing";
		EXPECT_EQ(broken, 0);
	}

	std::string reasons() const
	{
		std::string text;
		for (const std::string &reason : leftout)
			text += "\n  " + reason;
		return text;
	}
};

// Under an emulator each run starts one: there the classes of faults take
// a file updated, a pipe into a new file and a FIFO updated, the one-fault
// sweep every kind.
#ifdef CMPCPY_QEMU
const std::set<std::string> emulatedkinds = {"UpdatedFile", "CreatedFromPipe", "UpdatedIntoFifo"};
#endif

// Each kind of run (`every`: even under an emulator) recorded undisturbed
// and held to the procedure and to the kind's own table, then run again as
// `faults` says (with the runner and that first run).
void sweep(Cmpcpy &fixture, Tally &tally, [[maybe_unused]] bool every,
	   const std::function<void(const SweepCase &, SweepRunner &, const Seen &)> &faults)
{
	signal(SIGPIPE, SIG_IGN);
	for (const SweepCase &c : sweepcases) {
#ifdef CMPCPY_QEMU
		if (!every && emulatedkinds.count(c.name) == 0)
			continue;
#endif
		SCOPED_TRACE(c.name);
		SweepRunner runner(fixture, c);
		if (!runner.unready.empty()) {
			tally.leftout.insert(std::string(c.name) + ": " + runner.unready);
			continue;
		}
		Seen first = runner.attempt({});
		const Result &r = first.result;
		const std::string exact = c.destfifo && c.report.empty() ? "" : c.src;
		// The tracer sees this C library's opens and stats of the source.
		bool opens = false, stats = false;
		std::string unknown;
		for (const Call &call : first.calls) {
			opens = opens || (call.kind == Kind::Open && call.target == runner.layout.srcname);
			stats = stats || (call.kind == Kind::Stat && ofsource(call, runner.layout));
			if (call.kind == Kind::Other && call.number != SYS_exit_group && !bylibrary(call)) {
				unknown += ' ';
				unknown += std::to_string(call.number);
			}
		}
		std::vector<std::string> broken = whatbroke(c, first, 0);
		if (r.status != (c.line.empty() ? 0 : 1) || r.out != c.report || r.err != c.line ||
		    (c.line.empty() && first.destbytes != exact) || !opens || !stats || !unknown.empty() ||
		    !broken.empty()) {
			std::string text;
			for (const std::string &fault : broken)
				text += "\n  " + fault;
			ADD_FAILURE() << "the undisturbed run: status " << r.status << "\n"
				      << streams(r) << "\nthe tracer saw the source's open: " << opens
				      << ", its stat: " << stats << "; calls the sweep does not know:" << unknown << text;
			continue;
		}
		faults(c, runner, first);
		tally.runs += runner.runs;
		tally.injected += runner.injected;
	}
}

// The action for the call `index` alone.
OnEntry only(int index, const Action &action)
{
	return [=](const Call &call) { return call.index == index ? action : Action{}; };
}

// Whether a fault sends the tool through its scan of every handle number
// where the tracer could not let the scan's looks through unseen, and would
// take minutes: left out, and said so.
bool unaffordable(const Call &call, const Action &action, const Seen &plan, Tally &tally)
{
	if (!islisting(call) || action.effect != Effect::Fail || plan.start.unseen >= 0)
		return false;
	tally.leftout.insert("the faults that send the tool through its scan of every handle number: "
			     "the tracer could not set its seccomp filter");
	return true;
}

// The open of /proc/self/fd fails with each of its errors in the first kind
// of run that makes it, with EMFILE where the tool holds a FIFO on a handle
// of the kind's that the scan must find, and in no other kind.
struct Listings {
	bool first = true;

	Listing of(const SweepCase &c) const
	{
		if (first)
			return Listing::Every;
		for (const Held &held : c.held)
			if ((held.file == "pipe" && c.srcfifo) || (held.file == "dest" && c.destfifo))
				return Listing::NoHandle;
		return Listing::None;
	}

	void after(const Seen &plan)
	{
		if (std::any_of(plan.calls.begin(), plan.calls.end(), islisting))
			first = false;
	}
};

// Reads and writes cut short, many in one run: which, and to how many bytes.
struct Cut {
	const char *name;
	std::function<bool(const Call &, const Layout &)> cuts;
	std::function<unsigned long long(const Call &)> to;
};

bool readorwrite(const Call &call, const Layout &)
{
	return call.kind == Kind::Read || call.kind == Kind::Write;
}
unsigned long long half(const Call &) { return 0; }
unsigned long long onebyte(const Call &) { return 1; }

const Cut cuts[] = {
	{"every read and write to half", readorwrite, half},
	{"every read and write to one byte", readorwrite, onebyte},
	{"every read and write to one byte fewer", readorwrite,
	 [](const Call &call) { return call.count - 1; }},
	{"the source's reads to one byte",
	 [](const Call &call, const Layout &layout) { return call.kind == Kind::Read && ofsource(call, layout); },
	 onebyte},
	{"the destination's reads to one byte",
	 [](const Call &call, const Layout &layout) { return call.kind == Kind::Read && !ofsource(call, layout); },
	 onebyte},
	{"the writes to one byte", [](const Call &call, const Layout &) { return call.kind == Kind::Write; },
	 onebyte},
	// A record of the listing of handles takes 24 bytes.
	{"every listing of handles to one entry",
	 [](const Call &call, const Layout &) { return call.kind == Kind::List; },
	 [](const Call &) { return 24ull; }},
};

// A string that tells the calls apart as samecall() does.
std::string signature(const std::vector<Call> &calls, size_t from, size_t to)
{
	std::string text;
	for (size_t at = from; at < to; at++) {
		const Call &call = calls[at];
		text += std::to_string(static_cast<int>(call.kind)) + "," + std::to_string(call.number) + "," +
			std::to_string(call.handle) + "," + call.file + "," + std::to_string(call.count) + "," +
			std::to_string(call.argument) + "," + (call.kind == Kind::Open ? call.target : "") + ";";
	}
	return text;
}

} // namespace

// One fault per run: each call, each way it can fail.
TEST_F(Cmpcpy, FaultSweepKeepsThePromise)
{
	Tally tally;
	Listings listings;
	sweep(*this, tally, true, [&](const SweepCase &c, SweepRunner &runner, const Seen &plan) {
		for (const Call &target : plan.calls)
			for (const Action &action : failuresof(target, listings.of(c))) {
				if (unaffordable(target, action, plan, tally))
					continue;
				Seen seen = runner.attempt(only(target.index, action), plan.calls, target.index);
				tally.check(describe(target, plan.steps[target.index], action), whatbroke(c, seen, 1));
			}
		listings.after(plan);
	});
	tally.print("");
	if (!tally.leftout.empty())
		GTEST_SKIP() << "not all of it could run here (a kind of run on a mount needs root):" << tally.reasons();
}

// A fault that lasts: from each call on, every call that can fail the same
// way fails too (a disk gone bad, one full, no handles left), but the
// message's writes on standard error.  Only real failures last: an
// interruption that never ends would be repeated for ever.
TEST_F(Cmpcpy, FaultSweepPersistentKeepsThePromise)
{
	Tally tally;
	Listings listings;
	sweep(*this, tally, false, [&](const SweepCase &c, SweepRunner &runner, const Seen &plan) {
		for (const Call &from : plan.calls)
			for (const Action &action : failuresof(from, listings.of(c))) {
				if (action.effect != Effect::Fail || action.error == EINTR || message(from) ||
				    unaffordable(from, action, plan, tally))
					continue;
				Seen seen = runner.attempt(
					[&](const Call &call) {
						return call.index >= from.index && !message(call) && canfail(call, action.error)
							       ? action
							       : Action{};
					},
					plan.calls, from.index);
				tally.check(describe(from, plan.steps[from.index], action) + ", and every call after it that can",
					    whatbroke(c, seen, -1));
			}
		listings.after(plan);
	});
	tally.print("persistent");
	if (!tally.leftout.empty())
		GTEST_SKIP() << "not all of it could run here (a kind of run on a mount needs root):" << tally.reasons();
}

// Two faults in one run.  The first is each fault of the one-fault sweep
// that the tool carries past; the second, each failure of the next call and
// of every other call that follows from the first and that the undisturbed
// run does not make (an interrupted call's repeat, the rest of one cut
// short, the way of a destination taken as absent, of a source opened again,
// of the handles looked at one number at a time), once for each way the run
// goes on from the same call.  A first fault that ends the run, once per
// error line and kind of run, is followed by each failure of its message's
// calls.
TEST_F(Cmpcpy, FaultSweepPairsKeepThePromise)
{
	Tally tally;
	Listings listings;
	sweep(*this, tally, false, [&](const SweepCase &c, SweepRunner &runner, const Seen &plan) {
		std::set<std::string> lines, ways;
		for (const Call &first : plan.calls)
			for (const Action &one : failuresof(first, listings.of(c))) {
				if (unaffordable(first, one, plan, tally))
					continue;
				// A failure that ends the run at once, with a line already
				// followed by faults in its message, is left to the
				// one-fault sweep.
				if (one.effect == Effect::Fail) {
					std::vector<Call> calls(plan.calls.begin(), plan.calls.begin() + first.index + 1);
					std::vector<long long> results(plan.results.begin(),
								       plan.results.begin() + first.index + 1);
					results.back() = -one.error;
					const Outcome at = Procedure(plan.start, calls, results).outcome;
					if (!at.line.empty() && at.line != c.line && lines.count(at.line) != 0)
						continue;
				}
				Seen alone = runner.attempt(only(first.index, one), plan.calls, first.index);
				tally.check(describe(first, plan.steps[first.index], one), whatbroke(c, alone, 1));
				if (alone.results.size() + 1 < alone.calls.size() || alone.steps.size() != alone.calls.size())
					continue;
				// The calls that follow from it: its message's, or those
				// this run makes before it makes the undisturbed run's last
				// ones again, the next at least.
				const size_t from = static_cast<size_t>(first.index) + 1;
				size_t to = from;
				const bool ends = !alone.outcome.line.empty() && alone.outcome.line != c.line;
				if (ends) {
					if (!lines.insert(alone.outcome.line).second)
						continue;
					to = alone.calls.size();
				} else {
					size_t same = 0;
					while (same < plan.calls.size() && from + same < alone.calls.size() &&
					       samecall(plan.calls[plan.calls.size() - 1 - same],
							alone.calls[alone.calls.size() - 1 - same]))
						same++;
					to = std::min(std::max(from + 1, alone.calls.size() - same), alone.calls.size());
					if (!ways.insert(std::to_string(first.index) + ":" + signature(alone.calls, from, to)).second)
						continue;
				}
				for (size_t at = from; at < to && at < alone.calls.size(); at++) {
					const Call &second = alone.calls[at];
					if (ends && alone.steps[at] != "the message" &&
					    alone.steps[at] != "the signal ignored before the message")
						continue;
					for (const Action &two : failuresof(second, listings.of(c))) {
						if (unaffordable(second, two, plan, tally))
							continue;
						Seen both = runner.attempt(
							[&](const Call &call) {
								return call.index == first.index    ? one
								       : call.index == second.index ? two
												    : Action{};
							},
							alone.calls, second.index);
						tally.check(describe(first, plan.steps[first.index], one) + " and " +
								    describe(second, alone.steps[at], two),
							    whatbroke(c, both, 2));
					}
				}
			}
		listings.after(plan);
	});
	tally.print("pairs");
	if (!tally.leftout.empty())
		GTEST_SKIP() << "not all of it could run here (a kind of run on a mount needs root):" << tally.reasons();
}

// Real short reads, writes and listings, many in one run, down to one byte
// or one entry: each is carried on from where it stopped, to the
// undisturbed result.
TEST_F(Cmpcpy, FaultSweepShortKeepsThePromise)
{
	Tally tally;
	sweep(*this, tally, false, [&](const SweepCase &c, SweepRunner &runner, const Seen &plan) {
		for (const Cut &cut : cuts) {
			// The first call it cuts; a run it cuts nothing in is no case.
			int first = -1;
			for (const Call &call : plan.calls)
				if (first < 0 && cut.cuts(call, runner.layout) && call.count > 1)
					first = call.index;
			if (first < 0)
				continue;
			Seen seen = runner.attempt(
				[&](const Call &call) {
					return cut.cuts(call, runner.layout)
						       ? Action{.effect = Effect::Shorten, .count = cut.to(call)}
						       : Action{};
				},
				plan.calls, first);
			std::vector<std::string> broken = whatbroke(c, seen, -1);
			if (seen.result.status != plan.result.status || seen.result.err != plan.result.err ||
			    seen.result.out != plan.result.out || seen.destbytes != plan.destbytes)
				broken.push_back("not the undisturbed result: status " + std::to_string(seen.result.status) +
						 ", " + streams(seen.result));
			tally.check(std::string(cut.name), broken);
		}
	});
	tally.print("short");
	if (!tally.leftout.empty())
		GTEST_SKIP() << "not all of it could run here (a kind of run on a mount needs root):" << tally.reasons();
}

// A SIGKILL as each system call the tool makes returns, from its first on
// the test's files (those before only start the program); under an
// emulator, as each of the tool's own returns.  The next run heals the
// destination.
TEST_F(Cmpcpy, FaultSweepKilledKeepsThePromise)
{
	Tally tally;
	sweep(*this, tally, false, [&](const SweepCase &, SweepRunner &runner, const Seen &plan) {
		const int end = static_cast<int>(plan.calls.size());
		for (const Call &target : plan.calls) {
			if (target.kind == Kind::Other && target.number == SYS_exit_group)
				continue; // it never returns
			const Action kill{.effect = Effect::Kill};
			Seen seen = runner.attempt(only(target.index, kill), plan.calls, end - 1);
			tally.check(describe(target, plan.steps[target.index], kill), whatbrokekilled(seen));
		}
	});
	tally.print("killed");
	if (!tally.leftout.empty())
		GTEST_SKIP() << "not all of it could run here (a kind of run on a mount needs root):" << tally.reasons();
}
#endif
