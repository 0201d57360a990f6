#pragma once
// Writes text to a standard handle in the encoding its reader expects:
// UTF-16 through WriteConsoleW when the handle is a console (so the
// console's own code page does not matter), UTF-8 bytes otherwise (a pipe
// or a file), where each CR LF becomes LF alone: a monitoring agent that
// reads the pipe keeps a CR in its long output.

#include <windows.h>

#include <string>

bool WriteOutput(HANDLE handle, const std::wstring& text);
