/*
 * Decides from the environment and from ntdll's exports whether the tests run under Wine and
 * whether they may change real services. The override is read before ntdll is looked at, so the
 * version and the refusal, both built on RunningUnderWine, follow it too.
 */
#include "tests/support/TestMachine.h"

#include <windows.h>

#include <cstdlib>

namespace testsupport {

const char kAssumeWindowsVariable[] = "HALMO_TEST_ASSUME_WINDOWS";
const char kDisposableMachineVariable[] = "HALMO_TEST_DISPOSABLE_MACHINE";

namespace {

// True when the variable holds exactly "1": anything else (unset, empty,
// "0", "yes") declares nothing, so a typing slip never opts a machine in.
bool VariableIsOne(const char* name) {
  char value[4] = {};
  DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  // The call returns the length without the terminator when the value fits, otherwise the size it
  // needs: "11" gives 2, "10000" gives 6, unset or empty gives 0.
  return n == 1 && value[0] == '1';
}

}  // namespace

bool RunningUnderWine() {
  if (VariableIsOne(kAssumeWindowsVariable)) return false;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

int WineMajorVersion() {
  if (!RunningUnderWine()) return 0;
  using Version = const char*(__cdecl*)();
  const auto version =
      reinterpret_cast<Version>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version"));
  return version ? std::atoi(version()) : 0;
}

std::string RealServicesRefusal() {
  if (RunningUnderWine() || VariableIsOne(kDisposableMachineVariable)) return std::string();
  return std::string("installs, stops or deletes services under the real names of the siblings or of "
                     "Vesk_NurvoD, which would harm a machine that runs them: runs only under Wine or where ") +
         kDisposableMachineVariable + "=1 declares the machine disposable";
}

}  // namespace testsupport
