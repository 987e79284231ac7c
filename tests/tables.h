// What the tables of cases share across the test files: a case shows by its
// name, and the table of outcomes, whose cases run on every host
// (cmpcpy_test.cpp) and whose odd names on POSIX hosts only (posix_test.cpp).
#ifndef CMPCPY_TABLES_H
#define CMPCPY_TABLES_H

#include <gtest/gtest.h>

#include "fixture.h"

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A case of a table shows by its name: where a check of it fails, and in
// the test's own name.
template <typename Case, typename = decltype(std::declval<const Case &>().name)>
std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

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

inline std::ostream &operator<<(std::ostream &os, const OutcomeCase &c) { return os << c.name; }

// One test, its cases instantiated in more than one file.
class Outcomes : public Cmpcpy, public ::testing::WithParamInterface<OutcomeCase> {};

#endif
