// A small program of the tests that runs single operations of the service
// host in a process of its own, with the host's real event-log path:
//   host_probe event service|foreground TEXT   WriteEventLog("%s", TEXT)
//   host_probe registrar register|unregister   ApplyRegistryScript(101, ...)
//   host_probe typelib register|unregister     RegisterServerEntries / Unregister...
// The exit code is the operation's HRESULT (0 for the event reports).
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "base/ComInitializer.h"
#include "host/Guids.h"
#include "host/HostModule.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (__argc < 3) return 87;
  const char* what = __argv[1];
  const char* how = __argv[2];
  HostModule& module = TheHostModule();
  module.InitModule(ClassTable, instance, &LibIdGuid);
  strcpy(module.ServiceName, "Vesk_NurvoD");

  if (strcmp(what, "event") == 0 && __argc == 4) {
    module.IsService = strcmp(how, "service") == 0;
    module.WriteEventLog("%s", __argv[3]);
    return 0;
  }
  base::ComInitializer com;
  HRESULT result = E_INVALIDARG;
  bool doRegister = strcmp(how, "register") == 0;
  if (strcmp(what, "registrar") == 0) {
    result = module.ApplyRegistryScript(101, doRegister);
  } else if (strcmp(what, "typelib") == 0) {
    result = doRegister ? module.RegisterServerEntries() : module.UnregisterServerEntries();
  }
  return static_cast<int>(result);
}
