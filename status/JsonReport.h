#pragma once
// The report as one JSON object for monitoring agents (UTF-8 once written
// out). Field names and enumerations are fixed and documented with the
// schema version; a fact that is not known is null.

#include <string>

#include <windows.h>

class JsonWriter;
class StatusReport;

constexpr int kJsonSchemaVersion = 2;

std::wstring RenderJson(const StatusReport& report);
// An error as {"number": N, "message": "the system's text"}, the one form
// every error of the JSON takes.
void WriteJsonError(JsonWriter& json, DWORD number);
// The answer to bad arguments given with --json: state unknown, exit code 3.
std::wstring RenderJsonArgumentError(const std::wstring& error, const std::wstring& usage);
// The answer of a run that timed out: state unknown, exit code 3, the
// summary of the plugin line and what the run was waiting for.
std::wstring RenderJsonTimedOut(const std::wstring& summary, unsigned seconds, const wchar_t* waitingFor);
