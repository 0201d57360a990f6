#pragma once
// The thread's last Win32 error as an HRESULT, for code whose results are
// HRESULTs. A call that failed without setting an error still fails: E_FAIL.

#include <windows.h>

namespace base {

[[nodiscard]] inline HRESULT LastErrorAsHResult() {
  const DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace base
