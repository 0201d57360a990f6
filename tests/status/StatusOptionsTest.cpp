#include "status/StatusOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/status/StatusTestSupport.h"

namespace {

TEST(StatusOptionsTest, AcceptsEachOptionOnceInAnyOrder) {
  StatusOptions options;
  std::wstring error;
  ASSERT_TRUE(ParseStatusOptions({}, &options, &error));
  EXPECT_FALSE(options.Json);
  EXPECT_EQ(10u, options.Entries);
  EXPECT_TRUE(options.LogDirectory.empty());

  ASSERT_TRUE(ParseStatusOptions({L"--log-dir", L"C:\\a b\\로그", L"--entries", L"0", L"--json"}, &options, &error))
      << error.c_str();
  EXPECT_TRUE(options.Json);
  EXPECT_EQ(0u, options.Entries);
  EXPECT_EQ(L"C:\\a b\\로그", options.LogDirectory);
  // What "C:\Logs\" typed at a prompt becomes.
  ASSERT_TRUE(ParseStatusOptions({L"--log-dir", L"C:\\Logs\""}, &options, &error));
  EXPECT_EQ(L"C:\\Logs", options.LogDirectory);
  ASSERT_TRUE(ParseStatusOptions({L"--entries", L"1000"}, &options, &error));
  EXPECT_EQ(1000u, options.Entries);
  ASSERT_TRUE(ParseStatusOptions({L"--help"}, &options, &error));
  EXPECT_TRUE(options.Help);
}

TEST(StatusOptionsTest, RejectsBadArgumentsWithAReason) {
  const std::vector<std::vector<std::wstring>> bad = {
      {L"--entries"},          {L"--entries", L"-1"},  {L"--entries", L"1001"}, {L"--entries", L"99999999999999999999"},
      {L"--entries", L"1x"},   {L"--entries", L""},    {L"--entries", L" 5"},   {L"--entries", L"5", L"--entries", L"6"},
      {L"--json", L"--json"},  {L"--log-dir"},         {L"--log-dir", L""},     {L"--bogus"},
      {L"json"},               {L"--help", L"--json"}, {L"--JSON"},
  };
  for (const auto& arguments : bad) {
    StatusOptions options;
    std::wstring error;
    std::wstring joined;
    for (const auto& a : arguments) joined += L"[" + a + L"]";
    EXPECT_FALSE(ParseStatusOptions(arguments, &options, &error)) << statustest::Cp949(joined);
    EXPECT_FALSE(error.empty()) << statustest::Cp949(joined);
  }
}

// Bad arguments end the program with 4, a reason and the usage line on
// standard error, and nothing on standard output; nothing is asked of the
// services or the ports first.
TEST(StatusOptionsTest, ProgramExitsWithFourAndTheUsageLine) {
  for (const wchar_t* arguments : {L"--entries", L"--entries 1001", L"--entries -3", L"--frobnicate", L"--json --json",
                                   L"--log-dir"}) {
    const statustest::StatusRun run = statustest::RunStatus(arguments);
    EXPECT_EQ(4u, run.ExitCode) << statustest::Cp949(arguments);
    EXPECT_TRUE(run.Output.empty()) << statustest::Cp949(run.Output);
    EXPECT_EQ(0u, run.Errors.find(L"Halmo_Status: ")) << statustest::Cp949(run.Errors);
    EXPECT_NE(std::wstring::npos, run.Errors.find(std::wstring(L"\r\n") + kStatusUsage + L"\r\n"))
        << statustest::Cp949(run.Errors);
  }
  const statustest::StatusRun help = statustest::RunStatus(L"--help");
  EXPECT_EQ(0u, help.ExitCode);
  EXPECT_EQ(std::wstring(kStatusUsage) + L"\r\n", help.Output);
}

}  // namespace
