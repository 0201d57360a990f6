// LogWriter's checked rule, broken in a program of the tests' own
// (CheckHelper.cpp), since a check that fires ends the process it runs in.
#include <gtest/gtest.h>

#include "tests/support/BrokenRule.h"

namespace {

using testsupport::BrokenRule;

class LogWriterCheckTest : public testing::TestWithParam<BrokenRule> {};

TEST_P(LogWriterCheckTest, StopsTheProcessWithAReportOnStandardError) {
  testsupport::ExpectCheckStops("log_check_helper.exe", GetParam(), "LogWriter.cpp");
}

INSTANTIATE_TEST_SUITE_P(Rules, LogWriterCheckTest,
                         testing::Values(BrokenRule{"stop-on-writer-thread", "Stop on a thread of the writer",
                                                    "the rotation thread would wait for its own end for ever"}),
                         testsupport::BrokenRuleName);

}  // namespace
