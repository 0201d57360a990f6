// The log writer's queue while a write hangs: the call returns at once, the
// queue keeps the oldest entries and counts those it drops, the stop keeps its
// bound and counts what it could not write, and what is written is whole and
// in order. The hang is the writer's write seam; the files are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/UniqueHandle.h"
#include "log/LogWriter.h"
#include "tests/log/HangingWrite.h"
#include "tests/log/LogTestSupport.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestSupport.h"

using namespace logtest;
using testsupport::ReadFileBytes;
using testsupport::ThreadsOfThisProcess;
using testsupport::WaitFor;

namespace {

std::string Numbered(int n) { return "entry " + std::to_string(n) + " " + std::string(static_cast<size_t>(n % 37), 'q'); }

// Logs on this thread without waiting for the write (logtest::Log waits).
void Queue(LogWriter& writer, const std::string& message) {
  const std::string line = "(9) " + message + "\r\n";
  writer.WriteLine(line.c_str(), line.size());
}

class LogQueueTest : public testing::Test {
 protected:
  // First, so that they outlive the writers; the hooks' context is the fake,
  // and the write's hold its seam.
  FakeLog fake;
  HangingWrite hang;
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fake.SetModulePath(temp.path() + "Halmo_01.exe");
    fake.SetClock(At(2024, 3, 15, 10, 59, 30, 0));
    LogWriter::Hooks hooks = fake.Hooks();
    hooks.AppendToFile = [](void* context, base::File& file, const void* bytes, DWORD size, DWORD* written) {
      return FakeLog::SeamOf<HangingWrite>(context).Append(file, bytes, size, written);
    };
    fake.Seam = &hang;
    writer = std::make_unique<LogWriter>(hooks);
    ASSERT_TRUE(StartAndWaitForFirstOpening(*writer));
    hang.Hold();
  }
  void TearDown() override {
    hang.Release();
    writer.reset();
  }
  std::string File() const { return ReadFileBytes(temp.path() + "Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2024031510.txt"); }
  // The numbered messages of the file's entries; false when an entry is torn.
  bool Messages(std::vector<std::string>* messages) const {
    std::vector<Entry> entries;
    std::string error;
    if (!ParseEntries(File(), &entries, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    for (const Entry& entry : entries) messages->push_back(entry.Message.substr(0, entry.Message.size() - 2));
    return true;
  }

  testsupport::TempDirectory temp;
  std::unique_ptr<LogWriter> writer;
};

// A call returns at once whatever the write does; the backlog tells since
// when an entry is owed, and once the write returns every entry goes in,
// whole and in order, and the backlog is clear.
TEST_F(LogQueueTest, CallsReturnAtOnceWhileAWriteHangsAndEverythingFollowsIt) {
  const ULONGLONG before = GetTickCount64();
  Queue(*writer, Numbered(0));
  ASSERT_TRUE(WaitFor([&] { return hang.WritesHeld() == 1; }, 10000));
  ULONGLONG slowest = 0;
  for (int n = 1; n < 100; ++n) {
    const ULONGLONG start = GetTickCount64();
    Queue(*writer, Numbered(n));
    slowest = std::max(slowest, GetTickCount64() - start);
  }
  // Far below the hang: a call never waits for the write. (The tick is
  // coarse; the benchmark measures the call.)
  EXPECT_LT(slowest, 200u);
  const LogWriter::Backlog held = writer->ReadBacklog();
  EXPECT_EQ(0u, held.EntriesDropped);
  EXPECT_GE(held.PendingSinceTick, before);
  EXPECT_LE(held.PendingSinceTick, GetTickCount64());
  EXPECT_FALSE(writer->WaitUntilWritten(200)) << "nothing is written while the write hangs";
  EXPECT_EQ("", File());

  hang.Release();
  ASSERT_TRUE(writer->WaitUntilWritten(30000));
  std::vector<std::string> messages;
  ASSERT_TRUE(Messages(&messages));
  ASSERT_EQ(100u, messages.size());
  for (int n = 0; n < 100; ++n) EXPECT_EQ(Numbered(n), messages[static_cast<size_t>(n)]);
  EXPECT_EQ(0u, writer->ReadBacklog().PendingSinceTick);
  EXPECT_EQ(0u, writer->ReadBacklog().EntriesDropped);
  EXPECT_EQ(1, hang.WritesHeld());
}

// A full queue behind a write that hangs keeps its oldest entries and drops
// the new ones, counting each: at once once the writer is stalled, never
// waiting longer than kRoomWaitMs for a writer that is only behind. Nothing
// that goes in is torn.
TEST_F(LogQueueTest, AFullQueueKeepsTheOldestEntriesAndCountsTheDroppedOnes) {
  constexpr int kDropped = 40;
  const int total = static_cast<int>(LogWriter::kQueueEntries) + kDropped;
  Queue(*writer, Numbered(0));
  ASSERT_TRUE(WaitFor([&] { return hang.WritesHeld() == 1; }, 10000));
  // The write began before this tick, so the writer counts as stalled
  // kRoomWaitMs after it at the latest.
  const ULONGLONG start = GetTickCount64();
  ULONGLONG lastCall = 0;
  int waitingCalls = 0;
  for (int n = 1; n < total; ++n) {
    const ULONGLONG call = GetTickCount64();
    Queue(*writer, Numbered(n));
    lastCall = GetTickCount64() - call;
    if (lastCall >= LogWriter::kRoomWaitMs / 4) ++waitingCalls;
  }
  const ULONGLONG took = GetTickCount64() - start;
  // The first call to find the queue full may wait for the room the writer
  // could still make, until the held write counts as a stall; after it no
  // call waits. The margin beyond the bound covers the coarse timer and
  // three hundred calls on a machine ten times slower than any we have.
  EXPECT_LE(waitingCalls, 1);
  EXPECT_LT(took, LogWriter::kRoomWaitMs + 1000);
  EXPECT_LT(lastCall, 200u);
  EXPECT_EQ(static_cast<DWORD>(kDropped), writer->ReadBacklog().EntriesDropped);

  hang.Release();
  ASSERT_TRUE(writer->WaitUntilWritten(30000));
  std::vector<std::string> messages;
  ASSERT_TRUE(Messages(&messages));
  // The one in the held write and the queue's worth behind it: the oldest.
  ASSERT_EQ(LogWriter::kQueueEntries, messages.size());
  for (size_t n = 0; n < messages.size(); ++n) EXPECT_EQ(Numbered(static_cast<int>(n)), messages[n]);
  // Room again: entries go in as before, and the count stays.
  fake.Log(*writer, 9, "room again\r\n");
  EXPECT_NE(std::string::npos, File().find("room again"));
  EXPECT_EQ(static_cast<DWORD>(kDropped), writer->ReadBacklog().EntriesDropped);
}

// The stop keeps its bound while a write hangs: the entries it could not
// write are counted as lost (not the one in the held write, which still goes
// in), the thread is left behind with the file, and once the write returns
// the thread puts in the entry in hand, whole, writes nothing more, closes
// the file and ends. What is lost and what is missing from the file agree.
TEST_F(LogQueueTest, StopWhileAWriteHangsKeepsItsBoundAndCountsTheLostEntries) {
  const size_t threadsBefore = ThreadsOfThisProcess();
  for (int n = 0; n < 5; ++n) Queue(*writer, Numbered(n));
  ASSERT_TRUE(WaitFor([&] { return hang.WritesHeld() == 1; }, 10000));
  const ULONGLONG stopping = GetTickCount64();
  writer->Stop();
  const ULONGLONG took = GetTickCount64() - stopping;
  EXPECT_GE(took, LogWriter::kStopTimeoutMs - 100);
  EXPECT_LT(took, LogWriter::kStopTimeoutMs + 2000);
  EXPECT_TRUE(writer->LeftThreadBehindForTesting());
  EXPECT_EQ(4u, writer->ReadBacklog().EntriesDropped) << "accepted and not written: lost";
  Queue(*writer, "after the stop");
  EXPECT_EQ(4u, writer->ReadBacklog().EntriesDropped) << "after the end nothing is counted";

  hang.Release();
  EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() == threadsBefore - 2; }, 10000));
  std::vector<std::string> messages;
  ASSERT_TRUE(Messages(&messages));
  EXPECT_EQ((std::vector<std::string>{Numbered(0)}), messages);
  EXPECT_EQ(4u, writer->ReadBacklog().EntriesDropped) << "the held write went in";
  // The late thread closed the file: it can be had exclusively now.
  const base::FileHandle exclusive(
      CreateFileA((temp.path() + "Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2024031510.txt").c_str(),
                  GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(exclusive.valid());
}

}  // namespace
