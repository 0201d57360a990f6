/*
 * Drives four Windows services through the Service Control Manager (SCM) and checks on them over
 * loopback TCP. The object keeps no state: each call turns the port into a service name, asks the
 * SCM afresh and polls with WaitFor until the wanted state shows or a deadline passes. The usual
 * order is Install, Start, then Stop or Kill, then Remove; Install itself removes an existing
 * service first. OpenManager is the gate for every change, and State and ProcessId pass through it
 * too, so they give 0 where it yields no handle.
 */
#include "tests/sibling/SiblingFixture.h"

#include <winsock2.h>

#include <cstdio>

#include "base/UniqueHandle.h"
#include "tests/support/TestMachine.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// Each port here needs its case in SiblingServiceName: a port without a name makes InstallAll and
// StartAll fail, and RemoveAll would pass over it. The header's extern declaration gives this
// const array external linkage.
const int kSiblingPorts[4] = {55051, 55052, 55053, 55054};

namespace {

// Windows leaves control codes 128 to 255 to the service itself; sending one takes the
// SERVICE_USER_DEFINED_CONTROL right, which Kill asks for.
const DWORD kCrashControl = 128;
// Limits one wait, not a whole call: Stop has three waits in a row and so may take up to 45 s
// before it gives up. WaitForState and WaitListening have their own default of 15000 in the
// header, which a change here doesn't touch.
const DWORD kDeadlineMs = 15000;

const char* ModeName(SiblingMode mode) {
  switch (mode) {
    case SiblingMode::Normal: return "normal";
    case SiblingMode::SlowStop: return "slowstop";
    case SiblingMode::SlowStart: return "slowstart";
    case SiblingMode::CloseConnections: return "closeconn";
    case SiblingMode::SendData: return "senddata";
    case SiblingMode::Hung: return "hung";
  }
  // Reached only by a value that is none of the enumerators.
  return "normal";
}

using base::ServiceHandle;

// Without the manager every call that would change a service fails, and
// RemoveAll does nothing: the real siblings of a machine that must be left
// alone are never stopped or deleted, even by a test that forgot to skip.
SC_HANDLE OpenManager() {
  return MayChangeRealServices() ? OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) : nullptr;
}

// The structure has a fixed size, so one call is enough and the needed size is not used. The
// handle must carry SERVICE_QUERY_STATUS.
bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof *status,
                              &needed) != 0;
}

// Waits until a process has ended; true when it has (or was already gone).
bool WaitProcessGone(DWORD processId, DWORD timeoutMs) {
  // The SCM reports id 0 for a service without a process, so there is nothing to wait for. With a
  // timeout of 0 this function only looks and doesn't wait.
  if (processId == 0) return true;
  const base::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  return !process || WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0;
}

// The sibling's status with its process id; false when it cannot be had.
bool QuerySibling(int port, SERVICE_STATUS_PROCESS* status) {
  const char* name = SiblingServiceName(port);
  ServiceHandle manager(OpenManager());
  if (!name || !manager) return false;
  ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_QUERY_STATUS));
  return service && QueryStatus(service.get(), status);
}

}  // namespace

const char* SiblingServiceName(int port) {
  switch (port) {
    case 55051: return "VeskD";
    case 55052: return "MarnD";
    case 55053: return "VozurirErodevIzudeva40";
    case 55054: return "Vesk_VididE";
  }
  // Callers test for null before they use the name, which is how an unknown port becomes a false
  // or 0 result.
  return nullptr;
}

SiblingFixture::SiblingFixture() {
  // IsListening and the tests' own sockets need Winsock. Startups are counted per process, so each
  // fixture pairs this one with the WSACleanup in its destructor.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  RemoveAll();
}

SiblingFixture::~SiblingFixture() {
  RemoveAll();
  WSACleanup();
}

std::string SiblingFixture::ProgramPath() { return ProgramDirectory() + "sibling.exe"; }

bool SiblingFixture::Install(int port, SiblingMode mode) {
  const char* name = SiblingServiceName(port);
  ServiceHandle manager(OpenManager());
  if (!name || !manager) return false;
  // The mode is part of the service's command line, so an existing service is deleted and created
  // anew instead of being switched over.
  if (IsInstalled(port) && !Remove(port)) return false;
  // The quotes keep a program path with spaces in one piece. Port 55052 in Normal mode gives:
  // "...sibling.exe" --name MarnD --port 55052 --mode normal.
  std::string command = "\"" + ProgramPath() + "\" --name " + name + " --port " + std::to_string(port) +
                        " --mode " + ModeName(mode);
  // A service deleted a moment ago can still be marked for deletion.
  ServiceHandle created;
  WaitFor(
      [&] {
        created.reset(CreateServiceA(manager.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr));
        // Ends the wait on success and equally on any error other than the pending deletion, which
        // alone is worth another try. WaitFor's result therefore can't tell success from failure;
        // the handle does.
        return created || GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE;
      },
      kDeadlineMs, 50);
  return created.valid();
}

bool SiblingFixture::InstallAll(SiblingMode mode) {
  // Stops at the first failure and leaves the siblings already installed to the destructor.
  for (int port : kSiblingPorts) {
    if (!Install(port, mode)) return false;
  }
  return true;
}

// The order matters: a refused start returns at once, and the port is probed only after RUNNING is
// reported. A SlowStart sibling's 8 s of START_PENDING fit within the 15 s allowed for the state.
bool SiblingFixture::Start(int port) { return BeginStart(port) && WaitForState(port, SERVICE_RUNNING) && WaitListening(port, true); }

bool SiblingFixture::BeginStart(int port) {
  const char* name = SiblingServiceName(port);
  ServiceHandle manager(OpenManager());
  if (!name || !manager) return false;
  ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_START));
  if (!service || !StartServiceA(service.get(), 0, nullptr)) {
    // The manager's reason, for whoever reads a failed test.
    std::fprintf(stderr, "sibling %s: %s failed with error %lu\n", name, service ? "StartServiceA" : "OpenServiceA",
                 GetLastError());
    return false;
  }
  return true;
}

bool SiblingFixture::StartAll() {
  // One after another, each confirmed before the next begins, so four SlowStart siblings take at
  // least 4 x 8 = 32 s.
  for (int port : kSiblingPorts) {
    if (!Start(port)) return false;
  }
  return true;
}

bool SiblingFixture::Stop(int port) {
  const char* name = SiblingServiceName(port);
  ServiceHandle manager(OpenManager());
  if (!name || !manager) return false;
  ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return false;
  // Its process is waited for too: on a busy machine a stopped service's
  // process may still be on its way out, and a start that meets it is a
  // case of its own, not the restart of a stopped sibling that callers ask
  // for.
  SERVICE_STATUS_PROCESS before = {};
  base::KernelHandle process;
  // The id has to be read before the stop, because a stopped service no longer reports one. The
  // open handle also keeps the id from passing to another process while Stop waits.
  if (QueryStatus(service.get(), &before) && before.dwProcessId != 0) {
    process.reset(OpenProcess(SYNCHRONIZE, FALSE, before.dwProcessId));
  }
  SERVICE_STATUS status = {};
  // The SCM refuses this control for a service that isn't running, so stopping a stopped sibling
  // returns false.
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    std::fprintf(stderr, "sibling %s: ControlService(stop) failed with error %lu\n", name, GetLastError());
    return false;
  }
  if (!WaitForState(port, SERVICE_STOPPED) || !WaitListening(port, false)) return false;
  return !process || WaitForSingleObject(process.get(), kDeadlineMs) == WAIT_OBJECT_0;
}

bool SiblingFixture::Kill(int port) {
  const char* name = SiblingServiceName(port);
  ServiceHandle manager(OpenManager());
  if (!name || !manager) return false;
  ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS_PROCESS before = {};
  if (!QueryStatus(service.get(), &before) || before.dwProcessId == 0) return false;
  // Opened before the control is sent, as the process may be gone right after it. Stop can do
  // without this handle, but here the end of the process is the very result, so no handle means
  // failure.
  const base::KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, before.dwProcessId));
  if (!process) return false;
  SERVICE_STATUS status = {};
  const bool sent = ControlService(service.get(), kCrashControl, &status) != 0;
  return sent && WaitForSingleObject(process.get(), kDeadlineMs) == WAIT_OBJECT_0;
}

bool SiblingFixture::Disable(int port) {
  const char* name = SiblingServiceName(port);
  ServiceHandle manager(OpenManager());
  if (!name || !manager) return false;
  ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_CHANGE_CONFIG));
  // SERVICE_NO_CHANGE and the null arguments leave all other settings as they are. A later Install
  // brings the demand start back, since it creates the service anew.
  return service && ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

DWORD SiblingFixture::State(int port) const {
  SERVICE_STATUS_PROCESS status = {};
  // No service state has the value 0 (SERVICE_STOPPED is 1), so 0 can't be mistaken for a real
  // one.
  return QuerySibling(port, &status) ? status.dwCurrentState : 0;
}

DWORD SiblingFixture::ProcessId(int port) const {
  SERVICE_STATUS_PROCESS status = {};
  return QuerySibling(port, &status) ? status.dwProcessId : 0;
}

bool SiblingFixture::WaitForState(int port, DWORD state, DWORD timeoutMs) const {
  // Polling sees only the states that last: one that comes and goes between two looks is missed. A
  // failed query reads as 0 and simply keeps the wait going.
  return WaitFor([&] { return State(port) == state; }, timeoutMs, 20);
}

bool SiblingFixture::Remove(int port) {
  const char* name = SiblingServiceName(port);
  ServiceHandle manager(OpenManager());
  if (!name || !manager) return false;
  {
    // The inner block closes this handle before the last wait. DeleteService only marks the
    // service; it disappears once it has stopped and its last handle is closed, so a handle still
    // open here could hold up the deletion being waited for.
    ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
    // A service that doesn't exist counts as removed, so Remove can be repeated.
    if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    SERVICE_STATUS_PROCESS status = {};
    if (QueryStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
      DWORD processId = status.dwProcessId;
      SERVICE_STATUS ignored = {};
      // An accepted stop is followed until STOPPED. A refused one is fine only if the process has
      // already ended; a live sibling that takes no control, as in SlowStart's START_PENDING,
      // makes Remove return false without deleting.
      if (ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) {
        if (!WaitForState(port, SERVICE_STOPPED)) return false;
      } else if (!WaitProcessGone(processId, 0)) {
        return false;
      }
      // A killed sibling has no process to wait for; Wine's SCM may still
      // call it RUNNING, and deletes it all the same.
      WaitProcessGone(processId, kDeadlineMs);
    }
    if (!DeleteService(service.get())) return false;
  }
  return WaitFor([&] { return !IsInstalled(port); }, kDeadlineMs, 20);
}

void SiblingFixture::RemoveAll() {
  // Results are ignored so that one failure doesn't keep the remaining siblings from being tried.
  for (int port : kSiblingPorts) Remove(port);
}

bool SiblingFixture::IsInstalled(int port) {
  const char* name = SiblingServiceName(port);
  if (!name) return false;
  // Asks only for the right to connect and doesn't go through OpenManager, so this question can be
  // answered even where changes are forbidden.
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_QUERY_STATUS));
  return service.valid();
}

bool SiblingFixture::IsListening(int port) {
  const base::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!s) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The probe's connection is closed again on return, when the socket's owner goes out of scope.
  return connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool SiblingFixture::WaitListening(int port, bool listening, DWORD timeoutMs) {
  return WaitFor([&] { return IsListening(port) == listening; }, timeoutMs, 20);
}

}  // namespace testsupport
