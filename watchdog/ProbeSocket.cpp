#include "watchdog/ProbeSocket.h"

#include "watchdog/WatchdogApp.h"

ProbeSocket::~ProbeSocket() {
  // Close before our own members go: a notification must never run on a
  // partly destroyed probe.
  Close();
}

void ProbeSocket::OnRead(int /*error*/) {
  // The buffer lives on the event thread's stack, so there is no allocation
  // that could fail and leave us reading into nothing.
  char buffer[1024];
  Receive(buffer, sizeof buffer);
}

void ProbeSocket::OnWrite(int /*error*/) {}

void ProbeSocket::OnConnect(int error) {
  if (error != 0) TheWatchdogApp.Checker.RestartService(Port);
}

void ProbeSocket::OnClose(int /*error*/) {}
