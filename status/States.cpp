/*
 * Gives each state its text word and JSON word, and ranks check states by severity. The NameOf
 * overloads pass their own table to one shared search, so a new enumerator needs a row in its
 * table or it is shown as unknown. Worse relies on Severity and not on the enum's numbers, which
 * put Unknown above Critical.
 */
#include "status/States.h"

#include <cstddef>

namespace {

template <typename Enum>
struct Row {
  Enum State;
  StateName Name;
};

template <typename Enum, size_t N>
StateName Lookup(const Row<Enum> (&rows)[N], Enum state) {
  // Matches on the State field, not on the position, so the rows may stand in any order; the first
  // match wins.
  for (const Row<Enum>& row : rows) {
    if (row.State == state) return row.Name;
  }
  return {L"unknown", L"unknown"};
}

const Row<CheckState> kCheckStates[] = {
    {CheckState::Ok, {L"OK", L"ok"}},
    {CheckState::Warning, {L"WARNING", L"warning"}},
    {CheckState::Critical, {L"CRITICAL", L"critical"}},
    {CheckState::Unknown, {L"UNKNOWN", L"unknown"}},
};

const Row<WatchdogState> kWatchdogStates[] = {
    {WatchdogState::Sweeping, {L"sweeping", L"sweeping"}},
    {WatchdogState::NotSweeping, {L"not sweeping", L"notSweeping"}},
    {WatchdogState::NotRunning, {L"not running", L"notRunning"}},
    {WatchdogState::NotRegistered, {L"not registered as a service", L"notRegistered"}},
    {WatchdogState::NotInstalled, {L"not installed", L"notInstalled"}},
    {WatchdogState::Unknown, {L"unknown", L"unknown"}},
};

const Row<SiblingState> kSiblingStates[] = {
    {SiblingState::Up, {L"up", L"up"}},
    {SiblingState::Recovered, {L"recovered", L"recovered"}},
    {SiblingState::RestartFailedUpNow, {L"restart failed, up now", L"restartFailedUpNow"}},
    {SiblingState::RestartFailed, {L"restart failed", L"restartFailed"}},
    {SiblingState::Flapping, {L"flapping", L"flapping"}},
    {SiblingState::Flapped, {L"flapped, up now", L"flapped"}},
    {SiblingState::NotInstalled, {L"not installed", L"notInstalled"}},
    {SiblingState::Down, {L"down", L"down"}},
    {SiblingState::PortHeldByOther, {L"port held by another program", L"portHeldByOther"}},
    {SiblingState::Unknown, {L"unknown", L"unknown"}},
};

}  // namespace

int Severity(CheckState state) {
  switch (state) {
    case CheckState::Ok: return 0;
    case CheckState::Warning: return 1;
    // Unknown ranks below Critical here although its enum value is higher: Worse(Unknown,
    // Critical) compares 2 with 3 and gives Critical.
    case CheckState::Unknown: return 2;
    case CheckState::Critical: return 3;
  }
  return 2;
}

StateName NameOf(CheckState state) { return Lookup(kCheckStates, state); }
StateName NameOf(WatchdogState state) { return Lookup(kWatchdogStates, state); }
StateName NameOf(SiblingState state) { return Lookup(kSiblingStates, state); }

// On equal severity the first argument is returned.
CheckState Worse(CheckState a, CheckState b) { return Severity(a) >= Severity(b) ? a : b; }
