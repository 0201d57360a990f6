#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/TestMachine.h"

int main(int argc, char** argv) {
  // scripts/test turns Wine's error channel on for the test program, so that
  // a start that fails says why; the programs a test starts inherit the
  // environment, and tests compare their output, so it is off for them, but
  // for the virtual memory channel's errors, which come only from a Wine
  // process that cannot start (c0000018, "failed to map the shared user
  // data"). Wine writes a child's messages on the Unix standard error that
  // the child inherited, the test program's own, never on the handles that
  // its STARTUPINFO gives (tried): none of the output that tests compare,
  // and a CreateProcess that fails with 1359 shows beside it whether that
  // was why.
  if (testsupport::RunningUnderWine()) SetEnvironmentVariableA("WINEDEBUG", "-all,err+virtual");
  // A death test (a checked rule broken, CheckedRule.h) runs in a fresh run
  // of this program, never in a fork of its threads. On Windows every style
  // does that; the flag says so where it would not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // The results are out; the process ends here without the DLLs' teardown.
  // Under Wine a test program that used COM (LoadTypeLib, the registrar) was
  // seen to hang in that teardown after passing, until ctest's time-out. The
  // product's own exit is tested by running the real executable, never here.
  fflush(stdout);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
