// LogWriter's checked rule, broken in a death test. The writer has no
// executable path, so nothing is written to disk.
#include "log/LogWriter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/CheckedRule.h"

namespace {

using testsupport::CheckedRule;
using testsupport::EndBreak;

// The rotation thread reads the time first thing in each opening; the
// context is where the writer is kept.
void StopWhileReadingTime(void* context, LogTime* now) {
  *now = LogTime{2024, 3, 15, 10, 0, 0, 0};
  (*static_cast<LogWriter**>(context))->Stop();
}

DWORD NoModulePath(void*, char*, DWORD) { return 0; }

void StopOnWriterThread() {
  LogWriter* writer = nullptr;
  LogWriter::Hooks hooks{&StopWhileReadingTime, &NoModulePath, 3600000, nullptr};
  hooks.Context = &writer;
  // Never destroyed: unchecked, its rotation thread waits for itself.
  writer = new LogWriter(hooks);
  if (!writer->Start("Check")) EndBreak(2, "the writer did not start");
  Sleep(10000);
  EndBreak(3, "the rotation thread hung");
}

class LogWriterDeathTest : public testing::TestWithParam<CheckedRule> {};

TEST_P(LogWriterDeathTest, StopsTheProcessWithAReportOnStandardError) {
  testsupport::ExpectCheckStops(GetParam(), "LogWriter.cpp");
}

INSTANTIATE_TEST_SUITE_P(Rules, LogWriterDeathTest,
                         testing::Values(CheckedRule{"stop_on_writer_thread", &StopOnWriterThread,
                                                     "Stop on a thread of the writer",
                                                     "the rotation thread would wait for its own end for ever"}),
                         testsupport::CheckedRuleName);

}  // namespace
