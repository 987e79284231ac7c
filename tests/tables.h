// What the tables of cases share across the test files: a case shows by its
// name, and the tables whose cases are split by where they hold: outcomes
// (every host, cmpcpy_test.cpp; odd names on POSIX hosts, posix_test.cpp),
// and failures, report order and closed streams (POSIX, posix_test.cpp;
// Linux, linux_test.cpp).
#ifndef CMPCPY_TABLES_H
#define CMPCPY_TABLES_H

#include <gtest/gtest.h>

#include "fixture.h"

#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// A case of a table shows by its name: where a check of it fails, and in
// the test's own name.  The tables below are shared by several test files,
// so they live outside any file's own namespace; the using-declaration
// shows the same operator to the cases each file keeps to itself.
template <typename Case, typename = decltype(std::declval<const Case &>().name)>
std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

namespace {

using ::operator<<;

[[maybe_unused]] const auto casename = [](const auto &info) { return std::string(info.param.name); };

} // namespace

enum class Outcome { Equal, Created, Updated };

struct OutcomeCase {
	const char *name;
	std::string src;
	std::optional<std::string> dest; // none: no destination yet
	Outcome outcome;
	std::string srcfile = "src";
	std::string destfile = "dest";
	std::vector<std::string> extra = {};
};


// One test, its cases instantiated in more than one file.
class Outcomes : public Cmpcpy, public ::testing::WithParamInterface<OutcomeCase> {};

// --- Failures on the way, the report next to an error, closed streams -------
// Their cases that hold on any POSIX host are in posix_test.cpp, those that
// need Linux in linux_test.cpp.

enum class Dest { Absent, File, Directory, FullDevice };
enum class After { Unchanged, Absent, SourcePrefix };

struct FailureCase {
	const char *name;
	std::string srcfile;
	Dest dest;
	std::string destfile;
	RunOptions options;
	std::string out, err;
	After after;
	// With SourcePrefix: how much of the source arrived, written over the old
	// destination, whose bytes past it stay.
	size_t prefix = 0;
};


class Failures : public Cmpcpy, public ::testing::WithParamInterface<FailureCase> {};

// The report is out before the destination is touched, whatever the C
// library buffers, so an error of the copy always follows it.
struct ReportCase {
	const char *name;
	std::string destfile; // "full", a disk that is always full, or one that cannot be created
	Streams streams;
	std::string shown; // standard output, or all of a shared log or terminal
	std::string err = {}; // standard error, when it is a stream of its own
};


class ReportOrder : public Cmpcpy, public ::testing::WithParamInterface<ReportCase> {};

// The tool's own opens take the slots of standard streams the caller closed;
// no message may then land in a file it opened.
struct ClosedCase {
	std::string name;
	int closed;			 // bit n: descriptor n left closed
	std::string srcfile;		 // "src" holds "new\n"
	std::optional<std::string> dest; // none: no destination yet
	int status;
	std::string out, err; // what reaches the streams left open
	std::string after;    // the destination's bytes afterwards
};


class ClosedStreams : public Cmpcpy, public ::testing::WithParamInterface<ClosedCase> {};

// The name of a set of closed standard streams: "Closed02" for 0 and 2.
inline std::string closedname(int closed)
{
	std::string which = "Closed";
	for (int fd = 0; fd <= 2; fd++)
		if (closed & (1 << fd))
			which += std::to_string(fd);
	return which;
}

#endif
