#pragma once
// The restart of one sibling whose probe failed: stop its Windows service,
// wait a second, start it again, and log both outcomes under the service's
// name. Needs no checker: a failing probe's event thread calls it with its
// own port and is held for the whole restart. A port outside the watched
// table restarts nothing.
//
// Threads: any, several at once (one per failing probe); the Service Control
// Manager calls of one step take turns across them (ServiceRestart.cpp).

void RestartService(int port);
