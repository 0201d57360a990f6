#include "host/ComModule.h"

#include <wrl/client.h>

#include <cwchar>
#include <tuple>

#include "base/UniqueHandle.h"
#include "base/Win32Error.h"
#include "host/Registrar.h"

using Microsoft::WRL::ComPtr;

ClassEntry ClassTable[] = {
    {nullptr, nullptr, nullptr, nullptr, 0},
};

namespace {

// GetModuleFileNameW that refuses a truncated path.
HRESULT ModulePath(HINSTANCE instance, wchar_t (&path)[MAX_PATH]) {
  DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
  if (length == 0) return base::LastErrorAsHResult();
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

// A type library's attributes, handed back to the library when done.
class LibraryAttributes {
 public:
  explicit LibraryAttributes(ITypeLib* library) : library_(library) {
    if (FAILED(library_->GetLibAttr(&attributes_))) attributes_ = nullptr;
  }
  ~LibraryAttributes() {
    if (attributes_) library_->ReleaseTLibAttr(attributes_);
  }
  LibraryAttributes(const LibraryAttributes&) = delete;
  LibraryAttributes& operator=(const LibraryAttributes&) = delete;
  const TLIBATTR* get() const { return attributes_; }

 private:
  ITypeLib* library_;
  TLIBATTR* attributes_ = nullptr;
};

}  // namespace

void ComModule::InitModule(ClassEntry* classTable, HINSTANCE instance, const GUID* libId) {
  Classes = classTable;
  Instance = instance;
  LibId = libId;
}

HRESULT ComModule::RegisterClassObjects() {
  HRESULT result = S_OK;
  for (ClassEntry* entry = Classes; entry && entry->Clsid; ++entry) {
    ComPtr<IUnknown> factory;
    result = entry->GetClassObject(entry->Context, IID_IUnknown, reinterpret_cast<void**>(factory.GetAddressOf()));
    if (SUCCEEDED(result)) {
      result = CoRegisterClassObject(*entry->Clsid, factory.Get(), CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                     REGCLS_MULTIPLEUSE, &entry->Cookie);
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

  ComPtr<IRegistrar> registrar;
  result = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                            reinterpret_cast<void**>(registrar.GetAddressOf()));
  if (FAILED(result)) return result;
  result = registrar->AddReplacement(L"Module", quoted);
  if (FAILED(result)) return result;
  return doRegister ? registrar->ResourceRegister(longPath, resourceId, L"REGISTRY")
                    : registrar->ResourceUnregister(longPath, resourceId, L"REGISTRY");
}

HRESULT ComModule::LoadModuleTypeLib(ComPtr<ITypeLib>& library, wchar_t (&path)[MAX_PATH]) {
  library.Reset();
  HRESULT result = ModulePath(Instance, path);
  if (FAILED(result)) return result;
  result = LoadTypeLib(path, library.ReleaseAndGetAddressOf());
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
  return LoadTypeLib(path, library.ReleaseAndGetAddressOf());
}

HRESULT ComModule::RegisterServerEntries() {
  for (ClassEntry* entry = Classes; entry && entry->Clsid; ++entry) {
    if (!entry->UpdateRegistry) continue;
    HRESULT result = entry->UpdateRegistry(entry->Context, true);
    if (FAILED(result)) return result;
  }

  wchar_t path[MAX_PATH];
  ComPtr<ITypeLib> library;
  HRESULT result = LoadModuleTypeLib(library, path);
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
  return RegisterTypeLib(library.Get(), path, helpDirectory);
}

HRESULT ComModule::UnregisterServerEntries() {
  for (ClassEntry* entry = Classes; entry && entry->Clsid; ++entry) {
    // Undoing is best effort: an entry that cannot be removed does not keep
    // the others, nor the type library, from going.
    if (entry->UpdateRegistry) std::ignore = entry->UpdateRegistry(entry->Context, false);
  }

  wchar_t path[MAX_PATH];
  ComPtr<ITypeLib> library;
  if (FAILED(LoadModuleTypeLib(library, path))) return S_OK;
  LibraryAttributes attributes(library.Get());
  if (!attributes.get()) return S_OK;
  // Looked up at run time, as systems without it exist; without it the
  // entries stay.
  using UnregisterFunction = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
  base::ModuleHandle automation(LoadLibraryA("oleaut32.dll"));
  if (!automation) return S_OK;
  auto unregister = reinterpret_cast<UnregisterFunction>(GetProcAddress(automation.get(), "UnRegisterTypeLib"));
  if (!unregister) return S_OK;
  // What is not there is not missed: the task's result stays S_OK.
  const TLIBATTR& a = *attributes.get();
  std::ignore = unregister(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
  return S_OK;
}
