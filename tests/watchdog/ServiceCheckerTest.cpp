// The schedule and the sweep, against listeners of the test's own on the
// siblings' real ports. Cases that need a restart to really happen use the
// sibling services (ServiceCheckerSiblingTest.cpp).

#include "watchdog/ServiceChecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/LogWriterEnvironment.h"
#include "tests/support/LogTail.h"
#include "tests/support/PortListener.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestSupport.h"
#include "base/UniqueHandle.h"
#include "watchdog/ProbeSocket.h"

using testsupport::LogTail;
using testsupport::PortListener;
using testsupport::WaitFor;

namespace {

// The clock stands at 10:15 and the second that the context points at.
void FixedSecond(void* context, std::tm* now) {
  *now = std::tm{};
  now->tm_hour = 10;
  now->tm_min = 15;
  now->tm_sec = *static_cast<const int*>(context);
}

struct WaitCase {
  int Second;
  DWORD Expected;
  const char* Why;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.Second << " s: " << c.Why; }

class ComputeNextWaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(ComputeNextWaitTest, WaitsToJustAfterTheNextMinuteBoundary) {
  int second = GetParam().Second;
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.ReadLocalTime = &FixedSecond;
  hooks.Context = &second;
  ServiceChecker checker(hooks);
  EXPECT_EQ(GetParam().Expected, checker.ComputeNextWait()) << GetParam().Why;
}

INSTANTIATE_TEST_SUITE_P(Seconds, ComputeNextWaitTest,
                         testing::Values(
                             WaitCase{0, 60010, "on a boundary: the whole minute to the next, and 10 ms"},
                             WaitCase{1, 59009, "the milliseconds shrink with the second within its ten"},
                             WaitCase{9, 51001, "the last second of a ten: the fewest milliseconds, 1"},
                             WaitCase{10, 50010, "a new ten: the milliseconds back at 10"},
                             WaitCase{25, 35005, "in the middle of a ten"},
                             WaitCase{42, 18008, "a second that is no multiple of five"},
                             WaitCase{49, 11001, "the last second of the fifth ten"},
                             WaitCase{50, 10010, "the last ten of the minute begins"},
                             WaitCase{59, 1001, "the last second: one second and 1 ms, never a zero wait"}),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                           return "Second" + std::to_string(info.param.Second);
                         });

TEST(ComputeNextWaitTest, RealClockGivesAtMostOneMinuteAndTenMilliseconds) {
  ServiceChecker checker;
  DWORD wait = checker.ComputeNextWait();
  EXPECT_GE(wait, 1001u);
  EXPECT_LE(wait, 60010u);
}

// Listeners on all four siblings' ports that accept and hold connections.
struct FourListeners {
  explicit FourListeners(PortListener::Mode mode = PortListener::Mode::Hold, int burst = 0) {
    for (int row = 0; row < WatchedServiceCount; ++row)
      listeners.push_back(std::make_unique<PortListener>(WatchedServices[row].Port, mode, burst));
  }
  bool ok() const {
    for (const auto& l : listeners)
      if (!l->ok()) return false;
    return true;
  }
  int Accepted() const {
    int n = 0;
    for (const auto& l : listeners) n += l->Accepted();
    return n;
  }
  std::vector<std::unique_ptr<PortListener>> listeners;
};

// The schedule's cases steer the clock, the probes' allocation and the waits,
// with their state here: a fake local clock (a time of day that runs on with
// real time), sweeps counted through the allocation seam (which can also
// hold a sweep up), waits that fail while the case lets them, and the
// schedule's give-ups counted. Every other call is the real one.
class ScheduleTest : public testing::Test {
 protected:
  ServiceChecker::Hooks Hooks(ProbeSocket* (*allocate)(void* context, int port) = &CountingAllocate) {
    ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
    hooks.ReadLocalTime = &FakeLocalTime;
    hooks.AllocateProbe = allocate;
    hooks.Context = this;
    return hooks;
  }
  ServiceChecker::Hooks FailingWaitHooks() {
    ServiceChecker::Hooks hooks = Hooks();
    hooks.WaitForEvents = &FailingWait;
    return hooks;
  }
  ServiceChecker::Callbacks CountedGiveUps() { return ServiceChecker::Callbacks{&CountScheduleGaveUp, this}; }
  void SetClock(int hour, int minute, int second, int ms) {
    clockStartMs = ((hour * 60 + minute) * 60 + second) * 1000 + ms;
    clockJumpMs = 0;
    clockTick = GetTickCount();
  }

  static ScheduleTest& Of(void* context) { return *static_cast<ScheduleTest*>(context); }
  static void FakeLocalTime(void* context, std::tm* now) {
    const ScheduleTest& test = Of(context);
    int ms = test.clockStartMs + test.clockJumpMs + static_cast<int>(GetTickCount() - test.clockTick);
    int seconds = ms / 1000;
    *now = std::tm{};
    now->tm_hour = (seconds / 3600) % 24;
    now->tm_min = (seconds / 60) % 60;
    now->tm_sec = seconds % 60;
    now->tm_year = 124;
    now->tm_mday = 15;
    now->tm_mon = 2;
  }
  static ProbeSocket* CountingAllocate(void* context, int port) {
    ++Of(context).allocations;
    return new (std::nothrow) ProbeSocket(port);
  }
  // The sweep takes a while of clock time (as when a close waits for a restart).
  static ProbeSocket* SlowClockAllocate(void* context, int port) {
    if (port == WatchedServices[0].Port) Of(context).clockJumpMs += 1500;
    return CountingAllocate(context, port);
  }
  // Held while holdAllocation says so, until allocationReleased is set.
  static ProbeSocket* HeldAllocate(void* context, int port) {
    ScheduleTest& test = Of(context);
    if (test.holdAllocation) WaitForSingleObject(test.allocationReleased.get(), INFINITE);
    return CountingAllocate(context, port);
  }
  // Waits that fail, as ones on a broken event would, while the case lets
  // them (the real wait otherwise, so that the loop can still be stopped).
  static DWORD FailingWait(void* context, DWORD count, const HANDLE* events, DWORD timeoutMs) {
    ScheduleTest& test = Of(context);
    if (!test.waitsFail || test.workingWaits-- > 0) return WaitForMultipleObjects(count, events, FALSE, timeoutMs);
    ++test.failedWaits;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  static void CountScheduleGaveUp(void* context) { ++Of(context).scheduleGaveUp; }

  std::atomic<int> clockStartMs{0};
  std::atomic<DWORD> clockTick{0};
  std::atomic<int> clockJumpMs{0};
  std::atomic<int> allocations{0};
  std::atomic<bool> holdAllocation{false};
  base::KernelHandle allocationReleased{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> failedWaits{0};
  std::atomic<bool> waitsFail{true};
  std::atomic<int> workingWaits{0};  // this many waits work first
  std::atomic<int> scheduleGaveUp{0};
};

TEST_F(ScheduleTest, FirstSweepAtOnceAndTheNextJustAfterTheMinuteBoundary) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  ServiceChecker checker(Hooks());
  allocations = 0;
  SetClock(10, 15, 58, 300);  // the next boundary is 1.7 s away
  ASSERT_TRUE(checker.Start());
  EXPECT_TRUE(WaitFor([&] { return siblings.Accepted() == 4; }, 5000));
  EXPECT_EQ(4, allocations.load());
  DWORD firstSweep = GetTickCount();
  ASSERT_TRUE(WaitFor([&] { return allocations.load() == 8; }, 40000));
  DWORD second = GetTickCount() - firstSweep;
  // Waited to just after 10:16:00 (about 1.7 s), not a whole minute; the
  // upper bound leaves a loaded machine room and still tells the two apart.
  EXPECT_GE(second, 1000u);
  EXPECT_LT(second, 30000u);
  EXPECT_TRUE(WaitFor([&] { return siblings.Accepted() == 8; }, 5000));
  checker.Stop();
  EXPECT_EQ(8, allocations.load());
  for (const std::unique_ptr<ProbeSocket>& probe : checker.Probes) EXPECT_EQ(nullptr, probe);
}

TEST_F(ScheduleTest, ASweepThatRunsPastTheBoundarySkipsThatMinute) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  ServiceChecker checker(Hooks(&SlowClockAllocate));
  allocations = 0;
  // The first sweep starts at 10:15:59.2 and ends after 10:16:00: the next
  // sweep is due just after 10:17:00, a minute away, not at once.
  SetClock(10, 15, 59, 200);
  ASSERT_TRUE(checker.Start());
  ASSERT_TRUE(WaitFor([&] { return allocations.load() == 4; }, 5000));
  Sleep(3000);
  EXPECT_EQ(4, allocations.load());
  checker.Stop();
}

TEST_F(ScheduleTest, StopEndsAWaitingScheduleAtOnceAndClosesTheProbes) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  ServiceChecker checker;
  ASSERT_TRUE(checker.Start());
  ASSERT_TRUE(WaitFor([&] { return siblings.Accepted() == 4; }, 5000));
  ASSERT_TRUE(WaitFor([&] { return checker.Probes[3] && checker.Probes[3]->Writable; }, 5000));
  checker.Stop();
  for (const std::unique_ptr<ProbeSocket>& probe : checker.Probes) EXPECT_EQ(nullptr, probe);
  for (const auto& l : siblings.listeners) EXPECT_TRUE(WaitFor([&] { return l->PeerClosed() == 1; }, 5000));
  checker.Stop();  // a second stop changes nothing
}

// The first wait that fails ends the schedule, which says so once, with no
// second try and no sweep; the stop then has nothing left to wait for.
TEST_F(ScheduleTest, AFailedWaitEndsTheScheduleAndSaysSoOnce) {
  ServiceChecker checker(FailingWaitHooks());
  const size_t threadsBefore = testsupport::ThreadsOfThisProcess();
  ASSERT_TRUE(checker.Start(nullptr, CountedGiveUps()));
  ASSERT_TRUE(WaitFor([&] { return scheduleGaveUp.load() == 1; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return testsupport::ThreadsOfThisProcess() == threadsBefore; }, 10000))
      << "the schedule thread ended";
  EXPECT_EQ(1, failedWaits.load()) << "no second try";
  EXPECT_EQ(0, allocations.load()) << "a failed wait runs no sweep";
  const DWORD stopping = GetTickCount();
  checker.Stop();
  EXPECT_LT(GetTickCount() - stopping, 2000u) << "nothing left to wait for";
  EXPECT_FALSE(checker.LeftThreadBehind());
  EXPECT_EQ(1, scheduleGaveUp.load());
  waitsFail = false;
}

// After sweeps that ran, a wait that fails ends the schedule too, and the
// probes of the last sweep are closed with it.
TEST_F(ScheduleTest, AWaitThatFailsAfterSweepsEndsTheScheduleAndClosesItsProbes) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  ServiceChecker checker(FailingWaitHooks());
  workingWaits = 1;  // the first (of no time at all) works: one sweep
  ASSERT_TRUE(checker.Start(nullptr, CountedGiveUps()));
  ASSERT_TRUE(WaitFor([&] { return scheduleGaveUp.load() == 1; }, 10000));
  EXPECT_EQ(4, allocations.load()) << "exactly the one sweep";
  EXPECT_TRUE(WaitFor([&] { return siblings.Accepted() == 4; }, 5000));
  for (const auto& l : siblings.listeners) EXPECT_TRUE(WaitFor([&] { return l->PeerClosed() == 1; }, 5000));
  checker.Stop();
  for (const std::unique_ptr<ProbeSocket>& probe : checker.Probes) EXPECT_EQ(nullptr, probe);
  EXPECT_EQ(1, scheduleGaveUp.load());
  waitsFail = false;
}

// A sweep that does not end (here: a probe allocation held up) holds the
// schedule thread; Stop waits for it only its bound and leaves it behind,
// and the thread still ends, closing the probes, once the sweep is over.
// The bound is the hooks' own, shortened here: waiting out the real 10 s
// shows nothing more.
TEST_F(ScheduleTest, StopLeavesASweepThatDoesNotEndBehindAfterItsBound) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  allocations = 0;
  holdAllocation = true;
  ResetEvent(allocationReleased.get());
  const size_t threadsBefore = testsupport::ThreadsOfThisProcess();
  EXPECT_EQ(ServiceChecker::kStopTimeoutMs, ServiceChecker::RealHooks().StopTimeoutMs) << "the product's bound";
  ServiceChecker::Hooks hooks = Hooks(&HeldAllocate);
  hooks.StopTimeoutMs = 1500;
  auto checker = std::make_unique<ServiceChecker>(hooks);
  ASSERT_TRUE(checker->Start());
  Sleep(300);
  const DWORD stopping = GetTickCount();
  checker->Stop();
  const DWORD took = GetTickCount() - stopping;
  EXPECT_GE(took, hooks.StopTimeoutMs - 100);
  EXPECT_LT(took, hooks.StopTimeoutMs + 5000);
  EXPECT_TRUE(checker->LeftThreadBehind());
  EXPECT_FALSE(checker->Start()) << "the probes are still the late thread's";
  holdAllocation = false;
  SetEvent(allocationReleased.get());
  // The destructor waits for the late thread, which finishes its sweep and
  // closes what it made.
  checker.reset();
  EXPECT_EQ(threadsBefore, testsupport::ThreadsOfThisProcess());
  for (const auto& l : siblings.listeners) EXPECT_TRUE(WaitFor([&] { return l->PeerClosed() == l->Accepted(); }, 5000));
}

// Each case sweeps with a checker of its own hooks (the real ones unless it
// says otherwise), stopped before the log is read for the last time.
class SweepTest : public testing::Test {
 protected:
  void TearDown() override { checker_.reset(); }
  ServiceChecker& Checker(const ServiceChecker::Hooks& hooks = ServiceChecker::RealHooks()) {
    checker_ = std::make_unique<ServiceChecker>(hooks);
    return *checker_;
  }
  std::atomic<bool> failThirdRow{false};  // for FailThirdRowAllocation
  std::unique_ptr<ServiceChecker> checker_;
  LogTail log;
};

TEST_F(SweepTest, AllListeningLogsNothingAndReplacesTheFourConnections) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  ServiceChecker& checker = Checker();
  // Both sweeps leave each row a probe of its own port, connected to
  // localhost.
  auto expectConnectedProbes = [&] {
    for (int row = 0; row < WatchedServiceCount; ++row) {
      ASSERT_NE(nullptr, checker.Probes[row]);
      EXPECT_EQ(WatchedServices[row].Port, checker.Probes[row]->Port);
      EXPECT_EQ(WatchedServices[row].Port, checker.Probes[row]->PeerPort);
      EXPECT_STREQ("localhost", checker.Probes[row]->PeerHost.c_str());
      ASSERT_TRUE(WaitFor([&] { return checker.Probes[row]->ConnectNotified == 1; }, 5000)) << "row " << row;
    }
  };
  EXPECT_EQ(4, checker.RunSweep()) << "every port probed";
  ASSERT_TRUE(WaitFor([&] { return siblings.Accepted() == 4; }, 5000));
  expectConnectedProbes();
  if (HasFatalFailure()) return;
  checker.RunSweep();
  ASSERT_TRUE(WaitFor([&] { return siblings.Accepted() == 8; }, 5000));
  expectConnectedProbes();
  if (HasFatalFailure()) return;
  // Each sibling saw the first connection closed and holds the second alone.
  for (int row = 0; row < WatchedServiceCount; ++row) {
    const auto& l = siblings.listeners[row];
    EXPECT_TRUE(WaitFor([&] { return l->PeerClosed() == 1 && l->Open() == 1; }, 5000)) << "row " << row;
  }
  Sleep(300);
  EXPECT_TRUE(log.Entries().empty());
}

// Create fails for the second row only.
int FailSecondRowCreate(void*, ProbeSocket& probe) {
  if (probe.Port == WatchedServices[1].Port) {
    WSASetLastError(WSAENOBUFS);
    return 0;
  }
  return probe.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
}

TEST_F(SweepTest, CreateFailureOfRowTwoLogsItAndConnectsNothing) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.CreateProbe = &FailSecondRowCreate;
  ServiceChecker& checker = Checker(hooks);
  EXPECT_EQ(0, checker.RunSweep()) << "a sweep that stops at a failed Create probes nothing";
  ASSERT_TRUE(log.WaitForEntries(1, 5000));
  EXPECT_EQ(std::vector<std::wstring>{L"* ERROR : MarnD용 소켓 Create실패\r\n"}, log.Messages());
  // Row 1 has a socket and an event thread but was not connected; rows 3
  // and 4 were never created.
  EXPECT_NE(INVALID_SOCKET, checker.Probes[0]->SocketHandle);
  EXPECT_NE(nullptr, checker.Probes[0]->ThreadHandle);
  EXPECT_EQ(0, checker.Probes[0]->PeerPort);
  for (int row = 1; row < WatchedServiceCount; ++row) {
    ASSERT_NE(nullptr, checker.Probes[row]);
    EXPECT_EQ(INVALID_SOCKET, checker.Probes[row]->SocketHandle);
    EXPECT_EQ(nullptr, checker.Probes[row]->ThreadHandle);
  }
  Sleep(300);
  EXPECT_EQ(0, siblings.Accepted());
}

// Allocation fails for the third row only, once the case sets the flag that
// the context points at.
ProbeSocket* FailThirdRowAllocation(void* context, int port) {
  if (*static_cast<std::atomic<bool>*>(context) && port == WatchedServices[2].Port) return nullptr;
  return new (std::nothrow) ProbeSocket(port);
}

TEST_F(SweepTest, AllocationFailureAtRowThreeLeavesRowFourItsOldProbe) {
  FourListeners siblings;
  ASSERT_TRUE(siblings.ok());
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.AllocateProbe = &FailThirdRowAllocation;
  hooks.Context = &failThirdRow;
  ServiceChecker& checker = Checker(hooks);
  checker.RunSweep();
  ASSERT_TRUE(WaitFor([&] { return siblings.Accepted() == 4; }, 5000));
  ProbeSocket* oldFourth = checker.Probes[3].get();
  failThirdRow = true;
  checker.RunSweep();
  ASSERT_TRUE(log.WaitForEntries(1, 5000));
  EXPECT_EQ(std::vector<std::wstring>{L"* ERROR : VeskBox검사용 소켓생성용 메모리가 부족합니다.\r\n"}, log.Messages());
  for (int row = 0; row < 2; ++row) {
    ASSERT_NE(nullptr, checker.Probes[row]);
    EXPECT_EQ(INVALID_SOCKET, checker.Probes[row]->SocketHandle) << "row " << row;
  }
  EXPECT_EQ(nullptr, checker.Probes[2]);
  ASSERT_EQ(oldFourth, checker.Probes[3].get());
  EXPECT_NE(INVALID_SOCKET, oldFourth->SocketHandle);
  // The fourth sibling's connection of the sweep before is still open.
  EXPECT_EQ(1, siblings.listeners[3]->Open());
  EXPECT_TRUE(WaitFor([&] { return siblings.listeners[0]->PeerClosed() == 1; }, 5000));
  EXPECT_TRUE(WaitFor([&] { return siblings.Accepted() == 4; }, 5000));
}

TEST_F(SweepTest, UnresolvableHostLogsAllFourConnectMessagesInRowOrder) {
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.ProbeHost = "no-such-sibling.invalid";
  ServiceChecker& checker = Checker(hooks);
  checker.RunSweep();
  ASSERT_TRUE(log.WaitForEntries(4, 10000));
  const std::vector<std::wstring> expected = {
      L"* ERROR : VeskD용 소켓 Coonect함수.\r\n",
      L"* ERROR : MarnD용 소켓 Coonect함수.\r\n",
      L"* ERROR : VeskBox용 소켓 Coonect함수.\r\n",
      L"* ERROR : Vesk_VididE용 소켓 Coonect함수.\r\n",
  };
  EXPECT_EQ(expected, log.Messages());
  // No connection was started, so no restart follows.
  Sleep(1500);
  EXPECT_EQ(4u, log.Entries().size());
  for (const std::unique_ptr<ProbeSocket>& probe : checker.Probes) EXPECT_EQ(0, probe->ConnectNotified);
}

struct PeerCase {
  const char* Name;
  PortListener::Mode Mode;
  const char* Why;
};

class MisbehavingSiblingTest : public SweepTest, public testing::WithParamInterface<PeerCase> {};

TEST_P(MisbehavingSiblingTest, ConnectionsThatSucceedNeverRestart) {
  FourListeners siblings(GetParam().Mode, 5000);
  ASSERT_TRUE(siblings.ok());
  ServiceChecker& checker = Checker();
  checker.RunSweep();
  for (int row = 0; row < WatchedServiceCount; ++row)
    ASSERT_TRUE(WaitFor([&] { return checker.Probes[row]->ConnectNotified == 1; }, 5000)) << "row " << row;
  // A restart would log at least its start entry after a one-second pause.
  Sleep(1500);
  EXPECT_TRUE(log.Entries().empty()) << GetParam().Why;
  for (const std::unique_ptr<ProbeSocket>& probe : checker.Probes) EXPECT_EQ(1, probe->Writable);
}

INSTANTIATE_TEST_SUITE_P(Peers, MisbehavingSiblingTest,
                         testing::Values(PeerCase{"AcceptsThenCloses", PortListener::Mode::CloseAtOnce,
                                                  "a close by the sibling is no failed connection"},
                                         PeerCase{"HungButListening", PortListener::Mode::NeverAccept,
                                                  "the backlog completes the connect of a sibling that never accepts"},
                                         PeerCase{"SendsData", PortListener::Mode::SendBurst,
                                                  "data is drained and thrown away, never taken for a failure"}),
                         [](const testing::TestParamInfo<PeerCase>& info) { return info.param.Name; });

// A probe that records each receive its read notification makes.
class RecordingProbe : public ProbeSocket {
 public:
  using ProbeSocket::ProbeSocket;
  [[nodiscard]] int Receive(char* buffer, int size) override {
    int got = ProbeSocket::Receive(buffer, size);
    if (size != 1024) wrongSize = true;
    if (got > 0) total += got;
    return got;
  }
  std::atomic<int> total{0};
  std::atomic<bool> wrongSize{false};
};

ProbeSocket* AllocateRecordingProbe(void*, int port) { return new (std::nothrow) RecordingProbe(port); }

TEST_F(SweepTest, DataASiblingSendsIsDrainedInReadsOfAtMost1024Bytes) {
  FourListeners siblings(PortListener::Mode::SendBurst, 5000);
  ASSERT_TRUE(siblings.ok());
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.AllocateProbe = &AllocateRecordingProbe;
  ServiceChecker& checker = Checker(hooks);
  checker.RunSweep();
  for (int row = 0; row < WatchedServiceCount; ++row) {
    auto* probe = static_cast<RecordingProbe*>(checker.Probes[row].get());
    EXPECT_TRUE(WaitFor([&] { return probe->total.load() == 5000; }, 5000)) << "row " << row;
    EXPECT_FALSE(probe->wrongSize.load());
    u_long pending = 1;
    EXPECT_EQ(0, ioctlsocket(probe->SocketHandle, FIONREAD, &pending));
    EXPECT_EQ(0u, pending);
  }
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
