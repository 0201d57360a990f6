#include "tests/support/PortListener.h"

#include <string>

namespace testsupport {

PortListener::PortListener(int port, Mode mode, int burstBytes)
    : port_(port), mode_(mode), burstBytes_(burstBytes) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  if (mode != Mode::Refuse && !OpenListeningSocket()) return;
  stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  changeDone_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!stop_ || !changeDone_) return;
  thread_ = CreateThread(nullptr, 0, &PortListener::Thread, this, 0, nullptr);
  ok_ = thread_ != nullptr;
}

PortListener::~PortListener() {
  if (thread_) {
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (stop_) CloseHandle(stop_);
  if (changeDone_) CloseHandle(changeDone_);
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  WSACleanup();
}

bool PortListener::OpenListeningSocket() {
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET) return false;
  // Bound again after a refusing spell while the connections it accepted
  // before may still linger on the port.
  BOOL reuse = TRUE;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0) {
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    return false;
  }
  return true;
}

bool PortListener::SetMode(Mode mode) {
  std::lock_guard<std::mutex> one(changeMutex_);
  const Mode current = mode_.load();
  if ((mode == Mode::Refuse) == (current == Mode::Refuse)) {
    // The accepting modes differ only in what the thread does after an
    // accept, and it reads the mode afresh for each one.
    mode_ = mode;
    return true;
  }
  if (!thread_) return false;
  requestedMode_ = mode;
  changePending_ = true;
  // The thread looks for changes at least every 20 ms.
  if (WaitForSingleObject(changeDone_, 10000) != WAIT_OBJECT_0) return false;
  return changeResult_;
}

void PortListener::ApplyListeningChange() {
  if (requestedMode_ == Mode::Refuse) {
    // Connections still waiting in the backlog are reset with it.
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    mode_ = Mode::Refuse;
    changeResult_ = true;
  } else {
    changeResult_ = OpenListeningSocket();
    if (changeResult_) mode_ = requestedMode_;
  }
  changePending_ = false;
  SetEvent(changeDone_);
}

DWORD WINAPI PortListener::Thread(LPVOID self) {
  static_cast<PortListener*>(self)->Loop();
  return 0;
}

void PortListener::Loop() {
  std::vector<SOCKET> held;
  std::string burst(static_cast<size_t>(burstBytes_), 'x');
  while (WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT) {
    if (changePending_) ApplyListeningChange();
    const Mode mode = mode_.load();
    fd_set readable;
    FD_ZERO(&readable);
    // A hung sibling reads nothing at all; a refusing one still notices
    // when the probes close what it accepted before.
    if (mode != Mode::NeverAccept) {
      if (listener_ != INVALID_SOCKET) FD_SET(listener_, &readable);
      for (SOCKET s : held) FD_SET(s, &readable);
    }
    if (readable.fd_count == 0) {
      // select with no socket at all fails at once on Windows; just idle.
      WaitForSingleObject(stop_, 20);
      continue;
    }
    timeval tick{0, 20000};
    int n = select(0, &readable, nullptr, nullptr, &tick);
    if (n <= 0) continue;
    if (listener_ != INVALID_SOCKET && FD_ISSET(listener_, &readable)) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        ++accepted_;
        if (mode == Mode::CloseAtOnce) {
          closesocket(s);
        } else {
          if (mode == Mode::SendBurst) send(s, burst.data(), static_cast<int>(burst.size()), 0);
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
    held_ = static_cast<int>(held.size());
  }
  // Abortive closes: a graceful one would leave the sibling's port in
  // TIME_WAIT, and under Wine a later sibling without address reuse could
  // not bind it for a minute.
  for (SOCKET s : held) {
    linger abort{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    closesocket(s);
  }
  held_ = 0;
}

}  // namespace testsupport
