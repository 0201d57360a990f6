/*
 * Runs a helper program that breaks one checked rule, then compares its exit code and captured
 * output with what the rule expects.
 */
#include "tests/support/BrokenRule.h"

#include "base/Check.h"
#include "tests/support/Program.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

std::string BrokenRuleName(const testing::TestParamInfo<BrokenRule>& info) {
  std::string name = info.param.Case;
  for (char& c : name) {
    // GoogleTest accepts only letters, digits and underscores in a parameterized test's name.
    if (c == '-') c = '_';
  }
  return name;
}

void ExpectCheckStops(const char* helper, const BrokenRule& rule, const char* sourceFile) {
#if !defined(HALMO_CHECKS)
  GTEST_SKIP() << "this build does not check";
#endif
  const std::string path = ProgramDirectory() + helper;
  Program program(path, "\"" + path + "\" " + rule.Case);
  ASSERT_TRUE(program.Started()) << path;
  ASSERT_TRUE(program.Wait(30000)) << "still running: " << rule.Why;
  EXPECT_EQ(base::kCheckFailureExitCode, program.ExitCode()) << rule.Why;
  const std::string output = program.Output();
  // Position 0 is required, so any output ahead of the report fails the test too.
  EXPECT_EQ(0u, output.find("Check failed: ")) << output;
  EXPECT_NE(std::string::npos, output.find(rule.Report)) << output;
  EXPECT_NE(std::string::npos, output.find(std::string(sourceFile) + "(")) << output;
}

}  // namespace testsupport
