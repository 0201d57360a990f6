#include "base/UniqueHandle.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

bool IsOpenHandle(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST(UniqueHandleTest, ClosesOnResetAndKeepsLastError) {
  HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, raw);
  base::KernelHandle h(raw);
  EXPECT_TRUE(h.valid());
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
  CloseHandle(released);
}

TEST(UniqueHandleTest, FileHolderTreatsInvalidHandleValueAsEmpty) {
  base::FileHandle f;
  EXPECT_EQ(INVALID_HANDLE_VALUE, f.get());
  EXPECT_FALSE(f);
  f.reset(CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(f.valid());
}

}  // namespace
