#pragma once
// The absolute security descriptor that the run loop hands to
// CoInitializeSecurity: owner and group from the caller's token, and a DACL
// that grants COM access to that token's user and to LocalSystem only.
// The object owns the descriptor and every SID and ACL it points to; it must
// outlive COM's use of it (the run loop keeps it until COM is uninitialised).

#include <windows.h>

#include <memory>

class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  virtual ~SecurityDescriptor() = default;

  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  // Null until MakeTokenSecurityDescriptor has built a descriptor with its
  // DACL; a descriptor without one would grant everyone, so it is never given out.
  PSECURITY_DESCRIPTOR get() { return Initialized ? &Descriptor : nullptr; }

  SECURITY_DESCRIPTOR Descriptor{};
  bool Initialized = false;
  std::unique_ptr<BYTE[]> Owner;
  std::unique_ptr<BYTE[]> Group;
  std::unique_ptr<BYTE[]> Dacl;
};

// Builds the descriptor from the calling thread's token, or from the process
// token when the thread does not impersonate. Owner and group are set only
// when both SIDs were read. When the token's user cannot be read the DACL
// grants LocalSystem alone; when no DACL can be attached at all, get() stays
// null. Returns S_OK or the HRESULT of the first failure.
[[nodiscard]] HRESULT MakeTokenSecurityDescriptor(SecurityDescriptor& descriptor);
