// EventSocket's checked rules, each broken in a program of the tests' own
// (CheckHelper.cpp), since a check that fires ends the process it runs in.
#include <gtest/gtest.h>

#include <string>

#include "base/Check.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

struct BrokenRule {
  const char* Case;    // the helper's argument
  const char* Report;  // what the report must name
  const char* Why;     // what would happen without the check
};

void PrintTo(const BrokenRule& rule, std::ostream* out) { *out << rule.Case; }

class EventSocketCheckTest : public testing::TestWithParam<BrokenRule> {};

TEST_P(EventSocketCheckTest, StopsTheProcessWithAReportOnStandardError) {
#if !defined(HALMO_CHECKS)
  GTEST_SKIP() << "this build does not check";
#endif
  const BrokenRule& rule = GetParam();
  const std::string path = testsupport::ProgramDirectory() + "net_check_helper.exe";
  hosttest::Program helper(path, "\"" + path + "\" " + rule.Case);
  ASSERT_TRUE(helper.Started());
  ASSERT_TRUE(helper.Wait(30000)) << "still running: " << rule.Why;
  EXPECT_EQ(base::kCheckFailureExitCode, helper.ExitCode()) << rule.Why;
  const std::string output = helper.Output();
  EXPECT_EQ(0u, output.find("Check failed: ")) << output;
  EXPECT_NE(std::string::npos, output.find(rule.Report)) << output;
  EXPECT_NE(std::string::npos, output.find("EventSocket.cpp(")) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EventSocketCheckTest,
    testing::Values(
        BrokenRule{"close-on-event-thread", "Close on the socket's own event thread",
                   "the event thread would wait for its own end for ever"},
        BrokenRule{"create-when-open", "Create on an open socket",
                   "the open socket, its events and its thread would be abandoned"},
        BrokenRule{"accept-into-open", "Accept into an open target",
                   "the target's socket, events and thread would be abandoned"}),
    [](const testing::TestParamInfo<BrokenRule>& info) {
      std::string name = info.param.Case;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
