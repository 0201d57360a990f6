// The module glue that needs no registry state of the machine: the fixed
// GUIDs and the class objects. Registration itself is in RegistrationTest.
#include "host/ComModule.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include "host/Guids.h"

namespace {

TEST(GuidsTest, CompileTimeFormsMatchTheTexts) {
  GUID parsed{};
  wchar_t text[64];
  // The length of -1 makes the conversion take the terminator along, so the text is a complete
  // string for CLSIDFromString. 64 characters are ample for a braced GUID, which has 38.
  MultiByteToWideChar(CP_ACP, 0, HALMO_APPID_TEXT, -1, text, 64);
  ASSERT_EQ(S_OK, CLSIDFromString(text, &parsed));
  EXPECT_TRUE(IsEqualGUID(parsed, AppIdGuid));
  MultiByteToWideChar(CP_ACP, 0, HALMO_LIBID_TEXT, -1, text, 64);
  ASSERT_EQ(S_OK, CLSIDFromString(text, &parsed));
  EXPECT_TRUE(IsEqualGUID(parsed, LibIdGuid));
  // Guards against one GUID pasted into both places, which the comparisons above would let pass.
  EXPECT_FALSE(IsEqualGUID(AppIdGuid, LibIdGuid));
}

// An entry without a Clsid ends a class table, so one in first place means that the module offers
// no classes.
TEST(ClassTableTest, TheModuleTableIsEmpty) { EXPECT_EQ(nullptr, ClassTable[0].Clsid); }

// A class factory that creates nothing; enough to be found through COM.
class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *object = this;
      // The pointer handed out carries a reference of its own, which the caller gives back with
      // Release.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references); }
  // Reaching zero deletes nothing, because the object is a static one; the count is bookkeeping.
  ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&references); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** object) override {
    *object = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  LONG references = 1;
};

// The class object, which COM holds while it is registered: it lives as long
// as the process, as a server's class objects do.
Factory TheFactory;

const CLSID kFirst = {0x5a1e0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
const CLSID kSecond = {0x5a1e0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};

// The class entries' getters count their calls here: the entries' context is
// the fixture.
class ClassObjectsTest : public testing::Test {
 protected:
  // SUCCEEDED also takes S_FALSE, which COM gives when the thread is already initialised; that
  // call needs its CoUninitialize as well.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }

  static HRESULT GetFactory(void*, REFIID iid, void** object) { return TheFactory.QueryInterface(iid, object); }
  static HRESULT GetFactoryCounted(void* context, REFIID iid, void** object) {
    // The context is the fourth member of the table entry, where the tests put the fixture's this
    // pointer.
    ++static_cast<ClassObjectsTest*>(context)->secondCalls;
    return GetFactory(context, iid, object);
  }
  static HRESULT GetNothing(void* context, REFIID, void** object) {
    ++static_cast<ClassObjectsTest*>(context)->failingCalls;
    *object = nullptr;
    return E_OUTOFMEMORY;
  }

  int failingCalls = 0;
  int secondCalls = 0;
};

TEST_F(ClassObjectsTest, RegistersEachClassForOtherProcessesAndRevokesIt) {
  // The table is a local, writable one because registration stores the class object's cookie in
  // its entry, and revoking sets it back to 0.
  ClassEntry table[] = {{&kFirst, GetFactory, nullptr, this, 0}, {nullptr, nullptr, nullptr, nullptr, 0}};
  ComModule module;
  module.InitModule(table, GetModuleHandleA(nullptr), &LibIdGuid);
  ASSERT_EQ(S_OK, module.RegisterClassObjects());
  EXPECT_NE(0u, table[0].Cookie);

  Microsoft::WRL::ComPtr<IUnknown> found;
  // Asking for a local server finds the registration meant for other processes, although the
  // caller sits in the same one.
  EXPECT_EQ(S_OK, CoGetClassObject(kFirst, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                                   reinterpret_cast<void**>(found.GetAddressOf())));
  // Gives up the reference before the revoke, and leaves the pointer null, so that the last check
  // shows that the failed lookup stored nothing.
  found.Reset();

  EXPECT_EQ(S_OK, module.RevokeClassObjects());
  EXPECT_EQ(0u, table[0].Cookie);
  EXPECT_NE(S_OK, CoGetClassObject(kFirst, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                                   reinterpret_cast<void**>(found.GetAddressOf())));
  EXPECT_EQ(nullptr, found.Get());
}

TEST_F(ClassObjectsTest, StopsAtTheFirstFailure) {
  // The failing class comes first: a count of 0 for the second getter then proves that the loop
  // ended there and did not skip on.
  ClassEntry table[] = {{&kFirst, GetNothing, nullptr, this, 0}, {&kSecond, GetFactoryCounted, nullptr, this, 0},
                        {nullptr, nullptr, nullptr, nullptr, 0}};
  ComModule module;
  module.InitModule(table, GetModuleHandleA(nullptr), &LibIdGuid);
  EXPECT_EQ(E_OUTOFMEMORY, module.RegisterClassObjects());
  EXPECT_EQ(1, failingCalls);
  EXPECT_EQ(0, secondCalls);
  EXPECT_EQ(S_OK, module.RevokeClassObjects()) << "nothing registered, nothing to revoke";
}

}  // namespace
