// The log writer turning to a new file every few milliseconds while sixteen
// threads log at full speed: over a long life the hourly turn meets entries in
// flight thousands of times, and each meeting must keep every entry whole, in
// exactly one file, with no handle left behind. A writer of the test's own,
// whose clock moves on by an hour at each turn and whose executable lives in
// a temporary directory.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/LogWriter.h"
#include "tests/log/LogTestSupport.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestSupport.h"

using testsupport::MeasureProcessResources;
using testsupport::ProcessResources;
using testsupport::ReadFileBytes;

namespace {

constexpr int kThreads = 16;
// The threads log until the writer has turned this often while they log:
// the turns that meet entries in flight are what the soak counts. The turn
// puts its file into the writer's slot under the queue's short lock and the
// writer takes it up before its next entry, so no amount of logging keeps a
// turn out; how many entries the turns meet varies with the machine, how
// many turns there are does not. Ten days of twenty-four turns.
constexpr int kTurns = 240;
// Far beyond what the turns need on any machine (about a second here);
// reaching it means the rotation thread stalled, which is a fault of its own.
constexpr DWORD kLoggingDeadlineMs = 60000;
// Bounds the files, and the time to read them back, within the test's time
// limit when the rotation thread stalls.
constexpr int kMaxEntriesPerThread = 150000;
constexpr DWORD kRotationMs = 2;
// Handles Wine may still be holding for itself once everything is closed.
constexpr size_t kHandleMargin = 4;
constexpr size_t kHandleSlotMargin = 4;

thread_local bool tLogs = false;

// Readings of the threads that log give the hour of the current turn; every
// other reading is the rotation thread's opening and moves on to the next hour.
struct TurningClock {
  std::atomic<int> Turns{0};
  int HoursInCycle;

  static void Read(void* context, LogTime* now) {
    auto& clock = logtest::FakeLog::SeamOf<TurningClock>(context);
    const int turn = tLogs ? clock.Turns.load() : ++clock.Turns;
    const DWORD tick = GetTickCount();
    *now = LogTime{2026, 12, 18, turn % clock.HoursInCycle, static_cast<int>(tick / 60000 % 60),
                   static_cast<int>(tick / 1000 % 60), static_cast<unsigned short>(tick % 1000)};
  }
};

// A message with Korean text in it, so that a cut through an entry can also
// show as a broken code page 949 character.
const std::string kKorean = logtest::FromHex("bcadbaf1bdba");  // 서비스

// Turns through the given number of hours of one day, one hour per turn.
void SoakRotation(int hoursInCycle) {
  TurningClock clock{{0}, hoursInCycle};
  testsupport::TempDirectory temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string directory = temp.path() + "Log_Vesk_NurvoDServer\\";
  logtest::FakeLog fake;
  fake.SetModulePath(temp.path() + "Halmo_01.exe");
  LogWriter::Hooks hooks = fake.Hooks(kRotationMs);
  hooks.ReadLocalTime = &TurningClock::Read;
  fake.Seam = &clock;

  const ProcessResources before = MeasureProcessResources();
  const LONG turnsWanted = kTurns;
  LONG openingsWhileLogging = 0;
  std::vector<DWORD> ids(kThreads);
  std::vector<int> written(kThreads, 0);
  DWORD loggingMs = 0;
  {
    LogWriter writer(hooks);
    ASSERT_TRUE(logtest::StartAndWaitForFirstOpening(writer));
    std::atomic<int> ready{0};
    std::atomic<LONG> openingsAtStart{-1};
    const DWORD start = GetTickCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        tLogs = true;
        ids[static_cast<size_t>(t)] = GetCurrentThreadId();
        ++ready;
        while (openingsAtStart.load() < 0) Sleep(0);
        int n = 0;
        for (; n < kMaxEntriesPerThread && writer.OpeningCountForTesting() - openingsAtStart.load() <= turnsWanted &&
               GetTickCount() - start < kLoggingDeadlineMs;
             ++n)
          fake.Log(writer, GetCurrentThreadId(), "soak %s %02d %06d\r\n", kKorean.c_str(), t, n);
        written[static_cast<size_t>(t)] = n;
      });
    }
    while (ready < kThreads) Sleep(0);
    openingsAtStart = writer.OpeningCountForTesting();
    for (std::thread& thread : threads) thread.join();
    openingsWhileLogging = writer.OpeningCountForTesting() - openingsAtStart.load();
    loggingMs = GetTickCount() - start;
    writer.Stop();
  }
  const ProcessResources after = MeasureProcessResources();
  size_t expected = 0;
  for (const int n : written) expected += static_cast<size_t>(n);
  std::printf("%ld turns while logging %zu entries in %lu ms; before: %s; after: %s\n",
              openingsWhileLogging, expected, static_cast<unsigned long>(loggingMs),
              testsupport::Describe(before).c_str(), testsupport::Describe(after).c_str());

  // Without many turns during the logging this would show nothing; the
  // threads only stop early at the deadline.
  ASSERT_GT(openingsWhileLogging, turnsWanted);

  std::set<std::pair<int, int>> seen;
  size_t total = 0;
  size_t duplicates = 0;
  size_t foreign = 0;
  const std::vector<std::string> files = logtest::FilesIn(directory);
  EXPECT_EQ(static_cast<size_t>(hoursInCycle), files.size());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::vector<logtest::Entry> entries;
    std::string error;
    ASSERT_TRUE(logtest::ParseEntries(ReadFileBytes(directory + file), &entries, &error)) << error;
    for (const logtest::Entry& entry : entries) {
      int t = -1, n = -1;
      char tail[8] = {};
      const std::string prefix = "soak " + kKorean + " ";
      if (entry.Message.compare(0, prefix.size(), prefix) != 0 ||
          sscanf(entry.Message.c_str() + prefix.size(), "%2d %6d%2c", &t, &n, tail) != 3 || t < 0 ||
          t >= kThreads || std::string(tail) != "\r\n" || entry.Thread != ids[static_cast<size_t>(t)]) {
        ++foreign;
        continue;
      }
      if (n >= written[static_cast<size_t>(t)]) {
        ++foreign;
        continue;
      }
      ++total;
      if (!seen.emplace(t, n).second) ++duplicates;
    }
  }
  EXPECT_EQ(0u, foreign);
  EXPECT_EQ(0u, duplicates);
  EXPECT_EQ(expected, total);
  EXPECT_EQ(expected, seen.size());
  EXPECT_LE(after.OpenHandles, before.OpenHandles + kHandleMargin);
  EXPECT_LE(after.LowestFreeHandleSlot, before.LowestFreeHandleSlot + kHandleSlotMargin);
  EXPECT_EQ(before.Threads, after.Threads);
}

// Twenty-four hours of one day: after the first day every turn reopens a file
// that already holds entries (as a watchdog restarted within the hour does),
// and no two consecutive turns open the same file.
TEST(LogRotationSoakTest, TurnsEveryFewMillisecondsWhileSixteenThreadsLogLoseNothing) { SoakRotation(24); }

// Every turn reopens the file that is current, as the first turn after the
// clock has gone back an hour does (the end of summer time, a clock set
// back). Entries keep going through the old handle until the exchange; the
// new handle must not write over them from where its opening left it.
TEST(LogRotationSoakTest, TurnsThatReopenTheCurrentFileLoseNothing) { SoakRotation(1); }

}  // namespace
