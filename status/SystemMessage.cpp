/*
 * Turns a Windows error number into readable text, asking the system for US English first and for
 * its own language when that gives nothing. ErrorWithText puts the number in front, so an error
 * without a text can still be looked up.
 */
#include "status/SystemMessage.h"

std::wstring SystemMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer) text.assign(buffer, length);
  // FormatMessageW allocated this buffer, so it must go back through LocalFree once the text is
  // copied.
  if (buffer) LocalFree(buffer);
  // A machine without the English texts answers in its own language.
  if (text.empty()) {
    buffer = nullptr;
    const DWORD local = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (local > 0 && buffer) text.assign(buffer, local);
    if (buffer) LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  // Line breaks inside a longer message become blanks, so it stays on one report line.
  for (wchar_t& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  return text;
}

std::wstring ErrorWithText(DWORD error) {
  const std::wstring text = SystemMessage(error);
  return L"error " + std::to_wstring(error) + (text.empty() ? std::wstring() : L" (" + text + L")");
}
