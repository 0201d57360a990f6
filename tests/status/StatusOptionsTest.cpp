/*
 * Checks how command-line arguments turn into a StatusOptions, at two levels. Three tests call
 * ParseStatusOptions directly and look at its result, the filled options and the error text; the
 * last starts the program through RunStatus and looks at the exit code and both output streams.
 * Limits are tested from both sides: the largest or smallest accepted value in the first test has
 * its rejected neighbour in the second, such as 1000 and 1001 for --entries. The tests share no
 * state.
 */
#include "status/StatusOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/status/StatusTestSupport.h"

namespace {

// One options object serves all the calls here, so a parse must start again from the defaults and
// not keep what the previous one set.
TEST(StatusOptionsTest, AcceptsEachOptionOnceInAnyOrder) {
  StatusOptions options;
  std::wstring error;
  ASSERT_TRUE(ParseStatusOptions({}, &options, &error));
  EXPECT_FALSE(options.Json);
  EXPECT_EQ(10u, options.Entries);
  EXPECT_TRUE(options.LogDirectory.empty());

  // The folder holds a blank and Korean letters and must come through unchanged; 0 is the lowest
  // count --entries takes.
  ASSERT_TRUE(ParseStatusOptions({L"--log-dir", L"C:\\a b\\로그", L"--entries", L"0", L"--json"}, &options, &error))
      << error.c_str();
  EXPECT_TRUE(options.Json);
  EXPECT_EQ(0u, options.Entries);
  EXPECT_EQ(L"C:\\a b\\로그", options.LogDirectory);
  // What "C:\Logs\" typed at a prompt becomes.
  ASSERT_TRUE(ParseStatusOptions({L"--log-dir", L"C:\\Logs\""}, &options, &error));
  // Windows argument splitting reads the backslash and closing quote as an escaped quote, so the
  // argument arrives as C:\Logs" and the parser has to drop that last quote.
  EXPECT_EQ(L"C:\\Logs", options.LogDirectory);
  ASSERT_TRUE(ParseStatusOptions({L"--entries", L"1000"}, &options, &error));
  EXPECT_EQ(1000u, options.Entries);
  ASSERT_TRUE(ParseStatusOptions({L"--help"}, &options, &error));
  EXPECT_TRUE(options.Help);
  EXPECT_EQ(60u, options.WindowMinutes);
  ASSERT_TRUE(ParseStatusOptions({L"--window", L"1"}, &options, &error));
  EXPECT_EQ(1u, options.WindowMinutes);
  ASSERT_TRUE(ParseStatusOptions({L"--json", L"--window", L"1440"}, &options, &error));
  EXPECT_EQ(1440u, options.WindowMinutes);
  ASSERT_TRUE(ParseStatusOptions({L"--version"}, &options, &error));
  EXPECT_TRUE(options.Version);
  ASSERT_TRUE(ParseStatusOptions({L"--json", L"--version"}, &options, &error));
  EXPECT_TRUE(options.Version && options.Json);
  // --version tolerates --timeout and --json beside it; with --entries or --check it is refused,
  // as the tests below show.
  ASSERT_TRUE(ParseStatusOptions({L"--version", L"--timeout", L"2"}, &options, &error));
  EXPECT_EQ(2u, options.TimeoutSeconds);

  // One check per thing: the watchdog, or a sibling by its service name,
  // its label or its port, in any case.
  ASSERT_TRUE(ParseStatusOptions({}, &options, &error));
  EXPECT_EQ(CheckScope::All, options.Check);
  EXPECT_EQ(3u, options.FlapCount);
  // The call before the last left 2 here, so 10 proves that an empty argument list restores the
  // default.
  EXPECT_EQ(10u, options.TimeoutSeconds);
  ASSERT_TRUE(ParseStatusOptions({L"--check", L"Watchdog"}, &options, &error));
  EXPECT_EQ(CheckScope::Watchdog, options.Check);
  // Three spellings of one sibling: its service name, its label in lower case and its port. All
  // must give row 2, the third sibling counted from zero.
  for (const wchar_t* name : {L"VozurirErodevIzudeva40", L"veskbox", L"55053"}) {
    ASSERT_TRUE(ParseStatusOptions({L"--check", name, L"--flap-count", L"5", L"--timeout", L"3600"}, &options, &error))
        << error.c_str();
    EXPECT_EQ(CheckScope::Sibling, options.Check);
    EXPECT_EQ(2, options.CheckRow);
    EXPECT_EQ(5u, options.FlapCount);
    EXPECT_EQ(3600u, options.TimeoutSeconds);
  }
}

TEST(StatusOptionsTest, RejectsBadArgumentsWithAReason) {
  // Each inner list is one whole command line. The twenty-digit number is larger than 64 bits can
  // hold, so it must be refused and not wrap into the range. L" 5" and L"1x" demand digits alone,
  // and L"--JSON" shows that option names, unlike the values of --check, depend on case. 55055 is
  // one past the last sibling's port.
  const std::vector<std::vector<std::wstring>> bad = {
      {L"--entries"},          {L"--entries", L"-1"},  {L"--entries", L"1001"}, {L"--entries", L"99999999999999999999"},
      {L"--entries", L"1x"},   {L"--entries", L""},    {L"--entries", L" 5"},   {L"--entries", L"5", L"--entries", L"6"},
      {L"--json", L"--json"},  {L"--log-dir"},         {L"--log-dir", L""},     {L"--bogus"},
      {L"json"},               {L"--help", L"--json"}, {L"--JSON"},
      {L"--window"},           {L"--window", L"0"},    {L"--window", L"1441"},  {L"--window", L"-5"},
      {L"--window", L"1h"},    {L"--window", L"5", L"--window", L"6"},          {L"--version", L"--entries", L"3"},
      {L"--version", L"--version"},
      {L"--check"},            {L"--check", L"Vesk"},  {L"--check", L"55055"},  {L"--check", L"all"},
      {L"--check", L"MarnD", L"--check", L"VeskD"},   {L"--flap-count", L"0"}, {L"--flap-count", L"1001"},
      {L"--timeout", L"0"},    {L"--timeout", L"3601"}, {L"--timeout", L"1.5"}, {L"--version", L"--check", L"MarnD"},
  };
  for (const auto& arguments : bad) {
    // Fresh for each case, so that a reason left by the previous case cannot satisfy the check for
    // a non-empty error.
    StatusOptions options;
    std::wstring error;
    std::wstring joined;
    // Brackets make an empty argument or a leading blank visible in a failure message, as in
    // [--entries][ 5].
    for (const auto& a : arguments) joined += L"[" + a + L"]";
    EXPECT_FALSE(ParseStatusOptions(arguments, &options, &error)) << statustest::Cp949(joined);
    EXPECT_FALSE(error.empty()) << statustest::Cp949(joined);
  }
}

// The reason is what an operator reads at the prompt: one case for each.
TEST(StatusOptionsTest, NamesTheReasonForBadArguments) {
  // The texts are compared whole. Some cases also fix which reason wins: a repeated --entries
  // without a value is "given twice", not "needs a value". A lone quote as the folder is empty
  // once its closing quote is dropped, so it counts as no folder.
  const struct {
    std::vector<std::wstring> Arguments;
    const wchar_t* Error;
  } cases[] = {
      {{L"--entries"}, L"--entries needs a value"},
      {{L"--json", L"--check"}, L"--check needs a value"},
      {{L"--entries", L"1001"}, L"--entries takes a number from 0 to 1000, not \"1001\""},
      {{L"--window", L"0"}, L"--window takes minutes from 1 to 1440, not \"0\""},
      {{L"--timeout", L"1.5"}, L"--timeout takes seconds from 1 to 3600, not \"1.5\""},
      {{L"--entries", L"5", L"--entries", L"6"}, L"--entries is given twice"},
      {{L"--entries", L"5", L"--entries"}, L"--entries is given twice"},
      {{L"--json", L"--json"}, L"--json is given twice"},
      {{L"--version", L"--version"}, L"--version is given twice"},
      {{L"--check", L"MarnD", L"--check", L"VeskD"}, L"--check is given twice"},
      {{L"--log-dir", L"\""}, L"--log-dir needs a folder"},
      {{L"--json", L"--help"}, L"--help stands alone"},
      {{L"--bogus"}, L"unknown argument \"--bogus\""},
      {{L"--version", L"--entries", L"3"}, L"--version stands alone or with --json and --timeout"},
      {{L"--check", L"Vesk"},
       L"--check takes watchdog or a sibling (VeskD, MarnD, VozurirErodevIzudeva40, Vesk_VididE, its label or its "
       L"port), not \"Vesk\""},
  };
  for (const auto& c : cases) {
    StatusOptions options;
    std::wstring error;
    EXPECT_FALSE(ParseStatusOptions(c.Arguments, &options, &error)) << statustest::Cp949(c.Error);
    EXPECT_EQ(std::wstring(c.Error), error) << statustest::Cp949(error);
  }
}

// Bad arguments end the program with 3 (UNKNOWN): the plugin line on
// standard output, a reason and the usage line on standard error; with
// --json, one JSON object on standard output. Nothing is asked of the
// services or the ports first.
TEST(StatusOptionsTest, ProgramExitsWithThreeAndSaysWhy) {
  // A missing value, numbers above and below the range, and an unknown option all have to end the
  // same way.
  for (const wchar_t* arguments : {L"--entries", L"--entries 1001", L"--entries -3", L"--frobnicate", L"--window 0",
                                   L"--log-dir"}) {
    const statustest::StatusRun run = statustest::RunStatus(arguments);
    EXPECT_EQ(3u, run.ExitCode) << statustest::Cp949(arguments);
    // A find result of 0 means that the output starts with this text.
    EXPECT_EQ(0u, run.Output.find(L"VESK_NURVOD UNKNOWN - bad arguments: ")) << statustest::Cp949(run.Output);
    EXPECT_EQ(1u, run.Lines().size()) << statustest::Cp949(run.Output);
    EXPECT_EQ(0u, run.Errors.find(L"Halmo_Status: ")) << statustest::Cp949(run.Errors);
    // The newline in front requires the usage to start a line of its own, after the reason.
    EXPECT_NE(std::wstring::npos, run.Errors.find(std::wstring(L"\n") + kStatusUsage + L"\n"))
        << statustest::Cp949(run.Errors);
  }
  // JSON is chosen even when parsing fails before --json is reached, as with "--entries x --json",
  // or when --json is itself the repeated argument.
  for (const wchar_t* arguments : {L"--json --json", L"--json --window 99999", L"--entries x --json"}) {
    const statustest::StatusRun run = statustest::RunStatus(arguments);
    EXPECT_EQ(3u, run.ExitCode) << statustest::Cp949(arguments);
    EXPECT_TRUE(run.Errors.empty()) << statustest::Cp949(run.Errors);
    // Fixes the order and indentation of the first fields as well as their values.
    EXPECT_EQ(0u, run.Output.find(L"{\n  \"schemaVersion\": 2,\n  \"status\": \"unknown\",\n  \"exitCode\": 3,\n"))
        << statustest::Cp949(run.Output);
    EXPECT_NE(std::wstring::npos, run.Output.find(L"\"argumentError\": \"")) << statustest::Cp949(run.Output);
    // The closing brace at the very end shows that the object was written to its end.
    EXPECT_EQ(L"}\n", run.Output.substr(run.Output.size() - 2)) << statustest::Cp949(run.Output);
  }
  // Asking for help is no error: it exits with 0 and the usage goes to standard output, not to
  // standard error.
  const statustest::StatusRun help = statustest::RunStatus(L"--help");
  EXPECT_EQ(0u, help.ExitCode);
  EXPECT_EQ(std::wstring(kStatusUsage) + L"\n", help.Output);
}

}  // namespace
