// WriteEventLog in foreground mode, in a probe process of its own: one line
// on standard output, cut at the report buffer. Service mode's real
// event-log path is checked by EventLogTrace.sh: Wine keeps no event log and
// prints its trace of the calls on the Unix stderr, which a Windows program
// cannot capture from its child.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/HostTestSupport.h"

namespace {

using hosttest::Program;

std::string Probe(const std::string& mode, const std::string& text) {
  std::string path = testsupport::ProgramDirectory() + "host_probe.exe";
  Program probe(path, "\"" + path + "\" event " + mode + " \"" + text + "\"");
  EXPECT_TRUE(probe.Wait(30000));
  EXPECT_EQ(0u, probe.ExitCode());
  return probe.Output();
}

TEST(EventLogTest, ForegroundWritesOneLineToStandardOutput) {
  EXPECT_EQ("Service stopped\r\n", Probe("foreground", "Service stopped"));
  EXPECT_EQ(std::string(255, 'x') + "\r\n", Probe("foreground", std::string(300, 'x')));
  EXPECT_EQ(std::string(255, 'y') + "\r\n", Probe("foreground", std::string(255, 'y')));
}

}  // namespace
