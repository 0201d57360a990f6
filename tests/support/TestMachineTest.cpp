// The skip rule of TestMachine.h, seen from outside: the test programs that
// change services under the real names, run as on a Windows machine that
// nobody declared disposable, skip every test with the reason and leave the
// machine's services and the watchdog's registration as they found them.

#include "tests/support/TestMachine.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/host/HostTestSupport.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/support/Program.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::SiblingFixture;

// Every test program with tests that install, stop, delete or restart
// services under the siblings' names or Vesk_NurvoD.
const char* const kGuardedPrograms[] = {
    "sibling_tests.exe",      "service_restart_tests.exe", "watchdog_sibling_tests.exe",
    "host_service_tests.exe", "e2e_tests.exe",             "sweep_soak_tests.exe",
    "status_program_tests.exe", "status_heartbeat_tests.exe",
};

// Takes the variable out of this process's environment for a while, so that
// a child started meanwhile does not inherit it.
class ScopedUnset {
 public:
  explicit ScopedUnset(const char* name) : name_(name) {
    DWORD size = GetEnvironmentVariableA(name, nullptr, 0);  // with the terminator
    if (size > 0) {
      std::vector<char> value(size);
      DWORD n = GetEnvironmentVariableA(name, value.data(), size);
      had_ = n < size;
      if (had_) value_.assign(value.data(), n);
    }
    SetEnvironmentVariableA(name, nullptr);
  }
  ~ScopedUnset() { SetEnvironmentVariableA(name_, had_ ? value_.c_str() : nullptr); }

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

struct ChildRun {
  DWORD ExitCode;
  std::string Output;
};

// Runs a test program of the build with Wine detection forced off and the
// disposable-machine variable unset, or set to `disposable` when given.
ChildRun RunAsOnWindows(const std::string& program, const std::string& arguments, const char* disposable = nullptr) {
  ScopedUnset unset(testsupport::kDisposableMachineVariable);
  std::vector<std::string> environment = {std::string(testsupport::kAssumeWindowsVariable) + "=1"};
  if (disposable) environment.push_back(std::string(testsupport::kDisposableMachineVariable) + "=" + disposable);
  const std::string path = testsupport::ProgramDirectory() + program;
  testsupport::Program child(path, "\"" + path + "\" " + arguments, environment);
  if (!child.Wait(120000)) return {STILL_ACTIVE, child.Output()};
  return {child.ExitCode(), child.Output()};
}

// gtest's result tags, spelled so that no tag appears whole in this file's
// own text: ctest counts a test as skipped when its output holds the skip
// tag anywhere, and a failure message quotes the expression that failed, so
// a failing check written with the tag would be reported as a skip.
const std::string kRanTag = std::string("[====") + "======] ";
const std::string kSkippedTag = std::string("[  SKIP") + "PED ] ";
const std::string kPassedTag = std::string("[  PASS") + "ED  ] ";
const std::string kFailedTag = std::string("[  FAIL") + "ED  ]";

// A child's output as a failure message shows it, with its skip tags
// defused for the same reason.
std::string Shown(std::string output) {
  const std::string defused = "[  skipped ] ";
  for (size_t at = output.find(kSkippedTag); at != std::string::npos; at = output.find(kSkippedTag, at))
    output.replace(at, kSkippedTag.size(), defused);
  return output;
}

// The count of gtest's summary line that starts with the tag and a number
// ("[  SKIPPED ] 3 tests, listed below:", not "[  SKIPPED ] Suite.Name");
// -1 when there is none.
int SummaryCount(const std::string& output, const std::string& tag) {
  for (size_t at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
    const size_t digits = at + tag.size();
    if ((at == 0 || output[at - 1] == '\n') && digits < output.size() && isdigit(static_cast<unsigned char>(output[digits])))
      return atoi(output.c_str() + digits);
  }
  return -1;
}

// Everything ran was skipped with the rule's reason, and nothing failed.
void ExpectAllSkippedForTheRule(const ChildRun& run) {
  EXPECT_EQ(0u, run.ExitCode);
  const int ran = SummaryCount(run.Output, kRanTag);
  EXPECT_GT(ran, 0);
  EXPECT_EQ(ran, SummaryCount(run.Output, kSkippedTag));
  EXPECT_EQ(0, SummaryCount(run.Output, kPassedTag));
  EXPECT_EQ(std::string::npos, run.Output.find(kFailedTag));
  EXPECT_NE(std::string::npos, run.Output.find("runs only under Wine or where HALMO_TEST_DISPOSABLE_MACHINE=1 "
                                               "declares the machine disposable"));
}

class SkipRuleTest : public testing::Test {
 protected:
  // These tests install services under the real names themselves, and have
  // test programs change them when declared disposable.
  void SetUp() override { HALMO_REQUIRE_DISPOSABLE_SERVICES(); }
};

TEST_F(SkipRuleTest, ProgramsThatChangeRealServicesSkipEverythingAndTouchNothingOnAnUndeclaredWindows) {
  // What a real server would have: the four siblings running, the watchdog
  // installed and registered.
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(testsupport::SiblingMode::Normal));
  ASSERT_TRUE(siblings.StartAll());
  DWORD processes[4];
  for (int i = 0; i < 4; ++i) processes[i] = siblings.ProcessId(testsupport::kSiblingPorts[i]);
  hosttest::RemoveServiceAndWait();
  ASSERT_TRUE(hosttest::CreateTestService("\"" + SiblingFixture::ProgramPath() +
                                          "\" --name Vesk_NurvoD --port 55059 --mode normal"));
  hosttest::WriteAppIdKey("NurvoD");
  struct Cleanup {
    ~Cleanup() {
      hosttest::RemoveServiceAndWait();
      hosttest::RemoveRegistration();
    }
  } cleanup;

  for (const char* program : kGuardedPrograms) {
    SCOPED_TRACE(program);
    ExpectAllSkippedForTheRule(RunAsOnWindows(program, ""));
  }

  for (int i = 0; i < 4; ++i) {
    const int port = testsupport::kSiblingPorts[i];
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), siblings.State(port)) << port;
    EXPECT_EQ(processes[i], siblings.ProcessId(port)) << port << " was restarted";
    EXPECT_TRUE(SiblingFixture::IsListening(port)) << port;
  }
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), hosttest::ServiceState()) << "Vesk_NurvoD was removed or started";
  EXPECT_EQ("NurvoD", hosttest::ReadString(HKEY_CLASSES_ROOT, hosttest::AppIdKeyPath(), "LocalService"));
}

// Only "1" declares the machine disposable; a fixture-using test runs then.
struct Declaration {
  const char* Value;
  bool Runs;
};

void PrintTo(const Declaration& d, std::ostream* out) { *out << '"' << d.Value << '"'; }

class DeclarationTest : public SkipRuleTest, public testing::WithParamInterface<Declaration> {};

TEST_P(DeclarationTest, OnlyTheValueOneDeclaresTheMachineDisposable) {
  ChildRun run = RunAsOnWindows("sibling_tests.exe", "--gtest_filter=SiblingTest.InstallReplacesARunningSiblingWithTheNewMode",
                                GetParam().Value);
  if (!GetParam().Runs) {
    ExpectAllSkippedForTheRule(run);
    return;
  }
  EXPECT_EQ(0u, run.ExitCode) << Shown(run.Output);
  EXPECT_EQ(1, SummaryCount(run.Output, kPassedTag)) << Shown(run.Output);
  EXPECT_EQ(-1, SummaryCount(run.Output, kSkippedTag)) << Shown(run.Output);
}

INSTANTIATE_TEST_SUITE_P(Values, DeclarationTest,
                         testing::Values(Declaration{"1", true}, Declaration{"", false}, Declaration{"0", false},
                                         Declaration{"yes", false}, Declaration{"11", false},
                                         Declaration{" 1", false}));

}  // namespace
