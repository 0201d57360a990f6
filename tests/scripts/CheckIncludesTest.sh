#!/usr/bin/env bash
# scripts/check-includes on small trees that each break one rule: each must
# fail and name the include (or the circle) that breaks it. Argument: the
# script. Prints each case that does not fire; exits 1 when one does not.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

# fires NAME EXPECTED FILE=INCLUDE...: a tree of those files, each with its
# one include, must fail with EXPECTED among the output.
fires() {
  local name=$1 expected=$2 pair file include output
  shift 2
  rm -rf "$tree"/*
  for pair in "$@"; do
    file=${pair%%=*}
    include=${pair#*=}
    mkdir -p "$tree/$(dirname "$file")"
    printf '#include "%s"\n' "$include" >>"$tree/$file"
  done
  if output=$("$check" "$tree"); then
    echo "$name: passed the tree" >&2
    failures=$((failures + 1))
  elif [[ $output != *"$expected"* ]]; then
    echo "$name: expected \"$expected\" in: $output" >&2
    failures=$((failures + 1))
  fi
}

fires "upward" 'log/LogWriter.cpp:1: log/ may not include "watchdog/Watchdog.h"' \
  log/LogWriter.cpp=watchdog/Watchdog.h
fires "same step" 'net/EventSocket.cpp:1: net/ may not include "log/WriteLog.h"' \
  net/EventSocket.cpp=log/WriteLog.h
fires "same step, the other way" 'log/LogWriter.cpp:1: log/ may not include "net/EventSocket.h"' \
  log/LogWriter.cpp=net/EventSocket.h
fires "behind the face" 'host/HostModule.cpp:1: host/ may not include "watchdog/WatchdogApp.h"' \
  host/HostModule.cpp=watchdog/WatchdogApp.h
fires "status runs code" 'status/LogScan.cpp:1: status/ may not include "log/LogWriter.h"' \
  status/LogScan.cpp=log/LogWriter.h
fires "folders in a circle" 'the includes of the folders make a circle: ' \
  watchdog/WatchdogApp.cpp=host/HostModule.h host/HostModule.cpp=watchdog/Watchdog.h
fires "units in a circle" 'the includes of the units make a circle: ' \
  watchdog/A.cpp=watchdog/B.h watchdog/B.cpp=watchdog/A.h
fires "nobody includes status" 'host/Main.cpp:1: host/ may not include "status/States.h"' \
  host/Main.cpp=status/States.h
exit $((failures > 0))
