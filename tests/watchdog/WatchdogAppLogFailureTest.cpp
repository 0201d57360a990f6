// A log writer that does not start makes the start fail before any sweep
// runs: the log writer comes first, so that the first sweep's entries find a
// file. Its own program: the process-wide writer can be started once only.

#include "watchdog/WatchdogApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "log/LogWriter.h"
#include "tests/support/PortListener.h"
#include "tests/support/ProgramLogFolder.h"
#include "tests/support/TestSupport.h"
#include "watchdog/ProbeSocket.h"

using testsupport::PortListener;

namespace {

TEST(WatchdogAppLogFailureTest, FailedLogWriterReturnsFalseAndNoSweepRuns) {
  std::vector<std::unique_ptr<PortListener>> siblings;
  for (const WatchedService& row : WatchedServices)
    siblings.push_back(std::make_unique<PortListener>(row.Port, PortListener::Mode::Hold));
  for (const auto& l : siblings) ASSERT_TRUE(l->ok());
  // A writer that is already started cannot be started again: the real
  // failure path of LogWriter::Start.
  ASSERT_TRUE(TheLogWriter().Start("Vesk_NurvoD"));
  EXPECT_FALSE(TheWatchdogApp().Start("Vesk_NurvoD"));
  // A schedule thread would have swept at once, well within this.
  Sleep(1500);
  for (const auto& l : siblings) EXPECT_EQ(0, l->Accepted());
  for (const std::unique_ptr<ProbeSocket>& probe : TheWatchdogApp().Checker.Probes) EXPECT_EQ(nullptr, probe);
  TheWatchdogApp().Stop();  // with nothing started, changes nothing
  for (const auto& l : siblings) EXPECT_EQ(0, l->Accepted());
}

}  // namespace
