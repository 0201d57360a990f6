// EventSocket's checked rules, each broken in a program of the tests' own
// (CheckHelper.cpp), since a check that fires ends the process it runs in.
#include <gtest/gtest.h>

#include "tests/support/BrokenRule.h"

namespace {

using testsupport::BrokenRule;

class EventSocketCheckTest : public testing::TestWithParam<BrokenRule> {};

TEST_P(EventSocketCheckTest, StopsTheProcessWithAReportOnStandardError) {
  testsupport::ExpectCheckStops("net_check_helper.exe", GetParam(), "EventSocket.cpp");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EventSocketCheckTest,
    testing::Values(
        BrokenRule{"close-on-event-thread", "Close on the socket's own event thread",
                   "the event thread would wait for its own end for ever"},
        BrokenRule{"close-on-thread-start", "Close on the socket's own event thread",
                   "the same, from the first notification, before the thread's creator knows its id"},
        BrokenRule{"create-when-open", "Create on an open socket",
                   "the open socket, its events and its thread would be abandoned"},
        BrokenRule{"accept-into-open", "Accept into an open target",
                   "the target's socket, events and thread would be abandoned"}),
    testsupport::BrokenRuleName);

}  // namespace
