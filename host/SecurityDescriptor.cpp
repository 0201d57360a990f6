/*
 * Builds a security descriptor that grants COM's execute right to the caller's own account and to
 * LocalSystem, with owner and group taken from the caller's token. The descriptor holds only
 * pointers, so the SIDs and the ACL are built in local buffers and handed to the holder at the
 * end. A failure to read the token does not end the work: the DACL is still made from the SIDs at
 * hand, and the first error is returned beside a usable descriptor.
 */
#include "host/SecurityDescriptor.h"

#include <objbase.h>

#include <new>

#include "base/UniqueHandle.h"
#include "base/Win32Error.h"

namespace {

using base::LastErrorAsHResult;

// Reads one SID-carrying token class (TokenUser or TokenPrimaryGroup) and
// returns a copy of its SID.
HRESULT CopyTokenSid(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::unique_ptr<BYTE[]>& sid) {
  DWORD size = 0;
  // This call is expected to fail and only fetches the size; a size still 0 means that it failed
  // for another reason.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return LastErrorAsHResult();
  std::unique_ptr<BYTE[]> info(new (std::nothrow) BYTE[size]);
  if (!info) return E_OUTOFMEMORY;
  if (!GetTokenInformation(token, kind, info.get(), size, &size)) return LastErrorAsHResult();
  // TOKEN_USER and TOKEN_PRIMARY_GROUP both begin with the SID pointer.
  PSID source = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid
                                  : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(info.get())->PrimaryGroup;
  if (!IsValidSid(source)) return E_UNEXPECTED;
  DWORD length = GetLengthSid(source);
  // The source SID lies inside info, which is freed on return, hence the copy.
  sid.reset(new (std::nothrow) BYTE[length]);
  if (!sid) return E_OUTOFMEMORY;
  if (!CopySid(length, sid.get(), source)) return LastErrorAsHResult();
  return S_OK;
}

}  // namespace

HRESULT MakeTokenSecurityDescriptor(SecurityDescriptor& descriptor) {
  // Stays false on every early return, when the local buffers that the descriptor may point to are
  // freed.
  descriptor.Initialized = false;
  if (!InitializeSecurityDescriptor(&descriptor.Descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    return LastErrorAsHResult();
  }

  HRESULT result = S_OK;
  base::KernelHandle token;
  HANDLE opened = nullptr;
  // An impersonating thread's token comes first; only a thread without one falls back to the
  // process token.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &opened)) {
    token.reset(opened);
  } else if (GetLastError() == ERROR_NO_TOKEN && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    token.reset(opened);
  } else {
    result = LastErrorAsHResult();
  }

  std::unique_ptr<BYTE[]> user;
  std::unique_ptr<BYTE[]> group;
  if (token) {
    result = CopyTokenSid(token.get(), TokenUser, user);
    if (SUCCEEDED(result)) result = CopyTokenSid(token.get(), TokenPrimaryGroup, group);
  }
  if (SUCCEEDED(result)) {
    if (!SetSecurityDescriptorOwner(&descriptor.Descriptor, user.get(), FALSE) ||
        !SetSecurityDescriptorGroup(&descriptor.Descriptor, group.get(), FALSE)) {
      result = LastErrorAsHResult();
      // Owner and group are set as a pair or not at all.
      SetSecurityDescriptorOwner(&descriptor.Descriptor, nullptr, FALSE);
      SetSecurityDescriptorGroup(&descriptor.Descriptor, nullptr, FALSE);
    }
  }

  BYTE systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize)) {
    // Without the LocalSystem SID the DACL stays empty: nobody is granted.
    if (SUCCEEDED(result)) result = LastErrorAsHResult();
    systemSize = 0;
  }

  // SidStart, the ACE's last DWORD, already belongs to the SID, so it is not counted twice. With a
  // 28-byte user SID and the 12-byte LocalSystem SID: 8 + (8 + 28) + (8 + 12) = 64 bytes.
  DWORD aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  DWORD aclSize = sizeof(ACL);
  if (user) aclSize += aceBase + GetLengthSid(user.get());
  if (systemSize) aclSize += aceBase + systemSize;
  std::unique_ptr<BYTE[]> dacl(new (std::nothrow) BYTE[aclSize]);
  if (!dacl) return SUCCEEDED(result) ? E_OUTOFMEMORY : result;
  ACL* acl = reinterpret_cast<ACL*>(dacl.get());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return SUCCEEDED(result) ? LastErrorAsHResult() : result;
  // COM reads COM_RIGHTS_EXECUTE in an ACE as the right to call and launch.
  if (user && !AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, user.get())) {
    if (SUCCEEDED(result)) result = LastErrorAsHResult();
  }
  if (systemSize && !AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, systemSid)) {
    if (SUCCEEDED(result)) result = LastErrorAsHResult();
  }
  if (!SetSecurityDescriptorDacl(&descriptor.Descriptor, TRUE, acl, FALSE)) {
    return SUCCEEDED(result) ? LastErrorAsHResult() : result;
  }

  // Moving a unique_ptr keeps the buffer's address, so the pointers set above remain valid.
  descriptor.Owner = std::move(user);
  descriptor.Group = std::move(group);
  descriptor.Dacl = std::move(dacl);
  descriptor.Initialized = true;
  return result;
}
