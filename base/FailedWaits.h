#pragma once
// The pace of a loop whose wait on its own stop event has failed. A wait on
// our own events fails only when they are broken, and would most likely fail
// again at once: going round at once would spin on a processor. So each
// failure is followed by a pause, which a stop still ends at once; failures
// that go on in a row for the loop's bound end it, and the loop reports itself
// lost instead of ending silently. The loop's thread alone uses the object.

#include <windows.h>

namespace base {

class FailedWaits {
 public:
  // A failed wait is followed by a pause of this long: one failed wait a
  // second at most.
  static constexpr DWORD kPauseMs = 1000;

  enum class Next { GoOn, Stop, GiveUp };

  FailedWaits(HANDLE stopEvent, DWORD giveUpAfterMs) : StopEvent(stopEvent), GiveUpAfterMs(giveUpAfterMs) {}

  // After a wait that failed: GiveUp once waits have failed in a row for the
  // bound; otherwise the pause, then Stop when the stop event was set
  // meanwhile, else GoOn. The pause is a real wait on the stop event; should
  // that wait fail too, a plain sleep keeps the pace.
  Next AfterFailure() {
    const DWORD now = GetTickCount();
    if (!Failing) FailingSince = now;
    Failing = true;
    if (now - FailingSince >= GiveUpAfterMs) return Next::GiveUp;
    const DWORD paused = WaitForSingleObject(StopEvent, kPauseMs);
    if (paused == WAIT_OBJECT_0) return Next::Stop;
    if (paused != WAIT_TIMEOUT) Sleep(kPauseMs);
    return Next::GoOn;
  }

  // After a wait that worked: the next failure starts a new run.
  void Succeeded() { Failing = false; }

 private:
  const HANDLE StopEvent;
  const DWORD GiveUpAfterMs;
  DWORD FailingSince = 0;
  bool Failing = false;
};

}  // namespace base
