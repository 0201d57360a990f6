#pragma once
// Read-only questions to the Service Control Manager, as an ordinary user may
// ask them: the manager is opened with SC_MANAGER_CONNECT and
// SC_MANAGER_ENUMERATE_SERVICE, each service with SERVICE_QUERY_STATUS and
// SERVICE_QUERY_CONFIG. Nothing is started, stopped or changed.

#include <windows.h>

#include <string>

#include "base/UniqueHandle.h"

struct ServiceFacts {
  bool Answered = false;   // the manager said whether the service exists
  bool Installed = false;
  DWORD Error = 0;         // why there is no answer, or why state or configuration are missing
  DWORD State = 0;         // SERVICE_RUNNING, ...; 0 when unknown
  DWORD ProcessId = 0;
  DWORD StartType = 0xFFFFFFFF;  // SERVICE_AUTO_START, ...; 0xFFFFFFFF when unknown
  std::wstring ImagePath;  // the command line the manager starts, as configured
};

class ServiceQuery {
 public:
  ServiceQuery();
  ServiceQuery(const ServiceQuery&) = delete;
  ServiceQuery& operator=(const ServiceQuery&) = delete;

  bool Connected() const { return Manager.valid(); }
  DWORD ConnectError() const { return Error; }
  ServiceFacts Query(const wchar_t* name) const;

 private:
  base::ServiceHandle Manager;
  DWORD Error;
};

// "running", "stopped", "start pending", ...; and "running", "stopped",
// "startPending", ... for the JSON output, from one table.
const wchar_t* ServiceStateName(DWORD state);
const wchar_t* ServiceStateJsonName(DWORD state);
// "automatic", "manual", "disabled", "boot", "system"; "unknown" otherwise.
const wchar_t* StartTypeName(DWORD startType);
// The program of a service command line: the quoted first part, or, when
// unquoted, the text up to and including the first ".exe" (the whole text
// when there is none); environment variables expanded.
std::wstring ProgramOfCommandLine(const std::wstring& commandLine);
