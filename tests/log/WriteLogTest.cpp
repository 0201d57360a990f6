#include "log/WriteLog.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/LogWriter.h"
#include "tests/log/LogTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace logtest;
using testsupport::FromCp949;
using testsupport::ReadFileBytes;
using testsupport::WaitFor;

namespace {

// "서비스가 정상적으로 재시작되었습니다." in code page 949.
const char RestartedHex[] = "bcadbaf1bdbab0a120c1a4bbf3c0fbc0b8b7ce20c0e7bdc3c0dbb5c7befabdc0b4cfb4d92e";
// "가" in code page 949.
const char GaHex[] = "b0a1";

std::string RestartFormat() { return "* SUCCESS : %s " + FromHex(RestartedHex) + "\r\n"; }

// A writer of the test's own in a fresh directory, started at 14:07:00.045.
class WriteLogTest : public testing::Test {
 protected:
  FakeLog fake;  // first, so that it outlives the writers
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fake.SetModulePath(temp.path() + "Halmo_01.exe");
    fake.SetClock(At(2024, 3, 15, 14, 7, 0, 45));
    writer.reset(new LogWriter(fake.Hooks()));
    ASSERT_TRUE(StartAndWaitForFirstOpening(*writer));
    ASSERT_TRUE(writer->HasCurrentFileForTesting());
  }
  void TearDown() override { writer.reset(); }

  std::string FileBytes() const {
    return ReadFileBytes(temp.path() + "Log_Vesk_NurvoDServer\\Vesk_NurvoD_Log_2024031514.txt");
  }
  // The bytes that one call adds to the file.
  std::string Added(const std::function<void()>& call) {
    const std::string before = FileBytes();
    call();
    const std::string after = FileBytes();
    if (after.compare(0, before.size(), before) != 0) return "<file changed before its end>";
    return after.substr(before.size());
  }

  testsupport::TempDirectory temp;
  std::unique_ptr<LogWriter> writer;
};

TEST_F(WriteLogTest, RestartSuccessIsOneWriteOfEightyBytesEndingInAnEmptyLine) {
  fake.Log(*writer, 1532, RestartFormat().c_str(), "VeskD");
  const std::string bytes = FileBytes();
  EXPECT_EQ(80u, bytes.size());
  EXPECT_EQ("[14:07:00:45] (1532) * SUCCESS : VeskD ", bytes.substr(0, 39));
  EXPECT_EQ(L"[14:07:00:45] (1532) * SUCCESS : VeskD 서비스가 정상적으로 재시작되었습니다.\r\n\r\n",
            FromCp949(bytes));
}

TEST_F(WriteLogTest, StampsHaveUnpaddedMillisecondsAndEntriesEndInOneLineBreak) {
  struct Case {
    LogTime time;
    const char* message;
    const char* entry;
  } cases[] = {
      {At(2024, 3, 15, 9, 5, 3, 7), "x\r\n", "[09:05:03:7] (21) x\r\n\r\n"},
      {At(2024, 3, 15, 9, 5, 3, 0), "x\r\n", "[09:05:03:0] (21) x\r\n\r\n"},
      {At(2024, 3, 15, 0, 0, 0, 10), "x\r\n", "[00:00:00:10] (21) x\r\n\r\n"},
      {At(2024, 3, 15, 23, 59, 59, 999), "x\r\n", "[23:59:59:999] (21) x\r\n\r\n"},
      {At(2024, 3, 15, 14, 7, 0, 500), "no line break", "[14:07:00:500] (21) no line break\r\n"},
      {At(2024, 3, 15, 14, 7, 0, 500), "", "[14:07:00:500] (21) \r\n"},
      // No real clock gives these; the stamp still reads as the fields are.
      {At(2024, 3, 15, 123, -1, 7, 65535), "x\r\n", "[123:-1:07:65535] (21) x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fake.SetClock(c.time);
    EXPECT_EQ(c.entry, Added([&] { fake.Log(*writer, 21, "%s", c.message); }));
  }
}

TEST_F(WriteLogTest, PercentSignsInArgumentsStayLiteral) {
  EXPECT_EQ("[14:07:00:45] (21) 100% %s %d %n %% done\r\n\r\n",
            Added([&] { fake.Log(*writer, 21, "%s done\r\n", "100% %s %d %n %%"); }));
  EXPECT_EQ("[14:07:00:45] (21) 50% of %s\r\n\r\n", Added([&] { fake.Log(*writer, 21, "50%% of %%s\r\n"); }));
}

// What the runtime's formatter makes of a call, as WriteLog's message.
std::string Formatted(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Formatted(const char* format, ...) {
  char text[1000];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return length < 0 ? std::string() : std::string(text);  // up to a zero byte inside, as WriteLog keeps it
}

// The watchdog's formats (plain %s and %%) are put together by hand; every
// other format goes to the runtime. The bytes are the runtime's either way.
TEST_F(WriteLogTest, MessagesAreTheBytesThatTheRuntimesFormatterMakes) {
  const std::string restart = RestartFormat();
  const std::string ga = FromHex(GaHex);
  const char* none = nullptr;
  const std::string lone = "%s 50%";
  const std::string head = "[14:07:00:45] (21) ";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"restart message", [&] { fake.Log(*writer, 21, restart.c_str(), "VozurirErodevIzudeva40"); },
       Formatted(restart.c_str(), "VozurirErodevIzudeva40")},
      {"no conversion", [&] { fake.Log(*writer, 21, "* ERROR : x\r\n"); }, Formatted("* ERROR : x\r\n")},
      {"empty format", [&] { fake.Log(*writer, 21, "%s", ""); }, ""},
      {"two strings and percent signs", [&] { fake.Log(*writer, 21, "%%%s%%s%s%%", "a%", ga.c_str()); },
       Formatted("%%%s%%s%s%%", "a%", ga.c_str())},
      {"a null string", [&] { fake.Log(*writer, 21, "<%s>", none); }, Formatted("<%s>", none)},
      {"width", [&] { fake.Log(*writer, 21, "[%5s]", "ab"); }, Formatted("[%5s]", "ab")},
      {"left, precision", [&] { fake.Log(*writer, 21, "[%-4s|%.2s]", "ab", "cdef"); },
       Formatted("[%-4s|%.2s]", "ab", "cdef")},
      {"numbers", [&] { fake.Log(*writer, 21, "%d %lu %x %%s", -5, 1532UL, 255); }, Formatted("%d %lu %x %%s", -5, 1532UL, 255)},
      {"a zero character ends the text", [&] { fake.Log(*writer, 21, "a%cb", 0); }, "a"},
      // Not a literal, so that the compiler lets the faulty format through.
      {"a lone percent sign at the end", [&] { fake.Log(*writer, 21, lone.c_str(), "x"); }, Formatted(lone.c_str(), "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head + c.message + "\r\n", Added(c.call));
  }

  // Two strings that together pass the 999 bytes, the cut landing inside a
  // character of the second.
  std::string gas;
  for (int i = 0; i < 300; ++i) gas += ga;
  const std::string entry = Added([&] { fake.Log(*writer, 21, "%s%s", std::string(500, 'a').c_str(), gas.c_str()); });
  EXPECT_EQ(head + std::string(500, 'a') + gas.substr(0, 498) + "\r\n", entry);
}

TEST_F(WriteLogTest, LongMessagesKeepWhatFitsInTheBuffer) {
  std::string ga = FromHex(GaHex);
  auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string message;
    size_t keptBytes;
    std::wstring kept;
  } cases[] = {
      {"999 bytes, whole", std::string(999, 'a'), 999, std::wstring(999, L'a')},
      {"1000 bytes", std::string(1000, 'a'), 999, std::wstring(999, L'a')},
      {"far beyond", std::string(5000, 'a'), 999, std::wstring(5000, L'a').substr(0, 999)},
      {"cut between two characters", "a" + repeat(ga, 600), 999, L"a" + std::wstring(499, L'가')},
      {"cut inside a character", "aa" + repeat(ga, 600), 998, L"aa" + std::wstring(498, L'가')},
  };
  const std::string head = "[14:07:00:45] (21) ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = Added([&] { fake.Log(*writer, 21, "%s", c.message.c_str()); });
    ASSERT_EQ(head.size() + c.keptBytes + 2, entry.size());
    EXPECT_EQ(head, entry.substr(0, head.size()));
    EXPECT_EQ("\r\n", entry.substr(entry.size() - 2));
    EXPECT_EQ(c.kept, FromCp949(entry.substr(head.size(), c.keptBytes)));
  }
}

// The process-wide writer, with the real clock, the real executable path and
// the real thread ids. Only this test starts it, so it may stop it.
TEST(ProcessWideWriterTest, WriteLogReachesTheFileBesideTheExecutableFromEveryThread) {
  LogWriter& writer = TheLogWriter();
  EXPECT_EQ(&writer, &TheLogWriter());
  const std::string directory = testsupport::ProgramDirectory() + "Log_HalmoLogTestServer\\";
  RemoveLogDirectory(directory);

  WriteLog("before the start\r\n");
  ASSERT_TRUE(writer.Start("HalmoLogTest"));
  EXPECT_EQ(testsupport::ProgramDirectory(), writer.ExecutableDirectory);
  ASSERT_TRUE(WaitFor([&] { return writer.HasCurrentFileForTesting(); }, 10000));
  SYSTEMTIME opened;
  GetLocalTime(&opened);

  WriteLog(RestartFormat().c_str(), "VeskD");
  std::vector<DWORD> ids;
  for (int t = 0; t < 4; ++t) {
    std::thread thread([&ids, t] {
      WriteLog("thread %d\r\n", t);
      ids.push_back(GetCurrentThreadId());
    });
    thread.join();
  }
  writer.Stop();
  WriteLog("after the stop\r\n");
  writer.Stop();

  const std::vector<std::string> files = FilesIn(directory);
  ASSERT_EQ(1u, files.size());
  char hour[16];
  snprintf(hour, sizeof hour, "%04d%02d%02d%02d", opened.wYear, opened.wMonth, opened.wDay, opened.wHour);
  // The opening came just before `opened`; only a turn of the hour in
  // between could make the names differ.
  if (opened.wMinute != 0 || opened.wSecond > 5) {
    EXPECT_EQ("HalmoLogTest_Log_" + std::string(hour) + ".txt", files[0]);
  }

  std::vector<Entry> entries;
  std::string error;
  ASSERT_TRUE(ParseEntries(ReadFileBytes(directory + files[0]), &entries, &error)) << error;
  ASSERT_EQ(5u, entries.size());
  EXPECT_EQ(GetCurrentThreadId(), entries[0].Thread);
  EXPECT_EQ(L"* SUCCESS : VeskD 서비스가 정상적으로 재시작되었습니다.\r\n", FromCp949(entries[0].Message));
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(ids[static_cast<size_t>(t)], entries[static_cast<size_t>(t) + 1].Thread);
    EXPECT_EQ("thread " + std::to_string(t) + "\r\n", entries[static_cast<size_t>(t) + 1].Message);
  }
  RemoveLogDirectory(directory);
}

// A program of our own that logs through the process-wide writer from a
// static constructor, from main and from busy threads, and ends by returning
// from main while the rotation and busy threads still run and a static
// destructor logs.
TEST(ProcessWideWriterTest, EntriesLoggedBeforeTheProcessEndsAreAllInTheFile) {
  const std::string directory = testsupport::ProgramDirectory() + "Log_HalmoExitTestServer\\";
  RemoveLogDirectory(directory);
  constexpr int MainEntries = 2000;
  std::string command = "\"" + testsupport::ProgramDirectory() + "log_exit_helper.exe\" " +
                        std::to_string(MainEntries);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      << GetLastError();
  base::KernelHandle processHandle(process.hProcess);
  base::KernelHandle threadHandle(process.hThread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  EXPECT_EQ(0u, exitCode);

  const std::vector<std::string> files = FilesIn(directory);
  ASSERT_EQ(1u, files.size());
  std::vector<Entry> entries;
  std::string error;
  // Every entry whole, even those of threads that the end cut short.
  ASSERT_TRUE(ParseEntries(ReadFileBytes(directory + files[0]), &entries, &error)) << error;
  int nextMain = 0;
  int lateEntries = 0;
  size_t busy = 0;
  for (const Entry& entry : entries) {
    EXPECT_NE("static construction\r\n", entry.Message);  // before the start: dropped
    if (entry.Message.compare(0, 5, "main ") == 0) {
      EXPECT_EQ(0, lateEntries);
      EXPECT_EQ("main " + std::to_string(nextMain) + "\r\n", entry.Message);
      ++nextMain;
    } else if (entry.Message == "static destruction\r\n") {
      ++lateEntries;
    } else {
      EXPECT_EQ(0, entry.Message.compare(0, 5, "busy ")) << entry.Message;
      ++busy;
    }
  }
  EXPECT_EQ(MainEntries, nextMain);
  EXPECT_EQ(1, lateEntries);
  EXPECT_GT(busy, 0u);
  RemoveLogDirectory(directory);
}

// Holds off until the local clock is at least a few seconds from the turn of
// an hour, so that processes started now open the file of one hour.
void WaitClearOfTheHourTurn() {
  for (;;) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    if (!(now.wMinute == 59 && now.wSecond >= 50)) return;
    Sleep(1000);
  }
}

// Two processes of our own that log through the process-wide writer, with two
// threads each, from one folder into the same hour file at the same time, as
// the service and a copy run from a console do. Each process's writer holds
// the file open; neither may write over the other's entries.
TEST(ProcessWideWriterTest, TwoProcessesLoggingIntoOneFileAtOnceKeepEveryEntryWhole) {
  constexpr int Threads = 2;
  constexpr int PerThread = 2500;
  const char* const Tags[] = {"A", "B"};
  testsupport::TempDirectory temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string helper = temp.path() + "log_append_helper.exe";
  ASSERT_TRUE(CopyFileA((testsupport::ProgramDirectory() + "log_append_helper.exe").c_str(), helper.c_str(), TRUE))
      << GetLastError();
  const std::string event = "HalmoAppendTest-" + std::to_string(GetCurrentProcessId());
  base::KernelHandle go(CreateEventA(nullptr, TRUE, FALSE, event.c_str()));
  ASSERT_TRUE(go.valid());
  std::vector<base::KernelHandle> ready;
  std::vector<base::KernelHandle> processes;
  WaitClearOfTheHourTurn();
  for (const char* tag : Tags) {
    ready.emplace_back(CreateEventA(nullptr, TRUE, FALSE, (event + "-ready-" + tag).c_str()));
    ASSERT_TRUE(ready.back().valid());
    std::string command = "\"" + helper + "\" " + tag + " " + std::to_string(Threads) + " " +
                          std::to_string(PerThread) + " " + event;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    processes.emplace_back(process.hProcess);
  }
  // Both writers have their file open before either writes an entry.
  const HANDLE readyHandles[] = {ready[0].get(), ready[1].get()};
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, readyHandles, TRUE, 60000));
  SetEvent(go.get());
  for (size_t p = 0; p < processes.size(); ++p) {
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(processes[p].get(), 120000)) << Tags[p];
    DWORD exitCode = 1;
    GetExitCodeProcess(processes[p].get(), &exitCode);
    EXPECT_EQ(0u, exitCode) << Tags[p];
  }

  const std::string directory = temp.path() + "Log_HalmoAppendTestServer\\";
  const std::vector<std::string> files = FilesIn(directory);
  ASSERT_EQ(1u, files.size());
  std::vector<Entry> entries;
  std::string error;
  // A torn or overwritten entry breaks the parse.
  ASSERT_TRUE(ParseEntries(ReadFileBytes(directory + files[0]), &entries, &error)) << error;
  // Per process and thread: the next sequence number expected, and the
  // thread id its entries carry.
  std::map<std::pair<std::string, int>, int> next;
  std::map<std::pair<std::string, int>, unsigned long> ids;
  for (const Entry& entry : entries) {
    char tag[4] = {};
    int thread = -1, sequence = -1;
    ASSERT_EQ(3, sscanf(entry.Message.c_str(), "%3s %d %d ", tag, &thread, &sequence)) << entry.Message;
    ASSERT_EQ(std::string(tag) + " " + std::to_string(thread) + " " + std::to_string(sequence) + " " +
                  std::string(static_cast<size_t>(sequence % 61), 'x') + "\r\n",
              entry.Message);
    const auto key = std::make_pair(std::string(tag), thread);
    ASSERT_TRUE(ids.emplace(key, entry.Thread).first->second == entry.Thread) << entry.Message;
    // Exactly once and in its thread's order: a lost or doubled entry shows
    // here as a gap or a repeat.
    ASSERT_EQ(next[key], sequence) << entry.Message;
    ++next[key];
  }
  ASSERT_EQ(static_cast<size_t>(2 * Threads), next.size());
  for (const auto& [key, count] : next) EXPECT_EQ(PerThread, count) << key.first << " " << key.second;
  EXPECT_EQ(static_cast<size_t>(2 * Threads * PerThread), entries.size());
}

}  // namespace
