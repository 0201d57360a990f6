#include "watchdog/HeartbeatValues.h"

#include "base/String.h"
#include "watchdog/HeartbeatKey.h"

namespace heartbeat {

bool OpenKeyForWriting(const char* serviceName, base::KeyHandle* key) {
  base::String path;
  if (!path.Append(kServicesKey) || !path.Append("\\") || !path.Append(serviceName)) return false;
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_CREATE_SUB_KEY, &opened) != ERROR_SUCCESS) return false;
  const base::KeyHandle service(opened);
  HKEY made = nullptr;
  if (RegCreateKeyExA(service.get(), kSubkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY, nullptr, &made, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  key->reset(made);
  return true;
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG SetQword(HKEY key, const char* name, ULONGLONG value) {
  return RegSetValueExA(key, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

ULONGLONG UtcSecondsSince1970() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / kFileTimeTicksPerSecond - kSecondsFrom1601To1970;
}

}  // namespace heartbeat
