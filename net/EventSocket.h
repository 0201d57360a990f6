#pragma once
// One IPv4 socket under WinSock event selection, with an event thread of its
// own that waits for the socket's network events and calls the virtual
// notifications below. Subclasses override the notifications they need.
//
// Ownership: the object owns its socket, its four events and its event thread.
// They come into being in Create (for an accepted connection: in Accept, on
// the target) and are released together in Close.
//
// Threads: the owner constructs, creates, connects, closes and destroys the
// object on its own thread. Notifications run only on the event thread, one
// at a time. Send and Receive may be called from either. Close (and the
// destruction of an open socket) must never run on the socket's own event
// thread: it waits for that thread to end, so no notification of this socket
// may close or destroy it. Close from another thread returns only after the
// event thread has ended, a notification that is running included.
//
// Destruction: ~EventSocket closes an open socket, but it runs after the
// subclass's destructor, when the subclass's members are gone and a running
// notification would be using them. A subclass whose notifications use
// members of its own therefore calls Close at the start of its own
// destructor.
//
// Create and Accept (on its target) are for idle objects only: Create starts
// by forgetting the fields, which would abandon an open socket and its thread.
// These rules, and Close's, are checked (base/Check.h): a call that breaks
// one stops the process in the builds that check.
// Accept fails, with the target idle, when the accepted socket's event
// selection fails: such a socket would never be heard of.
//
// Results follow WinSock: 1/0 or the WinSock call's own result, with the error
// left as the thread's last error (WSAGetLastError).

#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "base/String.h"

// Starts WinSock 2.2 for the process during static initialisation and ends it
// at process exit; the socket layer relies on it. Returns WSAStartup's result.
[[nodiscard]] int EnsureWinsockStarted();

class EventSocket {
 public:
  // Every network event that the event thread passes on (63): what the
  // watchdog's probes and accepted connections select.
  static constexpr long AllNetworkEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

  // The calls the event thread makes through InjectedCalls; RealHooks() in
  // the product. Windows leaves the socket's event set when
  // WSAEnumNetworkEvents fails, which Wine (resetting it even then) cannot
  // show, so a test puts in a call of its own that fails the Windows way.
  // Each call gets Context, so that a test's state lives in its fixture.
  struct Hooks {
    int (*EnumNetworkEvents)(void* context, SOCKET socket, WSAEVENT event, LPWSANETWORKEVENTS record);
    void* Context = nullptr;
  };
  static Hooks RealHooks();

  EventSocket();
  explicit EventSocket(const Hooks& hooks);
  virtual ~EventSocket();

  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  void ResetState();
  // 1 when open with the event thread running; 0 with the object idle and
  // the failing step's error left. The local address is dotted text or null
  // (any address); names and ports outside 0..65535 fail with WSAEINVAL.
  [[nodiscard]] int Create(int localPort, int socketType, long networkEvents, const char* localAddress);
  [[nodiscard]] int OpenSocket(int socketType, long networkEvents, int protocol, int addressFamily);
  [[nodiscard]] int Bind(int port, const char* address);
  [[nodiscard]] int SelectEvents(long networkEvents);
  // Stores host and port as PeerHost and PeerPort first. 0 when the host is
  // null or neither dotted text nor a name that resolves (WSAEINVAL), and
  // when the connection was made at once; otherwise WSAConnect's result,
  // normally SOCKET_ERROR with WSAEWOULDBLOCK and the outcome to come as
  // OnConnect. A port outside 0..65535 gives SOCKET_ERROR with WSAEINVAL.
  [[nodiscard]] int Connect(const char* host, int port);
  [[nodiscard]] virtual int Accept(EventSocket& target, sockaddr* address, int* addressLength);
  // One attempt each; a negative length or size gives SOCKET_ERROR with
  // WSAEINVAL.
  [[nodiscard]] virtual int Send(const char* buffer, int length);
  [[nodiscard]] virtual int Receive(char* buffer, int size);
  void Close();
  void StopEventThread();

  // Notifications, called on the event thread only. The argument is the
  // WinSock error code of the network event, 0 for success.
  virtual void OnThreadStart() {}
  virtual void OnRead(int /*error*/) {}
  virtual void OnWrite(int /*error*/) {}
  virtual void OnOob(int /*error*/) {}
  virtual void OnAccept(int /*error*/) {}
  virtual void OnConnect(int /*error*/) {}
  virtual void OnClose(int /*error*/) {}
  virtual void OnQos(int /*error*/) {}
  virtual void OnGroupQos(int /*error*/) {}
  virtual void OnIdleTimeout() {}

  // The socket's state, public so that owners and tests can see it. Only the
  // event thread writes Writable and ConnectNotified while it runs, and other
  // threads may read them meanwhile: they are atomics. Every other field
  // changes only while no event thread of this object runs. The handles stay
  // raw fields rather than holders: ResetState forgets them without
  // releasing, and Close releases them in an order of its own.
  SOCKET SocketHandle;
  std::atomic<LONG> Writable;
  DWORD IdleTimeout;
  WSAEVENT AuxEvent;
  WSAEVENT StopEvent;
  HANDLE ThreadHandle;
  DWORD ThreadId;
  WSAEVENT NetworkEvent;
  WSAEVENT SendRequestEvent;
  std::atomic<LONG> ConnectNotified;
  base::String LocalAddress;
  int LocalPort;
  base::String PeerHost;
  int PeerPort;

  const Hooks InjectedCalls;

  // The two flags are 32-bit values, read and written without a lock on
  // every platform we build for.
  static_assert(sizeof(std::atomic<LONG>) == sizeof(LONG), "a flag is a 32-bit value");
  static_assert(std::atomic<LONG>::is_always_lock_free, "a flag is read and written without a lock");

 private:
  static DWORD WINAPI EventThread(LPVOID socket);
  [[nodiscard]] int StartEventThread();
  // No socket and no event thread.
  bool IsIdle() const;
  // Releases the events that exist and sets their fields to none; touches
  // nothing else. Only while no event thread of this object runs.
  void ReleaseEvents();
  // Undoes a Create or Accept that failed on this object: through Close once
  // the socket is stored, else by releasing the events made so far. Leaves
  // `error` as the last error and returns 0.
  [[nodiscard]] int AbandonOpening(DWORD error);
};

