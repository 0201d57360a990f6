/*
 * Checks when the handle holders close what they own, using real system objects and asking Windows
 * afterwards whether each is still there. Kernel holders are tried mostly with events, the file
 * holder with the NUL device and the module holder with a DLL.
 */
#include "base/UniqueHandle.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// GetHandleInformation fails for a closed handle, which is what tells the two states apart. Ask
// right after the close, since Windows may reuse the value for a new handle.
bool IsOpenHandle(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST(UniqueHandleTest, ClosesOnResetAndKeepsLastError) {
  HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, raw);
  base::KernelHandle h(raw);
  EXPECT_TRUE(h.valid());
  // A known code is planted so that the check after reset shows that closing did not disturb it.
  SetLastError(ERROR_FILE_NOT_FOUND);
  h.reset();
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_FALSE(h.valid());
  EXPECT_FALSE(IsOpenHandle(raw));
}

TEST(UniqueHandleTest, MoveTransfersOwnershipAndReleaseGivesItUp) {
  HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, raw);
  base::KernelHandle a(raw);
  base::KernelHandle b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(raw, b.get());
  HANDLE released = b.release();
  EXPECT_FALSE(b.valid());
  EXPECT_TRUE(IsOpenHandle(released));
  // After release the holder no longer closes the handle, so the test has to.
  CloseHandle(released);
}

TEST(UniqueHandleTest, FileHolderTreatsInvalidHandleValueAsEmpty) {
  base::FileHandle f;
  EXPECT_EQ(INVALID_HANDLE_VALUE, f.get());
  EXPECT_FALSE(f);
  f.reset(CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(f.valid());
}

TEST(UniqueHandleTest, PutClosesTheOldHandleAndTakesTheOutParameter) {
  base::KernelHandle h(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  const HANDLE old = h.get();
  ASSERT_NE(nullptr, old);
  HANDLE* slot = h.put();
  EXPECT_FALSE(IsOpenHandle(old));
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(nullptr, *slot);
  // Duplicating the process pudo-handle yields a real handle, written straight through slot, so h
  // owns it without a further call.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), slot, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(h.valid());
  EXPECT_TRUE(IsOpenHandle(h.get()));
}

TEST(UniqueHandleTest, ModuleHolderFreesTheLibraryItLoaded) {
  // A DLL that this program does not load by itself, so that the holder's
  // reference is the only one, and whose loading starts no other program
  // (msi.dll's does under Wine: it needs the desktop).
  ASSERT_EQ(nullptr, GetModuleHandleA("version.dll"));
  {
    base::ModuleHandle library(LoadLibraryA("version.dll"));
    ASSERT_TRUE(library);
    // GetModuleHandleA adds no reference, so this check cannot keep the DLL loaded past the block.
    EXPECT_EQ(library.get(), GetModuleHandleA("version.dll"));
  }
  EXPECT_EQ(nullptr, GetModuleHandleA("version.dll"));
}

}  // namespace
