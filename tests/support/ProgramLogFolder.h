#pragma once
// The log folder in the test program's own directory,
// <program dir>\Log_Vesk_NurvoDServer, where the process-wide log writer puts
// its files when a test starts it as the product does. The folder belongs to
// the program for its run: before the first test, a global environment removes
// what an earlier run that was killed left; after the last one, whatever the
// tests' outcome, it stops the writer (whose open file would keep the folder)
// and removes the folder. The programs that write there run each in a prefix
// group of its own (LOCKS in tests/CMakeLists.txt), from the group's own
// copies of the build's programs, and their tests take turns: none removes
// another's live folder.
// Include it in one source of a program that links the log library.

#include <gtest/gtest.h>

#include "log/LogWriter.h"
#include "tests/support/TestSupport.h"

namespace {

class ProgramLogFolderEnvironment : public testing::Environment {
 public:
  void SetUp() override { testsupport::RemoveProgramLogFolder(); }
  void TearDown() override {
    TheLogWriter().Stop();
    testsupport::RemoveProgramLogFolder();
  }
};

const auto* const kProgramLogFolderEnvironment = testing::AddGlobalTestEnvironment(new ProgramLogFolderEnvironment);

}  // namespace
