#pragma once
// HALMO_CHECK(condition, rule): a rule that a header states, checked where it
// can be. When the condition is false, the rule, the condition and the place
// are reported through OutputDebugStringA (a debugger sees it) and on
// standard error (a test that runs the program sees it), and the process
// ends at once with kCheckFailureExitCode: a broken rule is a fault of the
// caller, and going on would hang or abandon handles.
//
// Checks are on where CMake defines HALMO_CHECKS: every build but Release.
// (RelWithDebInfo, the tests' build, defines NDEBUG, so assert would not run
// there.) When they are off the condition is not evaluated.

namespace base {

// STATUS_STACK_BUFFER_OVERRUN, the code with which Windows ends a process
// that fails fast.
constexpr unsigned long kCheckFailureExitCode = 0xC0000409ul;

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition, const char* rule);

}  // namespace base

#if defined(HALMO_CHECKS)
#define HALMO_CHECK(condition, rule) \
  ((condition) ? static_cast<void>(0) : ::base::CheckFailed(__FILE__, __LINE__, #condition, rule))
#else
#define HALMO_CHECK(condition, rule) static_cast<void>(sizeof(!(condition)))
#endif
