#pragma once
// Checked rules (base/Check.h) broken on purpose, beside the tests of their
// unit. A check that fires ends the process it runs in, so each rule is
// broken in a death test: gtest runs the breaking code in a fresh run of the
// test program (EXPECT_EXIT) and watches that run end with the check's exit
// code and report.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace testsupport {

struct CheckedRule {
  const char* Name;    // the case in the test's name
  void (*Break)();     // breaks the rule; returns only when nothing stopped it
  const char* Report;  // what the report must name
  const char* Why;     // what would happen without the check
};

inline void PrintTo(const CheckedRule& rule, std::ostream* out) { *out << rule.Name; }
inline std::string CheckedRuleName(const testing::TestParamInfo<CheckedRule>& info) { return info.param.Name; }

// Runs rule.Break in a death test and expects it to end at once with the
// check's exit code and a report that names the rule and a place in
// sourceFile. Skips the test in a build without checks.
void ExpectCheckStops(const CheckedRule& rule, const char* sourceFile);

// For a Break: ends its run at once with a line on standard error, when the
// case could not be set up (exit 2) or the broken rule hung it (exit 3),
// which the check should have prevented. gtest waits for the run without a
// bound, so a Break that could hang ends itself this way.
[[noreturn]] void EndBreak(int exitCode, const char* why);

}  // namespace testsupport
