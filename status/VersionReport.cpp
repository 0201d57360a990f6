/*
 * Collects the status program's own version and that of the executable the service runs, then
 * renders both as text or as JSON. Gather has to run first, since the two renderers work only from
 * the fields it fills. Each fact depends on the one before, from the manager's answer to the
 * program path to the file version, so Text tests them in that order and reports the first that is
 * missing.
 */
#include "status/VersionReport.h"

#include "host/Resource.h"
#include "status/JsonReport.h"
#include "status/JsonWriter.h"
#include "status/StatusReport.h"
#include "status/StatusVersion.h"
#include "status/SystemMessage.h"

void VersionReport::Gather() {
  StatusVersion = WidenAscii(HALMO_STATUS_VERSION_TEXT);
  const ServiceQuery manager;
  Service = manager.Query(WidenAscii(HALMO_SERVICE_NAME).c_str());
  if (Service.Installed && !Service.ImagePath.empty()) {
    Executable = ProgramOfCommandLine(Service.ImagePath);
    Watchdog = ReadFileVersion(Executable);
  }
}

std::wstring VersionReport::Text() const {
  std::wstring out = L"Halmo_Status.exe " + StatusVersion + L"\r\n";
  const std::wstring service = WidenAscii(HALMO_SERVICE_NAME);
  if (!Service.Answered) {
    out += L"Halmo_01.exe: unknown: the Service Control Manager does not say whether " + service + L" is installed (" +
           ErrorWithText(Service.Error) + L")\r\n";
  } else if (Executable.empty()) {
    out += L"Halmo_01.exe: unknown: the service " + service + L" is not installed\r\n";
  } else if (!Watchdog.Read) {
    out += L"Halmo_01.exe " + Executable + L": no version resource read (" + ErrorWithText(Watchdog.Error) + L")\r\n";
  } else {
    out += L"Halmo_01.exe " + Executable + L": FileVersion " +
           (Watchdog.FileVersion.empty() ? std::wstring(L"(none)") : Watchdog.FileVersion) + L"\r\n";
  }
  return out;
}

std::wstring VersionReport::Json() const {
  JsonWriter json;
  json.Begin(L'{');
  json.Key(L"schemaVersion");
  json.Number(kJsonSchemaVersion);
  json.Key(L"statusVersion");
  json.String(StatusVersion);
  json.Key(L"watchdog");
  json.Begin(L'{');
  json.Key(L"service");
  json.String(WidenAscii(HALMO_SERVICE_NAME));
  json.Key(L"installed");
  // null says the manager gave no answer, as distinct from false for a service known to be absent.
  if (Service.Answered) json.Bool(Service.Installed); else json.Null();
  json.Key(L"executable");
  if (Executable.empty()) json.Null(); else json.String(Executable);
  json.Key(L"fileVersion");
  if (Watchdog.Read && !Watchdog.FileVersion.empty()) json.String(Watchdog.FileVersion); else json.Null();
  json.Key(L"error");
  // The earlier failure wins: no answer gives Service.Error, a known program without a readable
  // version gives Watchdog.Error, and a service that is not installed gives 0, written as null.
  const DWORD error = !Service.Answered ? Service.Error : (!Executable.empty() && !Watchdog.Read) ? Watchdog.Error : 0;
  if (error != 0) {
    WriteJsonError(json, error);
  } else {
    json.Null();
  }
  json.End(L'}');
  json.End(L'}');
  json.Out += L'\n';
  return json.Out;
}
