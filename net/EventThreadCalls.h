#pragma once
// The one platform call of the event thread that tests may replace.
//
// Windows leaves the socket's event set when WSAEnumNetworkEvents fails, so a
// thread that only waited again would wake at once, for ever. Wine resets the
// event even on failure and cannot show that case; a test puts a call of its
// own here that fails the Windows way. Set it only while no event thread
// runs, and clear it again afterwards.

#include <winsock2.h>

namespace net_calls {

using EnumNetworkEventsCall = int(WSAAPI*)(SOCKET, WSAEVENT, LPWSANETWORKEVENTS);

// Null means WSAEnumNetworkEvents. Each event thread reads it once, when it
// begins.
extern EnumNetworkEventsCall EnumNetworkEvents;

}  // namespace net_calls
