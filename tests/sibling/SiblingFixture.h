#pragma once
// The four sibling services, played by the tests' own sibling.exe, installed
// under their real Windows service names in the build's Wine prefix.
//
// Each port (55051 VeskD, 55052 MarnD, 55053 VozurirErodevIzudeva40,
// 55054 Vesk_VididE) is one demand-start service running
//   "<bin>\sibling.exe" --name NAME --port PORT --mode MODE
// Every wait has a deadline; a call that returns false has given up. The
// constructor and the destructor stop and remove all four, leftovers of an
// earlier run included. Tests that use it take the "scm" and "ports" locks,
// and begin with HALMO_REQUIRE_DISPOSABLE_SERVICES() (tests/support/
// TestMachine.h): where that rule forbids it, the fixture touches no service
// and every call that would change one returns false.
// Each call opens the Service Control Manager for itself and closes it again:
// under Wine, a handle held open anywhere in the process hides what goes
// wrong when several threads of the process use the manager at once.
//
//   testsupport::SiblingFixture siblings;
//   ASSERT_TRUE(siblings.InstallAll(testsupport::SiblingMode::Normal));
//   ASSERT_TRUE(siblings.StartAll());
//   ASSERT_TRUE(siblings.Kill(55052));       // process gone, STOPPED never reported

#include <windows.h>

#include <string>

namespace testsupport {

enum class SiblingMode {
  Normal,            // accepts, reads and discards until the peer closes
  SlowStop,          // as Normal; a stop takes 3 s of STOP_PENDING before STOPPED
  SlowStart,         // as Normal; a start takes 8 s of START_PENDING (accepting no control) before it listens
  CloseConnections,  // accepts and closes every connection at once
  SendData,          // accepts, then sends four bursts of 4096 bytes 100 ms apart
  Hung,              // accepts and never reads nor closes (until stopped)
};

// The four ports in table order, and the service name for each.
extern const int kSiblingPorts[4];
const char* SiblingServiceName(int port);  // null for another port

class SiblingFixture {
 public:
  SiblingFixture();   // removes leftovers of the four services from a run before
  ~SiblingFixture();  // RemoveAll
  SiblingFixture(const SiblingFixture&) = delete;
  SiblingFixture& operator=(const SiblingFixture&) = delete;

  // Installs (replacing any existing one) the sibling for a port; stopped.
  bool Install(int port, SiblingMode mode);
  bool InstallAll(SiblingMode mode);

  // Start: StartServiceA, then waits until RUNNING and listening.
  bool Start(int port);
  // StartServiceA alone: the start request accepted, nothing waited for.
  bool BeginStart(int port);
  bool StartAll();
  // Stop as an administrator would: the stop control, then waits until
  // STOPPED (and no longer listening).
  bool Stop(int port);
  // Makes the sibling's process end without reporting STOPPED (user control
  // 128) and waits until the process is gone. Windows (and Wine 10) then
  // records STOPPED; Wine 8's SCM goes on reporting RUNNING with the dead
  // process id, refuses controls (ERROR_NO_DATA) and starts a new process on
  // StartServiceA.
  bool Kill(int port);
  // Sets the start type to disabled; the service keeps its state.
  bool Disable(int port);

  // The current state (SERVICE_RUNNING, ...), or 0 when it cannot be queried.
  DWORD State(int port) const;
  bool WaitForState(int port, DWORD state, DWORD timeoutMs = 15000) const;
  // The process id the SCM reports (0 when none).
  DWORD ProcessId(int port) const;

  // Removes one sibling (stopping it first) and waits until it is gone.
  bool Remove(int port);
  void RemoveAll();

  static bool IsInstalled(int port);
  // A TCP connection to 127.0.0.1:port is accepted (in every mode while the
  // sibling runs; the sibling sees it as one more connection).
  static bool IsListening(int port);
  static bool WaitListening(int port, bool listening, DWORD timeoutMs = 15000);
  // Full path of sibling.exe beside the test program.
  static std::string ProgramPath();
};

}  // namespace testsupport
