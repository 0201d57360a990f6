#pragma once
// The restart of one sibling whose probe failed: stop its Windows service,
// wait a second, start it again, and log both outcomes under the service's
// name; when a heartbeat is given (the installed service's), record how it
// ended there with the Win32 errors of both steps. Needs no checker: a
// failing probe's event thread calls it with its own port and the heartbeat
// the sweep gave it, and is held for the whole restart. A port outside the
// watched table restarts nothing.
//
// Threads: any, several at once (one per failing probe); the Service Control
// Manager calls of one step take turns across them (ServiceRestart.cpp).

class Heartbeat;

void RestartService(int port, Heartbeat* heartbeat = nullptr);
