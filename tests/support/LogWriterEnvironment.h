#pragma once
// Starts the process-wide log writer for a whole test program, so that the
// entries of the code under test reach <program dir>\Log_Vesk_NurvoDServer,
// where LogTail reads them. Include it in one source of a program that links
// the log library.

#include <gtest/gtest.h>

#include "log/LogWriter.h"

namespace {

class LogWriterEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(TheLogWriter().Start("Vesk_NurvoD")); }
  void TearDown() override { TheLogWriter().Stop(); }
};

const auto* const kLogWriterEnvironment = testing::AddGlobalTestEnvironment(new LogWriterEnvironment);

}  // namespace
