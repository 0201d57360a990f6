#include "watchdog/ProbeSocket.h"

#include <tuple>

#include "watchdog/ServiceRestart.h"

ProbeSocket::~ProbeSocket() {
  // Close before our own members go: a notification must never run on a
  // partly destroyed probe.
  Close();
}

void ProbeSocket::OnRead(int /*error*/) {
  // The buffer lives on the event thread's stack, so there is no allocation
  // that could fail and leave us reading into nothing.
  char buffer[1024];
  // What was read, and whether the read failed, is of no interest: the data
  // is thrown away, and a broken connection is not what the probe watches
  // for (only a failed connect counts).
  std::ignore = Receive(buffer, sizeof buffer);
}

void ProbeSocket::OnWrite(int /*error*/) {}

void ProbeSocket::OnConnect(int error) {
  if (error != 0) RestartService(Port, Beat);
}

void ProbeSocket::OnClose(int /*error*/) {}
