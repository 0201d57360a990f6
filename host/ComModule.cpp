#include "host/ComModule.h"

#include <cwchar>

#include "host/Registrar.h"

ClassEntry ClassTable[] = {
    {nullptr, nullptr, nullptr, 0},
};

namespace {

HRESULT LastErrorResult() {
  DWORD error = GetLastError();
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// GetModuleFileNameW that refuses a truncated path.
HRESULT ModulePath(HINSTANCE instance, wchar_t (&path)[MAX_PATH]) {
  DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
  if (length == 0) return LastErrorResult();
  if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  return S_OK;
}

// The registrar's strings are quoted with single quotes, in which a quote is
// written twice. The output holds twice the input at most.
void DoubleSingleQuotes(const wchar_t* text, wchar_t (&out)[2 * MAX_PATH]) {
  size_t n = 0;
  for (; *text && n + 2 < sizeof out / sizeof out[0]; ++text) {
    if (*text == L'\'') out[n++] = L'\'';
    out[n++] = *text;
  }
  out[n] = L'\0';
}

}  // namespace

void ComModule::InitModule(ClassEntry* classTable, HINSTANCE instance, const GUID* libId) {
  Classes = classTable;
  Instance = instance;
  LibId = libId;
}

HRESULT ComModule::RegisterClassObjects() {
  HRESULT result = S_OK;
  for (ClassEntry* entry = Classes; entry && entry->Clsid; ++entry) {
    IUnknown* factory = nullptr;
    result = entry->GetClassObject(IID_IUnknown, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(result)) {
      result = CoRegisterClassObject(*entry->Clsid, factory, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                     REGCLS_MULTIPLEUSE, &entry->Cookie);
      factory->Release();
    }
    if (FAILED(result)) {
      entry->Cookie = 0;
      break;
    }
  }
  return result;
}

HRESULT ComModule::RevokeClassObjects() {
  HRESULT result = S_OK;
  for (ClassEntry* entry = Classes; entry && entry->Clsid; ++entry) {
    if (!entry->Cookie) continue;
    HRESULT revoked = CoRevokeClassObject(entry->Cookie);
    entry->Cookie = 0;
    if (FAILED(revoked) && SUCCEEDED(result)) result = revoked;
  }
  return result;
}

HRESULT ComModule::ApplyRegistryScript(UINT resourceId, bool doRegister) {
  wchar_t longPath[MAX_PATH];
  HRESULT result = ModulePath(Instance, longPath);
  if (FAILED(result)) return result;
  wchar_t shortPath[MAX_PATH];
  DWORD shortLength = GetShortPathNameW(longPath, shortPath, MAX_PATH);
  const wchar_t* module = shortLength > 0 && shortLength < MAX_PATH ? shortPath : longPath;
  wchar_t quoted[2 * MAX_PATH];
  DoubleSingleQuotes(module, quoted);

  IRegistrar* registrar = nullptr;
  result = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                            reinterpret_cast<void**>(&registrar));
  if (FAILED(result)) return result;
  result = registrar->AddReplacement(L"Module", quoted);
  if (SUCCEEDED(result)) {
    result = doRegister ? registrar->ResourceRegister(longPath, resourceId, L"REGISTRY")
                        : registrar->ResourceUnregister(longPath, resourceId, L"REGISTRY");
  }
  registrar->Release();
  return result;
}

HRESULT ComModule::LoadModuleTypeLib(ITypeLib** library, wchar_t (&path)[MAX_PATH]) {
  *library = nullptr;
  HRESULT result = ModulePath(Instance, path);
  if (FAILED(result)) return result;
  result = LoadTypeLib(path, library);
  if (SUCCEEDED(result)) return result;

  // The file beside the module: its extension replaced by ".tlb", or ".tlb"
  // appended when it has none. Only a dot in the file name itself counts, so
  // that a dotted directory name is never cut.
  size_t length = wcslen(path);
  size_t cut = length;
  for (size_t i = length; i > 0; --i) {
    wchar_t c = path[i - 1];
    if (c == L'\\' || c == L'/' || c == L':') break;
    if (c == L'.') {
      cut = i - 1;
      break;
    }
  }
  static const wchar_t extension[] = L".tlb";
  if (cut + wcslen(extension) >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  wcscpy(path + cut, extension);
  return LoadTypeLib(path, library);
}

HRESULT ComModule::RegisterServerEntries() {
  for (ClassEntry* entry = Classes; entry && entry->Clsid; ++entry) {
    if (!entry->UpdateRegistry) continue;
    HRESULT result = entry->UpdateRegistry(true);
    if (FAILED(result)) return result;
  }

  wchar_t path[MAX_PATH];
  ITypeLib* library = nullptr;
  HRESULT result = LoadModuleTypeLib(&library, path);
  if (FAILED(result)) return result;
  wchar_t helpDirectory[MAX_PATH];
  wcscpy(helpDirectory, path);
  for (size_t i = wcslen(helpDirectory); i > 0; --i) {
    wchar_t c = helpDirectory[i - 1];
    if (c == L'\\' || c == L'/' || c == L':') {
      helpDirectory[i] = L'\0';
      break;
    }
  }
  result = RegisterTypeLib(library, path, helpDirectory);
  library->Release();
  return result;
}

HRESULT ComModule::UnregisterServerEntries() {
  for (ClassEntry* entry = Classes; entry && entry->Clsid; ++entry) {
    if (entry->UpdateRegistry) entry->UpdateRegistry(false);
  }

  wchar_t path[MAX_PATH];
  ITypeLib* library = nullptr;
  if (FAILED(LoadModuleTypeLib(&library, path))) return S_OK;
  TLIBATTR* attributes = nullptr;
  if (SUCCEEDED(library->GetLibAttr(&attributes))) {
    // Looked up at run time, as systems without it exist; without it the
    // entries stay.
    using UnregisterFunction = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
    HMODULE automation = LoadLibraryA("oleaut32.dll");
    if (automation) {
      auto unregister = reinterpret_cast<UnregisterFunction>(GetProcAddress(automation, "UnRegisterTypeLib"));
      if (unregister) {
        unregister(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum, attributes->lcid,
                   attributes->syskind);
      }
      FreeLibrary(automation);
    }
    library->ReleaseTLibAttr(attributes);
  }
  library->Release();
  return S_OK;
}
