// A program of the tests that breaks one of EventSocket's checked rules, so
// that a test can watch the check stop it:
//   net_check_helper close-on-event-thread   Close from the socket's own notification
//   net_check_helper close-on-thread-start   Close from OnThreadStart, the thread's first
//   net_check_helper create-when-open        Create on an open socket
//   net_check_helper accept-into-open        Accept into an open target
// Exit code 0: the rule was broken and nothing stopped the program; 2: the
// case could not be set up; 87: no such case.
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <tuple>

#include "base/UniqueHandle.h"
#include "net/EventSocket.h"
#include "tests/net/SocketTestSupport.h"

namespace {


// Closes itself from the OnWrite that a send request asks for.
class SelfClosingSocket : public EventSocket {
 public:
  ~SelfClosingSocket() override { Close(); }
  void OnWrite(int) override {
    Close();
    SetEvent(Closed.get());
  }
  base::KernelHandle Closed{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

int CloseOnEventThread() {
  SelfClosingSocket socket;
  if (!socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) return 2;
  WSASetEvent(socket.SendRequestEvent);
  // Unchecked, the event thread waits for itself and Closed is never set.
  if (WaitForSingleObject(socket.Closed.get(), 10000) != WAIT_OBJECT_0) TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

// Closes itself from the very first notification, which may run before
// CreateThread has returned in the thread that created the socket.
class ClosingAtThreadStart : public EventSocket {
 public:
  ~ClosingAtThreadStart() override { Close(); }
  void OnThreadStart() override {
    Close();
    SetEvent(Closed.get());
  }
  base::KernelHandle Closed{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

int CloseOnThreadStart() {
  ClosingAtThreadStart socket;
  if (!socket.Closed) return 2;
  std::ignore = socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
  if (WaitForSingleObject(socket.Closed.get(), 10000) != WAIT_OBJECT_0) TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

int CreateWhenOpen() {
  EventSocket socket;
  if (!socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) return 2;
  std::ignore = socket.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr);
  return 0;
}

int AcceptIntoOpen() {
  EventSocket listener;
  if (!listener.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, "127.0.0.1")) return 2;
  if (listen(listener.SocketHandle, SOMAXCONN) != 0) return 2;
  EventSocket target;
  if (!target.Create(0, SOCK_STREAM, EventSocket::AllNetworkEvents, nullptr)) return 2;
  std::ignore = listener.Accept(target, nullptr, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 87;
  if (strcmp(argv[1], "close-on-event-thread") == 0) return CloseOnEventThread();
  if (strcmp(argv[1], "close-on-thread-start") == 0) return CloseOnThreadStart();
  if (strcmp(argv[1], "create-when-open") == 0) return CreateWhenOpen();
  if (strcmp(argv[1], "accept-into-open") == 0) return AcceptIntoOpen();
  return 87;
}
