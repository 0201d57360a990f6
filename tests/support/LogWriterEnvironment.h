#pragma once
// Starts the process-wide log writer for a whole test program, so that the
// entries of the code under test reach <program dir>\Log_Vesk_NurvoDServer,
// where LogTail reads them, and removes that folder at the end
// (ProgramLogFolder.h, whose environment comes first and ends last). Include
// it in one source of a program that links the log library.

#include <gtest/gtest.h>

#include "log/LogWriter.h"
#include "tests/support/ProgramLogFolder.h"

namespace {

class LogWriterEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(TheLogWriter().Start("Vesk_NurvoD"));
    // Entries are dropped until the first file is open; a test that logs at
    // once on a loaded machine would otherwise lose its first ones.
    ASSERT_TRUE(TheLogWriter().WaitForFirstOpening(30000));
    ASSERT_TRUE(TheLogWriter().HasCurrentFileForTesting());
  }
  void TearDown() override { TheLogWriter().Stop(); }
};

const auto* const kLogWriterEnvironment = testing::AddGlobalTestEnvironment(new LogWriterEnvironment);

}  // namespace
