// The append lock that copies of the log writer hold around each entry they
// append to one file, against another process of our own that holds it.

#include "log/AppendLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <aclapi.h>

#include "base/File.h"
#include "tests/log/LogTestSupport.h"
#include "tests/support/TestSupport.h"

using base::File;
using logtest::OpenOther;
using logtest::PutFile;
using logtest::WriteAt;
using testsupport::ReadFileBytes;

namespace {

std::string LockNameOf(const std::string& path) {
  base::FileHandle file(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  char name[AppendLock::kNameSize];
  if (!file.valid() || !AppendLock::Name(file.get(), name, sizeof name)) return "";
  return name;
}

// Whether the append lock of the file is free now: taken (and given back) at
// once, on another thread, through a handle of our own on its name. Another
// thread, because a mutex that this thread held would be taken again.
bool LockIsFree(const std::string& path) {
  bool free = false;
  std::thread([&] {
    const base::KernelHandle lock(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, LockNameOf(path).c_str()));
    if (!lock) return;
    const DWORD woke = WaitForSingleObject(lock.get(), 0);
    free = woke == WAIT_OBJECT_0 || woke == WAIT_ABANDONED;
    if (free) ReleaseMutex(lock.get());
  }).join();
  return free;
}

// Another process that holds the append lock of a file, as another copy of
// the writer in the middle of its run, or one that keeps it: append_lock_holder,
// which takes the lock, says so and keeps it until told to give it back.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    const std::string base = "HalmoLockHolder-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count_);
    held_.reset(CreateEventA(nullptr, TRUE, FALSE, (base + "-held").c_str()));
    release_.reset(CreateEventA(nullptr, TRUE, FALSE, (base + "-release").c_str()));
    std::string command = "\"" + testsupport::ProgramDirectory() + "append_lock_holder.exe\" \"" + path + "\" " + base;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!held_ || !release_ ||
        !CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      return;
    }
    CloseHandle(process.hThread);
    process_.reset(process.hProcess);
    const HANDLE either[] = {held_.get(), process_.get()};
    holding_ = WaitForMultipleObjects(2, either, FALSE, 30000) == WAIT_OBJECT_0;
  }
  ~LockHolder() {
    if (!process_) return;
    SetEvent(release_.get());
    if (WaitForSingleObject(process_.get(), 30000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 1);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Holding() const { return holding_; }
  // Gives the lock back and ends; true when the holder ended well.
  bool Release() {
    SetEvent(release_.get());
    DWORD exitCode = 1;
    return WaitForSingleObject(process_.get(), 30000) == WAIT_OBJECT_0 && GetExitCodeProcess(process_.get(), &exitCode) &&
           exitCode == 0;
  }
  // Ends the holder with the lock still held, as a crash would.
  bool Kill() {
    return TerminateProcess(process_.get(), 9) && WaitForSingleObject(process_.get(), 30000) == WAIT_OBJECT_0;
  }

 private:
  static inline int count_ = 0;
  base::KernelHandle held_, release_, process_;
  bool holding_ = false;
};

constexpr unsigned kAppending = File::modeWrite | File::modeAppend | File::shareDenyNone;

// f.txt, held by us for appending, with its lock, as the writer holds its
// hour file, and by another holder for writing.
class AppendLockTest : public testing::Test {
 protected:
  std::string Path(const char* name) const { return temp.path() + name; }
  bool OpenAppending() {
    if (!file.Open(Path("f.txt").c_str(), kAppending)) return false;
    lock.Open(file.Handle.get());
    return true;
  }
  void Hold(const std::string& bytes) {
    PutFile(Path("f.txt"), bytes);
    ASSERT_TRUE(OpenAppending());
    other = OpenOther(Path("f.txt"));
    ASSERT_TRUE(other.valid());
  }
  // One run, as the writer appends it: under the lock's guard.
  bool Append(const char* bytes, DWORD size) {
    const AppendLock::Guard hold(lock);
    return file.Append(bytes, size);
  }
  // Milliseconds that one run took to append; never less than the bound when
  // the run failed, so that a check of a quick run fails too.
  ULONGLONG TimedAppend(const char* bytes) {
    const ULONGLONG start = GetTickCount64();
    const bool appended = Append(bytes, static_cast<DWORD>(strlen(bytes)));
    EXPECT_TRUE(appended) << bytes;
    return GetTickCount64() - start + (appended ? 0 : AppendLock::kWaitMs);
  }
  testsupport::TempDirectory temp;
  File file;
  AppendLock lock;
  base::FileHandle other;
};

// The lock that appenders hold while they write, held by another process:
// our run waits for it; a lock that a live process keeps delays each run by
// the bound, never turns into no lock at all, and is told once and counted.
TEST_F(AppendLockTest, AppendWaitsForAnotherAppenderAndGivesUpOnALockThatStays) {
  Hold("");

  // After each run the lock is free again.
  ASSERT_TRUE(Append("a", 1));
  EXPECT_TRUE(LockIsFree(Path("f.txt")));

  // Held by another appender in the middle of its write: our run waits.
  {
    LockHolder holder(Path("f.txt"));
    ASSERT_TRUE(holder.Holding());
    EXPECT_FALSE(LockIsFree(Path("f.txt")));
    std::atomic<bool> appended{false};
    std::thread writer([&] {
      EXPECT_TRUE(Append("b", 1));
      appended = true;
    });
    Sleep(AppendLock::kWaitMs / 4);
    const bool waited = !appended && ReadFileBytes(Path("f.txt")) == "a";
    const bool wrote = WriteAt(other.get(), 1, "X");  // the other appender's run
    const bool released = holder.Release();
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(released);
    EXPECT_TRUE(waited);
    EXPECT_EQ("aXb", ReadFileBytes(Path("f.txt")));
  }

  // Kept: the run goes in without the lock once the bound has run out, and
  // the run after it waits for the lock again; the time-outs are counted and
  // told once.
  EXPECT_EQ(0u, lock.TakeTrouble());
  {
    LockHolder holder(Path("f.txt"));
    ASSERT_TRUE(holder.Holding());
    EXPECT_GE(TimedAppend("c"), AppendLock::kWaitMs - 20);  // tick granularity
    EXPECT_GE(TimedAppend("d"), AppendLock::kWaitMs - 20);
    EXPECT_EQ("aXbcd", ReadFileBytes(Path("f.txt")));
    EXPECT_FALSE(LockIsFree(Path("f.txt")));  // the holder's still
    ASSERT_TRUE(holder.Release());
  }
  EXPECT_EQ(2u, lock.TimeOuts());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), lock.TakeTrouble());
  EXPECT_EQ(0u, lock.TakeTrouble()) << "told once";

  // Free again: the next run takes it (and gives it back) again, and a
  // holder after that is waited for again.
  ASSERT_TRUE(Append("e", 1));
  EXPECT_TRUE(LockIsFree(Path("f.txt")));
  {
    LockHolder holder(Path("f.txt"));
    ASSERT_TRUE(holder.Holding());
    EXPECT_GE(TimedAppend("f"), AppendLock::kWaitMs - 20);
    ASSERT_TRUE(holder.Release());
  }
  EXPECT_EQ("aXbcdef", ReadFileBytes(Path("f.txt")));
}

// A process that died holding the lock (ended from outside, as a crash
// would) holds no one up: the next run takes the lock over at once, also
// when an earlier run had given up on that holder while it lived.
TEST_F(AppendLockTest, LockOfAProcessThatDiedHoldingItIsTakenOver) {
  Hold("");
  {
    LockHolder holder(Path("f.txt"));
    ASSERT_TRUE(holder.Holding());
    ASSERT_TRUE(holder.Kill());
    EXPECT_LT(TimedAppend("a"), AppendLock::kWaitMs / 4);
    EXPECT_TRUE(LockIsFree(Path("f.txt")));  // taken over, then given back
  }
  {
    LockHolder holder(Path("f.txt"));
    ASSERT_TRUE(holder.Holding());
    EXPECT_GE(TimedAppend("b"), AppendLock::kWaitMs - 20);  // the holder lives
    ASSERT_TRUE(holder.Kill());
    EXPECT_LT(TimedAppend("c"), AppendLock::kWaitMs / 4);
    EXPECT_TRUE(LockIsFree(Path("f.txt")));
    // Had again, so a live holder is waited for again.
    LockHolder next(Path("f.txt"));
    ASSERT_TRUE(next.Holding());
    EXPECT_GE(TimedAppend("d"), AppendLock::kWaitMs - 20);
    ASSERT_TRUE(next.Release());
  }
  EXPECT_EQ("abcd", ReadFileBytes(Path("f.txt")));
}

// A name that another process took first, for an object of another kind or
// for a mutex that shuts us out, leaves the runs without a lock: they still
// go in, and the trouble is given once for the open file.
TEST_F(AppendLockTest, ALockNameTakenByAnotherKindOfObjectIsGivenAsTroubleOnce) {
  PutFile(Path("f.txt"), "");
  const base::KernelHandle squatter(CreateEventA(nullptr, TRUE, FALSE, LockNameOf(Path("f.txt")).c_str()));
  ASSERT_TRUE(squatter.valid());
  ASSERT_TRUE(OpenAppending());
  EXPECT_LT(TimedAppend("a"), AppendLock::kWaitMs / 4);
  EXPECT_LT(TimedAppend("b"), AppendLock::kWaitMs / 4);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), lock.TakeTrouble());
  EXPECT_EQ(0u, lock.TakeTrouble());
  EXPECT_EQ("ab", ReadFileBytes(Path("f.txt")));
}

TEST_F(AppendLockTest, ALockThatAHolderKeepsIsGivenAsTroubleOnce) {
  Hold("");
  ASSERT_TRUE(Append("a", 1));
  EXPECT_EQ(0u, lock.TakeTrouble());
  LockHolder holder(Path("f.txt"));
  ASSERT_TRUE(holder.Holding());
  EXPECT_GE(TimedAppend("b"), AppendLock::kWaitMs - 20);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), lock.TakeTrouble());
  ASSERT_TRUE(holder.Release());
  ASSERT_TRUE(Append("c", 1));
  EXPECT_EQ(0u, lock.TakeTrouble());
  // Opened again, the file is a new one to tell about.
  ASSERT_TRUE(OpenAppending());
  LockHolder again(Path("f.txt"));
  ASSERT_TRUE(again.Holding());
  EXPECT_GE(TimedAppend("d"), AppendLock::kWaitMs - 20);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), lock.TakeTrouble());
  ASSERT_TRUE(again.Release());
  EXPECT_EQ("abcd", ReadFileBytes(Path("f.txt")));
}

// The mutex that the first appender makes lets in SYSTEM, Administrators and
// the user who runs it, and nobody else.
TEST_F(AppendLockTest, TheLockThatAnAppenderMakesHasItsOwnAccessList) {
  Hold("");
  const base::KernelHandle lock(OpenMutexA(READ_CONTROL, FALSE, LockNameOf(Path("f.txt")).c_str()));
  ASSERT_TRUE(lock.valid()) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetSecurityInfo(lock.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                                               nullptr, nullptr, &dacl, nullptr, &descriptor));
  ASSERT_NE(nullptr, dacl);
  BYTE system[SECURITY_MAX_SID_SIZE], administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
  size = sizeof administrators;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  const base::KernelHandle tokenHolder(token);
  alignas(8) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  const PSID expected[] = {system, administrators, reinterpret_cast<TOKEN_USER*>(user)->User.Sid};
  ASSERT_EQ(3u, dacl->AceCount);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
    EXPECT_EQ(static_cast<DWORD>(MUTEX_ALL_ACCESS), allowed->Mask);
    EXPECT_TRUE(EqualSid(&allowed->SidStart, expected[i]));
  }
  LocalFree(descriptor);
}

// The lock is named after the file itself, not the path it was opened by:
// appenders that reach one file by another name (a hard link) or after a
// rename meet the same lock; another file has another.
TEST_F(AppendLockTest, NameFollowsTheFileNotItsPath) {
  PutFile(Path("f.txt"), "");
  PutFile(Path("g.txt"), "");
  const std::string name = LockNameOf(Path("f.txt"));
  ASSERT_FALSE(name.empty());
  // The service (session 0) and a copy run from a console meet it.
  EXPECT_EQ(0u, name.rfind("Global\\", 0)) << name;
  ASSERT_TRUE(CreateHardLinkA(Path("link.txt").c_str(), Path("f.txt").c_str(), nullptr)) << GetLastError();
  EXPECT_EQ(name, LockNameOf(Path("link.txt")));
  ASSERT_TRUE(MoveFileA(Path("f.txt").c_str(), Path("renamed.txt").c_str())) << GetLastError();
  EXPECT_EQ(name, LockNameOf(Path("renamed.txt")));
  EXPECT_NE(name, LockNameOf(Path("g.txt")));
  EXPECT_FALSE(LockNameOf(Path("g.txt")).empty());

  char small[8];
  base::FileHandle g(CreateFileA(Path("g.txt").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(AppendLock::Name(g.get(), small, sizeof small));  // does not fit
  EXPECT_FALSE(AppendLock::Name(INVALID_HANDLE_VALUE, small, sizeof small));
}

}  // namespace
