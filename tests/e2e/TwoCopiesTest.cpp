// Two copies of the real executable started at the same moment from one
// folder, as happens when it is run from a console while the service runs:
// both run in the foreground, probe the same siblings and log into the same
// hour file. No sibling is installed, so each copy's first sweep logs one
// OpenService entry per sibling.

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/host/HostTestSupport.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/support/LogTail.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

using testsupport::WaitFor;

namespace {

// The owning process of every thread of the given processes.
std::map<unsigned long, DWORD> ThreadOwners(const std::vector<DWORD>& processes) {
  std::map<unsigned long, DWORD> owners;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return owners;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    for (DWORD process : processes) {
      if (entry.th32OwnerProcessID == process) owners[entry.th32ThreadID] = process;
    }
  }
  CloseHandle(snapshot);
  return owners;
}

// Holds off until the next minute's sweep is at least half a minute away, so
// that only the first sweep of each copy falls inside the test.
void WaitUntilEarlyInAMinute() {
  for (;;) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    if (now.wSecond >= 1 && now.wSecond <= 25 && !(now.wMinute == 59 && now.wSecond > 20)) return;
    Sleep(500);
  }
}

TEST(TwoCopiesTest, TwoForegroundCopiesFromOneFolderBothLogEveryEntryIntoOneFile) {
  // It registers the product and removes any sibling installed.
  HALMO_REQUIRE_DISPOSABLE_SERVICES();
  testsupport::SiblingFixture siblings;  // removes any sibling left installed
  for (int port : testsupport::kSiblingPorts) ASSERT_FALSE(testsupport::SiblingFixture::IsInstalled(port));
  hosttest::ExecutableCopy copy("Halmo_01.exe");
  // Registered without the service: a start without a switch then runs in
  // the foreground.
  ASSERT_EQ(0u, hosttest::RunToEnd(copy.Path(), "-RegServer").ExitCode);
  struct Unregister {
    std::string path;
    ~Unregister() { hosttest::RunToEnd(path, "-UnregServer"); }
  } unregisterAtEnd{copy.Path()};

  WaitUntilEarlyInAMinute();
  hosttest::Program first(copy.Path(), copy.Quoted());
  hosttest::Program second(copy.Path(), copy.Quoted());
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(second.Started());
  ASSERT_TRUE(first.WaitForOutputLine(30000));
  ASSERT_TRUE(second.WaitForOutputLine(30000));
  EXPECT_EQ("Service started\r\n", first.Output());
  EXPECT_EQ("Service started\r\n", second.Output());

  const std::string directory = copy.Directory() + "Log_Vesk_NurvoDServer\\";
  testsupport::LogTail log(directory);
  EXPECT_TRUE(log.WaitForEntries(8, 20000));
  // The restarts ran on the probes' event threads, which live until the next
  // sweep: read which copy each belongs to now.
  const std::map<unsigned long, DWORD> owners = ThreadOwners({first.ProcessId(), second.ProcessId()});
  Sleep(2000);  // nothing more comes before the next minute
  const std::vector<testsupport::LogEntry> entries = log.Entries();

  PostThreadMessageA(first.MainThreadId(), WM_QUIT, 0, 0);
  PostThreadMessageA(second.MainThreadId(), WM_QUIT, 0, 0);
  EXPECT_TRUE(first.Wait(30000));
  EXPECT_TRUE(second.Wait(30000));
  EXPECT_EQ(0u, first.ExitCode());
  EXPECT_EQ(0u, second.ExitCode());

  WIN32_FIND_DATAA found;
  std::vector<std::string> files;
  HANDLE find = FindFirstFileA((directory + "*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  EXPECT_EQ(1u, files.size());

  // Every entry whole, each sibling's once per copy.
  ASSERT_EQ(8u, entries.size());
  std::map<DWORD, std::vector<std::wstring>> byCopy;
  for (const testsupport::LogEntry& entry : entries) {
    const auto owner = owners.find(entry.ThreadId);
    ASSERT_NE(owners.end(), owner) << "thread " << entry.ThreadId << " of neither copy";
    byCopy[owner->second].push_back(entry.Message);
  }
  ASSERT_EQ(2u, byCopy.size());
  for (auto& [process, messages] : byCopy) {
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ((std::vector<std::wstring>{
                  L"* ERROR : MarnD서비스의 OpenService 에러입니다.\r\n",
                  L"* ERROR : VeskD서비스의 OpenService 에러입니다.\r\n",
                  L"* ERROR : Vesk_VididE서비스의 OpenService 에러입니다.\r\n",
                  L"* ERROR : VozurirErodevIzudeva40서비스의 OpenService 에러입니다.\r\n",
              }),
              messages)
        << "copy " << process;
  }
}

}  // namespace
