/*
 * Checks that MakeTokenSecurityDescriptor builds an absolute descriptor whose owner and group
 * match the process token and whose DACL has one entry for that user and one for SYSTEM. TokenSid
 * reads the expected SIDs afresh, and ExpectDescriptorOfThisToken compares the descriptor with
 * them. The same check serves the impersonating thread, because ImpersonateSelf gives it a copy of
 * the process token with the same user and group. The last test passes the descriptor to COM
 * instead of inspecting it.
 */
#include "host/SecurityDescriptor.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <vector>

#include "base/ComInitializer.h"
#include "base/UniqueHandle.h"

namespace {

std::vector<BYTE> TokenSid(TOKEN_INFORMATION_CLASS kind) {
  base::KernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  // With no buffer this call fails but stores the needed size; if size stays 0, the function
  // returns an empty vector, which callers must check.
  GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  std::vector<BYTE> sid;
  if (size && GetTokenInformation(token.get(), kind, info.data(), size, &size)) {
    PSID source = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                    : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(info.data())->PrimaryGroup;
    // The SID lies inside info, which is freed on return, so its bytes are copied out.
    sid.assign(static_cast<BYTE*>(source), static_cast<BYTE*>(source) + GetLengthSid(source));
  }
  return sid;
}

void ExpectDescriptorOfThisToken(SecurityDescriptor& descriptor) {
  PSECURITY_DESCRIPTOR sd = descriptor.get();
  ASSERT_NE(nullptr, sd);
  EXPECT_TRUE(IsValidSecurityDescriptor(sd));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_EQ(1u, revision);
  EXPECT_EQ(0, control & SE_SELF_RELATIVE) << "absolute";

  std::vector<BYTE> user = TokenSid(TokenUser);
  std::vector<BYTE> group = TokenSid(TokenPrimaryGroup);
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(group.empty());
  PSID owner = nullptr;
  PSID primary = nullptr;
  // Starts as TRUE so that the EXPECT_FALSE below passes only if the owner query cleared it.
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_NE(nullptr, owner);
  EXPECT_TRUE(EqualSid(owner, user.data()));
  EXPECT_FALSE(defaulted);
  ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &primary, &defaulted));
  ASSERT_NE(nullptr, primary);
  EXPECT_TRUE(EqualSid(primary, group.data()));

  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(nullptr, dacl) << "a null DACL would grant everyone";
  ASSERT_EQ(2, dacl->AceCount);
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize));
  std::vector<PSID> granted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
    EXPECT_NE(0u, allowed->Mask & COM_RIGHTS_EXECUTE);
    // SidStart is the first DWORD of a SID stored in the ACE itself, so these pointers stay valid
    // only while the descriptor does.
    granted.push_back(&allowed->SidStart);
  }
  EXPECT_TRUE(EqualSid(granted[0], user.data()));
  EXPECT_TRUE(EqualSid(granted[1], system));
}

TEST(SecurityDescriptorTest, FromTheProcessTokenWhenTheThreadHasNone) {
  SecurityDescriptor descriptor;
  EXPECT_EQ(nullptr, descriptor.get());
  ASSERT_EQ(S_OK, MakeTokenSecurityDescriptor(descriptor));
  ExpectDescriptorOfThisToken(descriptor);
}

TEST(SecurityDescriptorTest, FromTheThreadTokenWhenTheThreadImpersonates) {
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  bool threadToken;
  {
    base::KernelHandle token;
    threadToken = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, token.put()) != FALSE;
  }
  SecurityDescriptor descriptor;
  HRESULT result = MakeTokenSecurityDescriptor(descriptor);
  // Comes before the assertions: a failed ASSERT returns from the test at once and would leave the
  // thread impersonating for later tests.
  RevertToSelf();
  ASSERT_TRUE(threadToken) << "the thread should carry a token of its own here";
  ASSERT_EQ(S_OK, result);
  ExpectDescriptorOfThisToken(descriptor);
}

TEST(SecurityDescriptorTest, ComAcceptsIt) {
  // The descriptor outlives COM's use of it.
  SecurityDescriptor descriptor;
  base::ComInitializer com;
  ASSERT_TRUE(SUCCEEDED(com.result()));
  ASSERT_EQ(S_OK, MakeTokenSecurityDescriptor(descriptor));
  // COM takes process-wide security once; a second call in the same process would return
  // RPC_E_TOO_LATE.
  EXPECT_EQ(S_OK, CoInitializeSecurity(descriptor.get(), -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
}

}  // namespace
