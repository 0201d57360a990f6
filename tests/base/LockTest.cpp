/*
 * Checks base::Lock from two sides: a wait really releases the lock and takes it back, and a
 * second take by the thread that holds it stops the process. The two plain functions break that
 * rule on purpose and are run only through the parameterized death test.
 */
#include "base/Lock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "tests/support/CheckedRule.h"

namespace {

using testsupport::CheckedRule;

// The holder gives the lock up for a wait: another thread takes it meanwhile,
// and the holder takes it again, and later once more, without the check
// seeing a second take.
TEST(LockTest, AWaitGivesTheLockUpAndTakesItBack) {
  base::Lock lock;
  CONDITION_VARIABLE woken = CONDITION_VARIABLE_INIT;
  bool signalled = false;
  std::thread other;
  {
    base::Lock::Guard hold(lock);
    // Started while the lock is held, so this thread cannot set the flag before the wait lets it
    // in. The flag, not the wake-up, ends the loop below, since condition variables may wake
    // spuriously.
    other = std::thread([&] {
      const base::Lock::Guard inside(lock);
      signalled = true;
      WakeConditionVariable(&woken);
    });
    while (!signalled) ASSERT_TRUE(hold.Wait(woken, 60000));
  }
  other.join();
  const base::Lock::Guard again(lock);
  EXPECT_TRUE(signalled);
}

void GuardWhileHeld() {
  base::Lock lock;
  const base::Lock::Guard first(lock);
  const base::Lock::Guard second(lock);
}

void GuardAfterAWait() {
  base::Lock lock;
  CONDITION_VARIABLE never = CONDITION_VARIABLE_INIT;
  base::Lock::Guard first(lock);
  // Nothing signals this variable, so the wait normally times out after 1 ms, and the thread holds
  // the lock again.
  std::ignore = first.Wait(never, 1);
  const base::Lock::Guard second(lock);
}

class LockDeathTest : public testing::TestWithParam<CheckedRule> {};

TEST_P(LockDeathTest, StopsTheProcessWithAReportOnStandardError) {
  testsupport::ExpectCheckStops(GetParam(), "base/Lock.h");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LockDeathTest,
    testing::Values(
        CheckedRule{"guard_while_held", &GuardWhileHeld, "a Lock is never taken again by the thread that holds it",
                    "the second guard would enter the holder's half-done state"},
        CheckedRule{"guard_after_a_wait", &GuardAfterAWait, "a Lock is never taken again by the thread that holds it",
                    "a wait that took the lock back would hide it from the check"}),
    testsupport::CheckedRuleName);

}  // namespace
