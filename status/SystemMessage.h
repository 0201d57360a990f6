#pragma once
// Win32 and WinSock error numbers with the system's own text for them, as
// the status command shows every error.

#include <windows.h>

#include <string>

// The system's text for the error, without its line end; empty when the
// system has none.
std::wstring SystemMessage(DWORD error);
// "error 5 (Access is denied.)", or "error 5" when the system has no text.
std::wstring ErrorWithText(DWORD error);
