#pragma once
// The report as one JSON object for monitoring agents (UTF-8 once written
// out). Field names are fixed; a fact that is not known is null.

#include <string>

class StatusReport;

std::wstring RenderJson(const StatusReport& report);
