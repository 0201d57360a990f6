#include "tests/support/PortListener.h"

#include <string>

namespace testsupport {

PortListener::PortListener(int port, Mode mode, int burstBytes)
    : port_(port), mode_(mode), burstBytes_(burstBytes) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET) return;
  BOOL reuse = TRUE;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (listen(listener_, 16) != 0) return;
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, &PortListener::Thread, this, 0, nullptr);
  ok_ = stop_ && thread_;
}

PortListener::~PortListener() {
  if (thread_) {
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (stop_) CloseHandle(stop_);
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  WSACleanup();
}

DWORD WINAPI PortListener::Thread(LPVOID self) {
  static_cast<PortListener*>(self)->Loop();
  return 0;
}

void PortListener::Loop() {
  std::vector<SOCKET> held;
  std::string burst(static_cast<size_t>(burstBytes_), 'x');
  while (WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT) {
    if (mode_ == Mode::NeverAccept) {
      // select with no socket at all fails at once on Windows; just idle.
      WaitForSingleObject(stop_, 20);
      continue;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    for (SOCKET s : held) FD_SET(s, &readable);
    timeval tick{0, 20000};
    int n = select(0, &readable, nullptr, nullptr, &tick);
    if (n <= 0) continue;
    if (FD_ISSET(listener_, &readable)) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        ++accepted_;
        if (mode_ == Mode::CloseAtOnce) {
          closesocket(s);
        } else {
          if (mode_ == Mode::SendBurst) send(s, burst.data(), static_cast<int>(burst.size()), 0);
          held.push_back(s);
        }
      }
    }
    for (size_t i = 0; i < held.size();) {
      if (FD_ISSET(held[i], &readable)) {
        char sink[512];
        int got = recv(held[i], sink, sizeof sink, 0);
        if (got <= 0) {
          ++peerClosed_;
          closesocket(held[i]);
          held.erase(held.begin() + static_cast<long>(i));
          continue;
        }
      }
      ++i;
    }
  }
  // Abortive closes: a graceful one would leave the sibling's port in
  // TIME_WAIT, and under Wine a later sibling without address reuse could
  // not bind it for a minute.
  for (SOCKET s : held) {
    linger abort{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    closesocket(s);
  }
}

}  // namespace testsupport
