// A log writer that does not start makes the start fail, while the schedule
// thread, already running, goes on sweeping. Its own program: the process-
// wide writer can be started once only.

#include "watchdog/WatchdogApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "log/LogWriter.h"
#include "tests/support/PortListener.h"
#include "tests/support/TestSupport.h"

using testsupport::PortListener;
using testsupport::WaitFor;

namespace {

TEST(WatchdogAppLogFailureTest, FailedLogWriterReturnsFalseAndTheScheduleRunsOn) {
  std::vector<std::unique_ptr<PortListener>> siblings;
  for (const WatchedService& row : WatchedServices)
    siblings.push_back(std::make_unique<PortListener>(row.Port, PortListener::Mode::Hold));
  // A writer that is already started cannot be started again: the real
  // failure path of LogWriter::Start.
  ASSERT_TRUE(TheLogWriter().Start("Vesk_NurvoD"));
  EXPECT_FALSE(TheWatchdogApp.Start("Vesk_NurvoD"));
  for (const auto& l : siblings) EXPECT_TRUE(WaitFor([&] { return l->Accepted() == 1; }, 5000));
  TheWatchdogApp.Stop();
  for (const auto& l : siblings) EXPECT_TRUE(WaitFor([&] { return l->PeerClosed() == 1; }, 5000));
}

}  // namespace
