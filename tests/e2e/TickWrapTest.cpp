// The installed watchdog and the status command on a machine that has been
// up for 49.7 days, so that the 32-bit tick (GetTickCount, 2^32 ms) wraps
// during the test: a sibling stopped before the last minute boundary before
// the wrap and one stopped before the first boundary after it are each
// restarted by that boundary's sweep, and the status command judges the
// heartbeat alike on both sides of the wrap (current, stale, from an earlier
// boot), a heartbeat written before the wrap and read after it included.
//
// The machine is a Linux time namespace of the test's prefix group
// (HALMO_PREFIX_CLOCK=wrap, see cmake/wine-run): the wrap falls a few seconds
// after the first minute boundary that is at least the lead after the
// group's server started, wherever in the minute that was. Where the group
// runs on the machine's own clocks (no time namespace can be made), the
// test skips.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "tests/sibling/RestartEntries.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/status/StatusTestSupport.h"
#include "tests/support/LogTail.h"
#include "tests/support/Program.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"
#include "watchdog/HeartbeatKey.h"

namespace {

using testsupport::LogTail;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;
using statustest::RunningWatchdog;
using testsupport::WaitFor;

constexpr ULONGLONG kWrapTick = 1ULL << 32;

// The heartbeat's key, from its one home.
std::string HeartbeatKey() {
  char path[320];
  return heartbeat::KeyPath("Vesk_NurvoD", path) ? path : "";
}

ULONGLONG ReadQword(const char* name) {
  ULONGLONG value = 0;
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, HeartbeatKey().c_str(), name, RRF_RT_REG_QWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

DWORD SweepCount() {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, HeartbeatKey().c_str(), heartbeat::kSweepCount, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

bool WriteSweepTick(ULONGLONG tick) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, HeartbeatKey().c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
  const bool written = RegSetValueExA(key, heartbeat::kLastSweepTick, 0, REG_QWORD,
                                      reinterpret_cast<const BYTE*>(&tick), sizeof tick) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

ULONGLONG RestartTick(int port) {
  char name[128];
  if (!heartbeat::SiblingValueName(testsupport::SiblingServiceName(port), heartbeat::kLastRestartTick, name)) return 0;
  return ReadQword(name);
}

// UTC milliseconds since 1970. Minute boundaries are the same in local time
// (every zone is a whole number of minutes away).
ULONGLONG WallMs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  return ticks / 10000 - heartbeat::kSecondsFrom1601To1970 * 1000;
}

// The status command's view of the heartbeat, from its JSON.
struct Judged {
  std::wstring State;  // watchdog.heartbeat.state
  long long AgeSeconds = -1;
  std::wstring Output;
};

std::wstring ValueAfter(const std::wstring& json, const std::wstring& key, size_t from) {
  const size_t at = json.find(L"\"" + key + L"\": ", from);
  if (at == std::wstring::npos) return std::wstring();
  const size_t begin = at + key.size() + 4;
  if (begin < json.size() && json[begin] == L'"') {
    const size_t end = json.find(L'"', begin + 1);
    return end == std::wstring::npos ? std::wstring() : json.substr(begin + 1, end - begin - 1);
  }
  return json.substr(begin, json.find_first_of(L",\n}", begin) - begin);
}

Judged Judge(const std::string& logDirectory) {
  const statustest::StatusRun run =
      statustest::RunStatus(L"--json --log-dir \"" + std::wstring(logDirectory.begin(), logDirectory.end()) + L"\"");
  Judged judged;
  judged.Output = run.Output;
  const size_t heartbeatAt = run.Output.find(L"\"heartbeat\": {", run.Output.find(L"\"watchdog\": {"));
  if (heartbeatAt == std::wstring::npos) return judged;
  judged.State = ValueAfter(run.Output, L"state", heartbeatAt);
  const std::wstring age = ValueAfter(run.Output, L"ageSeconds", heartbeatAt);
  if (!age.empty() && age != L"null") judged.AgeSeconds = std::stoll(age);
  return judged;
}

// The three judgements of the heartbeat, made now: the watchdog's own
// (current), its tick put 130 s back (stale: the product's threshold is
// 120 s) and an hour ahead (from an earlier boot); the watchdog's tick is put
// back as it was. `side` names the side of the wrap in messages.
void ExpectTheThreeJudgements(const std::string& logDirectory, const char* side) {
  SCOPED_TRACE(side);
  const ULONGLONG own = ReadQword(heartbeat::kLastSweepTick);
  ASSERT_NE(0u, own);
  const Judged current = Judge(logDirectory);
  EXPECT_EQ(L"current", current.State) << statustest::Cp949(current.Output);
  EXPECT_GE(current.AgeSeconds, 0);
  EXPECT_LE(current.AgeSeconds, 62) << "the last sweep is at most a minute and its start old";

  ASSERT_TRUE(WriteSweepTick(GetTickCount64() - 130000));
  const Judged stale = Judge(logDirectory);
  EXPECT_EQ(L"stale", stale.State) << statustest::Cp949(stale.Output);
  EXPECT_GE(stale.AgeSeconds, 130);

  ASSERT_TRUE(WriteSweepTick(GetTickCount64() + 3600000));
  const Judged earlier = Judge(logDirectory);
  EXPECT_EQ(L"earlierBoot", earlier.State) << statustest::Cp949(earlier.Output);

  ASSERT_TRUE(WriteSweepTick(own));
}

// Stops the sibling, then waits for the next minute boundary's sweep to
// restart it: its two entries, its restart record, RUNNING and listening
// again. The boundary must be at least a second away, so that the stop comes
// before it.
void ExpectRestartAtTheNextBoundary(SiblingFixture& siblings, const std::string& logDirectory, int port) {
  SCOPED_TRACE(testsupport::SiblingServiceName(port));
  LogTail log(logDirectory);
  const DWORD sweepsBefore = SweepCount();
  ASSERT_TRUE(siblings.Stop(port));
  // The boundary is under a minute away; the restart's pause and start
  // follow it, on a loaded machine after a while.
  ASSERT_TRUE(log.WaitForEntries(2, 120000)) << "no restart at the next boundary";
  EXPECT_EQ("", testsupport::RestartProblems(log.Entries(), {port}));
  EXPECT_GT(SweepCount(), sweepsBefore);
  EXPECT_TRUE(WaitFor([&] { return RestartTick(port) != 0; }, 10000));
  EXPECT_TRUE(siblings.WaitForState(port, SERVICE_RUNNING)) << port;
  EXPECT_TRUE(SiblingFixture::WaitListening(port, true)) << port;
}

TEST(TickWrapTest, InstalledWatchdogAndStatusCommandWorkAlikeBeforeAndAfterTheTickWraps) {
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  const ULONGLONG startTick = GetTickCount64();
  if (startTick >= kWrapTick || kWrapTick - startTick > 10 * 60000) {
    GTEST_SKIP() << "the 32-bit tick does not wrap within ten minutes here (tick " << startTick
                 << "): the test's prefix group has no clock of its own (see cmake/wine-run, HALMO_PREFIX_CLOCK)";
  }
  SiblingFixture siblings;
  ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
  ASSERT_TRUE(siblings.StartAll());
  const RunningWatchdog watchdog;
  ASSERT_TRUE(watchdog.ok());
  const std::string logs = watchdog.LogDirectory() + "\\";
  // Its first sweep, at once, finds every sibling up.
  ASSERT_TRUE(WaitFor([] { return SweepCount() >= 1; }, 30000));

  // The minute boundary before the wrap, on the wall clock; the set-up must
  // have ended a second before it, so that a sibling stopped now is down at
  // its sweep.
  const ULONGLONG wrapWallMs = WallMs() + (kWrapTick - GetTickCount64());
  const ULONGLONG boundaryBeforeMs = wrapWallMs / 60000 * 60000;
  const ULONGLONG readyMs = WallMs();
  ASSERT_LT(readyMs + 1000, boundaryBeforeMs)
      << "the set-up took " << (GetTickCount64() - startTick) / 1000.0
      << " s, past the last minute boundary before the wrap: HALMO_WRAP_LEAD_SECONDS gives it more time";

  // The boundary a minute before that one may still be ahead: its sweep
  // must have passed, so that the sibling stopped below is restarted by the
  // boundary before the wrap and not by the one before it.
  const ULONGLONG boundaryBeforeThatMs = boundaryBeforeMs - 60000;
  if (WallMs() < boundaryBeforeThatMs + 5000) {
    const ULONGLONG waitMs = boundaryBeforeThatMs + 5000 - WallMs();
    ASSERT_TRUE(WaitFor([&] { return WallMs() >= boundaryBeforeThatMs + 5000; }, static_cast<DWORD>(waitMs) + 5000));
  }

  // Before the wrap: the status command's three judgements, then a restart
  // at the boundary, whose sweep begins before the wrap.
  ExpectTheThreeJudgements(logs, "before the wrap");
  ASSERT_LT(GetTickCount64(), kWrapTick) << "the judgements before the wrap ended after it";
  ASSERT_LT(WallMs() + 1000, boundaryBeforeMs) << "the judgements before the wrap took until its boundary";
  ExpectRestartAtTheNextBoundary(siblings, logs, 55052);
  const ULONGLONG sweepBefore = ReadQword(heartbeat::kLastSweepTick);
  EXPECT_LT(sweepBefore, kWrapTick) << "the boundary's sweep began after the wrap";

  // The wrap: the 32-bit tick starts again at 0; the 64-bit one goes on.
  ASSERT_TRUE(WaitFor([] { return GetTickCount64() > kWrapTick + 500; }, 90000));
  EXPECT_LT(GetTickCount(), 60000u);

  // After the wrap: the same judgements, the watchdog's own heartbeat still
  // the one written before the wrap; then a restart at the next boundary,
  // whose sweep and restart are both after it.
  EXPECT_EQ(sweepBefore, ReadQword(heartbeat::kLastSweepTick));
  ExpectTheThreeJudgements(logs, "after the wrap, the last sweep before it");
  ExpectRestartAtTheNextBoundary(siblings, logs, 55053);
  EXPECT_GT(ReadQword(heartbeat::kLastSweepTick), kWrapTick);
  EXPECT_GT(RestartTick(55053), kWrapTick);
  ExpectTheThreeJudgements(logs, "after the wrap, the last sweep after it");
}

}  // namespace
