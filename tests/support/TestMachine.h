#pragma once
// What kind of machine the tests run on, and what that lets them do.
//
// RunningUnderWine is the one place that tells Wine from Windows. A test
// that wants to see how the suite behaves on Windows runs a test program
// with HALMO_TEST_ASSUME_WINDOWS=1 in its environment: this helper alone
// reads it, and then answers false.
//
// Tests that install, stop or delete services under the four siblings' real
// names (VeskD, MarnD, VozurirErodevIzudeva40, Vesk_VididE) or the
// watchdog's own (Vesk_NurvoD), or that ask the Service Control Manager to
// restart them, would take a real server's services away. They run only
// under Wine, whose prefix belongs to the build, or on a Windows machine
// declared disposable with HALMO_TEST_DISPOSABLE_MACHINE=1; elsewhere they
// skip with the reason:
//
//   TEST(X, Y) {
//     HALMO_REQUIRE_DISPOSABLE_SERVICES();
//     ...
//   }
//
// In a fixture, call it first in SetUp and have TearDown undo nothing unless
// MayChangeRealServices(): gtest runs TearDown after a skip in SetUp.
// SiblingFixture touches no service where the rule forbids it, so a test that
// forgets the check fails there instead of doing harm.

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

extern const char kAssumeWindowsVariable[];      // "HALMO_TEST_ASSUME_WINDOWS"
extern const char kDisposableMachineVariable[];  // "HALMO_TEST_DISPOSABLE_MACHINE"

// True under Wine (its ntdll exports wine_get_version; Windows' does not),
// unless HALMO_TEST_ASSUME_WINDOWS is 1.
bool RunningUnderWine();

// Wine's major version (8 for "8.0"), for the few tests whose outcome the
// Wine release decides; 0 off Wine (as RunningUnderWine tells it).
int WineMajorVersion();

// Why this machine's services under the real names must be left alone;
// empty when tests may change them (under Wine, or declared disposable:
// HALMO_TEST_DISPOSABLE_MACHINE is exactly 1).
std::string RealServicesRefusal();
inline bool MayChangeRealServices() { return RealServicesRefusal().empty(); }

}  // namespace testsupport

#define HALMO_REQUIRE_DISPOSABLE_SERVICES()                                         \
  do {                                                                              \
    const std::string halmoRefusal_ = ::testsupport::RealServicesRefusal();         \
    if (!halmoRefusal_.empty()) GTEST_SKIP() << halmoRefusal_;                       \
  } while (false)
