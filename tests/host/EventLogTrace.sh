#!/usr/bin/env bash
# The service host's real event-log path under Wine, which keeps no event
# log: with WINEDEBUG=+eventlog, Wine prints each call of the event-log
# functions and each reported text on the process's Unix stderr.
# Usage: EventLogTrace.sh WINE_RUN HOST_PROBE_EXE
set -u
wine_run=$1
probe=$2
failures=0

trace() {  # mode text -> the probe's Wine trace
  WINEDEBUG=+eventlog "$wine_run" "$probe" event "$1" "$2" </dev/null 2>&1 >/dev/null
}
expect() {  # description, command...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
has() { grep -qF -- "$2" <<<"$1"; }
count() { grep -cF -- "$2" <<<"$1"; }

out=$(trace service "Service started")
echo "$out"
expect "the source is the service's name on the local computer" has "$out" 'RegisterEventSourceA ((null),"Vesk_NurvoD")'
# Information type 4, category 0, event id 0, no user SID, one string, no data.
expect "one information entry with one string" test "$(count "$out" ',0x0004,0x0000,0x00000000,0000000000000000,0x0001,0x00000000,')" = 2
expect "one ReportEventA" test "$(count "$out" 'ReportEventA (')" = 1
expect "the text is the entry's string" has "$out" 'ReportEventW L"Service started"'
expect "the source is closed after the report" test "$(count "$out" 'DeregisterEventSource (')" = 1

long=$(printf 'x%.0s' $(seq 300))
cut=$(printf 'x%.0s' $(seq 255))
out=$(trace service "$long")
expect "a long text is cut at 255 bytes" has "$out" "L\"$cut\""
expect "nothing beyond the buffer" test "$(count "$out" "${cut}x")" = 0

out=$(trace foreground "Service started")
expect "foreground mode writes nothing to the event log" test "$(count "$out" 'EventSource')" = 0

[ "$failures" -eq 0 ] && echo "all event-log trace checks passed"
exit "$failures"
