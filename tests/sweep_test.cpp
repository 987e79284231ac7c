// The fault sweep: each call the tool makes on the test's files, in each
// kind of run, failed in every way such a call can really fail, one fault
// per run.  After every run the promise is checked: status 0 only with the
// destination an exact copy (or an equal one left untouched) and the report
// of the undisturbed run; otherwise status 1 and the one line that names
// the call that failed; the source and every other file untouched; a
// destination the tool was killed in copying healed by the next run.
//
// It prints its figure, "N faults injected in M runs, 0 broke the promise".

#include <gtest/gtest.h>

#include "fixture.h"

#ifdef CMPCPY_TRACE
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A kind of run.  A FIFO's bytes are all in it before the tool starts; the
// test closes its writing end once the tool has opened the FIFO, so each run
// makes the same calls in the same order, and the sweep can fail each one.
struct SweepCase {
	const char *name;
	std::string src;		 // the source's bytes
	bool srcfifo;			 // the source is the FIFO "pipe", else the file "src"
	std::optional<std::string> dest; // the destination's bytes; none: absent
	bool destfifo;			 // the destination is a FIFO that carries them
	std::string report;		 // what the undisturbed run prints
	int closed = 0;			 // standard streams left closed
};

const std::string sweepsrc = randombytes(1300, 9); // three blocks, the last short

const SweepCase sweepcases[] = {
	{"EqualFiles", sweepsrc, false, sweepsrc, false, ""},
	{"UpdatedFile", sweepsrc, false, flipped(sweepsrc, 1200), false, updated("dest")},
	{"CreatedFile", sweepsrc, false, std::nullopt, false, created("dest")},
	{"EqualFromPipe", sweepsrc, true, sweepsrc, false, ""},
	// Nothing taken from the pipe, so it needs no rewinding.
	{"UpdatedFromEmptyPipe", "", true, "old\n", false, updated("dest")},
	{"CreatedFromPipe", sweepsrc, true, std::nullopt, false, created("dest")},
	{"EqualIntoFifo", sweepsrc, false, sweepsrc, true, ""},
	{"UpdatedIntoFifo", sweepsrc, false, flipped(sweepsrc, 700), true, updated("dest")},
	// The source and the new destination take the slots of standard input
	// and output, so the destination's handle is moved up with dup.
	{"CreatedWithInputAndOutputClosed", sweepsrc, false, std::nullopt, false, "", 3},
};

// The failures a call can really meet.  Interrupted calls and short counts
// are no failures: the tool carries them through to the undisturbed result.
std::vector<Action> failuresof(const Call &call)
{
	std::vector<Action> failures;
	auto fail = [&](int error) { failures.push_back({Effect::Fail, error}); };
	switch (call.kind) {
	case Kind::Open:
		fail(EIO);
		fail(EINTR);
		if (call.flags & O_CREAT) {
			fail(ENOSPC);
			fail(EDQUOT);
		}
		break;
	case Kind::Stat:
		fail(EIO);
		break;
	case Kind::Read:
		fail(EIO);
		fail(EINTR);
		failures.push_back({Effect::Shorten});
		break;
	case Kind::Write:
		fail(EIO);
		fail(ENOSPC);
		fail(EFBIG);
		fail(EDQUOT);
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
	}
	failures.push_back({Effect::Kill});
	return failures;
}

std::string describe(const Call &call, const Action &action)
{
	static const char *const kinds[] = {"open", "stat", "read", "write", "seek", "close", "dup"};
	std::string text = "call " + std::to_string(call.index) + " (system call " +
			   std::to_string(call.number) + ", " + kinds[static_cast<int>(call.kind)] +
			   " of " + call.file + ")";
	switch (action.effect) {
	case Effect::Fail: return text + " failed with " + strerrorname_np(action.error);
	case Effect::Return: return text + " returned " + std::to_string(action.result);
	case Effect::Shorten: return text + " cut short";
	case Effect::Kill: return text + ", then killed";
	case Effect::None: break;
	}
	return text;
}

// The undisturbed run of a kind: its calls, and the places among them that
// decide how a fault must end.
struct Plan {
	std::string srcfile;
	std::vector<Call> calls;
	int probe = -1;	      // the open that reads the destination to compare it
	int creation = -1;    // the open that creates or truncates it
	int reported = -1;    // the first call made once the report is out
	int lastclose = -1;   // the close of the copy's own handle

	Plan(std::string source, std::vector<Call> made, bool compared)
		: srcfile(std::move(source)), calls(std::move(made))
	{
		creation = static_cast<int>(calls.size());
		for (const Call &call : calls) {
			const bool dest = call.file == "dest";
			const bool writes = (call.flags & O_ACCMODE) != O_RDONLY;
			if (dest && call.kind == Kind::Open && !writes && probe < 0)
				probe = call.index;
			if (dest && call.kind == Kind::Open && writes && creation == static_cast<int>(calls.size()))
				creation = call.index;
			if (dest && call.kind == Kind::Read)
				reported = call.index + 1; // the report follows the comparison
			// ... and the source's rewinding, which must work before a
			// report promises a copy.
			if (call.kind == Kind::Seek && call.file == srcfile && call.index == reported)
				reported = call.index + 1;
			if (dest && call.kind == Kind::Close && writes)
				lastclose = call.index;
		}
		if (!compared)
			reported = probe + 1; // an absent destination is reported at once
	}
};

// The one line a run with this fault must end with, status 1; empty where
// it must end as the undisturbed run, status 0 (the fault carried through,
// or of no matter to the copy).
std::string failureline(const SweepCase &c, const Plan &plan, const Call &target, const Action &action)
{
	if (action.effect == Effect::Shorten || (action.effect == Effect::Fail && action.error == EINTR))
		return "";
	const bool src = target.file == plan.srcfile;
	switch (target.kind) {
	case Kind::Open:
		if (src)
			return "Cannot open src file\n";
		// A destination that cannot be opened for reading is taken as absent.
		return target.index == plan.probe ? "" : "Cannot create dest file\n";
	case Kind::Stat:
		return src ? "Cannot open src file\n" : "Cannot read dest file\n";
	case Kind::Read:
		return src ? "Cannot read src file\n" : "Cannot read dest file\n";
	case Kind::Write:
		return "Cannot write dest file\n";
	case Kind::Seek:
		// Only bytes the comparison took need the rewinding.
		return c.dest && !c.src.empty() ? "Cannot rewind src file\n" : "";
	case Kind::Close:
		// A late write error shows there; the other handles only read, or
		// are copies of the copy's own.
		return target.index == plan.lastclose ? "Cannot write dest file\n" : "";
	case Kind::Dup:
		return "Cannot create dest file\n";
	}
	return "";
}

// What a run with one fault showed and left, and after a kill what the runs
// that heal it did.
struct Seen {
	Result result;
	bool samepath = true;	   // the calls before the fault were those of the undisturbed run
	bool srcunchanged = true;
	bool othersunchanged = true; // no file but the destination appeared or went
	bool destuntouched = true;   // the destination as it was, or still absent
	std::optional<std::string> destbytes;
	// After a kill: the next undisturbed run, and where a pipe could not
	// give its bytes again, the run from a file with them.
	Result healed;
	std::optional<std::string> healedbytes;
	std::optional<Result> frompipe;
	std::optional<std::string> afterpipe;
};

// The promise, for one fault: what of it broke, if anything.
std::vector<std::string> whatbroke(const SweepCase &c, const Plan &plan, const Call &target,
				   const Action &action, const Seen &seen)
{
	std::vector<std::string> broken;
	auto require = [&](bool holds, const std::string &fault) {
		if (!holds)
			broken.push_back(fault);
	};
	const Result &r = seen.result;
	const std::string exact = c.destfifo && c.report.empty() ? "" : c.src;
	require(seen.samepath, "the run took another path before the call");
	require(r.injected == 1, "the fault was not injected");
	require(seen.srcunchanged, "the source changed");
	require(seen.othersunchanged, "another file was created or removed");

	if (action.effect == Effect::Kill) {
		require(r.status == -SIGKILL, "the tool was not killed");
		if (target.index < plan.creation) {
			require(seen.destuntouched, "killed before the copy, the destination changed");
		} else {
			require(seen.destbytes && c.src.compare(0, seen.destbytes->size(), *seen.destbytes) == 0,
				"killed during the copy, the destination is no part of the source");
		}
		// A pipe cannot be read twice: the part a killed copy from a pipe
		// left behind differs, and the next run from the pipe stops
		// without touching it.
		if (seen.frompipe) {
			require(seen.frompipe->status == 1 && seen.frompipe->err == "Cannot rewind src file\n" &&
					seen.afterpipe == seen.destbytes,
				"the run from a pipe after the kill: " + streams(*seen.frompipe));
		}
		require(seen.healed.status == 0 && seen.healed.err.empty() && seen.healedbytes == exact,
			"the run after the kill did not heal the destination: " + streams(seen.healed));
		return broken;
	}

	const std::string line = failureline(c, plan, target, action);
	const bool probefailed = target.index == plan.probe && line.empty() &&
				 action.effect == Effect::Fail && action.error != EINTR;
	if (line.empty()) {
		const std::string report = probefailed && !(c.closed & 2) ? created("dest") : c.report;
		require(r.status == 0, "status " + std::to_string(r.status) + " with \"" + r.err +
					       "\" where the tool should end as undisturbed");
		require(r.out == report, "the report is \"" + r.out + "\"");
		require(r.err.empty(), "status 0 with an error line");
		if (c.report.empty() && c.dest && !probefailed)
			require(seen.destuntouched, "an equal destination was written");
		else
			require(seen.destbytes == (probefailed ? c.src : exact), "status 0 without an exact copy");
	} else {
		require(r.status == 1, "status " + std::to_string(r.status));
		require(r.err == line, "the error output is \"" + r.err + "\", not \"" +
					       line.substr(0, line.size() - 1) + "\"");
		const std::string report = target.index >= plan.reported ? c.report : "";
		require(r.out == report, "the report is \"" + r.out + "\", not \"" + report + "\"");
		if (target.index <= plan.creation)
			require(seen.destuntouched, "failed before the copy, the destination changed");
	}
	return broken;
}

// Everything a run of one kind needs and leaves: the FIFOs' other ends, and
// what reached a reader of the destination FIFO.
struct SweepRun {
	int srcfeeder = -1, destfeeder = -1, reader = -1;
	std::string delivered;
};

// Runs the tool for one kind of case, as often as the sweep asks, each time
// on the files as that kind finds them.
class SweepRunner {
public:
	SweepRunner(const Cmpcpy &fixture, const SweepCase &c)
		: fixture(fixture), c(c), srcfile(c.srcfifo ? "pipe" : "src")
	{
	}

	// The files as a run of this kind finds them.
	void makefiles() const
	{
		for (const auto &entry : fs::directory_iterator(fixture.work))
			fs::remove_all(entry.path());
		if (c.srcfifo)
			makefifo(srcfile);
		else
			fixture.put(srcfile, c.src);
		if (c.destfifo) {
			makefifo("dest");
		} else if (c.dest) {
			fixture.put("dest", *c.dest);
			fixture.makeold("dest");
		}
	}

	// Runs the tool; `decide` says what to do with each call.
	Result run(SweepRun &state, const OnEntry &decide)
	{
		RunOptions options;
		options.closed = c.closed;
		options.onentry = [&](const Call &call) {
			// A FIFO opened for writing waits for a reader: be one.
			// Bytes the tool never read go first, with the test's writing end.
			if (c.destfifo && call.kind == Kind::Open && call.file == "dest" &&
			    (call.flags & O_ACCMODE) == O_WRONLY && state.reader < 0) {
				if (state.destfeeder >= 0)
					close(state.destfeeder);
				state.destfeeder = -1;
				state.reader = open(fixture.path("dest").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			}
			return decide(call);
		};
		options.onexit = [&](const Call &call, long long result) {
			// Once the tool holds a FIFO open, its bytes end where the test's end closes.
			if (call.kind != Kind::Open || result < 0 || (call.flags & O_ACCMODE) != O_RDONLY)
				return;
			for (int *feeder : {&state.srcfeeder, &state.destfeeder})
				if (*feeder >= 0 && call.file == (feeder == &state.srcfeeder ? srcfile : "dest")) {
					close(*feeder);
					*feeder = -1;
				}
		};
		arm(state);
		Result r = fixture.run({srcfile, "dest"}, options);
		disarm(state);
		runs++;
		injected += r.injected;
		return r;
	}

	// An undisturbed run from a file that holds the source's bytes.
	Result runfromfile()
	{
		fixture.put("file", c.src);
		Result r = fixture.run({"file", "dest"});
		runs++;
		if (unlink(fixture.path("file").c_str()) != 0)
			throw std::runtime_error("cannot remove the file of the source's bytes");
		return r;
	}

	// What the destination holds: a file's bytes, or what its FIFO's reader got.
	std::optional<std::string> destbytes(const SweepRun &state) const
	{
		if (c.destfifo)
			return state.delivered;
		return fixture.exists("dest") ? std::optional<std::string>(fixture.get("dest")) : std::nullopt;
	}

	int runs = 0, injected = 0;

private:
	void makefifo(const std::string &name) const
	{
		if (mkfifo(fixture.path(name).c_str(), 0644) != 0)
			throw std::runtime_error("cannot make the FIFO " + name);
	}

	// The FIFOs filled, their writing ends held by the test.
	void arm(SweepRun &state) const
	{
		auto feed = [&](const std::string &name, const std::string &bytes) {
			int fd = open(fixture.path(name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
			if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
				throw std::runtime_error("cannot fill the FIFO " + name);
			return fd;
		};
		if (c.srcfifo)
			state.srcfeeder = feed(srcfile, c.src);
		if (c.destfifo)
			state.destfeeder = feed("dest", *c.dest);
	}

	// The FIFOs' ends let go, and what the destination FIFO's reader got.
	static void disarm(SweepRun &state)
	{
		for (int fd : {state.srcfeeder, state.destfeeder})
			if (fd >= 0)
				close(fd);
		if (state.reader >= 0) {
			char buffer[4096];
			ssize_t count;
			while ((count = read(state.reader, buffer, sizeof buffer)) > 0)
				state.delivered.append(buffer, static_cast<size_t>(count));
			close(state.reader);
		}
		state = SweepRun{-1, -1, -1, state.delivered};
	}

	const Cmpcpy &fixture;
	const SweepCase &c;

public:
	const std::string srcfile;
};

} // namespace

TEST_F(Cmpcpy, FaultSweepKeepsThePromise)
{
	signal(SIGPIPE, SIG_IGN);
	int injected = 0, runs = 0, broken = 0;

	for (const SweepCase &c : sweepcases) {
		SCOPED_TRACE(c.name);
		SweepRunner runner(*this, c);
		const std::string &srcfile = runner.srcfile;
		const std::string exact = c.destfifo && c.report.empty() ? "" : c.src;

		// The undisturbed run, and the calls it makes.
		runner.makefiles();
		std::vector<Call> calls;
		SweepRun first;
		Result undisturbed = runner.run(first, [&](const Call &call) {
			calls.push_back(call);
			return Action{};
		});
		ASSERT_EQ(undisturbed.status, 0) << streams(undisturbed);
		ASSERT_EQ(undisturbed.out, c.report);
		ASSERT_EQ(undisturbed.err, "");
		ASSERT_EQ(runner.destbytes(first), exact);
		// The tracer sees this C library's opens and stats of the source.
		bool opens = false, stats = false;
		for (const Call &call : calls) {
			opens = opens || (call.kind == Kind::Open && call.file == srcfile);
			stats = stats || (call.kind == Kind::Stat && call.file == srcfile);
		}
		ASSERT_TRUE(opens && stats) << "the tracer missed the source's open or stat";
		const Plan plan(srcfile, calls, c.dest.has_value());

		for (const Call &target : plan.calls)
			for (const Action &action : failuresof(target)) {
				runner.makefiles();
				Stamp srcbefore = stamp(srcfile);
				Stamp destbefore = c.dest ? stamp("dest") : Stamp{};
				std::set<std::string> names = listing();
				Seen seen;
				SweepRun state;
				seen.result = runner.run(state, [&](const Call &call) {
					if (call.index != target.index)
						return Action{};
					seen.samepath = call.kind == target.kind && call.file == target.file;
					return action;
				});

				// The source is never changed, no other file appears or goes.  A
				// FIFO's times move with every byte through it: it stays that FIFO.
				Stamp srcafter = stamp(srcfile);
				seen.srcunchanged = srcafter.ino == srcbefore.ino &&
						    (c.srcfifo ? S_ISFIFO(srcafter.mode)
							       : sametime(srcafter.mtime, srcbefore.mtime) &&
									 sametime(srcafter.ctime, srcbefore.ctime) &&
									 get(srcfile) == c.src);
				std::set<std::string> after = listing();
				after.erase("dest");
				names.erase("dest");
				seen.othersunchanged = after == names;
				seen.destbytes = runner.destbytes(state);
				if (!c.dest) {
					seen.destuntouched = !exists("dest");
				} else {
					Stamp now = stamp("dest");
					seen.destuntouched =
						c.destfifo ? now.ino == destbefore.ino && S_ISFIFO(now.mode) &&
								     state.delivered.empty() // nothing written into it
							   : now.ino == destbefore.ino &&
								     sametime(now.mtime, destbefore.mtime) &&
								     sametime(now.ctime, destbefore.ctime) &&
								     seen.destbytes == c.dest;
				}
				if (action.effect == Effect::Kill) {
					// A second, undisturbed run heals it; from a pipe whose
					// bytes the killed run took, one from a file with them.
					SweepRun again;
					seen.healed = runner.run(again, [](const Call &) { return Action{}; });
					if (c.srcfifo && seen.healed.status == 1 && seen.destbytes != exact) {
						seen.frompipe = seen.healed;
						seen.afterpipe = runner.destbytes(again);
						seen.healed = runner.runfromfile();
					}
					seen.healedbytes = runner.destbytes(again);
				}

				std::vector<std::string> faults = whatbroke(c, plan, target, action, seen);
				if (!faults.empty()) {
					broken++;
					std::string text = describe(target, action) + " broke the promise:";
					for (const std::string &fault : faults)
						text += "\n  " + fault;
					ADD_FAILURE() << text;
				}
			}
		runs += runner.runs;
		injected += runner.injected;
	}

	std::cout << injected << " faults injected in " << runs << " runs, " << broken
		  << " broke the promise" << std::endl;
	EXPECT_GT(injected, 0) << "the sweep injected nothing";
	EXPECT_EQ(broken, 0);
}
#endif
