#pragma once
// Whether each sibling's port accepts a connection now: one TCP connection
// to 127.0.0.1 per port, all started at once and each closed as soon as its
// outcome is known; nothing is sent. "localhost" is 127.0.0.1 for the
// watchdog too (its name resolution gives IPv4 addresses only).

#include <windows.h>

#include <vector>

struct PortResult {
  bool Checked = false;  // a connection was tried to its end (accepted, refused, failed or timed out)
  bool Accepting = false;
  int Error = 0;  // WinSock error of a failed attempt (WSAECONNREFUSED, WSAETIMEDOUT, ...)
};

// At most timeoutMs in all. On Windows a refused loopback connection takes
// about two seconds (the connection request is sent again after each
// refusal), so the limit must be well above that.
std::vector<PortResult> CheckPorts(const std::vector<int>& ports, DWORD timeoutMs);
