/*
 * Checks a log against the sweep's expected result by comparing whole message texts rather than
 * parsing them. For each port the first stop and first restart entry are located and compared by
 * position and thread, and matched entries are marked as claimed. After the ports, the overall
 * order is judged and whatever stayed unclaimed is reported, so an empty result means nothing
 * missing and nothing extra.
 */
#include "tests/sibling/RestartEntries.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "tests/sibling/SiblingFixture.h"

namespace testsupport {

namespace {

std::wstring WideName(int port) {
  const char* name = SiblingServiceName(port);
  return name ? std::wstring(name, name + strlen(name)) : std::wstring(L"?");
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  // Each character outside printable ASCII, such as a Hangul syllable, becomes one dot, which
  // keeps the test output plain.
  for (wchar_t c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  return out;
}

}  // namespace

std::wstring StopRefusedMessage(int port) {
  return L"* ERROR : " + WideName(port) + L" 서비스가 이미 중단되었거나 중단에 실패하였습니다.\r\n";
}

std::wstring RestartedMessage(int port) {
  return L"* SUCCESS : " + WideName(port) + L" 서비스가 정상적으로 재시작되었습니다.\r\n";
}

std::string PortList(const std::vector<int>& ports) {
  std::string out;
  for (int port : ports) out += (out.empty() ? "" : "+") + std::to_string(port);
  return out;
}

std::string RestartProblems(const std::vector<LogEntry>& entries, const std::vector<int>& stoppedPorts) {
  std::string problems;
  std::vector<bool> claimed(entries.size(), false);
  std::set<unsigned long> threads;
  size_t lastStop = 0;
  size_t firstStart = entries.size();
  for (int port : stoppedPorts) {
    const std::string name = SiblingServiceName(port) ? SiblingServiceName(port) : "?";
    size_t stop = entries.size();
    size_t start = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      // Only the first match is taken: a second identical stop entry falls through to continue,
      // stays unclaimed and is reported below as unexpected.
      if (entries[i].Message == StopRefusedMessage(port) && stop == entries.size()) stop = i;
      else if (entries[i].Message == RestartedMessage(port) && start == entries.size()) start = i;
      else continue;
      claimed[i] = true;
    }
    if (stop == entries.size()) {
      problems += name + ": no stop entry\n";
    } else if (start == entries.size()) {
      problems += name + ": no restart entry\n";
    } else if (start < stop) {
      problems += name + ": restart entry before the stop entry\n";
    } else if (entries[stop].ThreadId != entries[start].ThreadId) {
      problems += name + ": stop and start entries from different threads\n";
    } else if (!threads.insert(entries[stop].ThreadId).second) {
      problems += name + ": restarted on a thread that restarted another sibling\n";
    }
    if (stop != entries.size()) lastStop = std::max(lastStop, stop);
    if (start != entries.size()) firstStart = std::min(firstStart, start);
  }
  // Stops at 0 and 1 with starts at 2 and 3 pass, as 2 < 1 is false; stop, start, stop, start
  // gives 1 < 2 and is reported.
  if (problems.empty() && firstStart < lastStop)
    problems += "a start entry came before the last stop entry: the pauses did not overlap\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!claimed[i]) problems += "unexpected entry: " + Narrow(entries[i].Message) + "\n";
  }
  return problems;
}

}  // namespace testsupport
