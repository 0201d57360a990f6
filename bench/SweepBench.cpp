// The sweep and the refusal, each against two baselines:
//
// - the design floor: the same steps in raw WinSock and Win32 calls, none of
//   our code: per probe three events, WSASocketA, a network event,
//   WSAEventSelect, bind, CreateThread and SetThreadPriority; a thread that
//   waits in WSAWaitForMultipleEvents on the four events and reads FD_CONNECT
//   with WSAEnumNetworkEvents; the connect (host name resolved as the sweep
//   resolves it); and the close: event selection off, the stop event set,
//   the thread joined, its handle, the four events and the socket released.
//   Our code is judged against this one: what it adds to what the design
//   prescribes.
// - the bare sockets: the plain non-blocking connect that any probe must
//   make, watched with select on the calling thread. The ratio to it is what
//   the design itself costs (four events and a thread per probe), shown but
//   not judged.
//
// Sweep: four listeners of our own on the siblings' ports accept and hold, as
// live siblings do. One sweep is timed from the start of RunSweep (which
// first closes the four probes of the sweep before) until all four OnConnect(0)
// have arrived on the probes' event threads. The floor does the sweep's
// phases in the same order (close and allocate each row, create each row,
// connect each row) until its four threads have read FD_CONNECT. The bare
// sockets close the previous four, make four new ones, start their connects
// and wait in select until all four are connected.
//
// Refusal: nothing listens on the port. Timed from Connect to OnConnect(10061)
// on the socket's event thread; the floor from its connect to its waiting
// thread's reading of FD_CONNECT; the bare socket from connect() to select()
// reporting the failure. The socket is made before the clock starts on every
// side, and the event threads are already waiting (a new thread takes about
// 2 ms to begin running under Wine, which would otherwise be counted as
// notification latency); the address is given as dotted text, so no side
// asks the name resolver.
//
// The three sides take turns in every round, so that all meet the same state
// of the machine.

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "net/EventSocket.h"
#include "tests/support/PortListener.h"
#include "watchdog/ProbeSocket.h"
#include "watchdog/ServiceChecker.h"
#include "watchdog/WatchedService.h"

using testsupport::PortListener;

namespace {

// Few enough connections that the ports they leave in TIME_WAIT stay few:
// under Wine the sockets are the wineserver's, and each local port that a
// probe binds (port 0) is found by a search that grows with the ports in
// TIME_WAIT, which then slows every call the server answers. Thousands of
// connections a minute (not one sweep a minute) would measure that instead.
constexpr int kWarmUp = 30;
constexpr int kSweeps = 300;
constexpr int kRefusals = 300;
constexpr double kFloorTarget = 1.2;
constexpr DWORD kOutcomeDeadlineMs = 10000;

// The fourth OnConnect of a sweep stops the clock, on its own event thread
// (so the wake-up of the thread that waits for it is not counted), and sets
// the event that thread waits for.
HANDLE gAllConnected = nullptr;
std::atomic<int> gConnected{0};
std::atomic<int> gFailed{0};
double gLastConnectAt = 0;

// What both sides of a sweep do with a connect outcome, on its event thread.
void NoteSweepConnect(int error) {
  const double at = bench::NowNs();
  if (error != 0) ++gFailed;
  if (++gConnected == WatchedServiceCount) {
    gLastConnectAt = at;
    SetEvent(gAllConnected);
  }
}

class TimedProbe : public ProbeSocket {
 public:
  using ProbeSocket::ProbeSocket;
  void OnConnect(int error) override {
    NoteSweepConnect(error);
    ProbeSocket::OnConnect(error);
  }
};

ProbeSocket* AllocateTimedProbe(void*, int port) { return new (std::nothrow) TimedProbe(port); }

// Set by a floor probe's thread before its first wait, as OnThreadStart is
// by ours.
HANDLE gThreadStarted = nullptr;

// The design's probe in raw calls.
struct FloorProbe {
  SOCKET Socket = INVALID_SOCKET;
  WSAEVENT Stop = WSA_INVALID_EVENT;
  WSAEVENT Aux = WSA_INVALID_EVENT;
  WSAEVENT SendRequest = WSA_INVALID_EVENT;
  WSAEVENT Network = WSA_INVALID_EVENT;
  HANDLE Thread = nullptr;
  DWORD ThreadId = 0;
  LONG ConnectNotified = 0;
  void (*OnConnect)(FloorProbe& probe, int error) = nullptr;
  bool SignalStart = false;  // set gThreadStarted before the first wait
  // For the refusal: when and with what error FD_CONNECT was read.
  double At = 0;
  int Error = 0;
};

DWORD WINAPI FloorThread(LPVOID param) {
  FloorProbe& probe = *static_cast<FloorProbe*>(param);
  const WSAEVENT events[4] = {probe.Stop, probe.Network, probe.Aux, probe.SendRequest};
  WSANETWORKEVENTS record{};
  if (probe.SignalStart) SetEvent(gThreadStarted);
  for (;;) {
    switch (WSAWaitForMultipleEvents(4, events, FALSE, 30000, TRUE)) {
      case WSA_WAIT_EVENT_0 + 1:
        if (WSAEnumNetworkEvents(probe.Socket, probe.Network, &record) != 0) break;
        if ((record.lNetworkEvents & FD_CONNECT) && !probe.ConnectNotified) {
          probe.OnConnect(probe, record.iErrorCode[FD_CONNECT_BIT]);
          probe.ConnectNotified = 1;
        }
        break;
      case WSA_WAIT_EVENT_0 + 2:
        WSAResetEvent(probe.Aux);
        break;
      case WSA_WAIT_EVENT_0 + 3:
        WSAResetEvent(probe.SendRequest);
        break;
      case WSA_WAIT_TIMEOUT:
        break;
      default:
        return 0;
    }
  }
}

void FloorClose(FloorProbe& probe) {
  if (probe.Socket == INVALID_SOCKET) return;
  WSAEventSelect(probe.Socket, probe.Network, 0);
  if (probe.Thread) {
    WSASetEvent(probe.Stop);
    WaitForSingleObject(probe.Thread, INFINITE);
    CloseHandle(probe.Thread);
    probe.Thread = nullptr;
  }
  for (WSAEVENT* event : {&probe.Stop, &probe.Network, &probe.Aux, &probe.SendRequest}) {
    if (*event != WSA_INVALID_EVENT) WSACloseEvent(*event);
    *event = WSA_INVALID_EVENT;
  }
  closesocket(probe.Socket);
  probe.Socket = INVALID_SOCKET;
}

bool FloorCreate(FloorProbe& probe) {
  probe.ConnectNotified = 0;
  probe.Stop = WSACreateEvent();
  probe.Aux = WSACreateEvent();
  probe.SendRequest = WSACreateEvent();
  probe.Socket = WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (probe.Socket == INVALID_SOCKET) return false;
  probe.Network = WSACreateEvent();
  if (probe.Stop == WSA_INVALID_EVENT || probe.Aux == WSA_INVALID_EVENT ||
      probe.SendRequest == WSA_INVALID_EVENT || probe.Network == WSA_INVALID_EVENT ||
      WSAEventSelect(probe.Socket, probe.Network, EventSocket::AllNetworkEvents) != 0)
    return false;
  const sockaddr_in any = [] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return addr;
  }();
  if (bind(probe.Socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) == SOCKET_ERROR) return false;
  probe.Thread = CreateThread(nullptr, 0, FloorThread, &probe, 0, &probe.ThreadId);
  if (!probe.Thread) return false;
  SetThreadPriority(probe.Thread, THREAD_PRIORITY_NORMAL);
  return true;
}

// The host as the design's connect takes it: dotted text, else a name.
int FloorConnect(FloorProbe& probe, const char* host, int port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<u_short>(port));
  peer.sin_addr.s_addr = inet_addr(host);
  if (peer.sin_addr.s_addr == INADDR_NONE) {
    const hostent* entry = gethostbyname(host);
    if (!entry) return 0;
    memcpy(&peer.sin_addr.s_addr, entry->h_addr_list[0], 4);
  }
  return WSAConnect(probe.Socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer, nullptr, nullptr, nullptr,
                    nullptr);
}

void FloorSweepConnected(FloorProbe&, int error) { NoteSweepConnect(error); }

// One floor sweep, phase by phase as RunSweep goes. False on any failure.
bool FloorSweep(FloorProbe* (&probes)[WatchedServiceCount]) {
  for (FloorProbe*& probe : probes) {
    if (probe) {
      FloorClose(*probe);
      delete probe;
    }
    probe = new (std::nothrow) FloorProbe;
    if (!probe) return false;
    probe->OnConnect = &FloorSweepConnected;
  }
  for (FloorProbe* probe : probes) {
    if (!FloorCreate(*probe)) return false;
  }
  for (int row = 0; row < WatchedServiceCount; ++row) {
    if (FloorConnect(*probes[row], "localhost", WatchedServices[row].Port) != SOCKET_ERROR ||
        WSAGetLastError() != WSAEWOULDBLOCK)
      return false;
  }
  return true;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SOCKET NonBlockingSocket() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  u_long on = 1;
  if (s != INVALID_SOCKET) ioctlsocket(s, FIONBIO, &on);
  return s;
}

// One plain sweep: close the four of the sweep before, connect four new ones
// and wait until select has seen all four connected. False on any failure.
bool PlainSweep(SOCKET (&sockets)[WatchedServiceCount]) {
  for (SOCKET& s : sockets) {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
  }
  for (int row = 0; row < WatchedServiceCount; ++row) {
    sockets[row] = NonBlockingSocket();
    if (sockets[row] == INVALID_SOCKET) return false;
    const sockaddr_in addr = Loopback(WatchedServices[row].Port);
    if (connect(sockets[row], reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
      return false;
  }
  bool pending[WatchedServiceCount] = {true, true, true, true};
  int left = WatchedServiceCount;
  while (left > 0) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (int row = 0; row < WatchedServiceCount; ++row) {
      if (!pending[row]) continue;
      FD_SET(sockets[row], &writable);
      FD_SET(sockets[row], &failed);
    }
    timeval deadline{10, 0};
    if (select(0, nullptr, &writable, &failed, &deadline) <= 0) return false;
    for (int row = 0; row < WatchedServiceCount; ++row) {
      if (!pending[row]) continue;
      if (FD_ISSET(sockets[row], &failed)) return false;
      if (FD_ISSET(sockets[row], &writable)) {
        pending[row] = false;
        --left;
      }
    }
  }
  return true;
}

bool BenchSweep() {
  std::vector<std::unique_ptr<PortListener>> listeners;
  for (const WatchedService& service : WatchedServices) {
    listeners.push_back(std::make_unique<PortListener>(service.Port, PortListener::Mode::Hold));
    if (!listeners.back()->ok()) {
      std::printf("sweep bench: cannot listen on port %d\n", service.Port);
      return false;
    }
  }

  ServiceChecker::Hooks hooks = ServiceChecker::RealHooks();
  hooks.AllocateProbe = &AllocateTimedProbe;
  ServiceChecker checker(hooks);
  SOCKET plain[WatchedServiceCount] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
  FloorProbe* floor[WatchedServiceCount] = {};
  std::vector<double> sweeps, floors, plains;
  for (int i = 0; i < kWarmUp + kSweeps; ++i) {
    gConnected = 0;
    ResetEvent(gAllConnected);
    const double start = bench::NowNs();
    checker.RunSweep();
    if (WaitForSingleObject(gAllConnected, kOutcomeDeadlineMs) != WAIT_OBJECT_0) {
      std::printf("sweep bench: sweep %d did not connect all four\n", i);
      return false;
    }
    const double swept = gLastConnectAt - start;

    gConnected = 0;
    ResetEvent(gAllConnected);
    const double floorStart = bench::NowNs();
    if (!FloorSweep(floor) || WaitForSingleObject(gAllConnected, kOutcomeDeadlineMs) != WAIT_OBJECT_0) {
      std::printf("sweep bench: floor sweep %d failed (error %d)\n", i, WSAGetLastError());
      return false;
    }
    const double floorSwept = gLastConnectAt - floorStart;

    const double plainStart = bench::NowNs();
    if (!PlainSweep(plain)) {
      std::printf("sweep bench: plain sweep %d failed (error %d)\n", i, WSAGetLastError());
      return false;
    }
    const double plainSwept = bench::NowNs() - plainStart;
    if (i >= kWarmUp) {
      sweeps.push_back(swept);
      floors.push_back(floorSwept);
      plains.push_back(plainSwept);
    }
  }
  checker.Stop();
  for (FloorProbe* probe : floor) {
    if (!probe) continue;
    FloorClose(*probe);
    delete probe;
  }
  for (SOCKET s : plain) closesocket(s);
  if (gFailed != 0) {
    std::printf("sweep bench: %d probes were refused by listening siblings\n", gFailed.load());
    return false;
  }
  const double swept = bench::Median(sweeps);
  bench::PrintRatioRow("RunSweep, four listening siblings (median)", swept, "design floor", bench::Median(floors),
                       kFloorTarget);
  bench::PrintInfoRatioRow("RunSweep against bare sockets", swept, "4 plain connects+closes", bench::Median(plains),
                           "none: the design's own cost");
  return true;
}

// A socket of the event layer that only notes when its thread began and when
// its refusal arrived.

class RefusalSocket : public EventSocket {
 public:
  void OnThreadStart() override { SetEvent(gThreadStarted); }
  void OnConnect(int error) override {
    At = bench::NowNs();
    Error = error;
    SetEvent(gAllConnected);
  }
  double At = 0;
  int Error = 0;
};

bool BenchRefusal() {
  // Nothing listens on the first sibling's port now.
  const int port = WatchedServices[0].Port;
  std::vector<double> refused, floorRefused, plainRefused;
  for (int i = 0; i < kWarmUp + kRefusals; ++i) {
    RefusalSocket probe;
    ResetEvent(gThreadStarted);
    if (!probe.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) {
      std::printf("refusal bench: Create failed (error %d)\n", WSAGetLastError());
      return false;
    }
    // The thread waits for its events right after OnThreadStart.
    if (WaitForSingleObject(gThreadStarted, kOutcomeDeadlineMs) != WAIT_OBJECT_0) return false;
    Sleep(2);
    ResetEvent(gAllConnected);
    const double start = bench::NowNs();
    const int connected = probe.Connect("127.0.0.1", port);
    const int connectError = WSAGetLastError();
    if (connected != SOCKET_ERROR || connectError != WSAEWOULDBLOCK) {
      std::printf("refusal bench: Connect gave %d (error %d)\n", connected, connectError);
      return false;
    }
    if (WaitForSingleObject(gAllConnected, kOutcomeDeadlineMs) != WAIT_OBJECT_0 || probe.Error != WSAECONNREFUSED) {
      std::printf("refusal bench: no refusal reported (error %d)\n", probe.Error);
      return false;
    }
    const double eventLatency = probe.At - start;
    probe.Close();

    FloorProbe floor;
    floor.SignalStart = true;
    floor.OnConnect = [](FloorProbe& self, int error) {
      self.At = bench::NowNs();
      self.Error = error;
      SetEvent(gAllConnected);
    };
    ResetEvent(gThreadStarted);
    if (!FloorCreate(floor) || WaitForSingleObject(gThreadStarted, kOutcomeDeadlineMs) != WAIT_OBJECT_0) {
      std::printf("refusal bench: floor socket failed (error %d)\n", WSAGetLastError());
      return false;
    }
    Sleep(2);
    ResetEvent(gAllConnected);
    const double floorStart = bench::NowNs();
    if (FloorConnect(floor, "127.0.0.1", port) != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK ||
        WaitForSingleObject(gAllConnected, kOutcomeDeadlineMs) != WAIT_OBJECT_0 || floor.Error != WSAECONNREFUSED) {
      std::printf("refusal bench: the floor socket saw no refusal (error %d)\n", floor.Error);
      return false;
    }
    const double floorLatency = floor.At - floorStart;
    FloorClose(floor);

    SOCKET s = NonBlockingSocket();
    const sockaddr_in addr = Loopback(port);
    const double plainStart = bench::NowNs();
    int plainError = 0;
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      plainError = WSAGetLastError();
      if (plainError == WSAEWOULDBLOCK) {
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval deadline{10, 0};
        if (select(0, nullptr, nullptr, &failed, &deadline) == 1) {
          int optionLength = sizeof plainError;
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&plainError), &optionLength);
        }
      }
    }
    const double plainLatency = bench::NowNs() - plainStart;
    closesocket(s);
    if (plainError != WSAECONNREFUSED) {
      std::printf("refusal bench: plain connect gave error %d\n", plainError);
      return false;
    }
    if (i >= kWarmUp) {
      refused.push_back(eventLatency);
      floorRefused.push_back(floorLatency);
      plainRefused.push_back(plainLatency);
    }
  }
  const double latency = bench::Median(refused);
  bench::PrintRatioRow("Connect to OnConnect(10061), refused (median)", latency, "design floor",
                       bench::Median(floorRefused), kFloorTarget);
  bench::PrintInfoRatioRow("Refusal against a bare socket", latency, "connect to select", bench::Median(plainRefused),
                           "none: the design's own cost");
  return true;
}

// Where a sweep's time goes beyond the plain connects: each probe's socket
// comes with four events, event selection and a thread of its own, which is
// started by Create and stopped and joined by Close.
void DiagnoseSweepCosts() {
  constexpr int kRounds = 300;
  std::vector<double> created, threadRuns, closed, plainSockets;
  for (int i = 0; i < kRounds; ++i) {
    RefusalSocket socket;
    ResetEvent(gThreadStarted);
    const double start = bench::NowNs();
    if (!socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) return;
    created.push_back(bench::NowNs() - start);
    WaitForSingleObject(gThreadStarted, kOutcomeDeadlineMs);
    threadRuns.push_back(bench::NowNs() - start);
    Sleep(2);
    const double closing = bench::NowNs();
    socket.Close();
    closed.push_back(bench::NowNs() - closing);
    const double plainStart = bench::NowNs();
    closesocket(NonBlockingSocket());
    plainSockets.push_back(bench::NowNs() - plainStart);
  }
  char text[200];
  snprintf(text, sizeof text,
           "Create %.0f us, its thread runs %.0f us after Create began, Close %.0f us; socket+closesocket %.0f us",
           bench::Median(created) / 1000, bench::Median(threadRuns) / 1000, bench::Median(closed) / 1000,
           bench::Median(plainSockets) / 1000);
  bench::PrintNoteRow("(diagnosis) one probe socket's life, no connect", text);
}

}  // namespace

int main() {
  gAllConnected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  gThreadStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!gAllConnected || !gThreadStarted) return 2;
  if (!BenchSweep() || !BenchRefusal()) return 2;
  DiagnoseSweepCosts();
  return bench::AllTargetsMet() ? 0 : 1;
}
