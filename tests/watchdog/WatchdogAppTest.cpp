// The process-wide application object: its start, its word to the host when
// a loop gives up, and its orderly end. Each test runs in a process of its
// own, as the process-wide log writer starts once.

#include "watchdog/WatchdogApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "log/LogWriter.h"
#include "log/WriteLog.h"
#include "tests/support/LogTail.h"
#include "tests/support/PortListener.h"
#include "tests/support/ProgramLogFolder.h"
#include "tests/support/TestSupport.h"
#include "watchdog/ProbeSocket.h"
#include "watchdog/Watchdog.h"

using testsupport::PortListener;
using testsupport::WaitFor;

namespace {

std::vector<std::unique_ptr<PortListener>> ListenOnAllFour() {
  std::vector<std::unique_ptr<PortListener>> all;
  for (const WatchedService& row : WatchedServices)
    all.push_back(std::make_unique<PortListener>(row.Port, PortListener::Mode::Hold));
  return all;
}

std::string HourLogFile(const SYSTEMTIME& at) {
  char name[MAX_PATH];
  wsprintfA(name, "%sLog_Vesk_NurvoDServer\\Vesk_NurvoD_Log_%04u%02u%02u%02u.txt",
            testsupport::ProgramDirectory().c_str(), at.wYear, at.wMonth, at.wDay, at.wHour);
  return name;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(WatchdogAppTest, StartSweepsAtOnceOpensTheLogAndStopEndsEverything) {
  auto siblings = ListenOnAllFour();
  for (const auto& l : siblings) ASSERT_TRUE(l->ok());
  SYSTEMTIME before;
  GetLocalTime(&before);
  ASSERT_TRUE(TheWatchdogApp().Start("Vesk_NurvoD"));
  SYSTEMTIME after;
  GetLocalTime(&after);
  // The writer has its file as soon as the start returns, so that the first
  // sweep's entries (it runs at once) have somewhere to go: the file of the
  // hour (either hour's name, should the start have met a turn of the hour;
  // the folder is shared with the other test programs, so the file alone
  // would not show it).
  EXPECT_TRUE(TheLogWriter().HasCurrentFileForTesting());
  EXPECT_TRUE(Exists(HourLogFile(before)) || Exists(HourLogFile(after)));
  for (const auto& l : siblings) EXPECT_TRUE(WaitFor([&] { return l->Accepted() == 1; }, 5000));
  TheWatchdogApp().Stop();
  for (const std::unique_ptr<ProbeSocket>& probe : TheWatchdogApp().Checker.Probes) EXPECT_EQ(nullptr, probe);
  for (const auto& l : siblings) EXPECT_TRUE(WaitFor([&] { return l->PeerClosed() == 1; }, 5000));
  // After the orderly end nothing more is written, and nothing crashes.
  testsupport::LogTail tail;
  WriteLog("late entry\r\n");
  EXPECT_TRUE(tail.Entries().empty());
  TheWatchdogApp().Stop();
}

// What the host heard, through the context it gave.
struct HostRecord {
  std::atomic<int> Calls{0};
  std::atomic<DWORD> Cause{0};
};

// A rotation whose wait fails (as one on a broken event does) ends, and the
// watchdog tells the host so once, with the log writer's cause; the schedule
// sweeps meanwhile.
TEST(WatchdogAppTest, ARotationThatGivesUpTellsTheHostItsCause) {
  auto siblings = ListenOnAllFour();
  for (const auto& l : siblings) ASSERT_TRUE(l->ok());
  LogWriter::Hooks hooks = LogWriter::RealHooks();
  // The rotation alone waits for one event; the writer's thread's waits are
  // the real ones.
  hooks.WaitForEvents = [](void*, DWORD count, const HANDLE* events, DWORD timeoutMs) -> DWORD {
    if (count != 1) return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  };
  TheLogWriter().SetHooksForTesting(hooks);
  HostRecord record;
  const WatchdogHost host{false,
                          [](void* context, DWORD cause) {
                            auto& told = *static_cast<HostRecord*>(context);
                            told.Cause = cause;
                            ++told.Calls;
                          },
                          &record};
  ASSERT_TRUE(TheWatchdogApp().Start("Vesk_NurvoD", host));
  ASSERT_TRUE(WaitFor([&] { return record.Calls.load() == 1; }, 10000));
  EXPECT_EQ(kWatchdogLogWriterGaveUp, record.Cause.load());
  // The schedule sweeps all the same.
  for (const auto& l : siblings) EXPECT_TRUE(WaitFor([&] { return l->Accepted() == 1; }, 5000));
  TheWatchdogApp().Stop();
  EXPECT_EQ(1, record.Calls.load()) << "once";
}

}  // namespace
