#pragma once
// The writes into the heartbeat's key that the heartbeat and the log's
// health record share: the key opened for setting values, and values of
// the two sizes, with the registry's result.

#include <windows.h>

#include "base/UniqueHandle.h"

namespace heartbeat {

// The service's heartbeat key, opened for setting values (the service key
// itself is never created). False when either cannot be opened.
bool OpenKeyForWriting(const char* serviceName, base::KeyHandle* key);

LONG SetDword(HKEY key, const char* name, DWORD value);
LONG SetQword(HKEY key, const char* name, ULONGLONG value);

// The wall clock as the heartbeat's times hold it.
ULONGLONG UtcSecondsSince1970();

}  // namespace heartbeat
