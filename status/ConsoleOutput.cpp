/*
 * Writes a whole wide string to a console or a byte stream. Text for anything but a console first
 * has its line ends folded by a recursive call; then a loop sends it piece by piece, going on from
 * what was really taken. False can come after part of the text is out, so repeating the call would
 * repeat that part.
 */
#include "status/ConsoleOutput.h"

#include <algorithm>

bool WriteOutput(HANDLE handle, const std::wstring& text) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  const bool console = GetConsoleMode(handle, &mode) != 0;
  if (!console && text.find(L"\r\n") != std::wstring::npos) {
    std::wstring lines;
    lines.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
      lines += text[i];
    }
    // Every pass drops at least one CR, so the recursion ends: CR CR LF becomes CR LF, and LF on
    // the next pass.
    return WriteOutput(handle, lines);
  }
  // In pieces: a console write of a very long text can fail as a whole.
  constexpr size_t kPiece = 8192;
  for (size_t at = 0; at < text.size();) {
    size_t count = std::min(kPiece, text.size() - at);
    // Never split a surrogate pair between two pieces.
    if (count < text.size() - at && text[at + count - 1] >= 0xD800 && text[at + count - 1] <= 0xDBFF) --count;
    if (console) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, text.data() + at, static_cast<DWORD>(count), &written, nullptr) || written == 0) {
        return false;
      }
      // The console may take fewer units than offered; the next piece starts where it stopped.
      at += written;
      continue;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data() + at, static_cast<int>(count), nullptr, 0, nullptr,
                                         nullptr);
    if (size <= 0) return false;
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data() + at, static_cast<int>(count), &bytes[0], size, nullptr, nullptr);
    // WriteFile may take only part of the bytes; zero written counts as failure, since the loop
    // would never end.
    for (size_t done = 0; done < bytes.size();) {
      DWORD written = 0;
      if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr) ||
          written == 0) {
        return false;
      }
      done += written;
    }
    at += count;
  }
  return true;
}
