#pragma once
// Checked rules (base/Check.h) broken on purpose. A check that fires ends the
// process it runs in, so each rule is broken in a helper program of the
// tests' own, one case per run, and the test watches that program end with
// the check's exit code and report.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace testsupport {

struct BrokenRule {
  const char* Case;    // the helper's argument
  const char* Report;  // what the report must name
  const char* Why;     // what would happen without the check
};

inline void PrintTo(const BrokenRule& rule, std::ostream* out) { *out << rule.Case; }

// The case as a test name: "close-on-event-thread" gives "close_on_event_thread".
std::string BrokenRuleName(const testing::TestParamInfo<BrokenRule>& info);

// Runs <program directory><helper> with the rule's case and expects it to end
// at once with the check's exit code and a report that names the rule and a
// place in sourceFile. Skips the test in a build without checks.
void ExpectCheckStops(const char* helper, const BrokenRule& rule, const char* sourceFile);

}  // namespace testsupport
