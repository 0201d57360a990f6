/*
 * Tries TCP connections to loopback ports in parallel and reports how each one ended. CheckPorts
 * starts them all without blocking, lets one select loop collect the outcomes, and marks what is
 * left as timed out. The ports, the results and the pending sockets share one index, and an empty
 * socket means that its port needs no more waiting.
 */
#include "status/PortCheck.h"

#include <winsock2.h>

#include "base/UniqueHandle.h"

namespace {

int SocketError(SOCKET socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return WSAGetLastError();
  }
  return error;
}

// Starts a non-blocking connection to the port on 127.0.0.1: the socket
// while its outcome is pending; none when the result is known at once.
base::UniqueSocket StartConnection(int port, PortResult& result) {
  base::UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  u_long nonBlocking = 1;
  // A failure here leaves Checked false, since no connection was tried.
  if (!socket || ioctlsocket(socket.get(), FIONBIO, &nonBlocking) != 0) {
    result.Error = WSAGetLastError();
    return base::UniqueSocket();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    result.Accepting = true;  // closed at once, as the holder goes
    result.Checked = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    return socket;
  } else {
    result.Error = WSAGetLastError();
    result.Checked = true;
  }
  return base::UniqueSocket();
}

// The outcome of each pending connection that select found ready, which
// then is pending no more.
void TakeOutcomes(const fd_set& writable, const fd_set& failed, std::vector<base::UniqueSocket>& pending,
                  std::vector<PortResult>& results) {
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!pending[i]) continue;
    // Winsock reports a completed connect in the write set and a failed one in the except set, so
    // both are needed.
    const bool connected = FD_ISSET(pending[i].get(), &writable);
    if (!connected && !FD_ISSET(pending[i].get(), &failed)) continue;
    const int error = SocketError(pending[i].get());
    results[i].Accepting = connected && error == 0;
    // A failed connect whose socket gives no code is reported as WSAECONNREFUSED, so Error is
    // never 0 for it.
    results[i].Error = results[i].Accepting ? 0 : (error != 0 ? error : WSAECONNREFUSED);
    results[i].Checked = true;
    pending[i].reset();
  }
}

// Waits until no connection is pending or timeoutMs has passed since
// startTick; what is still pending then is left pending.
void WaitForOutcomes(DWORD startTick, DWORD timeoutMs, std::vector<base::UniqueSocket>& pending,
                     std::vector<PortResult>& results) {
  for (;;) {
    // select overwrites the sets with the ready sockets only, so each pass fills them anew.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const base::UniqueSocket& socket : pending) {
      if (!socket) continue;
      FD_SET(socket.get(), &writable);
      FD_SET(socket.get(), &failed);
    }
    // Winsock's select fails when all its sets are empty, so the loop must end before calling it.
    if (writable.fd_count == 0) return;
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF00 to 0x100 is 512 ms.
    const DWORD spent = GetTickCount() - startTick;
    if (spent >= timeoutMs) return;
    // With 2500 ms left this is 2 s and 500000 microseconds; the test above keeps the difference
    // from wrapping.
    timeval wait{static_cast<long>((timeoutMs - spent) / 1000), static_cast<long>((timeoutMs - spent) % 1000 * 1000)};
    if (select(0, nullptr, &writable, &failed, &wait) == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i]) results[i].Error = error;
        // Emptied here, so that CheckPorts does not overwrite this error with a time-out.
        pending[i].reset();
      }
      return;
    }
    TakeOutcomes(writable, failed, pending, results);
  }
}

}  // namespace

std::vector<PortResult> CheckPorts(const std::vector<int>& ports, DWORD timeoutMs) {
  std::vector<PortResult> results(ports.size());
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    for (PortResult& result : results) result.Error = WSASYSNOTREADY;
    return results;
  }
  std::vector<base::UniqueSocket> pending(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) pending[i] = StartConnection(ports[i], results[i]);
  // The limit starts counting once all connections have been started.
  WaitForOutcomes(GetTickCount(), timeoutMs, pending, results);
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i]) {
      results[i].Error = WSAETIMEDOUT;
      results[i].Checked = true;
    }
    // Sockets must be closed before WSACleanup, after which closesocket would fail.
    pending[i].reset();
  }
  WSACleanup();
  return results;
}
