#include "tests/support/CheckedRule.h"

#include <windows.h>

#include <cctype>
#include <cstdio>

#include "base/Check.h"

namespace testsupport {

namespace {

// gtest's death tests match with its simple regular expressions on Windows:
// every punctuation character is escaped, and brackets exist only escaped.
std::string Literally(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::ispunct(static_cast<unsigned char>(c))) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace

void ExpectCheckStops(const CheckedRule& rule, const char* sourceFile) {
#if !defined(HALMO_CHECKS)
  GTEST_SKIP() << "this build does not check";
#endif
  // base::CheckFailed's report: "Check failed: RULE (CONDITION) at FILE(LINE)".
  const std::string report = "^" + Literally(std::string("Check failed: ") + rule.Report) + ".* at .*" +
                             Literally(std::string(sourceFile) + "(");
  EXPECT_EXIT(rule.Break(), testing::ExitedWithCode(static_cast<int>(base::kCheckFailureExitCode)), report)
      << rule.Why;
}

void EndBreak(int exitCode, const char* why) {
  fprintf(stderr, "%s\n", why);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  ExitProcess(static_cast<UINT>(exitCode));
}

}  // namespace testsupport
