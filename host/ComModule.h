#pragma once
// Our own COM module glue for a local server: the class table, the
// registration of its class objects, the AppID registrar script and the type
// library. HostModule derives from it and calls these from the entry, the run
// loop and the installation tasks, all on the main or the service thread.
//
// Results are HRESULTs. Paths here are wide, because the registrar and OLE
// Automation take wide paths; a module path that does not fit MAX_PATH is a
// failure (HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)), never a truncated
// path handed on.

#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

// One creatable class of the module. A table ends with an entry whose Clsid
// is null. Both calls get the entry's Context: the class's own state, which
// outlives the module's use of the table.
struct ClassEntry {
  const CLSID* Clsid;
  HRESULT (*GetClassObject)(void* context, REFIID iid, void** object);
  HRESULT (*UpdateRegistry)(void* context, bool doRegister);
  void* Context;
  DWORD Cookie;
};

// This module's table: it holds no class, only the end marker.
extern ClassEntry ClassTable[];

class ComModule {
 public:
  ComModule() = default;
  virtual ~ComModule() = default;

  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  void InitModule(ClassEntry* classTable, HINSTANCE instance, const GUID* libId);

  // CoRegisterClassObject for each class, as a local and remote server with
  // REGCLS_MULTIPLEUSE, stopping at the first failure; the revoke undoes
  // every registration that was made.
  [[nodiscard]] HRESULT RegisterClassObjects();
  [[nodiscard]] HRESULT RevokeClassObjects();

  // Applies (or undoes) the module's "REGISTRY" resource with the given id
  // through the system's registrar, with %MODULE% replaced by the module's
  // short path (its long path when there is no short form), each single
  // quote doubled so that the path stays one quoted string of the script.
  [[nodiscard]] HRESULT ApplyRegistryScript(UINT resourceId, bool doRegister);

  // The classes' own entries (none here), then the type library: from the
  // module itself, else from the .tlb beside it.
  [[nodiscard]] HRESULT RegisterServerEntries();
  // The same in reverse. Always S_OK: what is not there is not missed.
  [[nodiscard]] HRESULT UnregisterServerEntries();

  ClassEntry* Classes = nullptr;
  HINSTANCE Instance = nullptr;
  const GUID* LibId = nullptr;

 private:
  // Loads the type library; path receives the file that loaded.
  [[nodiscard]] HRESULT LoadModuleTypeLib(Microsoft::WRL::ComPtr<ITypeLib>& library, wchar_t (&path)[MAX_PATH]);
};
