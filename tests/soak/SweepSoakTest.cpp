// Long runs of back-to-back sweeps on a checker of the test's own: a watchdog
// runs for months, so whatever a sweep or a restart leaves behind adds up.
// The siblings are listeners of the test's own on the real ports whose
// behaviour changes from sweep to sweep; a refused probe leads to the real
// restart, and since no sibling service is installed in the test prefix,
// each restart ends in the OpenService error entry after its one-second pause.
// The last case installs the test's own sibling services instead and stops
// several of them together every few sweeps, so that their restarts really
// stop and start services, all at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/LogWriter.h"
#include "tests/sibling/RestartEntries.h"
#include "tests/sibling/SiblingFixture.h"
#include "tests/support/LogTail.h"
#include "tests/support/LogWriterEnvironment.h"
#include "tests/support/PortListener.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"
#include "watchdog/ProbeSocket.h"
#include "watchdog/ServiceChecker.h"
#include "watchdog/WatchedService.h"

using testsupport::LogEntry;
using testsupport::LogTail;
using testsupport::MeasureProcessResources;
using testsupport::PortListener;
using testsupport::ProcessResources;
using testsupport::WaitFor;

namespace {

// How far the process may be from its state after the warm-up once the run is
// over: a few handles and a thread of Wine's own housekeeping, and the heap
// pages it keeps. A handle or a thread left behind by one sweep in a hundred
// exceeds these over the long run; so does memory kept at 400 bytes a sweep
// (the working set moves by whole pages, and by about 0.3 MiB from run to run
// with nothing kept). The lowest free slot also moves with where the handles
// that stay open happen to land (9 slots with one handle more, on a machine
// loaded by a parallel run), so its margin is wider than the count's.
constexpr size_t kHandleMargin = 8;
constexpr size_t kHandleSlotMargin = 16;
constexpr size_t kThreadMargin = 1;
constexpr size_t kWorkingSetMargin = 1024 * 1024;

// The outcome of each probe's connection, seen on its event thread before the
// probe does what a probe does (for a refusal: the whole restart).
struct Outcome {
  int Port;
  int Error;
  unsigned long ThreadId;
  ULONGLONG Tick;  // GetTickCount64 when seen, before the restart begins
};

class OutcomeLog {
 public:
  void Add(const Outcome& outcome) {
    std::lock_guard<std::mutex> hold(mutex_);
    outcomes_.push_back(outcome);
    count_ = outcomes_.size();
  }
  size_t Count() const { return count_.load(); }
  std::vector<Outcome> Since(size_t first) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::vector<Outcome>(outcomes_.begin() + static_cast<long>(std::min(first, outcomes_.size())),
                                outcomes_.end());
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    outcomes_.clear();
    count_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::atomic<size_t> count_{0};
};

// What the probes saw: each connection's outcome, and the connect
// notifications that have returned, restarts included.
struct Observations {
  OutcomeLog Outcomes;
  std::atomic<size_t> FinishedNotifications{0};
};

class ObservedProbe : public ProbeSocket {
 public:
  ObservedProbe(int port, Observations& seen) : ProbeSocket(port), seen_(seen) {}
  void OnConnect(int error) override {
    seen_.Outcomes.Add(Outcome{Port, error, GetCurrentThreadId(), GetTickCount64()});
    ProbeSocket::OnConnect(error);
    ++seen_.FinishedNotifications;
  }

 private:
  Observations& seen_;
};

ProbeSocket* AllocateObservedProbe(void* context, int port) {
  return new (std::nothrow) ObservedProbe(port, *static_cast<Observations*>(context));
}

ServiceChecker::Hooks ObservingHooks(Observations* seen) {
  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.AllocateProbe = &AllocateObservedProbe;
  hooks.Context = seen;
  return hooks;
}

std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + strlen(ascii)); }

// The one entry a restart of a sibling that is not installed writes, with
// the message's own line end.
std::wstring OpenServiceError(int row) {
  return L"* ERROR : " + Widen(WatchedServices[row].ServiceName) + L"서비스의 OpenService 에러입니다.\r\n";
}

// An entry as the writer puts it down whole: "[hh:mm:ss:ms] (tid) text\r\n"
// for a text ending in its own "\r\n".
bool IsWhole(const LogEntry& entry) {
  if (entry.Raw.size() < 4 || entry.Raw.compare(entry.Raw.size() - 4, 4, "\r\n\r\n") != 0) return false;
  int h, m, s;
  unsigned ms;
  unsigned long tid;
  char space;
  return sscanf(entry.Raw.c_str(), "[%2d:%2d:%2d:%3u] (%lu)%c", &h, &m, &s, &ms, &tid, &space) == 6 &&
         space == ' ' && tid == entry.ThreadId;
}

class SweepSoakTest : public testing::Test {
 protected:
  void SetUp() override {
    // Every refused probe asks the Service Control Manager to restart the
    // sibling of its port, under the real name.
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    // A sibling that is installed would really be stopped and started, and
    // its entries would differ from the ones counted below.
    for (const WatchedService& service : WatchedServices)
      ASSERT_FALSE(testsupport::SiblingFixture::IsInstalled(service.Port)) << service.ServiceName;
    ObserveProbes();
  }
  void ObserveProbes() {
    seen.Outcomes.Clear();
    seen.FinishedNotifications = 0;
  }
  void TearDown() override { checker.Stop(); }

  // Runs one sweep and waits until all four probes have learnt the outcome
  // of their connection; true when they did in time.
  bool SweepAndWaitForOutcomes(DWORD* sweepMs) {
    const size_t before = seen.Outcomes.Count();
    const DWORD start = GetTickCount();
    checker.RunSweep();
    if (sweepMs) *sweepMs = GetTickCount() - start;
    return WaitFor([&] { return seen.Outcomes.Count() >= before + WatchedServiceCount; }, 10000, 1);
  }

  // Closes the probes (waiting for restarts still running) and lets the
  // listeners drop what they held, so that two measurements meet the
  // process in the same state.
  ProcessResources Settle(const std::vector<std::unique_ptr<PortListener>>& listeners) {
    checker.Stop();
    for (const auto& l : listeners) EXPECT_TRUE(WaitFor([&] { return l->Held() == 0; }, 5000, 1));
    return MeasureProcessResources();
  }

  void ExpectNoGrowth(const ProcessResources& warm, const ProcessResources& end) {
    EXPECT_LE(end.OpenHandles, warm.OpenHandles + kHandleMargin);
    EXPECT_LE(end.LowestFreeHandleSlot, warm.LowestFreeHandleSlot + kHandleSlotMargin);
    EXPECT_LE(end.Threads, warm.Threads + kThreadMargin);
    EXPECT_LE(end.WorkingSetBytes, warm.WorkingSetBytes + kWorkingSetMargin);
  }

  // Every entry whole, and exactly the expected ones: (thread, message)
  // pairs, compared as sets because restarts on different rows may finish
  // in either order.
  void ExpectLogHoldsExactly(std::vector<std::pair<unsigned long, std::wstring>> expected) {
    // The restarts handed their entries to the log writer's queue; its
    // thread writes them a moment later.
    EXPECT_TRUE(TheLogWriter().WaitUntilWritten(10000));
    std::vector<std::pair<unsigned long, std::wstring>> actual;
    size_t torn = 0;
    for (const LogEntry& entry : log.Entries()) {
      if (!IsWhole(entry)) ++torn;
      actual.emplace_back(entry.ThreadId, entry.Message);
    }
    EXPECT_EQ(0u, torn);
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(expected.size(), actual.size());
    EXPECT_TRUE(expected == actual);
  }

  Observations seen;  // before the checker, whose probes report to it
  ServiceChecker checker{ObservingHooks(&seen)};
  LogTail log;
};

// What a sibling does in one sweep.
enum class Sibling { Listening, AcceptsThenCloses, SendsBurst, Refusing };

PortListener::Mode ModeOf(Sibling s) {
  switch (s) {
    case Sibling::Listening: return PortListener::Mode::Hold;
    case Sibling::AcceptsThenCloses: return PortListener::Mode::CloseAtOnce;
    case Sibling::SendsBurst: return PortListener::Mode::SendBurst;
    case Sibling::Refusing: break;
  }
  return PortListener::Mode::Refuse;
}

// The suite runs 3,000 sweeps, not the 10,000 that the resource benchmark
// (bench/) runs: a refused probe holds up the next sweep for its restart's
// one-second pause, so refusals are kept to one sweep in 150 (20 in all, each
// row refused five times); the others take a few milliseconds under Wine.
// The first refusal falls inside the warm-up, so that every path has run
// once before the baseline is taken.
constexpr int kSweeps = 3000;
constexpr int kWarmUpSweeps = 100;
constexpr int kRefusalEvery = 150;
constexpr int kFirstRefusal = 50;
constexpr int kBurstBytes = 3000;  // three read notifications' worth

Sibling SiblingAt(int sweep, int row) {
  if (sweep % kRefusalEvery == kFirstRefusal && (sweep / kRefusalEvery) % WatchedServiceCount == row)
    return Sibling::Refusing;
  static const Sibling kFast[] = {Sibling::Listening, Sibling::AcceptsThenCloses, Sibling::SendsBurst};
  return kFast[(sweep + row) % 3];
}

TEST_F(SweepSoakTest, ThousandsOfSweepsOverChangingSiblingsLeaveNothingBehind) {
  std::vector<std::unique_ptr<PortListener>> listeners;
  for (int row = 0; row < WatchedServiceCount; ++row) {
    listeners.push_back(
        std::make_unique<PortListener>(WatchedServices[row].Port, PortListener::Mode::Hold, kBurstBytes));
    ASSERT_TRUE(listeners.back()->ok()) << "port " << WatchedServices[row].Port;
  }

  std::vector<int> expectedAccepts(WatchedServiceCount, 0);
  std::vector<std::pair<unsigned long, std::wstring>> expectedEntries;
  int refusals = 0;
  int expectedRefusals = 0;
  int wrongOutcomes = 0;
  ProcessResources warm{};
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    for (int row = 0; row < WatchedServiceCount; ++row) {
      const Sibling sibling = SiblingAt(sweep, row);
      ASSERT_TRUE(listeners[static_cast<size_t>(row)]->SetMode(ModeOf(sibling))) << "sweep " << sweep;
      if (sibling == Sibling::Refusing)
        ++expectedRefusals;
      else
        ++expectedAccepts[static_cast<size_t>(row)];
    }
    const size_t first = seen.Outcomes.Count();
    ASSERT_TRUE(SweepAndWaitForOutcomes(nullptr)) << "sweep " << sweep;
    // Each connection is accepted under this sweep's behaviour before the
    // next sweep changes it.
    for (int row = 0; row < WatchedServiceCount; ++row) {
      const auto& l = listeners[static_cast<size_t>(row)];
      const int want = expectedAccepts[static_cast<size_t>(row)];
      ASSERT_TRUE(WaitFor([&] { return l->Accepted() >= want; }, 10000, 1)) << "sweep " << sweep;
      ASSERT_EQ(want, l->Accepted()) << "sweep " << sweep << " row " << row;
    }
    for (const Outcome& o : seen.Outcomes.Since(first)) {
      const WatchedService* service = FindWatchedService(o.Port);
      ASSERT_NE(nullptr, service);
      const int row = static_cast<int>(service - WatchedServices);
      const bool refused = SiblingAt(sweep, row) == Sibling::Refusing;
      if (refused ? o.Error != WSAECONNREFUSED : o.Error != 0) ++wrongOutcomes;
      if (refused) {
        ++refusals;
        expectedEntries.emplace_back(o.ThreadId, OpenServiceError(row));
      }
    }
    if (sweep + 1 == kWarmUpSweeps) warm = Settle(listeners);
  }
  const ProcessResources end = Settle(listeners);
  RecordProperty("warm", testsupport::Describe(warm));
  RecordProperty("end", testsupport::Describe(end));
  std::printf("after %d sweeps: %s\nafter %d sweeps: %s\n", kWarmUpSweeps, testsupport::Describe(warm).c_str(),
              kSweeps, testsupport::Describe(end).c_str());

  EXPECT_EQ(0, wrongOutcomes);
  EXPECT_EQ(expectedRefusals, refusals);
  ExpectNoGrowth(warm, end);
  ExpectLogHoldsExactly(expectedEntries);
}

// Every sibling down: each sweep's four probes are refused and their four
// restarts run at once; the next sweep closes those probes while the restarts
// are still going, at a different point of them each time (before the
// Service Control Manager is opened, in the pause, just as the entry is
// written, just after). A close that waits for its restart must neither hang
// nor leave anything behind.
//
// Each sweep takes at least the one-second pause of the restarts before it:
// the warm-up and then every close delay twice, 36 sweeps (144 restarts),
// keep this case near 40 s under Wine.
const DWORD kCloseDelaysMs[] = {0, 1, 5, 20, 100, 300, 600, 900, 980, 995, 1000, 1005, 1020};
constexpr int kRestartWarmUpSweeps = 10;
constexpr int kRestartSweeps =
    kRestartWarmUpSweeps + 2 * static_cast<int>(sizeof kCloseDelaysMs / sizeof *kCloseDelaysMs);
// A close waits for one restart of about a second. One that takes this long
// means the close and its restart are waiting on each other.
constexpr DWORD kStuckSweepMs = 15000;

TEST_F(SweepSoakTest, RestartInProgressOnEverySweepNeitherHangsNorGrows) {
  std::vector<std::pair<unsigned long, std::wstring>> expectedEntries;
  int wrongOutcomes = 0;
  int closesIntoRestarts = 0;
  int closesMeantForRestarts = 0;
  DWORD longestSweepMs = 0;
  ProcessResources warm{};
  const std::vector<std::unique_ptr<PortListener>> noListeners;
  DWORD previousDelay = 0;
  ULONGLONG previousFirstOutcomeTick = 0;
  for (int sweep = 0; sweep < kRestartSweeps; ++sweep) {
    const DWORD delay = kCloseDelaysMs[static_cast<size_t>(sweep) % (sizeof kCloseDelaysMs / sizeof *kCloseDelaysMs)];
    const size_t inProgress = seen.Outcomes.Count() - seen.FinishedNotifications.load();
    // Each restart's pause began after its outcome was seen: less than 900 ms
    // after the earliest of the sweep before, all four are still in theirs.
    // A round in which this thread came later than that (a loaded machine)
    // proves nothing about the overlap and is not counted.
    const bool inThePause = GetTickCount64() - previousFirstOutcomeTick < 900;
    const size_t first = seen.Outcomes.Count();
    DWORD sweepMs = 0;
    ASSERT_TRUE(SweepAndWaitForOutcomes(&sweepMs)) << "sweep " << sweep;
    longestSweepMs = std::max(longestSweepMs, sweepMs);
    if (sweep > 0 && sweep != kRestartWarmUpSweeps && previousDelay < 900 && inThePause) {
      // Far inside the pause: all four restarts of the sweep before were
      // still running when this sweep began to close their probes.
      ++closesMeantForRestarts;
      if (inProgress == WatchedServiceCount) ++closesIntoRestarts;
    }
    previousFirstOutcomeTick = ~0ULL;
    for (const Outcome& o : seen.Outcomes.Since(first)) {
      previousFirstOutcomeTick = std::min(previousFirstOutcomeTick, o.Tick);
      const WatchedService* service = FindWatchedService(o.Port);
      ASSERT_NE(nullptr, service);
      if (o.Error != WSAECONNREFUSED) ++wrongOutcomes;
      expectedEntries.emplace_back(o.ThreadId, OpenServiceError(static_cast<int>(service - WatchedServices)));
    }
    Sleep(delay);
    previousDelay = delay;
    if (sweep + 1 == kRestartWarmUpSweeps) warm = Settle(noListeners);
  }
  const ProcessResources end = Settle(noListeners);
  std::printf("after %d sweeps: %s\nafter %d sweeps: %s\nlongest sweep %lu ms\n", kRestartWarmUpSweeps,
              testsupport::Describe(warm).c_str(), kRestartSweeps, testsupport::Describe(end).c_str(),
              longestSweepMs);

  EXPECT_EQ(0, wrongOutcomes);
  RecordProperty("ClosesMeantForRestarts", closesMeantForRestarts);
  EXPECT_GT(closesMeantForRestarts, 0);
  EXPECT_EQ(closesMeantForRestarts, closesIntoRestarts);
  EXPECT_LT(longestSweepMs, kStuckSweepMs);
  EXPECT_EQ(static_cast<size_t>(kRestartSweeps * WatchedServiceCount), expectedEntries.size());
  ExpectNoGrowth(warm, end);
  ExpectLogHoldsExactly(expectedEntries);
}

// Installed siblings that an administrator stops together, every third
// sweep: all four, then each pair in turn. Each round's restarts run at once
// and really stop and start the services; the probes are then closed while
// the restarts are at a different point each round (from just after the
// refusals to the start after the pause). Every due restart must bring its
// sibling back, the close must neither hang nor leave anything behind.
class InstalledSiblingSoakTest : public SweepSoakTest {
 protected:
  void SetUp() override {
    HALMO_REQUIRE_DISPOSABLE_SERVICES();
    ASSERT_TRUE(siblings.InstallAll(testsupport::SiblingMode::Normal));
    ASSERT_TRUE(siblings.StartAll());
    ObserveProbes();
  }

  testsupport::SiblingFixture siblings;
};

constexpr int kDownRounds = 28;
constexpr int kDownWarmUpRounds = 3;
constexpr int kUpSweepsPerRound = 2;
const std::vector<int> kDownRows[] = {{0, 1, 2, 3}, {0, 1}, {2, 3}, {0, 2}, {1, 3}, {0, 3}, {1, 2}};
const DWORD kRestartCloseDelaysMs[] = {0, 5, 100, 500, 900, 995, 1005, 1100, 20};

TEST_F(InstalledSiblingSoakTest, SiblingsDownTogetherEveryFewSweepsAreAllRestartedAndNothingGrows) {
  std::vector<std::pair<unsigned long, std::wstring>> expectedEntries;
  int wrongOutcomes = 0;
  int dueRestarts = 0;
  int expectedDueRestarts = 0;
  int notRunningAfter = 0;
  std::string restartProblems;
  DWORD longestCloseMs = 0;
  ProcessResources warm{};
  const std::vector<std::unique_ptr<PortListener>> noListeners;
  for (int round = 0; round < kDownRounds; ++round) {
    for (int sweep = 0; sweep < kUpSweepsPerRound; ++sweep) {
      const size_t first = seen.Outcomes.Count();
      ASSERT_TRUE(SweepAndWaitForOutcomes(nullptr)) << "round " << round;
      for (const Outcome& o : seen.Outcomes.Since(first)) {
        if (o.Error != 0) ++wrongOutcomes;
      }
    }

    const std::vector<int>& rows = kDownRows[static_cast<size_t>(round) % (sizeof kDownRows / sizeof *kDownRows)];
    std::vector<int> ports;
    for (int row : rows) ports.push_back(WatchedServices[row].Port);
    for (int port : ports) ASSERT_TRUE(siblings.Stop(port)) << "round " << round << " port " << port;
    expectedDueRestarts += static_cast<int>(ports.size());
    LogTail roundLog;
    const size_t first = seen.Outcomes.Count();
    ASSERT_TRUE(SweepAndWaitForOutcomes(nullptr)) << "round " << round;
    for (const Outcome& o : seen.Outcomes.Since(first)) {
      const bool down = std::find(ports.begin(), ports.end(), o.Port) != ports.end();
      if (down ? o.Error != WSAECONNREFUSED : o.Error != 0) ++wrongOutcomes;
      if (!down) continue;
      ++dueRestarts;
      expectedEntries.emplace_back(o.ThreadId, testsupport::StopRefusedMessage(o.Port));
      expectedEntries.emplace_back(o.ThreadId, testsupport::RestartedMessage(o.Port));
    }

    Sleep(kRestartCloseDelaysMs[static_cast<size_t>(round) %
                                (sizeof kRestartCloseDelaysMs / sizeof *kRestartCloseDelaysMs)]);
    const DWORD closing = GetTickCount();
    checker.Stop();
    longestCloseMs = std::max(longestCloseMs, GetTickCount() - closing);

    // The restarts have ended with the close; only now does the fixture use
    // the Service Control Manager again. Their entries are written by the log
    // writer's thread a moment after they were handed over.
    EXPECT_TRUE(TheLogWriter().WaitUntilWritten(10000));
    const std::string problems = testsupport::RestartProblems(roundLog.Entries(), ports);
    if (!problems.empty()) restartProblems += "round " + std::to_string(round) + ":\n" + problems;
    for (int port : ports) {
      if (siblings.WaitForState(port, SERVICE_RUNNING, 3000)) continue;
      ++notRunningAfter;
      ASSERT_TRUE(siblings.Start(port)) << "round " << round << " port " << port;
    }
    if (round + 1 == kDownWarmUpRounds) warm = Settle(noListeners);
  }
  const ProcessResources end = Settle(noListeners);
  std::printf("after %d rounds: %s\nafter %d rounds: %s\nlongest close %lu ms\n", kDownWarmUpRounds,
              testsupport::Describe(warm).c_str(), kDownRounds, testsupport::Describe(end).c_str(), longestCloseMs);

  EXPECT_EQ(0, wrongOutcomes);
  EXPECT_EQ(expectedDueRestarts, dueRestarts);
  EXPECT_EQ(0, notRunningAfter);
  EXPECT_EQ("", restartProblems);
  EXPECT_LT(longestCloseMs, kStuckSweepMs);
  ExpectNoGrowth(warm, end);
  ExpectLogHoldsExactly(expectedEntries);
}

}  // namespace
