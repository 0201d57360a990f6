// The least that a program built as the watchdog is designed must hold, for
// the footprint benchmark to weigh the watchdog against: in raw calls, none of
// our code but the security descriptor (so that COM's security call is the
// very call the product makes):
// - COM initialised on the main thread with that security call, and a message
//   loop there, as the run loop has;
// - WinSock started;
// - a schedule thread waiting for the next minute;
// - four sockets connected to the siblings' ports on "localhost" (resolved
//   for each, as the design's connect resolves it), each under event
//   selection and watched by a thread of its own waiting for its events;
// - one open file and a rotation thread waiting for the next hour;
// - the four sockets made twice more, each time closed first, their threads
//   stopped and joined, as two sweeps do.
//
// Run by footprint_bench: footprint_floor READY-EVENT-NAME. Sets the
// named event once everything is in place (all four connected); ends on
// WM_QUIT. Exit code 0, or 2 when something could not be made.

#include <winsock2.h>
#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <tuple>

#include "host/SecurityDescriptor.h"
#include "net/EventSocket.h"

namespace {

constexpr int kPorts[4] = {55051, 55052, 55053, 55054};

HANDLE gStop = nullptr;

struct Watched {
  SOCKET Socket = INVALID_SOCKET;
  WSAEVENT Events[4] = {WSA_INVALID_EVENT, WSA_INVALID_EVENT, WSA_INVALID_EVENT, WSA_INVALID_EVENT};
  HANDLE Connected = nullptr;
  HANDLE Thread = nullptr;
};

// Also the rotation thread's body: both only wait.
DWORD WINAPI ScheduleThread(LPVOID) {
  while (WaitForSingleObject(gStop, 60000) == WAIT_TIMEOUT) {
  }
  return 0;
}

DWORD WINAPI SocketThread(LPVOID param) {
  Watched& watched = *static_cast<Watched*>(param);
  WSANETWORKEVENTS record{};
  for (;;) {
    const DWORD woke = WSAWaitForMultipleEvents(4, watched.Events, FALSE, 30000, TRUE);
    if (woke == WSA_WAIT_EVENT_0 + 1) {
      if (WSAEnumNetworkEvents(watched.Socket, watched.Events[1], &record) == 0 &&
          (record.lNetworkEvents & FD_CONNECT) && record.iErrorCode[FD_CONNECT_BIT] == 0)
        SetEvent(watched.Connected);
    } else if (woke != WSA_WAIT_TIMEOUT) {
      return 0;
    }
  }
}

bool ConnectAll(Watched (&watched)[4]) {
  for (int i = 0; i < 4; ++i) {
    Watched& w = watched[i];
    for (WSAEVENT& event : w.Events) event = WSACreateEvent();
    w.Connected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    w.Socket = WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (w.Socket == INVALID_SOCKET || !w.Connected ||
        WSAEventSelect(w.Socket, w.Events[1], EventSocket::AllNetworkEvents) != 0)
      return false;
    w.Thread = CreateThread(nullptr, 0, SocketThread, &w, 0, nullptr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(kPorts[i]));
    const hostent* local = gethostbyname("localhost");
    if (!local || local->h_length != 4) return false;
    memcpy(&peer.sin_addr.s_addr, local->h_addr_list[0], 4);
    if (!w.Thread ||
        (connect(w.Socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
         WSAGetLastError() != WSAEWOULDBLOCK))
      return false;
  }
  for (Watched& w : watched) {
    if (WaitForSingleObject(w.Connected, 10000) != WAIT_OBJECT_0) return false;
  }
  return true;
}

void CloseAll(Watched (&watched)[4]) {
  for (Watched& w : watched) {
    WSAEventSelect(w.Socket, w.Events[1], 0);
    WSASetEvent(w.Events[0]);
    WaitForSingleObject(w.Thread, INFINITE);
    CloseHandle(w.Thread);
    CloseHandle(w.Connected);
    for (WSAEVENT& event : w.Events) WSACloseEvent(event);
    closesocket(w.Socket);
    w = Watched{};
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, commandLine);
  gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ready || !gStop) return 2;

  CoInitialize(nullptr);
  SecurityDescriptor descriptor;
  // Without a descriptor the call is skipped, as the run loop skips it.
  std::ignore = MakeTokenSecurityDescriptor(descriptor);
  if (descriptor.get()) {
    CoInitializeSecurity(descriptor.get(), -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;

  HANDLE schedule = CreateThread(nullptr, 0, ScheduleThread, nullptr, 0, nullptr);
  char path[MAX_PATH + 32];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  lstrcatA(path, ".open");
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (!schedule || file == INVALID_HANDLE_VALUE) return 2;

  HANDLE rotation = CreateThread(nullptr, 0, ScheduleThread, nullptr, 0, nullptr);
  if (!rotation) return 2;

  Watched watched[4];
  for (int round = 0; round < 3; ++round) {
    if (round > 0) CloseAll(watched);
    if (!ConnectAll(watched)) return 2;
  }
  SetEvent(ready);

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);

  SetEvent(gStop);
  WaitForSingleObject(schedule, INFINITE);
  WaitForSingleObject(rotation, INFINITE);
  CloseAll(watched);
  CloseHandle(file);
  WSACleanup();
  CoUninitialize();
  return 0;
}
