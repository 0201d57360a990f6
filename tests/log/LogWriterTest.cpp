#include "log/LogWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/File.h"
#include "base/UniqueHandle.h"
#include "tests/log/HangingWrite.h"
#include "tests/log/LogTestSupport.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestSupport.h"

using namespace logtest;
using testsupport::ReadFileBytes;
using testsupport::ThreadsOfThisProcess;
using testsupport::WaitFor;

namespace {

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string EntryBytes(const LogTime& time, unsigned long thread, const std::string& message) {
  return Stamp(time) + "(" + std::to_string(thread) + ") " + message + "\r\n";
}

class LogWriterTest : public testing::Test {
 protected:
  FakeLog fake;  // first, so that it outlives the writers
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fake.SetModulePath(temp.path() + "Halmo_01.exe");
    fake.SetClock(At(2024, 3, 15, 10, 59, 30, 0));
  }
  std::string LogDirectory() const { return temp.path() + "Log_Vesk_NurvoDServer\\"; }
  std::string HourFile(const char* dateAndHour) const {
    return LogDirectory() + "Vesk_NurvoD_Log_" + dateAndHour + ".txt";
  }
  std::string Read(const char* dateAndHour) const { return ReadFileBytes(HourFile(dateAndHour)); }

  testsupport::TempDirectory temp;
};

// Names, from the executable path alone; nothing is made on disk.
TEST(LogWriterNamesTest, DirectoryAndFileNamesFollowTheExecutablePath) {
  FakeLog fake;
  const std::string deep = "C:\\" + std::string(250, 'd') + "\\x.exe";  // 259 characters: fits
  const std::string tooLong = "C:\\" + std::string(251, 'd') + "\\x.exe";  // 260: comes back cut
  ASSERT_EQ(259u, deep.size());
  ASSERT_EQ(260u, tooLong.size());
  struct Case {
    std::string modulePath;
    std::string directory;
  } cases[] = {
      {"D:\\Service\\Halmo_01.exe", "D:\\Service\\"},
      {"D:\\Halmo_01.exe", "D:\\"},          // the root of a drive
      {"Halmo_01.exe", "Halmo_01.exe"},      // no backslash: the path stays whole
      {deep, deep.substr(0, deep.size() - 5)},
      {tooLong, ""},                         // cut by the 260-byte field: no directory
      {"", ""},                              // the path cannot be had
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.modulePath);
    fake.SetModulePath(c.modulePath);
    LogWriter writer(fake.Hooks());
    writer.ServiceName = "Vesk_NurvoD";
    writer.FillExecutableDirectory();
    EXPECT_EQ(c.directory, writer.ExecutableDirectory);
  }

  fake.SetModulePath("D:\\Halmo_01.exe");
  LogWriter writer(fake.Hooks());
  writer.ServiceName = "Vesk_NurvoD";
  writer.FillExecutableDirectory();
  EXPECT_STREQ("D:\\Log_Vesk_NurvoDServer", writer.LogDirectoryPath().c_str());
  struct Dated {
    LogTime time;
    const char* file;
  } dated[] = {
      {At(2024, 3, 15, 10, 59, 30, 0), "D:\\Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2024031510.txt"},
      {At(2025, 1, 2, 3, 0, 0, 0), "D:\\Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2025010203.txt"},
      {At(1999, 12, 31, 23, 59, 59, 999), "D:\\Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_1999123123.txt"},
      {At(2024, 2, 29, 0, 0, 0, 0), "D:\\Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2024022900.txt"},
  };
  for (const Dated& d : dated) EXPECT_STREQ(d.file, writer.LogFilePath(d.time).c_str());
}

// The append lock's name of a file that exists, taken first by another
// object: the writer's entries still go in, and each file it opens tells of
// it once, on the trouble channel, with the file's path; the log's bytes say
// nothing of it.
TEST_F(LogWriterTest, AnAppendLockThatCannotBeHadIsToldOncePerFile) {
  ASSERT_TRUE(CreateDirectoryA(LogDirectory().c_str(), nullptr));
  std::vector<base::KernelHandle> squatters;
  for (const char* hour : {"2024031510", "2024031511"}) {
    base::FileHandle file(CreateFileA(HourFile(hour).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file.valid());
    char name[AppendLock::kNameSize];
    ASSERT_TRUE(AppendLock::Name(file.get(), name, sizeof name));
    squatters.emplace_back(CreateEventA(nullptr, TRUE, FALSE, name));
    ASSERT_TRUE(squatters.back().valid());
  }
  fake.TakeTroubleReports();
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  const LogTime at = At(2024, 3, 15, 10, 59, 30, 0);
  fake.Log(writer, 7, "one\r\n");
  fake.Log(writer, 7, "two\r\n");
  fake.SetClock(At(2024, 3, 15, 11, 59, 30, 0));
  writer.OpenLogFile();
  fake.Log(writer, 7, "three\r\n");
  writer.Stop();

  EXPECT_EQ(EntryBytes(at, 7, "one\r\n") + EntryBytes(at, 7, "two\r\n"), Read("2024031510"));
  const std::vector<std::string> reports = fake.TakeTroubleReports();
  ASSERT_EQ(2u, reports.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    const std::string file = HourFile(i == 0 ? "2024031510" : "2024031511");
    EXPECT_NE(std::string::npos, reports[i].find(file)) << reports[i];
    EXPECT_NE(std::string::npos, reports[i].find("error 6)")) << reports[i];  // ERROR_INVALID_HANDLE
  }
}

TEST_F(LogWriterTest, FileOfTheStartHourTakesEntriesUntilTheNextOpening) {
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  ASSERT_TRUE(writer.HasCurrentFileForTesting());
  EXPECT_TRUE(Exists(HourFile("2024031510")));
  EXPECT_EQ("", Read("2024031510"));

  // The clock passes 11:00, but the next opening is an hour after the start.
  const LogTime late = At(2024, 3, 15, 11, 30, 0, 0);
  fake.SetClock(late);
  fake.Log(writer, 7, "after eleven\r\n");
  EXPECT_EQ(EntryBytes(late, 7, "after eleven\r\n"), Read("2024031510"));
  EXPECT_FALSE(Exists(HourFile("2024031511")));

  const LogTime turn = At(2024, 3, 15, 11, 59, 30, 0);
  fake.SetClock(turn);
  writer.OpenLogFile();
  fake.Log(writer, 7, "next hour\r\n");
  EXPECT_EQ(EntryBytes(late, 7, "after eleven\r\n"), Read("2024031510"));
  EXPECT_EQ(EntryBytes(turn, 7, "next hour\r\n"), Read("2024031511"));
  EXPECT_EQ((std::vector<std::string>{"Vesk_NurvoD_Log_2024031510.txt", "Vesk_NurvoD_Log_2024031511.txt"}),
            FilesIn(LogDirectory()));
}

TEST_F(LogWriterTest, RotationThreadOpensAgainAfterEachInterval) {
  LogWriter writer(fake.Hooks(100));
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  ASSERT_TRUE(Exists(HourFile("2024031510")));

  const LogTime later = At(2024, 3, 15, 11, 59, 31, 0);
  fake.SetClock(later);
  const LONG seen = writer.OpeningCountForTesting();
  ASSERT_TRUE(WaitFor([&] { return writer.OpeningCountForTesting() >= seen + 2; }, 10000));
  ASSERT_TRUE(Exists(HourFile("2024031511")));
  fake.Log(writer, 9, "after the turn\r\n");
  // Later openings of the same hour append to its file.
  ASSERT_TRUE(WaitFor([&] { return writer.OpeningCountForTesting() >= seen + 4; }, 10000));
  fake.Log(writer, 9, "still the same file\r\n");
  writer.Stop();
  EXPECT_EQ("", Read("2024031510"));
  EXPECT_EQ(EntryBytes(later, 9, "after the turn\r\n") + EntryBytes(later, 9, "still the same file\r\n"),
            Read("2024031511"));
}

TEST_F(LogWriterTest, SecondRunInTheSameHourAppendsToTheFirstRunsFile) {
  const LogTime first = At(2024, 3, 15, 10, 59, 30, 100);
  const LogTime second = At(2024, 3, 15, 10, 59, 45, 200);
  {
    LogWriter writer(fake.Hooks());
    fake.SetClock(first);
    ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
    fake.Log(writer, 11, "first run\r\n");
  }
  {
    LogWriter writer(fake.Hooks());
    fake.SetClock(second);
    ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
    fake.Log(writer, 12, "second run\r\n");

    // The clock set back into an hour that already has a file: appended too.
    const LogTime back = At(2024, 3, 15, 10, 0, 0, 0);
    fake.SetClock(At(2024, 3, 15, 11, 0, 0, 0));
    writer.OpenLogFile();
    fake.SetClock(back);
    writer.OpenLogFile();
    fake.Log(writer, 12, "clock set back\r\n");
    EXPECT_EQ(EntryBytes(first, 11, "first run\r\n") + EntryBytes(second, 12, "second run\r\n") +
                  EntryBytes(back, 12, "clock set back\r\n"),
              Read("2024031510"));
  }
}

TEST_F(LogWriterTest, FileSharedForWritingByAnotherHolderIsStillWritten) {
  ASSERT_TRUE(CreateDirectoryA(LogDirectory().c_str(), nullptr));
  base::FileHandle other(CreateFileA(HourFile("2024031510").c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(other.valid());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(other.get(), "other holder\r\n", 14, &written, nullptr));

  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  ASSERT_TRUE(writer.HasCurrentFileForTesting());
  fake.Log(writer, 5, "shared\r\n");
  EXPECT_EQ("other holder\r\n" + EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 5, "shared\r\n"),
            Read("2024031510"));
}

// Another holder appends to the current file, then cuts it, while the writer
// holds it: each next entry goes to the end as it is then, after the other's
// bytes, and after a cut with no run of zeros where the cut-off bytes were.
TEST_F(LogWriterTest, EntriesFollowTheEndThatAnotherHolderMovedMeanwhile) {
  const LogTime now = At(2024, 3, 15, 10, 59, 30, 0);
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  fake.Log(writer, 5, "first\r\n");
  base::FileHandle other(CreateFileA(HourFile("2024031510").c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(other.valid());
  ASSERT_NE(INVALID_SET_FILE_POINTER, SetFilePointer(other.get(), 0, nullptr, FILE_END));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(other.get(), "other holder\r\n", 14, &written, nullptr));
  fake.Log(writer, 5, "second\r\n");
  EXPECT_EQ(EntryBytes(now, 5, "first\r\n") + "other holder\r\n" + EntryBytes(now, 5, "second\r\n"),
            Read("2024031510"));

  const std::string first = EntryBytes(now, 5, "first\r\n");
  ASSERT_NE(INVALID_SET_FILE_POINTER, SetFilePointer(other.get(), static_cast<LONG>(first.size()), nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(other.get()));
  fake.Log(writer, 5, "after a cut\r\n");
  EXPECT_EQ(first + EntryBytes(now, 5, "after a cut\r\n"), Read("2024031510"));

  ASSERT_NE(INVALID_SET_FILE_POINTER, SetFilePointer(other.get(), 0, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(other.get()));
  fake.Log(writer, 5, "after emptying\r\n");
  EXPECT_EQ(EntryBytes(now, 5, "after emptying\r\n"), Read("2024031510"));
}

TEST_F(LogWriterTest, FileHeldWithoutWriteSharingDropsThatHourUntilTheNextOpening) {
  ASSERT_TRUE(CreateDirectoryA(LogDirectory().c_str(), nullptr));
  {
    base::FileHandle create(CreateFileA(HourFile("2024031510").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                        nullptr));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(create.get(), "kept\r\n", 6, &written, nullptr));
  }
  base::FileHandle reader(CreateFileA(HourFile("2024031510").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.valid());

  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  EXPECT_FALSE(writer.HasCurrentFileForTesting());
  fake.Log(writer, 5, "dropped\r\n");

  reader.reset();
  const LogTime next = At(2024, 3, 15, 10, 59, 59, 0);
  fake.SetClock(next);
  writer.OpenLogFile();
  EXPECT_TRUE(writer.HasCurrentFileForTesting());
  fake.Log(writer, 5, "recovered\r\n");
  EXPECT_EQ("kept\r\n" + EntryBytes(next, 5, "recovered\r\n"), Read("2024031510"));
}

// Entries logged before Start are dropped; those logged while the first
// opening is still under way wait on the queue and go into the first file.
TEST_F(LogWriterTest, EntriesBeforeTheStartAreDroppedAndThoseBeforeTheFirstOpeningWaitForIt) {
  LogWriter writer(fake.Hooks());
  fake.Log(writer, 3, "before the start\r\n");
  EXPECT_FALSE(writer.HasCurrentFileForTesting());
  EXPECT_FALSE(Exists(LogDirectory()));

  // Hold the writer's thread inside its first opening.
  fake.ShutClockGate();
  const LONG readings = fake.ForeignClockReadings();
  ASSERT_TRUE(writer.Start("Vesk_NurvoD"));
  const bool holding = WaitFor([&] { return fake.ForeignClockReadings() > readings; }, 10000);
  // Stamped here, on this thread, with the clock as it is now.
  const char started[] = "(3) started, no file yet\r\n";
  writer.WriteLine(started, sizeof started - 1);
  const bool fileBeforeOpening = Exists(HourFile("2024031510"));
  fake.OpenClockGate();
  ASSERT_TRUE(holding);
  EXPECT_FALSE(fileBeforeOpening);
  ASSERT_TRUE(WaitFor([&] { return writer.OpeningCountForTesting() == 1; }, 10000));

  fake.Log(writer, 3, "first file open\r\n");
  const LogTime now = At(2024, 3, 15, 10, 59, 30, 0);
  EXPECT_EQ(EntryBytes(now, 3, "started, no file yet\r\n") + EntryBytes(now, 3, "first file open\r\n"),
            Read("2024031510"));
  EXPECT_EQ(0u, writer.ReadBacklog().EntriesDropped) << "before the start is before the count";
}

// The wait that lets the watchdog's first sweep find a file: bounded while
// the first opening is held up, over as soon as it is, and over too when it
// found no file (the hour's file held without write sharing) or the writer
// never ran.
TEST_F(LogWriterTest, WaitForFirstOpeningIsBoundedAndEndsWithTheOpeningWhateverItFound) {
  {
    LogWriter writer(fake.Hooks());
    EXPECT_FALSE(writer.WaitForFirstOpening(0));  // never started
    fake.ShutClockGate();
    const LONG readings = fake.ForeignClockReadings();
    ASSERT_TRUE(writer.Start("Vesk_NurvoD"));
    const bool holding = WaitFor([&] { return fake.ForeignClockReadings() > readings; }, 10000);
    const bool overWhileHeld = writer.WaitForFirstOpening(300);
    std::atomic<bool> over{false};
    std::thread waiter([&] { over = writer.WaitForFirstOpening(60000); });
    Sleep(100);
    const bool overBeforeRelease = over;
    fake.OpenClockGate();
    waiter.join();
    ASSERT_TRUE(holding);
    EXPECT_FALSE(overWhileHeld);
    EXPECT_FALSE(overBeforeRelease);
    EXPECT_TRUE(over);
    // Once over, at once and for good; and the entry right after it is kept.
    EXPECT_TRUE(writer.WaitForFirstOpening(0));
    fake.Log(writer, 3, "first sweep\r\n");
    EXPECT_EQ(EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 3, "first sweep\r\n"), Read("2024031510"));
    writer.Stop();
    EXPECT_FALSE(writer.WaitForFirstOpening(0));  // stopped
  }

  base::FileHandle reader(CreateFileA(HourFile("2024031510").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.valid());
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(writer.Start("Vesk_NurvoD"));
  EXPECT_TRUE(writer.WaitForFirstOpening(60000));
  EXPECT_EQ(1, writer.OpeningCountForTesting());
  EXPECT_FALSE(writer.HasCurrentFileForTesting());
}

TEST_F(LogWriterTest, StopEndsTheThreadClosesTheFileAndDropsLaterEntries) {
  LogWriter writer(fake.Hooks());
  const size_t threadsBefore = ThreadsOfThisProcess();
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  EXPECT_EQ(threadsBefore + 2, ThreadsOfThisProcess()) << "the writer's thread and the rotation";
  fake.Log(writer, 4, "before stop\r\n");

  writer.Stop();
  // Both ended; Wine may list one for a moment after its end.
  EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() == threadsBefore; }, 5000));
  EXPECT_FALSE(writer.HasCurrentFileForTesting());
  // Closed: nobody holds the file any more, so it can be opened exclusively.
  base::FileHandle exclusive(CreateFileA(HourFile("2024031510").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(exclusive.valid());
  exclusive.reset();

  fake.Log(writer, 4, "after stop\r\n");
  writer.OpenLogFile();  // a late opening keeps nothing
  EXPECT_FALSE(writer.HasCurrentFileForTesting());
  fake.Log(writer, 4, "after a late opening\r\n");
  writer.Stop();
  EXPECT_FALSE(writer.Start("Vesk_NurvoD"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_INITIALIZED), GetLastError());
  EXPECT_EQ(EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 4, "before stop\r\n"), Read("2024031510"));
}

TEST_F(LogWriterTest, LinesOfAnyLengthAreWrittenWhole) {
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  std::string expected;
  // The stamp here is 13 bytes: lines up to 1085 bytes go into the queue's
  // own slots, longer ones into memory of their own.
  for (size_t length : {0u, 1u, 1000u, 1085u, 1086u, 70000u}) {
    std::string line(length, 'y');
    if (length > 0) line[length - 1] = 'z';
    writer.WriteLine(base::String(line.c_str(), line.size()));
    expected += Stamp(At(2024, 3, 15, 10, 59, 30, 0)) + line + "\r\n";
  }
  ASSERT_TRUE(writer.WaitUntilWritten(30000));
  EXPECT_EQ(expected, Read("2024031510"));
}

// An opening that is held up (as by a log folder whose file system does not
// answer) holds Stop only up to its bound. The thread left behind finishes
// its opening later, keeps nothing of it and ends; entries meanwhile are
// dropped, and what was written before the stop is in the file whole.
TEST_F(LogWriterTest, StopWaitsForAHeldOpeningOnlyUpToItsBound) {
  const size_t threadsBefore = ThreadsOfThisProcess();
  auto writer = std::make_unique<LogWriter>(fake.Hooks(100));
  ASSERT_TRUE(StartAndWaitForFirstOpening(*writer));
  fake.Log(*writer, 4, "before the stop\r\n");
  // The next opening (a tenth of a second later) is held inside.
  fake.ShutClockGate();
  const LONG readings = fake.ForeignClockReadings();
  const bool holding = WaitFor([&] { return fake.ForeignClockReadings() > readings; }, 10000);

  const base::KernelHandle stopped(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  const DWORD stopping = GetTickCount();
  DWORD took = 0;
  std::thread stopper([&] {
    writer->Stop();
    took = GetTickCount() - stopping;
    SetEvent(stopped.get());
  });
  // A held opening that comes back soon is waited for; one that does not is
  // left behind at the bound.
  const DWORD early = WaitForSingleObject(stopped.get(), 300);
  const DWORD bounded = WaitForSingleObject(stopped.get(), LogWriter::kStopTimeoutMs + 10000);
  stopper.join();
  const bool leftBehind = writer->LeftThreadBehindForTesting();
  const bool fileAfterStop = writer->HasCurrentFileForTesting();
  fake.Log(*writer, 4, "after the stop\r\n");
  fake.OpenClockGate();
  ASSERT_TRUE(holding);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), early);
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), bounded);
  EXPECT_GE(took, LogWriter::kStopTimeoutMs - 100);
  EXPECT_TRUE(leftBehind);
  EXPECT_FALSE(fileAfterStop);
  // The late opening ends, keeps nothing, and the thread ends with it.
  EXPECT_TRUE(WaitFor([&] { return writer->OpeningCountForTesting() >= 2; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() == threadsBefore; }, 10000));
  EXPECT_FALSE(writer->HasCurrentFileForTesting());
  writer.reset();
  EXPECT_EQ(EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 4, "before the stop\r\n"), Read("2024031510"));
}

// Waits that fail, as ones on a broken event would, once the case lets them
// (Fail): those of the writer's thread (two events) or of the rotation (one).
// The writer's give-ups are counted here too.
struct FailingWaits {
  explicit FailingWaits(DWORD failingCount) : FailingCount(failingCount) {}
  static DWORD Wait(void* context, DWORD count, const HANDLE* events, DWORD timeoutMs) {
    auto& waits = FakeLog::SeamOf<FailingWaits>(context);
    if (!waits.Fail || count != waits.FailingCount) return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
    ++waits.Failed;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  LogWriter::Hooks Hooks(FakeLog& fake) {
    LogWriter::Hooks hooks = fake.Hooks(100);
    hooks.WaitForEvents = &Wait;
    fake.Seam = this;
    return hooks;
  }
  static void CountGaveUp(void* context) { ++static_cast<FailingWaits*>(context)->GaveUp; }
  LogWriter::Callbacks CountedGiveUps() { return LogWriter::Callbacks{&CountGaveUp, nullptr, nullptr, this}; }
  const DWORD FailingCount;
  std::atomic<bool> Fail{false};
  std::atomic<int> Failed{0};
  std::atomic<int> GaveUp{0};
};

// The first wait of the writer's thread that fails ends that thread, which
// says so once, with no second try; the entries it wrote before are in the
// file, later ones are counted as not written, and the stop has nothing left
// to wait for.
TEST_F(LogWriterTest, AFailedWaitEndsTheWritersThreadAndSaysSoOnce) {
  FailingWaits waits(2);
  LogWriter writer(waits.Hooks(fake));
  ASSERT_TRUE(writer.Start("Vesk_NurvoD", waits.CountedGiveUps()));
  ASSERT_TRUE(writer.WaitForFirstOpening(10000));
  const size_t threadsRunning = ThreadsOfThisProcess();
  fake.Log(writer, 4, "before the failure\r\n");
  waits.Fail = true;
  // The thread is in its wait now, or about to be; an entry wakes it into
  // the next one.
  writer.WriteLine("woke the writer\r\n", 17);
  ASSERT_TRUE(WaitFor([&] { return waits.GaveUp.load() == 1; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() == threadsRunning - 1; }, 10000)) << "the thread ended";
  EXPECT_EQ(1, waits.Failed.load()) << "no second try";
  for (int i = 0; i < 3; ++i) writer.WriteLine("after the end\r\n", 15);
  const DWORD stopping = GetTickCount();
  writer.Stop();
  EXPECT_LT(GetTickCount() - stopping, 2000u);
  EXPECT_FALSE(writer.LeftThreadBehindForTesting());
  EXPECT_EQ(1, waits.GaveUp.load());
  // "woke the writer" may have been written before the failed wait; the
  // ones after the end were not, and count.
  const std::string file = Read("2024031510");
  EXPECT_EQ(0u, file.find(EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 4, "before the failure\r\n")));
  EXPECT_EQ(std::string::npos, file.find("after the end"));
  EXPECT_GE(writer.ReadBacklog().EntriesDropped, 3u);
  EXPECT_LE(writer.ReadBacklog().EntriesDropped, 4u);
}

// The rotation's first failed wait ends it the same way: no more openings,
// while the entries still go into the file it opened last.
TEST_F(LogWriterTest, AFailedWaitEndsTheRotationAndSaysSoOnce) {
  FailingWaits waits(1);
  LogWriter writer(waits.Hooks(fake));
  waits.Fail = true;  // the first wait is of no time at all, and fails too
  ASSERT_TRUE(writer.Start("Vesk_NurvoD", waits.CountedGiveUps()));
  ASSERT_TRUE(WaitFor([&] { return waits.GaveUp.load() == 1; }, 10000));
  EXPECT_TRUE(writer.WaitForFirstOpening(1000)) << "the rotation's end ends the wait";
  Sleep(300);  // three intervals
  EXPECT_EQ(1, waits.Failed.load()) << "no second try";
  EXPECT_EQ(0, writer.OpeningCountForTesting());
  writer.Stop();
  EXPECT_FALSE(writer.LeftThreadBehindForTesting());
  EXPECT_EQ(1, waits.GaveUp.load());
}

TEST_F(LogWriterTest, StopWithoutStartIsHarmless) {
  LogWriter writer(fake.Hooks());
  writer.Stop();
  writer.Stop();
  fake.Log(writer, 4, "never started\r\n");
  EXPECT_FALSE(writer.HasCurrentFileForTesting());
  EXPECT_FALSE(writer.Start("Vesk_NurvoD"));
  EXPECT_FALSE(Exists(LogDirectory()));
}

TEST_F(LogWriterTest, SecondStartIsRefusedAndChangesNothing) {
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  const size_t threads = ThreadsOfThisProcess();
  EXPECT_FALSE(writer.Start("Other"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_INITIALIZED), GetLastError());
  EXPECT_EQ(threads, ThreadsOfThisProcess());
  EXPECT_STREQ("Vesk_NurvoD", writer.ServiceName.c_str());
  fake.Log(writer, 4, "one writer\r\n");
  EXPECT_EQ(EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 4, "one writer\r\n"), Read("2024031510"));
}

TEST_F(LogWriterTest, TooLongExecutablePathLeavesNoDirectoryAndDropsEntries) {
  // Cut at 259 characters, the path would still end inside our directory,
  // which is where a writer that used it would make its log directory.
  fake.SetModulePath(temp.path() + "sub\\" + std::string(300, 'x') + "\\Halmo_01.exe");
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  EXPECT_STREQ("", writer.ExecutableDirectory);
  EXPECT_FALSE(writer.HasCurrentFileForTesting());
  fake.Log(writer, 4, "nowhere to go\r\n");
  writer.Stop();
  EXPECT_FALSE(Exists(LogDirectory()));
  EXPECT_FALSE(Exists(temp.path() + "sub"));
  EXPECT_FALSE(Exists("Log_Vesk_NurvoDServer"));  // nor beside the current directory
}

#ifdef HALMO_FULL_DISK_DIRECTORY
// Under Wine: HALMO_FULL_DISK_DIRECTORY holds Log_FullServer\Full_Log_2024031510.txt,
// a link to the Unix device that reports every write as a full disk.
TEST_F(LogWriterTest, WriteToAFullDiskIsDroppedAndTheWriterGoesOn) {
  std::string directory = "Z:" HALMO_FULL_DISK_DIRECTORY "/";
  for (char& c : directory) {
    if (c == '/') c = '\\';
  }
  const std::string nextHour = directory + "Log_FullServer\\Full_Log_2024031511.txt";
  DeleteFileA(nextHour.c_str());
  fake.SetModulePath(directory + "Halmo_01.exe");
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer, "Full"));
  ASSERT_TRUE(writer.HasCurrentFileForTesting());
  for (int i = 0; i < 3; ++i) fake.Log(writer, 4, "disk full %d\r\n", i);
  EXPECT_TRUE(writer.HasCurrentFileForTesting());

  // The next opening finds room again, and the writer carries on there.
  const LogTime next = At(2024, 3, 15, 11, 59, 30, 0);
  fake.SetClock(next);
  writer.OpenLogFile();
  fake.Log(writer, 4, "room again\r\n");
  writer.Stop();
  EXPECT_EQ(EntryBytes(next, 4, "room again\r\n"), ReadFileBytes(nextHour));
  DeleteFileA(nextHour.c_str());
}
#endif

// HeldClose's close, for hooks whose context is the fake.
void CloseHeld(void* context, base::File& file) { FakeLog::SeamOf<logtest::HeldClose>(context).Close(file); }

// The fake's hooks, with every close of an hour's file held by close.
LogWriter::Hooks HooksHoldingCloses(FakeLog& fake, logtest::HeldClose& close) {
  LogWriter::Hooks hooks = fake.Hooks();
  hooks.CloseFile = &CloseHeld;
  fake.Seam = &close;
  return hooks;
}

// While the turn's close of the old hour's file hangs, the writer has taken
// up the new file and writes on: callers of a queue's worth and more never
// wait for room, every entry goes whole into the new hour's file, and the
// old file keeps what it had. The close ends once it returns.
TEST_F(LogWriterTest, ACloseThatHangsHoldsUpNeitherTheCallersNorTheWriter) {
  logtest::HeldClose close;
  const LogWriter::Hooks hooks = HooksHoldingCloses(fake, close);
  LogWriter writer(hooks);
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
  fake.Log(writer, 3, "before the turn\r\n");

  const LogTime next = At(2024, 3, 15, 11, 0, 0, 0);
  fake.SetClock(next);
  std::thread turn([&] { writer.OpenLogFile(); });
  ASSERT_TRUE(WaitFor([&] { return close.Held.load() == 1; }, 10000));

  const int entries = static_cast<int>(LogWriter::kQueueEntries) * 3;
  ULONGLONG slowest = 0;
  for (int n = 0; n < entries; ++n) {
    const std::string line = "(3) while the close hangs " + std::to_string(n) + "\r\n";
    const ULONGLONG start = GetTickCount64();
    writer.WriteLine(line.c_str(), line.size());
    slowest = std::max(slowest, GetTickCount64() - start);
  }
  EXPECT_LT(slowest, LogWriter::kRoomWaitMs) << "a call waited as long as a stalled writer";
  EXPECT_TRUE(writer.WaitUntilWritten(30000));
  EXPECT_EQ(1, close.Held.load());
  EXPECT_EQ(0u, writer.ReadBacklog().EntriesDropped);

  SetEvent(close.Released.get());
  turn.join();
  writer.Stop();
  EXPECT_EQ(EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 3, "before the turn\r\n"), Read("2024031510"));
  std::vector<Entry> written;
  std::string error;
  ASSERT_TRUE(ParseEntries(Read("2024031511"), &written, &error)) << error;
  ASSERT_EQ(static_cast<size_t>(entries), written.size());
  for (int n = 0; n < entries; ++n) {
    EXPECT_EQ("while the close hangs " + std::to_string(n) + "\r\n", written[static_cast<size_t>(n)].Message);
  }
}

// The stop closes the file on a thread of its own: a close that hangs (a
// scan on close, a share that stopped answering) leaves the stop its bound,
// and the entries written before it stay in the file.
TEST_F(LogWriterTest, AStopWhoseCloseHangsReturnsWhileTheCloseIsHeld) {
  logtest::HeldClose close;
  const LogWriter::Hooks hooks = HooksHoldingCloses(fake, close);
  {
    LogWriter writer(hooks);
    ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
    fake.Log(writer, 3, "before the stop\r\n");
    ASSERT_TRUE(writer.WaitUntilWritten(30000));
    writer.Stop();
    EXPECT_EQ(1, close.Held.load()) << "the stop closed no file";
    EXPECT_EQ(0, close.Closed.load()) << "the stop waited for the close";
    EXPECT_TRUE(writer.LeftThreadBehindForTesting());
    SetEvent(close.Released.get());
  }  // the destructor waits for the closer
  EXPECT_EQ(1, close.Closed.load());
  EXPECT_EQ(EntryBytes(At(2024, 3, 15, 10, 59, 30, 0), 3, "before the stop\r\n"), Read("2024031510"));
}

// A write that puts only part of an entry into the file (a disk that fills in
// its middle) spoils nothing after it: with the append lock held the
// fragment is cut off again; without it (its name taken by another object)
// the fragment is ended with a line break, so that the next entry begins on
// a line of its own. Either way the entry counts as dropped and every later
// entry reads whole.
struct ShortWrite {
  int Call = 0;
  int ShortCall = 2;  // the entry after the first
  DWORD Kept = 17;    // a part of the stamp and the tag
  static bool Append(void* context, base::File& file, const void* bytes, DWORD size, DWORD* written) {
    auto* self = &FakeLog::SeamOf<ShortWrite>(context);
    if (++self->Call != self->ShortCall) return LogWriter::AppendToRealFile(context, file, bytes, size, written);
    std::ignore = LogWriter::AppendToRealFile(context, file, bytes, self->Kept, written);
    SetLastError(ERROR_DISK_FULL);
    return false;
  }
};

TEST_F(LogWriterTest, AWriteThatEndsShortLeavesTheFileWholeForTheNextEntries) {
  const LogTime at = At(2024, 3, 15, 10, 59, 30, 0);
  const std::string first = EntryBytes(at, 5, "first\r\n");
  const std::string cut = EntryBytes(at, 5, "cut short\r\n");
  const std::string after = EntryBytes(at, 5, "after\r\n") + EntryBytes(at, 5, "and after\r\n");
  struct Case {
    bool LockTaken;
    std::string Expected;
  } cases[] = {
      {false, first + after},
      {true, first + cut.substr(0, 17) + "\r\n" + after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.LockTaken ? "without the append lock" : "with the append lock");
    RemoveLogDirectory(LogDirectory());
    ASSERT_TRUE(CreateDirectoryA(LogDirectory().c_str(), nullptr));
    base::KernelHandle squatter;
    if (c.LockTaken) {
      base::FileHandle file(CreateFileA(HourFile("2024031510").c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr));
      ASSERT_TRUE(file.valid());
      char name[AppendLock::kNameSize];
      ASSERT_TRUE(AppendLock::Name(file.get(), name, sizeof name));
      squatter.reset(CreateEventA(nullptr, TRUE, FALSE, name));
      ASSERT_TRUE(squatter.valid());
    }
    ShortWrite shortWrite;
    LogWriter::Hooks hooks = fake.Hooks();
    hooks.AppendToFile = &ShortWrite::Append;
    fake.Seam = &shortWrite;
    LogWriter writer(hooks);
    ASSERT_TRUE(StartAndWaitForFirstOpening(writer));
    for (const char* message : {"first\r\n", "cut short\r\n", "after\r\n", "and after\r\n"}) {
      fake.Log(writer, 5, "%s", message);
    }
    EXPECT_EQ(1u, writer.ReadBacklog().EntriesDropped);
    writer.Stop();
    EXPECT_EQ(c.Expected, Read("2024031510"));
    std::ignore = fake.TakeTroubleReports();
  }
}

// Each logging thread writes PerThread numbered entries of varying length.
struct Numbered {
  int Thread;
  int Sequence;
};

std::string NumberedMessage(int thread, int sequence) {
  return "T" + std::to_string(thread) + "-" + std::to_string(sequence) + " " +
         std::string(static_cast<size_t>(sequence % 53), 'x') + "\r\n";
}

bool ParseNumbered(const Entry& entry, Numbered* out) {
  int thread = -1, sequence = -1;
  if (sscanf(entry.Message.c_str(), "T%d-%d ", &thread, &sequence) != 2) return false;
  if (entry.Message != NumberedMessage(thread, sequence)) return false;
  *out = Numbered{thread, sequence};
  return true;
}

void LogNumbered(FakeLog& fake, LogWriter& writer, int thread, int count, std::atomic<int>* done) {
  for (int i = 0; i < count; ++i) {
    const std::string message = NumberedMessage(thread, i);
    fake.Log(writer, GetCurrentThreadId(), "%s", message.c_str());
    if (done) ++*done;
  }
}

TEST_F(LogWriterTest, ManyThreadsAtOnceWriteEveryEntryWhole) {
  constexpr int Threads = 16;
  constexpr int PerThread = 1000;
  // The real clock here: stamps are read by every thread at once.
  LogWriter::Hooks hooks = fake.Hooks();
  hooks.ReadLocalTime = LogWriter::RealHooks().ReadLocalTime;
  LogWriter writer(hooks);
  ASSERT_TRUE(writer.Start("Vesk_NurvoD"));
  ASSERT_TRUE(WaitFor([&] { return writer.HasCurrentFileForTesting(); }, 10000));

  std::vector<std::thread> threads;
  std::vector<DWORD> ids(Threads);
  std::atomic<int> ready{0};
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      ids[static_cast<size_t>(t)] = GetCurrentThreadId();
      ++ready;
      while (ready < Threads) Sleep(0);  // all start together
      LogNumbered(fake, writer, t, PerThread, nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  writer.Stop();

  const std::vector<std::string> files = FilesIn(LogDirectory());
  ASSERT_EQ(1u, files.size());
  std::vector<Entry> entries;
  std::string error;
  ASSERT_TRUE(ParseEntries(ReadFileBytes(LogDirectory() + files[0]), &entries, &error)) << error;
  ASSERT_EQ(static_cast<size_t>(Threads * PerThread), entries.size());
  std::vector<int> next(Threads, 0);
  for (const Entry& entry : entries) {
    Numbered n;
    ASSERT_TRUE(ParseNumbered(entry, &n)) << entry.Message;
    ASSERT_TRUE(n.Thread >= 0 && n.Thread < Threads);
    EXPECT_EQ(ids[static_cast<size_t>(n.Thread)], entry.Thread);
    // One thread's entries stand in the order it wrote them, none missing.
    ASSERT_EQ(next[static_cast<size_t>(n.Thread)], n.Sequence);
    ++next[static_cast<size_t>(n.Thread)];
  }
}

TEST_F(LogWriterTest, RotationWhileThreadsLogPutsEachEntryWhollyInOneFile) {
  constexpr int Threads = 16;
  constexpr int PerThread = 1500;
  constexpr int Rotations = 5;  // hours 11 to 15 after the start's hour 10
  LogWriter writer(fake.Hooks());
  ASSERT_TRUE(StartAndWaitForFirstOpening(writer));

  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) threads.emplace_back([&, t] { LogNumbered(fake, writer, t, PerThread, &done); });
  // Each file takes a good share of the entries: the next turn comes once
  // that many more have been logged since the last turn was taken up, so a
  // turn that is late delays the later ones with it and no file stays empty.
  constexpr int kShare = Threads * PerThread / (2 * (Rotations + 1));
  int doneAtTurn = 0;
  for (int r = 1; r <= Rotations; ++r) {
    WaitFor([&] { return done >= doneAtTurn + kShare; }, 60000, 1);
    fake.SetClock(At(2024, 3, 15, 10 + r, 0, 0, 0));
    const LONG turns = writer.TurnCountForTesting();
    writer.OpenLogFile();
    // The writer takes the file up before its next entry, within the turn's
    // own wait for the old file.
    EXPECT_GT(writer.TurnCountForTesting(), turns);
    doneAtTurn = done;
  }
  for (std::thread& thread : threads) thread.join();
  writer.Stop();

  const std::vector<std::string> files = FilesIn(LogDirectory());
  ASSERT_EQ(static_cast<size_t>(Rotations + 1), files.size());
  size_t total = 0;
  // For each thread, the file that took its latest entry: a thread's entries
  // never go back to an older file, and none is written twice or lost.
  std::vector<int> lastFile(Threads, 0);
  std::vector<int> next(Threads, 0);
  for (int f = 0; f <= Rotations; ++f) {
    SCOPED_TRACE(files[static_cast<size_t>(f)]);
    std::vector<Entry> entries;
    std::string error;
    ASSERT_TRUE(ParseEntries(ReadFileBytes(LogDirectory() + files[static_cast<size_t>(f)]), &entries, &error))
        << error;
    EXPECT_FALSE(entries.empty());
    total += entries.size();
    for (const Entry& entry : entries) {
      Numbered n;
      ASSERT_TRUE(ParseNumbered(entry, &n)) << entry.Message;
      ASSERT_TRUE(n.Thread >= 0 && n.Thread < Threads);
      ASSERT_EQ(next[static_cast<size_t>(n.Thread)], n.Sequence);
      ++next[static_cast<size_t>(n.Thread)];
      ASSERT_LE(lastFile[static_cast<size_t>(n.Thread)], f);
      lastFile[static_cast<size_t>(n.Thread)] = f;
    }
  }
  EXPECT_EQ(static_cast<size_t>(Threads * PerThread), total);
}

}  // namespace
