#pragma once
// A probe of one sibling's port: a connection that fails restarts that
// sibling (watchdog/ServiceRestart.h); whatever the sibling sends is drained
// and thrown away. Owned by its probe slot; notifications run on its event thread.

#include "net/EventSocket.h"

class Heartbeat;

class ProbeSocket : public EventSocket {
 public:
  explicit ProbeSocket(int port) : Port(port) {}
  ~ProbeSocket() override;

  void OnRead(int error) override;
  void OnWrite(int error) override;
  void OnConnect(int error) override;
  void OnClose(int error) override;

  const int Port;
  // Where the restart records its outcome: the installed service's heartbeat,
  // null otherwise. Set by the sweep before the socket is created, so before
  // the event thread that reads it exists.
  Heartbeat* Beat = nullptr;
};
