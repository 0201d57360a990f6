/*
 * Looks services up through one manager handle, opened on construction and shared by the queries,
 * and puts their numeric states and start types into words. A query fills in as much as it can: a
 * failed status or configuration call leaves that part at its defaults and keeps the first error.
 * A separate function extracts the program path from a configured command line.
 */
#include "status/ServiceQuery.h"

#include <cwctype>
#include <vector>

// Error reads Manager, so Manager must stay declared before it in the class: members are
// initialised in declaration order.
ServiceQuery::ServiceQuery()
    : Manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE)),
      Error(Manager ? 0 : GetLastError()) {}

// Without a manager, each query returns the constructor's error with Answered false. Once the
// service opens, Answered and Installed stay true even if the later calls fail, so Error can be
// set on an installed service.
ServiceFacts ServiceQuery::Query(const wchar_t* name) const {
  ServiceFacts facts;
  if (!Manager) {
    facts.Error = Error;
    return facts;
  }
  base::ServiceHandle service(OpenServiceW(Manager.get(), name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!service) {
    facts.Error = GetLastError();
    // Only this error says the service is not there; any other (access
    // denied) leaves the question open.
    facts.Answered = facts.Error == ERROR_SERVICE_DOES_NOT_EXIST;
    return facts;
  }
  facts.Answered = true;
  facts.Installed = true;

  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                           &needed)) {
    facts.State = status.dwCurrentState;
    facts.ProcessId = status.dwProcessId;
  } else {
    facts.Error = GetLastError();
  }

  // Asked twice: once for the size the configuration needs.
  needed = 0;
  // This call is meant to fail: with no buffer it only reports the size needed, which covers the
  // structure and the strings it points to.
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed > 0 && needed < (1u << 20)) {
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(service.get(), config, needed, &needed)) {
      facts.StartType = config->dwStartType;
      // lpBinaryPathName points into buffer, so the text is copied before the buffer goes.
      if (config->lpBinaryPathName) facts.ImagePath = config->lpBinaryPathName;
    } else if (facts.Error == 0) {
      facts.Error = GetLastError();
    }
  } else if (facts.Error == 0) {
    facts.Error = GetLastError();
  }
  return facts;
}

namespace {

struct ServiceStateNames {
  DWORD State;
  const wchar_t* Text;
  const wchar_t* Json;
};

const ServiceStateNames kServiceStates[] = {
    {SERVICE_STOPPED, L"stopped", L"stopped"},
    {SERVICE_START_PENDING, L"start pending", L"startPending"},
    {SERVICE_STOP_PENDING, L"stop pending", L"stopPending"},
    {SERVICE_RUNNING, L"running", L"running"},
    {SERVICE_CONTINUE_PENDING, L"continue pending", L"continuePending"},
    {SERVICE_PAUSE_PENDING, L"pause pending", L"pausePending"},
    {SERVICE_PAUSED, L"paused", L"paused"},
};

// Returns null for a state outside the table, such as the 0 that ServiceFacts holds when the
// status could not be read; both callers turn that into "unknown".
const ServiceStateNames* FindServiceState(DWORD state) {
  for (const ServiceStateNames& names : kServiceStates) {
    if (names.State == state) return &names;
  }
  return nullptr;
}

}  // namespace

const wchar_t* ServiceStateName(DWORD state) {
  const ServiceStateNames* names = FindServiceState(state);
  return names ? names->Text : L"unknown";
}

const wchar_t* ServiceStateJsonName(DWORD state) {
  const ServiceStateNames* names = FindServiceState(state);
  return names ? names->Json : L"unknown";
}

const wchar_t* StartTypeName(DWORD startType) {
  switch (startType) {
    case SERVICE_AUTO_START: return L"automatic";
    case SERVICE_DEMAND_START: return L"manual";
    case SERVICE_DISABLED: return L"disabled";
    case SERVICE_BOOT_START: return L"boot";
    case SERVICE_SYSTEM_START: return L"system";
  }
  return L"unknown";
}

std::wstring ProgramOfCommandLine(const std::wstring& commandLine) {
  std::wstring program;
  size_t start = 0;
  while (start < commandLine.size() && commandLine[start] == L' ') ++start;
  if (start < commandLine.size() && commandLine[start] == L'"') {
    const size_t end = commandLine.find(L'"', start + 1);
    // For "C:\x.exe" -k with its quotes, start is 0 and the closing quote is at 9, so 8 characters
    // are taken. Without a closing quote the rest of the line is taken.
    program = commandLine.substr(start + 1, end == std::wstring::npos ? std::wstring::npos : end - start - 1);
  } else {
    // The search runs on a lowercase copy so that ".EXE" matches too. Lowering character by
    // character keeps the positions valid for the original: in C:\x.EXE -k the match is at 4,
    // giving 8 characters.
    std::wstring lower = commandLine;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    const size_t exe = lower.find(L".exe", start);
    program = commandLine.substr(start, exe == std::wstring::npos ? std::wstring::npos : exe + 4 - start);
  }
  if (program.find(L'%') == std::wstring::npos) return program;
  const DWORD size = ExpandEnvironmentStringsW(program.c_str(), nullptr, 0);
  if (size == 0 || size > 32768) return program;
  std::wstring expanded(size, L'\0');
  const DWORD written = ExpandEnvironmentStringsW(program.c_str(), &expanded[0], size);
  // A variable may have grown between the two calls; the text is then returned unexpanded rather
  // than cut.
  if (written == 0 || written > size) return program;
  // The count includes the terminating null: 17 for the 16 characters of C:\Windows\x.exe.
  expanded.resize(written - 1);
  return expanded;
}
