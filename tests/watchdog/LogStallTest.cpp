// The watchdog while a write of its log hangs (a scanning filter, a failing
// disk, a share that does not answer): the schedule, the restarts of the
// test's own siblings and the stop go on as if the log were healthy, the
// heartbeat shows the stall, and once the write returns every entry is in the
// file, whole and in order. The hang is the log writer's write seam; the
// siblings, the Service Control Manager, the registry and the file are real.
// Each test starts the process-wide writer of its own process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "watchdog/Watchdog.h"
#include "log/LogWriter.h"
#include "log/WriteLog.h"
#include "tests/log/HangingWrite.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/support/LogTail.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/ProgramLogFolder.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"
#include "watchdog/Heartbeat.h"
#include "watchdog/HeartbeatKey.h"
#include "watchdog/LogHealth.h"
#include "watchdog/ServiceChecker.h"

using testsupport::LogTail;
using testsupport::SiblingFixture;
using testsupport::SiblingMode;
using testsupport::WaitFor;

namespace {

constexpr int kVeskD = 55051;
constexpr int kMarnD = 55052;
// A service of the tests' own, never started, whose key carries the heartbeat
// (the heartbeat opens a service's key and never makes one).
constexpr char kBeatService[] = "HalmoStallBeat";

// A "minute" of five seconds: the schedule's clock always reads second 55.
void ReadSecond55(void*, std::tm* now) {
  *now = std::tm{};
  now->tm_sec = 55;
}

ULONGLONG ReadBeat(const char* value) {
  char path[320];
  if (!heartbeat::KeyPath(kBeatService, path)) return ~0ULL;
  ULONGLONG data = 0;
  DWORD size = sizeof data;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, path, value, RRF_RT_REG_DWORD | RRF_RT_REG_QWORD, nullptr, &data, &size) !=
      ERROR_SUCCESS) {
    return ~0ULL;
  }
  return data;
}

const std::wstring kStopRefused = L"* ERROR : %s 서비스가 이미 중단되었거나 중단에 실패하였습니다.\r\n";
const std::wstring kRestarted = L"* SUCCESS : %s 서비스가 정상적으로 재시작되었습니다.\r\n";
std::wstring For(const std::wstring& text, const wchar_t* service) {
  std::wstring out = text;
  out.replace(out.find(L"%s"), 2, service);
  return out;
}

class LogStallTest : public testing::Test {
 protected:
  void SetUp() override {
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    ASSERT_TRUE(siblings.InstallAll(SiblingMode::Normal));
    ASSERT_TRUE(siblings.StartAll());
    const base::ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager.valid());
    const std::string binary = "\"" + SiblingFixture::ProgramPath() + "\"";
    beatService.reset(CreateServiceA(manager.get(), kBeatService, kBeatService, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(beatService.valid()) << GetLastError();

    LogWriter::Hooks hooks = LogWriter::RealHooks();
    hooks.AppendToFile = [](void* test, base::File& file, const void* bytes, DWORD size, DWORD* written) {
      return static_cast<LogStallTest*>(test)->hang.Append(file, bytes, size, written);
    };
    hooks.CloseFile = [](void* test, base::File& file) { static_cast<LogStallTest*>(test)->close.Close(file); };
    hooks.Context = this;
    SetEvent(close.Released.get());  // closes go through until a test holds them
    TheLogWriter().SetHooksForTesting(hooks);
    ASSERT_TRUE(beat.Start(kBeatService));
    health.Start(kBeatService);
    // The writer tells the case's own record, as the watchdog's tells its.
    LogWriter::Callbacks toHealth{};
    toHealth.WroteEntries = [](void* record, ULONGLONG lastWriteTick) {
      static_cast<LogHealth*>(record)->WritesFinished(lastWriteTick);
    };
    toHealth.EntryOwed = [](void* record) { static_cast<LogHealth*>(record)->EntryOwed(); };
    toHealth.Context = &health;
    ASSERT_TRUE(TheLogWriter().Start("Vesk_NurvoD", toHealth));
    ASSERT_TRUE(TheLogWriter().WaitForFirstOpening(30000));
  }
  void TearDown() override {
    hang.Release();
    SetEvent(close.Released.get());
    checker.Stop();
    beat.Stop();
    health.Stop();
    TheLogWriter().Stop();
    if (beatService) {
      char path[320];
      if (heartbeat::KeyPath(kBeatService, path)) RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
      DeleteService(beatService.get());
    }
  }

  // A write held: an entry of the test's own goes to the writer, whose write
  // of it then waits.
  void HoldAWrite() {
    hang.Hold();
    WriteLog("before the hang\r\n");
    ASSERT_TRUE(WaitFor([&] { return hang.WritesHeld() == 1; }, 10000));
  }

  static ServiceChecker::Hooks FiveSecondMinutes() {
    ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
    hooks.ReadLocalTime = &ReadSecond55;
    return hooks;
  }

  // The process-wide writer's seams, reached through its hooks' context (this
  // fixture): TearDown lets them go and stops the writer before they end.
  logtest::HangingWrite hang;
  logtest::HeldClose close;
  SiblingFixture siblings;
  base::ServiceHandle beatService;
  Heartbeat beat;
  LogHealth health{TheLogWriter()};
  ServiceChecker checker{FiveSecondMinutes()};
};

// While one write hangs: a sibling stopped before a boundary is restarted at
// that boundary, a second at the next, the sweeps go on (the heartbeat's count
// rises) and the heartbeat shows the stall; once the write returns, every
// entry is in the file, whole and in order, and nothing was dropped.
TEST_F(LogStallTest, TheWatchingGoesOnWhileALogWriteHangs) {
  LogTail log;
  HoldAWrite();
  ASSERT_TRUE(checker.Start(&beat, {}, &health));
  const ULONGLONG heldSince = GetTickCount64();

  ASSERT_TRUE(siblings.Stop(kMarnD));
  const DWORD marnBefore = siblings.ProcessId(kMarnD);
  EXPECT_TRUE(siblings.WaitForState(kMarnD, SERVICE_RUNNING, 15000)) << "restarted at the next boundary";
  EXPECT_TRUE(SiblingFixture::WaitListening(kMarnD, true, 5000));
  EXPECT_NE(marnBefore, siblings.ProcessId(kMarnD));
  // The restart is over before the second sibling goes down.
  Sleep(1500);
  ASSERT_TRUE(siblings.Stop(kVeskD));
  EXPECT_TRUE(siblings.WaitForState(kVeskD, SERVICE_RUNNING, 15000)) << "restarted at the boundary after";
  EXPECT_TRUE(SiblingFixture::WaitListening(kVeskD, true, 5000));
  const ULONGLONG sweeps = ReadBeat(heartbeat::kSweepCount);
  EXPECT_TRUE(WaitFor([&] { return ReadBeat(heartbeat::kSweepCount) > sweeps; }, 15000)) << "the sweeps go on";
  EXPECT_GE(ReadBeat(heartbeat::kSweepCount), 3u);

  // Still held: the one write, and the four restart entries behind it.
  EXPECT_EQ(1, hang.WritesHeld());
  EXPECT_TRUE(log.Entries().empty());
  const LogWriter::Backlog held = TheLogWriter().ReadBacklog();
  EXPECT_EQ(0u, held.EntriesDropped);
  EXPECT_GE(held.PendingSinceTick, heldSince - 1000);
  EXPECT_LE(held.PendingSinceTick, heldSince);
  // What the status command reads: a pending entry older than every write.
  const ULONGLONG pending = ReadBeat(heartbeat::kLogPendingSinceTick);
  EXPECT_EQ(held.PendingSinceTick, pending);
  EXPECT_LT(ReadBeat(heartbeat::kLogLastWriteTick), pending);
  EXPECT_EQ(0u, ReadBeat(heartbeat::kLogEntriesDropped));

  hang.Release();
  ASSERT_TRUE(log.WaitForEntries(5, 10000));
  EXPECT_EQ((std::vector<std::wstring>{L"before the hang\r\n", For(kStopRefused, L"MarnD"), For(kRestarted, L"MarnD"),
                                       For(kStopRefused, L"VeskD"), For(kRestarted, L"VeskD")}),
            log.Messages());
  for (const auto& entry : log.Entries()) EXPECT_EQ("\r\n\r\n", entry.Raw.substr(entry.Raw.size() - 4));
  EXPECT_TRUE(TheLogWriter().WaitUntilWritten(10000));
  EXPECT_EQ(0u, TheLogWriter().ReadBacklog().PendingSinceTick);
  EXPECT_EQ(0u, TheLogWriter().ReadBacklog().EntriesDropped);
  // The writer's thread told the heartbeat of its writes.
  EXPECT_TRUE(WaitFor([&] { return ReadBeat(heartbeat::kLogLastWriteTick) >= pending; }, 5000));
  const ULONGLONG seconds = ReadBeat(heartbeat::kLogLastWriteTime);
  EXPECT_GT(seconds, 1766000000u);  // December 2025: a time, not a count
}

// The orderly end while a write hangs: it ends within the wait hint that the
// service announces, leaves the writer's thread behind, counts what it could
// not write, and once the write returns the thread writes the entry in hand,
// whole, closes the file and ends.
TEST_F(LogStallTest, TheStopEndsWithinItsWaitHintWhileALogWriteHangs) {
  LogTail log;
  const size_t withWriter = testsupport::ThreadsOfThisProcess();
  ASSERT_TRUE(checker.Start(&beat, {}, &health));
  HoldAWrite();
  ASSERT_TRUE(siblings.Stop(kMarnD));
  EXPECT_TRUE(siblings.WaitForState(kMarnD, SERVICE_RUNNING, 15000));

  // The watchdog's own order of the end (WatchdogApp::Stop).
  const ULONGLONG stopping = GetTickCount64();
  checker.Stop();
  TheLogWriter().Stop();
  health.Ended();
  beat.Stop();
  health.Stop();
  const ULONGLONG took = GetTickCount64() - stopping;
  EXPECT_LT(took, kWatchdogStopWaitHintMs);
  EXPECT_GE(took, LogWriter::kStopTimeoutMs - 100) << "the writer waited its bound for the held write";
  EXPECT_FALSE(checker.LeftThreadBehind());
  EXPECT_TRUE(TheLogWriter().LeftThreadBehindForTesting());
  // MarnD's two entries behind the held one: accepted, not written. The held
  // one goes in once its write returns.
  EXPECT_EQ(2u, TheLogWriter().ReadBacklog().EntriesDropped);
  // The heartbeat has the loss before the process could end.
  EXPECT_EQ(2u, ReadBeat(heartbeat::kLogEntriesDropped));

  hang.Release();
  ASSERT_TRUE(log.WaitForEntries(1, 10000));
  // The late thread has ended too: of the writer's two threads none is left.
  EXPECT_TRUE(WaitFor([&] { return testsupport::ThreadsOfThisProcess() == withWriter - 2; }, 10000));
  Sleep(300);
  // What is missing from the file is what the heartbeat counted: MarnD's
  // two entries.
  EXPECT_EQ((std::vector<std::wstring>{L"before the hang\r\n"}), log.Messages());
  EXPECT_EQ("\r\n\r\n", log.Entries()[0].Raw.substr(log.Entries()[0].Raw.size() - 4));
  EXPECT_EQ(1, hang.WritesHeld());
  EXPECT_EQ(2u, ReadBeat(heartbeat::kLogEntriesDropped));
}

// The entry that meets a write that hangs shows in the heartbeat at once, from
// the logging thread, with no sweep: the status command sees the stall
// within its threshold however the schedule stands.
TEST_F(LogStallTest, AWriteThatHangsShowsInTheHeartbeatWithoutASweep) {
  const ULONGLONG sweeps = ReadBeat(heartbeat::kSweepCount);
  HoldAWrite();
  const LogWriter::Backlog held = TheLogWriter().ReadBacklog();
  ASSERT_NE(0u, held.PendingSinceTick);
  EXPECT_TRUE(WaitFor([&] { return ReadBeat(heartbeat::kLogPendingSinceTick) == held.PendingSinceTick; }, 5000));
  EXPECT_LT(ReadBeat(heartbeat::kLogLastWriteTick), held.PendingSinceTick);
  EXPECT_EQ(sweeps, ReadBeat(heartbeat::kSweepCount)) << "no sweep wrote it";
}

// While the close of the old hour's file hangs on the thread of the turn, the
// writer writes into the new file: the sweeps go on, a sibling that goes down
// is restarted and logged, and log calls never wait for room.
TEST_F(LogStallTest, TheWatchingGoesOnWhileTheTurnsCloseHangs) {
  LogTail log;
  ResetEvent(close.Released.get());
  std::thread turn([] { TheLogWriter().OpenLogFile(); });
  ASSERT_TRUE(WaitFor([&] { return close.Held.load() == 1; }, 10000));
  ASSERT_TRUE(checker.Start(&beat, {}, &health));

  ULONGLONG slowest = 0;
  for (size_t n = 0; n < 2 * LogWriter::kQueueEntries; ++n) {
    const ULONGLONG start = GetTickCount64();
    WriteLog("while the close hangs %zu\r\n", n);
    slowest = std::max(slowest, GetTickCount64() - start);
  }
  EXPECT_LT(slowest, LogWriter::kRoomWaitMs);
  ASSERT_TRUE(siblings.Stop(kMarnD));
  EXPECT_TRUE(siblings.WaitForState(kMarnD, SERVICE_RUNNING, 15000)) << "restarted at the next boundary";
  const ULONGLONG sweeps = ReadBeat(heartbeat::kSweepCount);
  EXPECT_TRUE(WaitFor([&] { return ReadBeat(heartbeat::kSweepCount) > sweeps; }, 15000)) << "the sweeps go on";
  EXPECT_TRUE(TheLogWriter().WaitUntilWritten(10000));
  EXPECT_EQ(1, close.Held.load()) << "the close still hangs";
  EXPECT_EQ(0u, TheLogWriter().ReadBacklog().EntriesDropped);
  ASSERT_TRUE(log.WaitForEntries(2 * LogWriter::kQueueEntries + 2, 10000));
  const std::vector<std::wstring> messages = log.Messages();
  EXPECT_EQ(For(kStopRefused, L"MarnD"), messages[messages.size() - 2]);
  EXPECT_EQ(For(kRestarted, L"MarnD"), messages.back());

  SetEvent(close.Released.get());
  turn.join();
}

}  // namespace
