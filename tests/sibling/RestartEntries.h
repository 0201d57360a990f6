#pragma once
// What the log holds after one sweep met a set of siblings that an
// administrator had stopped: for each, its stop entry (already stopped) and
// then its restart's success, both from one thread of its own. The restarts'
// one-second pauses overlap, so every stop entry comes before any start entry;
// restarts that ran one after the other would interleave them instead.

#include <string>
#include <vector>

#include "tests/support/LogTail.h"

namespace testsupport {

std::wstring StopRefusedMessage(int port);  // "* ERROR : NAME 서비스가 이미 중단되었거나 ..."
std::wstring RestartedMessage(int port);    // "* SUCCESS : NAME 서비스가 정상적으로 재시작되었습니다."

// Empty when the entries are exactly those of the restarts of the stopped
// ports; otherwise what differs, in one line per fault.
std::string RestartProblems(const std::vector<LogEntry>& entries, const std::vector<int>& stoppedPorts);

// "55051+55053", for messages.
std::string PortList(const std::vector<int>& ports);

}  // namespace testsupport
