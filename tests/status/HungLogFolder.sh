#!/usr/bin/env bash
# Halmo_Status.exe against a log folder whose listing hangs and ignores
# cancellation (HangFs.c, a FUSE file system of the tests' own, built here for
# the host with libfuse3): the command must end on its time-out, with the log
# UNKNOWN and the other checks answered, while the file system still holds
# the listing, and its output must not be held open by the helper that the
# file system holds. Skipped, with the reason, where FUSE cannot be mounted.
#
# The program runs with plain wine in the build's prefix (up for the whole
# suite), its standard error sent to /dev/null: Wine gives every process it
# starts its parent's Unix standard error, whatever handle the parent gave
# (Windows gives only the handles named), so under Wine the helper that the
# file system holds keeps the caller's standard error open. Standard output,
# what a monitoring agent reads, is the helper's pipe there as on Windows,
# and must close with the command.
# Usage: HungLogFolder.sh WINEPREFIX STATUS_EXE HANGFS_SOURCE
set -u
export WINEPREFIX=$1
export WINEDEBUG=-all
export WINEDLLOVERRIDES=mscoree,mshtml=
status_exe=$2
source=$3
failures=0
hold=120

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

[ -e /dev/fuse ] || skip "no /dev/fuse here, so no FUSE file system can be mounted"
command -v cc >/dev/null || skip "no C compiler for the host (scripts/test installs gcc)"
pkg-config --exists fuse3 2>/dev/null || skip "no libfuse3-dev (scripts/test installs it)"

work=$(mktemp -d)
fs=
cleanup() {
  [ -z "$fs" ] || kill -KILL "$fs" 2>/dev/null
  [ -z "$fs" ] || wait "$fs" 2>/dev/null
  # A file system that was killed stays mounted, as "not connected".
  umount -l "$work/mnt" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2046 # pkg-config prints a list of options
cc -O1 -Wall -o "$work/HangFs" "$source" $(pkg-config --cflags --libs fuse3) || { echo "FAILED: HangFs does not build"; exit 1; }
mkdir "$work/mnt"
"$work/HangFs" "$work/mnt" "$work/held" "$hold" 2>"$work/fs.log" &
fs=$!
for _ in $(seq 100); do
  mountpoint -q "$work/mnt" && break
  kill -0 "$fs" 2>/dev/null || skip "FUSE cannot be mounted here: $(tr '\n' ' ' <"$work/fs.log")"
  sleep 0.1
done
mountpoint -q "$work/mnt" || skip "FUSE mount did not appear within 10 s: $(tr '\n' ' ' <"$work/fs.log")"
folder="Z:${work//\//\\}\\mnt"

# run LIMIT ARGS...: the command's output in $out, its status in $rc and the
# seconds until it ended and its output closed in $took.
run() {
  local limit=$1 start end
  shift
  start=$(date +%s%N)
  out=$(wine "$status_exe" --log-dir "$folder" --timeout "$limit" "$@" </dev/null 2>/dev/null)
  rc=$?
  end=$(date +%s%N)
  took=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }')
  echo "--- $* (--timeout $limit): status $rc after $took s"
  printf '%s\n' "$out" | head -3
}
# ended_in_time: ended long before the hold would let a process trapped by
# it go (the bound holds on a slow, loaded machine; the product's own limit
# is the time-out plus a second, which its summary shows).
ended_in_time() { awk -v t="$took" -v h="$hold" 'BEGIN { exit !(t < h / 4) }'; }
holding() { kill -0 "$fs" 2>/dev/null && [ -e "$work/held" ]; }

run 2
holding || fail "the file system was not asked for the listing, or stopped holding it: the run proves nothing"
ended_in_time || fail "the full check ended after $took s, not on its time-out"
[ "$rc" = 2 ] || [ "$rc" = 3 ] || fail "the full check's status is $rc, not CRITICAL or UNKNOWN"
grep -q "^VESK_NURVOD [A-Z]* - .*log folder not answering within [0-9]* s" <<<"$out" ||
  fail "the summary does not say that the log folder does not answer"
grep -q "its file system did not answer within" <<<"$out" || fail "the log section does not say why it is empty"

run 2 --check watchdog
ended_in_time || fail "the watchdog's check ended after $took s"
head -1 <<<"$out" | grep -q "^VESK_NURVOD [A-Z]* - watchdog" || fail "the watchdog's check does not judge the watchdog"
head -1 <<<"$out" | grep -q "log folder" && fail "the watchdog's check is judged by the log folder"
[ "$rc" != 3 ] || fail "the watchdog's check is UNKNOWN although only the log folder hangs"

run 3 --check VeskD --json
ended_in_time || fail "the sibling's JSON check ended after $took s"
grep -q '"code":"logFolderNotAnswering"' <<<"${out// /}" || fail "the sibling's check has no logFolderNotAnswering finding"
grep -q '"readable":false' <<<"${out// /}" || fail "the log reads as readable"

# The helpers that the file system holds end once it lets them go.
helpers=$(find /proc/[0-9]*/fd -lname "$work/mnt*" 2>/dev/null | cut -d/ -f3 | sort -u | paste -sd' ')
[ -n "$helpers" ] || fail "no process holds the folder: the helpers were not held, or not by this file system"
holding || fail "the hold ended during the runs: they prove nothing"
kill -KILL "$fs"
wait "$fs" 2>/dev/null
fs=
for pid in $helpers; do
  for _ in $(seq 150); do
    [ -d "/proc/$pid" ] || break
    sleep 0.1
  done
  [ ! -d "/proc/$pid" ] || fail "a helper (process $pid) is left running after the file system let go"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASSED"
