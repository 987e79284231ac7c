// The fault sweep: each call the tool makes on the test's files, in each
// kind of run, failed in every way such a call can really fail, one fault
// per run.  Then the classes of faults that meet in one run: a fault that
// persists from a call on, pairs of faults, reads and writes cut short, and
// a SIGKILL at each system call.  After every run the promise is checked:
// status 0 only with the destination an exact copy (or an equal one left
// untouched) and the report of the undisturbed run; otherwise status 1 and
// the one line that names the call that failed, the destination untouched
// where the run ended before it was cut (a part of the source after); the
// source and every other file untouched; a destination the tool was killed
// in copying healed by the next run.
//
// Each prints its figure, "N faults injected in M runs, 0 broke the
// promise", a class after its name ("persistent: N faults ...").

#include <gtest/gtest.h>

#include "fixture.h"

#ifdef CMPCPY_TRACE
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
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
	bool outfile = false;		 // standard output goes into the file "out"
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
	// The report goes into a file of the folder, so that its write can
	// fail too, and the C library's look at standard output (glibc's).
	{"UpdatedReportIntoFile", sweepsrc, false, flipped(sweepsrc, 1200), false, updated("dest"), 0, true},
};

// The report of a created destination, where standard output is open to take it.
std::string createdreport(const SweepCase &c) { return c.closed & 2 ? "" : created("dest"); }

// Whether the call opens the destination to compare it: one that fails
// takes the destination as absent.
bool isprobe(const Call &call)
{
	return call.kind == Kind::Open && call.file == "dest" && (call.flags & O_ACCMODE) == O_RDONLY;
}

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
		fail(EMFILE); // no handle left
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
	case Kind::Truncate:
		fail(EIO);
		fail(EPERM); // a file system or a seal that refuses it
		fail(EINTR);
		break;
	default: // not calls on the test's files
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

std::string describe(const Call &call, const Action &action)
{
	static const char *const kinds[] = {"open",   "stat",    "read", "write",  "seek",  "close", "dup",
					    "truncate", "statfs", "fcntl", "getdents64", "rt_sigaction", "getrlimit", "call"};
	std::string text = "call " + std::to_string(call.index) + " (system call " +
			   std::to_string(call.number) + ", " + kinds[static_cast<int>(call.kind)] +
			   " of " + call.file + ")";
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

// A run's calls on the test's files, what each returned, and the places
// among them that decide how a fault must end.
struct Plan {
	std::string srcfile;
	std::vector<Call> calls;
	std::vector<long long> results;
	bool compared = false; // the destination was read and compared
	int firstprobe;	       // the first open of the destination to compare it
	int reported;	       // the first call made once the report is out
	int opened;	       // the copy's open of the destination
	int deststat;	       // its look at the handle that open gave
	int touched;	       // the first call that changed the destination: made, cut or wrote it
	int lastclose = -1;    // the close of the copy's own handle
	std::string report;    // what the run prints
	bool equal;	       // an equal destination, left untouched

	Plan(const SweepCase &c, std::string source, std::vector<Call> made, std::vector<long long> returned)
		: srcfile(std::move(source)), calls(std::move(made)), results(std::move(returned))
	{
		const int end = static_cast<int>(calls.size());
		firstprobe = reported = opened = deststat = touched = end;
		int lastprobe = -1, lastread = -1, lastout = -1;
		for (int at = 0; at < end; at++) {
			const Call &call = calls[at];
			if (call.file == "out" && call.kind == Kind::Write)
				lastout = at;
			if (call.file != "dest")
				continue;
			const bool writes = (call.flags & O_ACCMODE) != O_RDONLY;
			const long long result = at < static_cast<int>(results.size()) ? results[at] : -1;
			if (isprobe(call)) {
				firstprobe = std::min(firstprobe, at);
				lastprobe = at;
			}
			if (call.kind == Kind::Read) {
				compared = true;
				lastread = at;
			}
			if (call.kind == Kind::Open && writes && opened == end)
				opened = at;
			if (call.kind == Kind::Stat && at > opened && deststat == end)
				deststat = at;
			// An absent destination is made by the open, one that is there
			// changes when it is cut (a FIFO: when bytes go into it).
			const bool changes = (call.kind == Kind::Open && writes && !c.dest) ||
					     call.kind == Kind::Truncate ||
					     (call.kind == Kind::Write && result > 0);
			if (changes && result >= 0 && touched == end)
				touched = at;
			if (call.kind == Kind::Close && writes)
				lastclose = at;
		}
		if (compared) {
			// The report follows the comparison, and the source's
			// rewinding, which must work before a report promises a copy.
			reported = lastread + 1;
			if (reported < end && calls[reported].kind == Kind::Seek && calls[reported].file == srcfile)
				reported++;
		} else {
			reported = lastprobe + 1; // an absent destination is reported at once
		}
		if (lastout >= 0)
			reported = lastout + 1; // the report's own write, seen
		report = compared ? c.report : createdreport(c);
		equal = compared && c.dest && c.report.empty() && !(c.closed & 2);
	}

	// What standard output holds once the calls before `at` are made: the
	// whole report where it was out before them, else as much of it as the
	// writes before them took (only seen where it goes into a file of the
	// folder, "out").
	std::string reportbefore(int at) const
	{
		if (at >= reported)
			return report;
		size_t taken = 0;
		for (int done = 0; done < at && done < static_cast<int>(results.size()); done++)
			if (calls[done].file == "out" && calls[done].kind == Kind::Write && results[done] > 0)
				taken += static_cast<size_t>(results[done]);
		return report.substr(0, taken);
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
		return isprobe(target) ? "" : "Cannot create dest file\n";
	case Kind::Stat:
		// The C library looks at standard output only to size its buffer.
		if (target.file == "out")
			return "";
		// A look at a handle belongs to the step that made it: the source's
		// open; the comparison's open of the destination, where a FIFO is
		// looked for among every other handle; the copy's open of it, and
		// then, into a FIFO, the look among every other handle.
		if (target.index < plan.firstprobe)
			return "Cannot open src file\n";
		if (target.index < plan.opened)
			return "Cannot read dest file\n";
		return target.index == plan.deststat ? "Cannot create dest file\n" : "Cannot write dest file\n";
	case Kind::Read:
		return src ? "Cannot read src file\n" : "Cannot read dest file\n";
	case Kind::Write:
		return target.file == "out" ? "Cannot write standard output\n" : "Cannot write dest file\n";
	case Kind::Seek:
		// Only bytes the comparison took need the rewinding.
		return plan.compared && !c.src.empty() ? "Cannot rewind src file\n" : "";
	case Kind::Close:
		// A late write error shows there; the other handles only read, or
		// are copies of the copy's own.
		return target.index == plan.lastclose ? "Cannot write dest file\n" : "";
	case Kind::Dup:
	case Kind::Truncate:
		return "Cannot create dest file\n";
	default: // not calls on the test's files
		break;
	}
	return "";
}

// What the destination holds after a run: as it was, an exact copy, or the
// part of the source that a copy cut short leaves.
enum class Dest { Untouched, Copy, Part };

// How a run must end: status 0 where `line` is empty, else status 1 with it.
struct Expected {
	std::string line;
	std::string report; // on standard output
	Dest dest = Dest::Untouched;
};

Expected undisturbed(const Plan &plan)
{
	return {"", plan.report, plan.equal ? Dest::Untouched : Dest::Copy};
}

// How a run must end whose call `at` of the plan has the fault, the calls
// before it made as the plan made them.
Expected expect(const SweepCase &c, const Plan &plan, int at, const Action &action)
{
	const Call &call = plan.calls[at];
	if (isprobe(call) && action.effect == Effect::Fail && action.error != EINTR)
		return {"", createdreport(c), Dest::Copy}; // taken as absent: written whatever it held
	const std::string line = failureline(c, plan, call, action);
	if (line.empty())
		return undisturbed(plan);
	// A call failed does not happen (a close still lets the handle go).
	return {line, plan.reportbefore(at), at <= plan.touched ? Dest::Untouched : Dest::Part};
}

// What a run with faults showed and left, and after a kill what the runs
// that heal it did.
struct Seen {
	Result result;
	std::vector<Call> calls;	 // its calls on the test's files
	std::vector<long long> results;	 // what each returned, in turn
	bool samepath = true;	   // the calls up to the last fault were those the model expects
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

	// The last call that returned.
	int lastdone() const { return static_cast<int>(results.size()) - 1; }
};

// The promise, for a run: what of it broke, if anything.  `faults` is the
// number of faults the run must have had injected; -1: some.
std::vector<std::string> whatbroke(const SweepCase &c, const Expected &e, const Seen &seen, int faults)
{
	std::vector<std::string> broken;
	auto require = [&](bool holds, const std::string &fault) {
		if (!holds)
			broken.push_back(fault);
	};
	const Result &r = seen.result;
	require(seen.samepath, "the run took another path before the fault");
	require(faults < 0 ? r.injected > 0 : r.injected == faults,
		std::to_string(r.injected) + " faults injected");
	require(seen.srcunchanged, "the source changed");
	require(seen.othersunchanged, "another file was created or removed");
	if (e.line.empty()) {
		require(r.status == 0, "status " + std::to_string(r.status) + " with \"" + r.err +
					       "\" where the tool should end as undisturbed");
		require(r.status != 0 || r.err.empty(), "status 0 with an error line");
	} else {
		require(r.status == 1, "status " + std::to_string(r.status));
		require(r.err == e.line, "the error output is \"" + r.err + "\", not \"" +
						 e.line.substr(0, e.line.size() - 1) + "\"");
	}
	require(r.out == e.report, "the report is \"" + r.out + "\", not \"" + e.report + "\"");
	switch (e.dest) {
	case Dest::Untouched:
		require(seen.destuntouched, e.line.empty() ? "an equal destination was written"
							   : "failed before the destination was cut, it changed");
		break;
	case Dest::Copy:
		require(seen.destbytes == c.src, "status 0 without an exact copy");
		break;
	case Dest::Part:
		require(seen.destbytes && c.src.compare(0, seen.destbytes->size(), *seen.destbytes) == 0,
			"the destination is no part of the source");
		break;
	}
	return broken;
}

// The promise, for a run the tool was killed in once the call `lastdone` of
// the plan had returned: nothing but the report so far, the destination
// untouched before it was changed, and healed by the next run.
std::vector<std::string> whatbrokekilled(const SweepCase &c, const Plan &plan, const Seen &seen)
{
	std::vector<std::string> broken;
	auto require = [&](bool holds, const std::string &fault) {
		if (!holds)
			broken.push_back(fault);
	};
	const Result &r = seen.result;
	const int lastdone = seen.lastdone();
	const std::string exact = c.destfifo && c.report.empty() ? "" : c.src;
	require(seen.samepath, "the run took another path before the kill");
	require(r.injected == 1, "the tool was killed " + std::to_string(r.injected) + " times");
	require(r.status == -SIGKILL, "the tool was not killed");
	require(seen.srcunchanged, "the source changed");
	require(seen.othersunchanged, "another file was created or removed");
	require(r.err.empty(), "an error line: \"" + r.err + "\"");
	// Where standard output is not one of the test's files, the report is
	// one call between two on them.
	if (c.outfile)
		require(r.out == plan.reportbefore(lastdone + 1), "the report is \"" + r.out + "\"");
	else if (lastdone + 1 < plan.reported)
		require(r.out.empty(), "killed before the report, it is \"" + r.out + "\"");
	else if (lastdone >= plan.reported)
		require(r.out == plan.report, "killed after the report, it is \"" + r.out + "\"");
	else
		require(r.out.empty() || r.out == plan.report, "the report is \"" + r.out + "\"");
	if (lastdone < plan.touched)
		require(seen.destuntouched, "killed before the destination was changed, it changed");
	else
		require(seen.destbytes && c.src.compare(0, seen.destbytes->size(), *seen.destbytes) == 0,
			"killed during the copy, the destination is no part of the source");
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

	// One run with the faults `decide` gives, on the files as this kind
	// finds them: what it showed and left.  Its calls up to `until` must be
	// those of `path`.  A run the tool was killed in is followed by those
	// that heal the destination.
	Seen attempt(const OnEntry &decide, const std::vector<Call> &path = {}, int until = -1)
	{
		makefiles();
		Stamp srcbefore = fixture.stamp(srcfile);
		Stamp destbefore = c.dest ? fixture.stamp("dest") : Stamp{};
		std::set<std::string> names = fixture.listing();
		Seen seen;
		SweepRun state;
		seen.result = run(
			state,
			[&](const Call &call) {
				seen.calls.push_back(call);
				if (call.index <= until &&
				    (call.index >= static_cast<int>(path.size()) ||
				     path[call.index].kind != call.kind || path[call.index].file != call.file))
					seen.samepath = false;
				return decide ? decide(call) : Action{};
			},
			[&](const Call &, long long result) { seen.results.push_back(result); });

		// The source is never changed, no other file appears or goes.  A
		// FIFO's times move with every byte through it: it stays that FIFO.
		Stamp srcafter = fixture.stamp(srcfile);
		seen.srcunchanged = srcafter.ino == srcbefore.ino &&
				    (c.srcfifo ? S_ISFIFO(srcafter.mode)
					       : sametime(srcafter.mtime, srcbefore.mtime) &&
							 sametime(srcafter.ctime, srcbefore.ctime) &&
							 fixture.get(srcfile) == c.src);
		std::set<std::string> after = fixture.listing();
		after.erase("dest");
		names.erase("dest");
		seen.othersunchanged = after == names;
		seen.destbytes = destbytes(state);
		if (!c.dest) {
			seen.destuntouched = !fixture.exists("dest");
		} else {
			Stamp now = fixture.stamp("dest");
			seen.destuntouched =
				c.destfifo ? now.ino == destbefore.ino && S_ISFIFO(now.mode) &&
						     state.delivered.empty() // nothing written into it
					   : now.ino == destbefore.ino && sametime(now.mtime, destbefore.mtime) &&
						     sametime(now.ctime, destbefore.ctime) && seen.destbytes == c.dest;
		}
		if (seen.result.status == -SIGKILL) {
			// A second, undisturbed run heals it; from a pipe whose
			// bytes the killed run took, one from a file with them.
			const std::string exact = c.destfifo && c.report.empty() ? "" : c.src;
			SweepRun again;
			seen.healed = run(again, {});
			if (c.srcfifo && seen.healed.status == 1 && seen.destbytes != exact) {
				seen.frompipe = seen.healed;
				seen.afterpipe = destbytes(again);
				seen.healed = runfromfile();
			}
			seen.healedbytes = destbytes(again);
		}
		return seen;
	}

	int runs = 0, injected = 0;

private:
	// The files as a run of this kind finds them.
	void makefiles() const
	{
		for (const auto &entry : fs::directory_iterator(fixture.work))
			fs::remove_all(entry.path());
		if (c.srcfifo)
			makefifo(srcfile);
		else
			fixture.put(srcfile, c.src);
		if (c.outfile)
			fixture.put("out", "");
		if (c.destfifo) {
			makefifo("dest");
		} else if (c.dest) {
			fixture.put("dest", *c.dest);
			fixture.makeold("dest");
		}
	}

	// Runs the tool; `decide` says what to do with each call, `returned`
	// hears what it returned.
	Result run(SweepRun &state, const OnEntry &decide, const OnExit &returned = {})
	{
		RunOptions options;
		options.closed = c.closed;
		if (c.outfile)
			options.stdoutto = "out";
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
			return decide ? decide(call) : Action{};
		};
		options.onexit = [&](const Call &call, long long result) {
			if (returned)
				returned(call, result);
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
		if (c.outfile)
			r.out = fixture.get("out");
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

// A class of faults' figures, and each run that broke the promise.
struct Tally {
	int runs = 0, injected = 0, broken = 0;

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
	// name if it has one.
	void print(const std::string &name) const
	{
		std::cout << (name.empty() ? "" : name + ": ") << injected << " faults injected in " << runs
			  << " runs, " << broken << " broke the promise" << std::endl;
		EXPECT_GT(injected, 0) << "the sweep injected nothing";
		EXPECT_EQ(broken, 0);
	}
};

// Under an emulator each run starts one: there the classes of faults take
// a file updated, a pipe into a new file and a FIFO updated, the one-fault
// sweep every kind.
#ifdef CMPCPY_QEMU
const std::set<std::string> emulatedkinds = {"UpdatedFile", "CreatedFromPipe", "UpdatedIntoFifo"};
#endif

// Each kind of run (`every`: even under an emulator) recorded undisturbed,
// then run again as `faults` says (with the runner, the undisturbed run's
// plan and the tally).
void sweep(const Cmpcpy &fixture, Tally &tally, [[maybe_unused]] bool every,
	   const std::function<void(const SweepCase &, SweepRunner &, const Plan &)> &faults)
{
	signal(SIGPIPE, SIG_IGN);
	for (const SweepCase &c : sweepcases) {
#ifdef CMPCPY_QEMU
		if (!every && emulatedkinds.count(c.name) == 0)
			continue;
#endif
		SCOPED_TRACE(c.name);
		SweepRunner runner(fixture, c);
		Seen first = runner.attempt({});
		const Result &r = first.result;
		const std::string exact = c.destfifo && c.report.empty() ? "" : c.src;
		// The tracer sees this C library's opens and stats of the source.
		bool opens = false, stats = false;
		for (const Call &call : first.calls) {
			opens = opens || (call.kind == Kind::Open && call.file == runner.srcfile);
			stats = stats || (call.kind == Kind::Stat && call.file == runner.srcfile);
		}
		if (r.status != 0 || r.out != c.report || !r.err.empty() || first.destbytes != exact ||
		    !opens || !stats || first.results.size() != first.calls.size()) {
			ADD_FAILURE() << "the undisturbed run: status " << r.status << "\n"
				      << streams(r) << "\nthe tracer saw the source's open: " << opens
				      << ", its stat: " << stats;
			continue;
		}
		faults(c, runner, Plan(c, runner.srcfile, first.calls, first.results));
		tally.runs += runner.runs;
		tally.injected += runner.injected;
	}
}

// The action for the call `index` alone.
OnEntry only(int index, const Action &action)
{
	return [=](const Call &call) { return call.index == index ? action : Action{}; };
}

// How a run must end whose calls on the test's files fail with `error` from
// the call `from` of the plan on, each that can; `faults` is set to how many
// it meets, `until` to the last call it makes as the plan did.
Expected expectlasting(const SweepCase &c, const Plan &plan, int from, int error, int &faults, int &until)
{
	faults = 0;
	for (int at = from; at < static_cast<int>(plan.calls.size()); at++) {
		const Call &call = plan.calls[at];
		if (!canfail(call, error))
			continue;
		faults++;
		until = at;
		if (isprobe(call)) {
			// Taken as absent: the report follows at once (seen where it
			// goes into a file of the folder), then the copy's open.
			for (const Call &out : plan.calls)
				if (out.file == "out" && canfail(out, error)) {
					faults++;
					if (out.kind == Kind::Write)
						return {"Cannot write standard output\n", "", Dest::Untouched};
				}
			faults++;
			return {"Cannot create dest file\n", createdreport(c), Dest::Untouched};
		}
		Expected e = expect(c, plan, at, {Effect::Fail, error});
		if (!e.line.empty())
			return e;
	}
	until = static_cast<int>(plan.calls.size()) - 1;
	return undisturbed(plan);
}

// Reads and writes cut short, many in one run: which, and to how many bytes.
struct Cut {
	const char *name;
	std::function<bool(const Call &)> cuts;
	std::function<unsigned long long(const Call &)> to;
};

bool readorwrite(const Call &call) { return call.kind == Kind::Read || call.kind == Kind::Write; }
unsigned long long half(const Call &) { return 0; }
unsigned long long onebyte(const Call &) { return 1; }

const Cut cuts[] = {
	{"every read and write to half", readorwrite, half},
	{"every read and write to one byte", readorwrite, onebyte},
	{"every read and write to one byte fewer", readorwrite,
	 [](const Call &call) { return call.count - 1; }},
	{"the source's reads to one byte",
	 [](const Call &call) { return call.kind == Kind::Read && call.file != "dest"; }, onebyte},
	{"the destination's reads to one byte",
	 [](const Call &call) { return call.kind == Kind::Read && call.file == "dest"; }, onebyte},
	{"the writes to one byte", [](const Call &call) { return call.kind == Kind::Write; }, onebyte},
};

} // namespace

// One fault per run: each call, each way it can fail.
TEST_F(Cmpcpy, FaultSweepKeepsThePromise)
{
	Tally tally;
	sweep(*this, tally, true, [&](const SweepCase &c, SweepRunner &runner, const Plan &plan) {
		for (const Call &target : plan.calls)
			for (const Action &action : failuresof(target)) {
				Seen seen = runner.attempt(only(target.index, action), plan.calls, target.index);
				tally.check(describe(target, action),
					    whatbroke(c, expect(c, plan, target.index, action), seen, 1));
			}
	});
	tally.print("");
}

// A fault that lasts: from each call on, every call that can fail the same
// way fails too (a disk gone bad, one full, no handles left).  Only real
// failures last: an interruption that never ends would be repeated for ever.
TEST_F(Cmpcpy, FaultSweepPersistentKeepsThePromise)
{
	Tally tally;
	sweep(*this, tally, false, [&](const SweepCase &c, SweepRunner &runner, const Plan &plan) {
		for (const Call &from : plan.calls)
			for (const Action &action : failuresof(from)) {
				if (action.effect != Effect::Fail || action.error == EINTR)
					continue;
				int faults = 0, until = 0;
				const Expected e = expectlasting(c, plan, from.index, action.error, faults, until);
				Seen seen = runner.attempt(
					[&](const Call &call) {
						return call.index >= from.index && canfail(call, action.error) ? action
														: Action{};
					},
					plan.calls, until);
				tally.check(describe(from, action) + ", and every call after it that can",
					    whatbroke(c, e, seen, faults));
			}
	});
	tally.print("persistent");
}

// Two faults in one run.  The first is one the tool carries on past (an
// interruption, a short count, a failure of no matter, a destination that
// cannot be read and is taken as absent), the first of its kind in each
// step of the run; the second falls on the run that follows from it: on the
// next call (an interrupted call's repeat, the rest of one cut short) its
// first error, an interruption and a short count, and where the destination
// was taken as absent, the first error of each later call on that path.
TEST_F(Cmpcpy, FaultSweepPairsKeepThePromise)
{
	Tally tally;
	sweep(*this, tally, false, [&](const SweepCase &c, SweepRunner &runner, const Plan &plan) {
		// The faults met so far: the call's kind, file, access and step
		// (before the copy's open or after), the effect, and whether it is
		// an interruption (the tool takes any other error alike).
		std::set<std::tuple<int, std::string, int, bool, int, bool>> kinds;
		for (const Call &first : plan.calls)
			for (const Action &one : failuresof(first)) {
				const Expected alone = expect(c, plan, first.index, one);
				if (!alone.line.empty() ||
				    !kinds.insert({static_cast<int>(first.kind), first.file, first.flags & O_ACCMODE,
						   first.index < plan.opened, static_cast<int>(one.effect),
						   one.error == EINTR})
					     .second)
					continue;
				// The first fault alone, and the calls that follow from it.
				Seen seen = runner.attempt(only(first.index, one), plan.calls, first.index);
				tally.check(describe(first, one), whatbroke(c, alone, seen, 1));
				if (seen.results.size() != seen.calls.size())
					continue;
				const Plan after(c, runner.srcfile, seen.calls, seen.results);
				const bool absent = isprobe(first) && one.effect == Effect::Fail && one.error != EINTR;
				for (const Call &second : after.calls) {
					const bool next = second.index == first.index + 1;
					if (second.index <= first.index || (!next && !absent))
						continue;
					// Every way the call can end otherwise: its first
					// error (the tool takes any other the same way but an
					// interruption), interrupted, cut short.
					std::vector<Action> twos;
					for (const Action &two : failuresof(second))
						if (twos.empty() || (next && (two.effect == Effect::Shorten || two.error == EINTR)))
							twos.push_back(two);
					for (const Action &two : twos) {
						Seen both = runner.attempt(
							[&](const Call &call) {
								return call.index == first.index    ? one
								       : call.index == second.index ? two
												    : Action{};
							},
							after.calls, second.index);
						tally.check(describe(first, one) + " and " + describe(second, two),
							    whatbroke(c, expect(c, after, second.index, two), both, 2));
					}
				}
			}
	});
	tally.print("pairs");
}

// Real short reads and writes, many in one run, down to one byte: each is
// carried on from where it stopped, to the undisturbed result.
TEST_F(Cmpcpy, FaultSweepShortKeepsThePromise)
{
	Tally tally;
	sweep(*this, tally, false, [&](const SweepCase &c, SweepRunner &runner, const Plan &plan) {
		for (const Cut &cut : cuts) {
			// The first call it cuts; a run it cuts nothing in is no case.
			int first = -1;
			for (const Call &call : plan.calls)
				if (first < 0 && cut.cuts(call) && call.count > 1)
					first = call.index;
			if (first < 0)
				continue;
			Seen seen = runner.attempt(
				[&](const Call &call) {
					return cut.cuts(call) ? Action{.effect = Effect::Shorten, .count = cut.to(call)}
							      : Action{};
				},
				plan.calls, first);
			tally.check(std::string(cut.name), whatbroke(c, undisturbed(plan), seen, -1));
		}
	});
	tally.print("short");
}

// A SIGKILL at each system call the tool makes from its first on the test's
// files (those before only start the program): as each call on them
// returns, and as each call between two of them returns.  The next run
// heals the destination.
TEST_F(Cmpcpy, FaultSweepKilledKeepsThePromise)
{
	Tally tally;
	sweep(*this, tally, false, [&](const SweepCase &c, SweepRunner &runner, const Plan &plan) {
		const int end = static_cast<int>(plan.calls.size());
		for (const Call &target : plan.calls) {
			// The calls up to the next on the test's files; after the last,
			// as many as the tool makes before it ends.
			long long between = target.index + 1 < end
						    ? plan.calls[target.index + 1].serial - target.serial - 1
						    : -1;
#ifdef CMPCPY_QEMU
			// The emulator's own calls come between: only those on the test's files.
			between = 0;
#endif
			for (long long later = 0; between < 0 || later <= between; later++) {
				const Action kill{.effect = Effect::Kill, .later = later};
				Seen seen = runner.attempt(only(target.index, kill), plan.calls, end - 1);
				if (seen.result.status != -SIGKILL && between < 0 && later > 0) {
					// The tool ended before: that run is an undisturbed one.
					tally.check(describe(target, kill), whatbroke(c, undisturbed(plan), seen, 0));
					break;
				}
				tally.check(describe(target, kill), whatbrokekilled(c, plan, seen));
				if (later == 1000) {
					ADD_FAILURE() << "the tool made more than 1000 calls after its last on the test's files";
					break;
				}
			}
		}
	});
	tally.print("killed");
}
#endif
