// A sibling service of the tests' own: a real Win32 service that listens on
// one loopback port while it runs and behaves on its connections as its mode
// says. Wine's Service Control Manager starts and stops it like any service.
//
//   sibling.exe --name NAME --port PORT [--mode MODE]
//
// Modes (see SiblingFixture.h for what the tests rely on):
//   normal     accepts, reads and discards until the peer closes
//   slowstop   as normal, but a stop stays STOP_PENDING for 3 s before STOPPED
//   slowstart  as normal, but stays START_PENDING for 8 s before it listens
//              (a sibling still starting after a boot)
//   closeconn  accepts and closes every connection at once
//   senddata   accepts and sends bursts of 4096 bytes, then reads as normal
//   hung       accepts and never reads nor closes a connection
// In every mode the listening socket is closed as soon as a stop arrives, and
// the user control code 128 ends the process without reporting STOPPED.
//
// Started outside the Service Control Manager it runs in the foreground until
// its standard input ends (handy for trying a mode by hand).

#define FD_SETSIZE 1024
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Mode { Normal, SlowStop, SlowStart, CloseConnections, SendData, Hung };

const DWORD kCrashControl = 128;
const DWORD kSlowStopMs = 3000;
const DWORD kSlowStartMs = 8000;
const int kBurstBytes = 4096;
const int kBurstCount = 4;
const DWORD kBurstIntervalMs = 100;
// Connections held at once; beyond it new ones wait in the backlog.
const size_t kMaxConnections = 900;

std::string serviceName;
int port = 0;
Mode mode = Mode::Normal;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status = {};
CRITICAL_SECTION statusLock;
HANDLE stopEvent = nullptr;
volatile LONG crashRequested = 0;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
  EnterCriticalSection(&statusLock);
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = (state == SERVICE_RUNNING) ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = waitHint;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
    status.dwCheckPoint = 0;
  } else {
    ++status.dwCheckPoint;
  }
  if (statusHandle) SetServiceStatus(statusHandle, &status);
  LeaveCriticalSection(&statusLock);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING, NO_ERROR, kSlowStopMs + 2000);
      SetEvent(stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case kCrashControl:
      // The serving loop ends the process shortly after this reply has gone
      // back, so that the sender's ControlService is not left waiting.
      InterlockedExchange(&crashRequested, 1);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

struct Connection {
  SOCKET Socket;
  int BurstsSent;
  ULONGLONG NextBurst;
};

SOCKET Listen(DWORD* error) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return INVALID_SOCKET;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  u_long nonBlocking = 1;
  // Windows lets a listener bind a port whose earlier connections linger in
  // TIME_WAIT; under Wine the host's rules apply and refuse it for a minute
  // after a stop that closed held connections. Asking for reuse gives the
  // restart the Windows behaviour.
  BOOL reuse = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, SOMAXCONN) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    *error = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void SendBurst(Connection& c) {
  static char burst[kBurstBytes];
  memset(burst, 'S', sizeof burst);
  send(c.Socket, burst, sizeof burst, 0);
  ++c.BurstsSent;
  c.NextBurst = GetTickCount64() + kBurstIntervalMs;
}

// Serves connections until the stop event is set; the listener is closed by
// the caller right after.
void Serve(SOCKET listener) {
  std::vector<Connection> connections;
  static char buffer[65536];
  while (WaitForSingleObject(stopEvent, 0) == WAIT_TIMEOUT) {
    if (crashRequested) {
      Sleep(100);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    fd_set readable;
    FD_ZERO(&readable);
    if (connections.size() < kMaxConnections) FD_SET(listener, &readable);
    if (mode != Mode::Hung) {
      for (const Connection& c : connections) FD_SET(c.Socket, &readable);
    }
    timeval timeout = {0, 20 * 1000};
    int ready = select(0, &readable, nullptr, nullptr, &timeout);
    if (ready == SOCKET_ERROR) {
      Sleep(20);
      continue;
    }
    if (FD_ISSET(listener, &readable)) {
      SOCKET accepted = accept(listener, nullptr, nullptr);
      if (accepted != INVALID_SOCKET) {
        u_long nonBlocking = 1;
        ioctlsocket(accepted, FIONBIO, &nonBlocking);
        if (mode == Mode::CloseConnections) {
          closesocket(accepted);
        } else {
          Connection c = {accepted, 0, 0};
          if (mode == Mode::SendData) SendBurst(c);
          connections.push_back(c);
        }
      }
    }
    for (size_t i = 0; i < connections.size();) {
      Connection& c = connections[i];
      bool closed = false;
      if (mode != Mode::Hung && FD_ISSET(c.Socket, &readable)) {
        // Up to 4 MB at a time, so that a peer's sends do not back up and a
        // peer that never stops sending cannot hold off a stop.
        int got = 0;
        for (int reads = 0; reads < 64; ++reads) {
          got = recv(c.Socket, buffer, sizeof buffer, 0);
          if (got <= 0) break;
        }
        closed = got == 0 || (got == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
      }
      if (!closed && mode == Mode::SendData && c.BurstsSent < kBurstCount && GetTickCount64() >= c.NextBurst) {
        SendBurst(c);
      }
      if (closed) {
        closesocket(c.Socket);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  for (const Connection& c : connections) closesocket(c.Socket);
}

void WINAPI ServiceMain(DWORD, char**) {
  statusHandle = RegisterServiceCtrlHandlerExA(serviceName.c_str(), Handler, nullptr);
  if (!statusHandle) return;
  Report(SERVICE_START_PENDING, NO_ERROR, 3000);
  if (mode == Mode::SlowStart) {
    // Accepts no control while pending (Report), as a real service does.
    for (DWORD waited = 0; waited < kSlowStartMs; waited += 500) {
      Report(SERVICE_START_PENDING, NO_ERROR, kSlowStartMs - waited + 2000);
      Sleep(500);
    }
  }
  DWORD error = 0;
  SOCKET listener = Listen(&error);
  if (listener == INVALID_SOCKET) {
    Report(SERVICE_STOPPED, error);
    return;
  }
  Report(SERVICE_RUNNING);
  Serve(listener);
  closesocket(listener);
  if (mode == Mode::SlowStop) {
    for (DWORD waited = 0; waited < kSlowStopMs; waited += 500) {
      Report(SERVICE_STOP_PENDING, NO_ERROR, kSlowStopMs - waited + 2000);
      Sleep(500);
    }
  }
  Report(SERVICE_STOPPED);
}

bool ParseMode(const char* text, Mode* out) {
  struct {
    const char* Name;
    Mode Value;
  } const modes[] = {{"normal", Mode::Normal},
                     {"slowstop", Mode::SlowStop},
                     {"slowstart", Mode::SlowStart},
                     {"closeconn", Mode::CloseConnections},
                     {"senddata", Mode::SendData},
                     {"hung", Mode::Hung}};
  for (const auto& m : modes) {
    if (strcmp(text, m.Name) == 0) {
      *out = m.Value;
      return true;
    }
  }
  return false;
}

DWORD WINAPI WatchInput(void*) {
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
  }
  SetEvent(stopEvent);
  return 0;
}

int RunInForeground() {
  DWORD error = 0;
  SOCKET listener = Listen(&error);
  if (listener == INVALID_SOCKET) {
    fprintf(stderr, "sibling: cannot listen on %d (error %lu)\n", port, error);
    return 1;
  }
  printf("sibling: listening on %d\n", port);
  fflush(stdout);
  CloseHandle(CreateThread(nullptr, 0, WatchInput, nullptr, 0, nullptr));
  Serve(listener);
  closesocket(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--name") == 0) {
      serviceName = argv[i + 1];
    } else if (strcmp(argv[i], "--port") == 0) {
      port = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--mode") == 0) {
      if (!ParseMode(argv[i + 1], &mode)) {
        fprintf(stderr, "sibling: unknown mode %s\n", argv[i + 1]);
        return 2;
      }
    }
  }
  if (serviceName.empty() || port <= 0 || port > 65535) {
    fprintf(stderr, "usage: sibling.exe --name NAME --port PORT [--mode normal|slowstop|closeconn|senddata|hung]\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  InitializeCriticalSection(&statusLock);
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  char name[256];
  snprintf(name, sizeof name, "%s", serviceName.c_str());
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return RunInForeground();
    return 1;
  }
  return 0;
}
