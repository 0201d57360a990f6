#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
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
