#include "net/EventSocket.h"

#include <cstring>
#include <tuple>

#include "base/Check.h"

namespace {

constexpr DWORD kDefaultIdleTimeoutMs = 30000;

// The socket whose event thread this is; null on every other thread. Set by
// the event thread itself before its first notification, so that the check
// against a Close on that thread holds from OnThreadStart on: ThreadId is
// written by CreateThread in the thread that made it, which the new thread
// may outrun.
thread_local const EventSocket* tServedSocket = nullptr;

// WinSock is started once for the whole process and ended at exit. The
// holder is a function-local static so that it is made on first use, even
// when that use is a static socket object of another translation unit whose
// constructor runs before this file's own initialisers; being made first, it
// is also destroyed after such an object.
class WinsockStartup {
 public:
  WinsockStartup() {
    WSADATA data;
    result_ = WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockStartup() {
    // A start-up that failed took no reference; there is nothing to end.
    if (result_ == 0) WSACleanup();
  }
  WinsockStartup(const WinsockStartup&) = delete;
  WinsockStartup& operator=(const WinsockStartup&) = delete;
  int result() const { return result_; }

 private:
  int result_;
};

// Starts WinSock during static initialisation even when no socket object is
// ever constructed. Its result is not examined: socket calls fail with their
// own errors when WinSock is not there.
[[maybe_unused]] const int g_winsockAtLoad = EnsureWinsockStarted();

// A port outside 0..65535 would be cut to 16 bits and name another port.
bool IsPort(int port) { return port >= 0 && port <= 65535; }

bool MakeEvent(WSAEVENT& field) {
  field = WSACreateEvent();
  return field != WSA_INVALID_EVENT;
}

void CloseEvent(WSAEVENT& field) {
  if (field != WSA_INVALID_EVENT) {
    WSACloseEvent(field);
    field = WSA_INVALID_EVENT;
  }
}

// One enumeration's notifications, in the fixed order: connection set-up
// first, then what can be done with the connection, its end last.
void Dispatch(EventSocket& socket, const WSANETWORKEVENTS& record) {
  const long bits = record.lNetworkEvents;
  const int* error = record.iErrorCode;
  if (bits & FD_ACCEPT) socket.OnAccept(error[FD_ACCEPT_BIT]);
  if ((bits & FD_CONNECT) && !socket.ConnectNotified) {
    socket.OnConnect(error[FD_CONNECT_BIT]);
    socket.ConnectNotified.store(1);
  }
  if (bits & FD_WRITE) {
    if (error[FD_WRITE_BIT] == 0) socket.Writable.store(1);
    socket.OnWrite(error[FD_WRITE_BIT]);
  }
  if (bits & FD_READ) socket.OnRead(error[FD_READ_BIT]);
  if (bits & FD_OOB) socket.OnOob(error[FD_OOB_BIT]);
  if (bits & FD_CLOSE) socket.OnClose(error[FD_CLOSE_BIT]);
  if (bits & FD_QOS) socket.OnQos(error[FD_QOS_BIT]);
  if (bits & FD_GROUP_QOS) socket.OnGroupQos(error[FD_GROUP_QOS_BIT]);
}

}  // namespace

int EnsureWinsockStarted() {
  static WinsockStartup startup;
  return startup.result();
}

EventSocket::Hooks EventSocket::RealHooks() {
  return Hooks{[](void*, SOCKET socket, WSAEVENT event, LPWSANETWORKEVENTS record) {
    return WSAEnumNetworkEvents(socket, event, record);
  }};
}

EventSocket::EventSocket() : EventSocket(RealHooks()) {}

EventSocket::EventSocket(const Hooks& hooks)
    : SocketHandle(INVALID_SOCKET),
      Writable(0),
      IdleTimeout(kDefaultIdleTimeoutMs),
      AuxEvent(WSA_INVALID_EVENT),
      StopEvent(WSA_INVALID_EVENT),
      ThreadHandle(nullptr),
      ThreadId(0),
      NetworkEvent(WSA_INVALID_EVENT),
      SendRequestEvent(WSA_INVALID_EVENT),
      ConnectNotified(0),
      LocalPort(0),
      PeerPort(0),
      InjectedCalls(hooks) {
  // Only the start-up itself matters here; its result was examined (and not
  // acted upon) once, at load.
  std::ignore = EnsureWinsockStarted();
}

EventSocket::~EventSocket() { Close(); }

void EventSocket::ResetState() {
  SocketHandle = INVALID_SOCKET;
  IdleTimeout = kDefaultIdleTimeoutMs;
  Writable = 0;
  ConnectNotified = 0;
  AuxEvent = WSA_INVALID_EVENT;
  StopEvent = WSA_INVALID_EVENT;
  NetworkEvent = WSA_INVALID_EVENT;
  SendRequestEvent = WSA_INVALID_EVENT;
}

int EventSocket::Create(int localPort, int socketType, long networkEvents, const char* localAddress) {
  HALMO_CHECK(IsIdle(), "Create on an open socket would abandon its socket, events and thread");
  ResetState();
  if (!MakeEvent(StopEvent) || !MakeEvent(AuxEvent) || !MakeEvent(SendRequestEvent)) {
    return AbandonOpening(GetLastError());
  }
  LocalAddress = base::String(localAddress);
  LocalPort = localPort;
  if (!OpenSocket(socketType, networkEvents, 0, AF_INET) || !Bind(localPort, localAddress) ||
      !StartEventThread()) {
    return AbandonOpening(GetLastError());
  }
  return 1;
}

int EventSocket::OpenSocket(int socketType, long networkEvents, int protocol, int addressFamily) {
  SocketHandle = WSASocketA(addressFamily, socketType, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (SocketHandle == INVALID_SOCKET) return 0;
  if (!MakeEvent(NetworkEvent)) return 0;
  return SelectEvents(networkEvents);
}

int EventSocket::Bind(int port, const char* address) {
  if (!IsPort(port)) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<u_short>(port));
  if (!address) {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    // Names are not resolved here: a local address is given as dotted text.
    local.sin_addr.s_addr = inet_addr(address);
    if (local.sin_addr.s_addr == INADDR_NONE) {
      WSASetLastError(WSAEINVAL);
      return 0;
    }
  }
  return bind(SocketHandle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR ? 0 : 1;
}

int EventSocket::SelectEvents(long networkEvents) {
  return WSAEventSelect(SocketHandle, NetworkEvent, networkEvents) == 0 ? 1 : 0;
}

int EventSocket::Connect(const char* host, int port) {
  PeerHost = base::String(host);
  PeerPort = port;

  sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<u_short>(port));
  // A null host is treated like a name that does not resolve; a port that
  // is none fails as WSAConnect fails an argument it cannot take.
  if (!host) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  if (!IsPort(port)) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  peer.sin_addr.s_addr = inet_addr(host);
  if (peer.sin_addr.s_addr == INADDR_NONE) {
    const hostent* entry = gethostbyname(host);
    // An entry that lists no IPv4 address gives nothing to connect to either.
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list ||
        !entry->h_addr_list[0]) {
      WSASetLastError(WSAEINVAL);
      return 0;
    }
    memcpy(&peer.sin_addr.s_addr, entry->h_addr_list[0], 4);
  }
  return WSAConnect(SocketHandle, reinterpret_cast<const sockaddr*>(&peer), sizeof peer, nullptr, nullptr,
                    nullptr, nullptr);
}

int EventSocket::Accept(EventSocket& target, sockaddr* address, int* addressLength) {
  HALMO_CHECK(target.IsIdle(), "Accept into an open target would abandon its socket, events and thread");
  if (!MakeEvent(target.StopEvent) || !MakeEvent(target.AuxEvent) || !MakeEvent(target.NetworkEvent) ||
      !MakeEvent(target.SendRequestEvent)) {
    return target.AbandonOpening(GetLastError());
  }
  SOCKET accepted = WSAAccept(SocketHandle, address, addressLength, nullptr, 0);
  if (accepted == INVALID_SOCKET) return target.AbandonOpening(GetLastError());
  target.SocketHandle = accepted;
  // An accepted socket without event selection would stay blocking and its
  // thread would never hear of it; such a target is of no use, so Accept
  // fails instead of handing it out.
  if (!target.SelectEvents(AllNetworkEvents) || !target.StartEventThread()) {
    return target.AbandonOpening(GetLastError());
  }
  return 1;
}

int EventSocket::Send(const char* buffer, int length) {
  // WSABUF takes an unsigned length: a negative one would describe memory
  // far beyond the caller's buffer.
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  WSABUF one;
  one.len = static_cast<ULONG>(length);
  one.buf = const_cast<char*>(buffer);
  DWORD sent = 0;
  if (WSASend(SocketHandle, &one, 1, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) return SOCKET_ERROR;
  return static_cast<int>(sent);
}

int EventSocket::Receive(char* buffer, int size) {
  // recv describes the buffer with an unsigned length too.
  if (size < 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  return recv(SocketHandle, buffer, size, 0);
}

void EventSocket::Close() {
  if (SocketHandle != INVALID_SOCKET) {
    // A socket whose selection cannot be cleared is closed all the same.
    std::ignore = SelectEvents(0);
    // The thread must have ended before anything that it waits on or reads
    // is released or reset.
    StopEventThread();
    ReleaseEvents();
    closesocket(SocketHandle);
    SocketHandle = INVALID_SOCKET;
  }
  ResetState();
}

bool EventSocket::IsIdle() const { return SocketHandle == INVALID_SOCKET && !ThreadHandle; }

void EventSocket::StopEventThread() {
  // Before the look at ThreadHandle: a notification that runs before
  // CreateThread has returned in the creating thread finds it still null.
  HALMO_CHECK(tServedSocket != this, "Close on the socket's own event thread would wait for that thread for ever");
  if (!ThreadHandle) return;
  WSASetEvent(StopEvent);
  WaitForSingleObject(ThreadHandle, INFINITE);
  CloseHandle(ThreadHandle);
  ThreadHandle = nullptr;
  ThreadId = 0;
}

int EventSocket::StartEventThread() {
  ThreadHandle = CreateThread(nullptr, 0, EventThread, this, 0, &ThreadId);
  if (!ThreadHandle) {
    ThreadId = 0;
    return 0;
  }
  // A thread left at another priority still serves its socket.
  std::ignore = SetThreadPriority(ThreadHandle, THREAD_PRIORITY_NORMAL);
  return 1;
}

void EventSocket::ReleaseEvents() {
  CloseEvent(StopEvent);
  CloseEvent(NetworkEvent);
  CloseEvent(AuxEvent);
  CloseEvent(SendRequestEvent);
}

int EventSocket::AbandonOpening(DWORD error) {
  if (SocketHandle != INVALID_SOCKET) {
    Close();
  } else {
    ReleaseEvents();
  }
  WSASetLastError(static_cast<int>(error));
  return 0;
}

DWORD WINAPI EventSocket::EventThread(LPVOID param) {
  EventSocket& socket = *static_cast<EventSocket*>(param);
  // Index order matters: the wait reports the lowest index that is set, so a
  // stop wins over everything and network events over the two wake-ups.
  const WSAEVENT events[4] = {socket.StopEvent, socket.NetworkEvent, socket.AuxEvent, socket.SendRequestEvent};
  WSANETWORKEVENTS record;
  memset(&record, 0, sizeof record);

  const auto enumerate = socket.InjectedCalls.EnumNetworkEvents;
  void* const context = socket.InjectedCalls.Context;

  tServedSocket = &socket;
  socket.OnThreadStart();
  for (;;) {
    const DWORD result = WSAWaitForMultipleEvents(4, events, FALSE, socket.IdleTimeout, TRUE);
    switch (result) {
      case WSA_WAIT_EVENT_0:
        return 0;
      case WSA_WAIT_EVENT_0 + 1:
        if (enumerate(context, socket.SocketHandle, socket.NetworkEvent, &record) != 0) {
          // The record was not filled, so nothing is dispatched from it, and
          // a failed call leaves NetworkEvent set: reset it here, or the wait
          // would report it again at once, for ever. The thread keeps serving
          // the stop, the two wake-ups and the idle time-out; events that
          // WinSock records later set NetworkEvent again and are enumerated
          // then (one that lands between the failed call and this reset
          // waits for the next).
          WSAResetEvent(socket.NetworkEvent);
          break;
        }
        Dispatch(socket, record);
        break;
      case WSA_WAIT_EVENT_0 + 2:
        WSAResetEvent(socket.AuxEvent);
        break;
      case WSA_WAIT_EVENT_0 + 3:
        // Reset after the call: settings made while OnWrite runs are answered
        // by this one call.
        socket.OnWrite(0);
        WSAResetEvent(socket.SendRequestEvent);
        break;
      case WSA_WAIT_TIMEOUT:
        socket.OnIdleTimeout();
        break;
      default:
        // A failed wait, or one cut short for an APC: the thread ends, and
        // the object stays open without notifications until Close.
        return 0;
    }
  }
}
