// The soak's resource figures over the full 10,000 sweeps (the test suite
// runs 3,000): handles (lowest free slot), threads and working set after the
// first 100 sweeps and after the last, on a checker of our own, back to back.
//
// The mix: four listeners of our own on the siblings' ports, each sweep giving
// every port one of three fast behaviours in turn (accept and hold, accept and
// close at once, accept and send a 3,000-byte burst); one sweep in 500 instead
// refuses one port (rows in turn, 20 refusals in all, the first inside the
// first 100 sweeps), which leads to the real restart: no sibling service is
// installed, so each restart writes the OpenService error entry after its
// one-second pause, and the next sweep waits for it.
//
// The private bytes are 0 under Wine; the working set stands in for them.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/BenchSupport.h"
#include "log/LogWriter.h"
#include "tests/support/LogTail.h"
#include "tests/support/PortListener.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestSupport.h"
#include "watchdog/ProbeSocket.h"
#include "watchdog/ServiceChecker.h"
#include "watchdog/WatchedService.h"

using testsupport::MeasureProcessResources;
using testsupport::PortListener;
using testsupport::ProcessResources;
using testsupport::WaitFor;

namespace {

constexpr int kSweeps = 10000;
constexpr int kWarmUpSweeps = 100;
constexpr int kRefusalEvery = 500;
constexpr int kFirstRefusal = 50;
constexpr int kBurstBytes = 3000;
// The margins of the soak tests.
constexpr double kHandleMargin = 8;
constexpr double kHandleSlotMargin = 8;
constexpr double kThreadMargin = 1;
constexpr double kWorkingSetMarginMiB = 1;

std::atomic<int> gOutcomes{0};
std::atomic<int> gRefused{0};

class CountingProbe : public ProbeSocket {
 public:
  using ProbeSocket::ProbeSocket;
  void OnConnect(int error) override {
    if (error == WSAECONNREFUSED) ++gRefused;
    ++gOutcomes;
    ProbeSocket::OnConnect(error);
  }
};

ProbeSocket* AllocateCountingProbe(void*, int port) { return new (std::nothrow) CountingProbe(port); }

PortListener::Mode ModeAt(int sweep, int row) {
  if (sweep % kRefusalEvery == kFirstRefusal && (sweep / kRefusalEvery) % WatchedServiceCount == row)
    return PortListener::Mode::Refuse;
  static const PortListener::Mode kFast[] = {PortListener::Mode::Hold, PortListener::Mode::CloseAtOnce,
                                             PortListener::Mode::SendBurst};
  return kFast[(sweep + row) % 3];
}

ProcessResources Settle(ServiceChecker& checker, const std::vector<std::unique_ptr<PortListener>>& listeners) {
  checker.Stop();
  for (const auto& l : listeners) WaitFor([&] { return l->Held() == 0; }, 5000, 1);
  return MeasureProcessResources();
}

}  // namespace

int main() {
  if (!TheLogWriter().Start("Vesk_NurvoD")) return 2;
  std::ignore = TheLogWriter().WaitForFirstOpening(10000);
  const testsupport::LogTail log;

  std::vector<std::unique_ptr<PortListener>> listeners;
  for (const WatchedService& service : WatchedServices) {
    listeners.push_back(std::make_unique<PortListener>(service.Port, PortListener::Mode::Hold, kBurstBytes));
    if (!listeners.back()->ok()) {
      std::printf("soak bench: cannot listen on port %d\n", service.Port);
      return 2;
    }
  }

  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.AllocateProbe = &AllocateCountingProbe;
  ServiceChecker checker(hooks);
  std::vector<int> accepts(WatchedServiceCount, 0);
  int refusalsDue = 0;
  ProcessResources warm{};
  const double start = bench::NowNs();
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    for (int row = 0; row < WatchedServiceCount; ++row) {
      const PortListener::Mode mode = ModeAt(sweep, row);
      if (!listeners[static_cast<size_t>(row)]->SetMode(mode)) {
        std::printf("soak bench: port %d cannot listen again\n", WatchedServices[row].Port);
        return 2;
      }
      if (mode == PortListener::Mode::Refuse)
        ++refusalsDue;
      else
        ++accepts[static_cast<size_t>(row)];
    }
    const int target = gOutcomes + WatchedServiceCount;
    checker.RunSweep();
    bool settled = WaitFor([&] { return gOutcomes >= target; }, 10000, 1);
    for (int row = 0; row < WatchedServiceCount && settled; ++row) {
      const auto& l = listeners[static_cast<size_t>(row)];
      settled = WaitFor([&] { return l->Accepted() >= accepts[static_cast<size_t>(row)]; }, 10000, 1);
    }
    if (!settled) {
      std::printf("soak bench: sweep %d did not come to its outcomes\n", sweep);
      return 2;
    }
    if (sweep + 1 == kWarmUpSweeps) warm = Settle(checker, listeners);
  }
  const ProcessResources end = Settle(checker, listeners);
  const double seconds = (bench::NowNs() - start) / 1e9;
  TheLogWriter().Stop();

  int logged = 0;
  bool allExpected = true;
  for (const std::wstring& message : log.Messages()) {
    allExpected = allExpected && message.find(L"서비스의 OpenService 에러입니다.") != std::wstring::npos;
    ++logged;
  }

  const double MiB = 1024.0 * 1024.0;
  char text[160];
  snprintf(text, sizeof text, "%d sweeps in %.0f s", kSweeps, seconds);
  bench::PrintNoteRow("Soak: 10,000 sweeps, 1 in 500 refusing one port", text);
  bench::PrintGrowthRow("Soak: open handles", static_cast<double>(end.OpenHandles),
                        static_cast<double>(warm.OpenHandles), kHandleMargin, "handles");
  bench::PrintGrowthRow("Soak: lowest free handle slot", static_cast<double>(end.LowestFreeHandleSlot),
                        static_cast<double>(warm.LowestFreeHandleSlot), kHandleSlotMargin, "slots");
  bench::PrintGrowthRow("Soak: threads", static_cast<double>(end.Threads), static_cast<double>(warm.Threads),
                        kThreadMargin, "threads");
  bench::PrintGrowthRow("Soak: working set (stands for private bytes, 0 under Wine)",
                        static_cast<double>(end.WorkingSetBytes) / MiB, static_cast<double>(warm.WorkingSetBytes) / MiB,
                        kWorkingSetMarginMiB, "MiB");
  snprintf(text, sizeof text, "%d refused, %d entries", gRefused.load(), logged);
  char expected[64];
  snprintf(expected, sizeof expected, "%d and %d", refusalsDue, refusalsDue);
  bench::PrintCheckRow("Soak: restarts due / OpenService entries", text, expected,
                       gRefused == refusalsDue && logged == refusalsDue && allExpected);

  // The entries were only for counting: remove the files of this run.
  const std::string directory = log.directory();
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((directory + "*.txt").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do DeleteFileA((directory + found.cFileName).c_str());
    while (FindNextFileA(find, &found));
    FindClose(find);
  }
  return bench::AllTargetsMet() ? 0 : 1;
}
