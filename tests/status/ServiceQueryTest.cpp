/*
 * Checks the pure text helpers behind the status report: cutting a service command line down to
 * its executable, naming service states and start types, and wording ages and Unix times. The
 * cases need no installed service, only the SystemRoot variable.
 */
#include "status/ServiceQuery.h"

#include <gtest/gtest.h>

#include <string>

#include "status/TimeText.h"
#include "tests/status/StatusTestSupport.h"

namespace {

// The program a service command line runs: the log folder is found beside it.
TEST(ServiceQueryTest, ProgramOfCommandLineTakesTheExecutableAlone) {
  wchar_t root[MAX_PATH] = {};
  // Stops here if the variable is unset, since the expected path of the %SystemRoot% case is built
  // from it.
  ASSERT_GT(GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH), 0u);
  const struct {
    const wchar_t* CommandLine;
    std::wstring Program;
  } cases[] = {
      {L"\"C:\\Program Files\\Halmo\\Halmo_01.exe\"", L"C:\\Program Files\\Halmo\\Halmo_01.exe"},
      {L"\"C:\\Program Files\\Halmo\\Halmo_01.exe\" -x", L"C:\\Program Files\\Halmo\\Halmo_01.exe"},
      {L"  \"C:\\a\\b.exe", L"C:\\a\\b.exe"},
      {L"C:\\Halmo\\Halmo_01.exe", L"C:\\Halmo\\Halmo_01.exe"},
      {L"C:\\Halmo\\HALMO_01.EXE --name x", L"C:\\Halmo\\HALMO_01.EXE"},
      {L"C:\\Halmo\\Halmo_01", L"C:\\Halmo\\Halmo_01"},
      {L"%SystemRoot%\\Halmo\\Halmo_01.exe", std::wstring(root) + L"\\Halmo\\Halmo_01.exe"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Program, ProgramOfCommandLine(c.CommandLine)) << statustest::Cp949(c.CommandLine);
  }
}

TEST(ServiceQueryTest, NamesOfStatesStartTypesAndAges) {
  EXPECT_STREQ(L"running", ServiceStateName(SERVICE_RUNNING));
  EXPECT_STREQ(L"stopped", ServiceStateName(SERVICE_STOPPED));
  // Windows numbers service states from 1, so 0 matches none and must fall back.
  EXPECT_STREQ(L"unknown", ServiceStateName(0));
  EXPECT_STREQ(L"automatic", StartTypeName(SERVICE_AUTO_START));
  EXPECT_STREQ(L"manual", StartTypeName(SERVICE_DEMAND_START));
  EXPECT_STREQ(L"disabled", StartTypeName(SERVICE_DISABLED));
  EXPECT_STREQ(L"unknown", StartTypeName(0xFFFFFFFF));
  EXPECT_EQ(L"59 s", DescribeAge(59));
  EXPECT_EQ(L"1 min", DescribeAge(60));
  // 7559 seconds: the odd 59 are dropped, not rounded up to 6 min.
  EXPECT_EQ(L"2 h 5 min", DescribeAge(2 * 3600 + 5 * 60 + 59));
  EXPECT_EQ(L"3 days", DescribeAge(3 * 86400 + 7));
  EXPECT_EQ(L"in the future (the clock was set back)", DescribeAge(-1));
  // The heartbeat's times: up to 9999-12-31 they are ISO 8601; after that
  // they are no date, never an invalid text.
  std::wstring iso;
  EXPECT_TRUE(IsoFromUnixSeconds(0, &iso));
  // 253402300800 is 10000-01-01 00:00 UTC; two days less stays in December 9999 under any time
  // zone offset.
  EXPECT_TRUE(IsoFromUnixSeconds(253402300800ULL - 86400 * 2, &iso));
  EXPECT_EQ(0u, iso.find(L"9999-12-")) << std::string(iso.begin(), iso.end());
  EXPECT_FALSE(IsoFromUnixSeconds(253402300800ULL, &iso));
  // The largest 64-bit count must be refused too, not wrap round into a plausible date.
  EXPECT_FALSE(IsoFromUnixSeconds(~0ULL, &iso));
}

}  // namespace
