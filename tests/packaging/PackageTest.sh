#!/usr/bin/env bash
# The Windows Installer package, built and used for real: Wine's msiexec
# installs, upgrades and removes it in a prefix group of each scenario's own
# (HALMO_PREFIX_GROUP, set by tests/packaging/CMakeLists.txt), whose server
# runs in a network namespace of its own (see cmake/wine-run).
#
#   PackageTest.sh SCENARIO SOURCE_DIR BUILD_DIR WINE_RUN
#
# build        builds the release programs from a copy of the sources and
#              packages them as 1.0.0 and 1.0.1 (the other scenarios' fixture)
# reproducible builds them again from another folder, later, and compares
#              the programs and the packages byte for byte
# install      installs 1.0.0 and checks the machine, then removes it
# tables       the static check of the tables (TableCheck.sh) passes on the
#              package and finds each of the faults that Wine cannot show
# upgrade      1.0.0, then 1.0.1 over it; then 1.0.0 again, which is refused
# failed       a service of another name holds the display name: the
#              installation fails, and no service of ours runs
# Each msiexec run has a time limit; its /l*v log is kept in the work folder.
set -euo pipefail
scenario=$1
src=$2
build=$3
wine_run=$4
work=$build/package-test
out=$work/out
# The package builds take the same sources the suite was built from.
source "$src/scripts/lib.sh"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
check() {  # check WHAT COMMAND...: the command must succeed
  local what=$1
  shift
  "$@" || fail "$what"
  echo "ok: $what"
}

msiexec_limit=240
group=${HALMO_PREFIX_GROUP:-}
prefix=
[ -z "$group" ] || prefix=$(halmo_group_dir "$build" "$group")/wineprefix
wine() { "$wine_run" "$@" </dev/null; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# msiexec ARGS... LOG: one run, with its time limit and its verbose log.
# Prints the exit status (Windows Installer's result cut to 8 bits).
msiexec() {
  local log=${*: -1} status=0
  local args=("${@:1:$#-1}")
  timeout -k 10 "$msiexec_limit" "$wine_run" msiexec "${args[@]}" /qn /l*v "$(winpath "$log")" \
    </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "msiexec ${args[*]} did not end within ${msiexec_limit} s"
  echo "$status"
}
# reg_value KEY VALUE: the value's data as reg query prints it; fails when
# the key or value is missing (Wine's reg says so on stdout, so only the
# status counts).
reg_value() {
  local text
  text=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
  awk -v v="$2" '$1 == v { $1 = ""; $2 = ""; sub(/^  */, ""); print; found = 1 } END { exit !found }' <<<"$text"
}
key_exists() { wine reg query "$1" >/dev/null 2>&1; }
service_state() {  # RUNNING, STOPPED, ... or "none"
  local text
  text=$(wine sc query Vesk_NurvoD 2>/dev/null | tr -d '\r') || { echo none; return; }
  awk '$1 == "STATE" { print $4; found = 1 } END { if (!found) print "none" }' <<<"$text"
}
# failed_action ACTION LOG: the verbose log shows ACTION ending in failure
# (Windows writes "Return value 3", Wine "Return value 0").
failed_action() {
  grep -a -q -E "^Action ended [^:]*:[^:]*:[^:]*: $1\. Return value (0|3)\.\s*\$" "$2"
}
property() {  # property MSI NAME: a value of the package's Property table
  msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v n="$2" '$1 == n { print $2 }'
}

appid=$(sed -n 's/^#define HALMO_APPID_TEXT "\(.*\)"$/\1/p' "$src/host/Guids.h")
libid=$(sed -n 's/^#define HALMO_LIBID_TEXT "\(.*\)"$/\1/p' "$src/host/Guids.h")
services='HKLM\System\CurrentControlSet\Services'
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
installed() { printf '%s/drive_c/Program Files/Halmo/%s' "$prefix" "$1"; }

# copy_sources DIR: the checkout's files (tracked and untracked, not the
# ignored build trees) in a folder of their own.
copy_sources() {
  rm -rf "$1"
  mkdir -p "$1"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z -co --exclude-standard | xargs -0 cp --parents -t "$1" 2>/dev/null) || true
  else
    tar -C "$src" --exclude=./build -cf - . | tar -C "$1" -xf -
  fi
  [ -f "$1/CMakeLists.txt" ] || fail "no sources copied to $1"
}
# build_release SOURCES [CLOCK...]: the release programs in
# SOURCES/build/release, built with the clock of CLOCK (a command prefix).
build_release() {
  local sources=$1
  shift
  (cd "$sources" && "$@" cmake --preset release -DHALMO_BUILD_BENCH=OFF >/dev/null &&
    "$@" cmake --build build/release --parallel "${HALMO_JOBS:-4}" --target Halmo_01 Halmo_Status >/dev/null) ||
    fail "release build in $sources"
}
package() {  # package SOURCES VERSION OUT
  "$src/scripts/package" --no-build --build-dir "$1/build/release" --version "$2" --out "$3" >/dev/null ||
    fail "scripts/package --version $2"
}

# install_checks VERSION MSI: what an installed package leaves on the machine.
install_checks() {
  local version=$1 msi=$2 code
  check "Halmo_01.exe installed" test -f "$(installed Halmo_01.exe)"
  check "Halmo_Status.exe installed" test -f "$(installed Halmo_Status.exe)"
  check "the installed program is the release build's" cmp -s "$(installed Halmo_01.exe)" "$work/src-a/build/release/bin/Halmo_01.exe"
  check "service: automatic start" test "$(reg_value "$services\\Vesk_NurvoD" Start)" = 0x2
  check "service: LocalSystem" test "$(reg_value "$services\\Vesk_NurvoD" ObjectName)" = LocalSystem
  check "service: the quoted path" test "$(reg_value "$services\\Vesk_NurvoD" ImagePath)" = '"C:\Program Files\Halmo\Halmo_01.exe"'
  check "service RUNNING" test "$(service_state)" = RUNNING
  check "AppID LocalService" test "$(reg_value "HKCR\\AppID\\$appid" LocalService)" = NurvoD
  check "type library registered" key_exists "HKCR\\TypeLib\\$libid\\1.0"
  check "heartbeat written" reg_value "$services\\Vesk_NurvoD\\Heartbeat" ProcessId
  local status=0
  wine "C:\\Program Files\\Halmo\\Halmo_Status.exe" --check watchdog >"$work/$group.status.txt" 2>&1 || status=$?
  check "Halmo_Status.exe --check watchdog exits 0 ($(head -n 1 "$work/$group.status.txt" | tr -d '\r'))" test "$status" -eq 0
  code=$(property "$msi" ProductCode)
  check "Programs and Features: version $version" test "$(reg_value "$uninstall\\$code" DisplayVersion)" = "$version"
  check "Programs and Features: publisher" test "$(reg_value "$uninstall\\$code" Publisher)" = Halmo
}
# remove_checks MSI: what a removal takes, and the log folder it keeps.
remove_checks() {
  local code
  check "service gone" test "$(service_state)" = none
  check "service key gone" bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine_run" "$services\\Vesk_NurvoD"
  check "AppID gone" bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine_run" "HKCR\\AppID\\$appid"
  check "type library gone" bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine_run" "HKCR\\TypeLib\\$libid"
  check "heartbeat gone" bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine_run" "$services\\Vesk_NurvoD\\Heartbeat"
  check "Halmo_01.exe gone" test ! -e "$(installed Halmo_01.exe)"
  check "Halmo_Status.exe gone" test ! -e "$(installed Halmo_Status.exe)"
  check "the log folder stays, with its hour files" bash -c 'ls "$0"/Vesk_NurvoD_Log_*.txt >/dev/null 2>&1' \
    "$(installed Log_Vesk_NurvoDServer)"
  code=$(property "$1" ProductCode)
  check "Programs and Features entry gone" bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine_run" "$uninstall\\$code"
}

case $scenario in
  build)
    rm -rf "$work"
    mkdir -p "$work"
    copy_sources "$work/src-a"
    build_release "$work/src-a"
    package "$work/src-a" 1.0.0 "$out"
    package "$work/src-a" 1.0.1 "$out"
    check "packages built" test -f "$out/Halmo-1.0.0-x64.msi" -a -f "$out/Halmo-1.0.1-x64.msi"
    ;;

  reproducible)
    # Another folder, at another time: the clock three days and five hours
    # on (faketime moves the clock of every process of the build).
    copy_sources "$work/src-b"
    build_release "$work/src-b" faketime -f +77h
    for f in Halmo_01.exe Halmo_Status.exe Halmo_01.exe.debug Halmo_Status.exe.debug; do
      check "$f byte-identical from two folders" cmp "$work/src-a/build/release/bin/$f" "$work/src-b/build/release/bin/$f"
    done
    for f in Halmo_01.exe Halmo_Status.exe; do
      check "$f holds no build folder" bash -c '! grep -a -q -e "$1" -e "$2" "$0"' \
        "$work/src-b/build/release/bin/$f" "$work/src-a" "$work/src-b"
      check "$f is stripped, its debug information beside it" bash -c \
        'x86_64-w64-mingw32-objdump -h "$0" | grep -q gnu_debuglink && ! x86_64-w64-mingw32-objdump -h "$0" | grep -q debug_info && x86_64-w64-mingw32-objdump -h "$0.debug" | grep -q debug_info' \
        "$work/src-b/build/release/bin/$f"
    done
    package "$work/src-b" 1.0.0 "$work/out-b"
    check "the package byte-identical from another build, later" cmp "$out/Halmo-1.0.0-x64.msi" "$work/out-b/Halmo-1.0.0-x64.msi"
    ;;

  tables)
    check "the package's tables pass" bash "$src/tests/packaging/TableCheck.sh" "$out/Halmo-1.0.0-x64.msi"
    # Each fault alone, in a copy: the check must find it.
    faults=(
      "UPDATE CustomAction SET Type = 2130 WHERE Action = 'HalmoRegisterRollback'"
      "UPDATE CustomAction SET Type = 1042 WHERE Action = 'HalmoRegister'"
      "UPDATE CustomAction SET Type = 3154 WHERE Action = 'HalmoRegister'"
      "UPDATE InstallExecuteSequence SET Sequence = 4003 WHERE Action = 'RemoveExistingProducts'"
      "UPDATE InstallExecuteSequence SET Sequence = 6700 WHERE Action = 'HalmoRegister'"
      "UPDATE InstallExecuteSequence SET Sequence = 3600 WHERE Action = 'HalmoUnregister'"
      "UPDATE InstallExecuteSequence SET Sequence = 6050 WHERE Action = 'StartServices'"
    )
    for fault in "${faults[@]}"; do
      cp "$out/Halmo-1.0.0-x64.msi" "$work/fault.msi"
      msibuild "$work/fault.msi" -q "$fault" || fail "msibuild: $fault"
      check "the check finds: $fault" bash -c '! bash "$0" "$1" >/dev/null 2>&1' \
        "$src/tests/packaging/TableCheck.sh" "$work/fault.msi"
    done
    rm -f "$work/fault.msi"
    ;;

  install)
    msi=$out/Halmo-1.0.0-x64.msi
    status=$(msiexec /i "$(winpath "$msi")" "$work/install.log")
    check "msiexec /i exits 0 (got $status)" test "$status" -eq 0
    install_checks 1.0.0 "$msi"
    status=$(msiexec /x "$(winpath "$msi")" "$work/remove.log")
    check "msiexec /x exits 0 (got $status)" test "$status" -eq 0
    remove_checks "$msi"
    ;;

  upgrade)
    old=$out/Halmo-1.0.0-x64.msi
    new=$out/Halmo-1.0.1-x64.msi
    status=$(msiexec /i "$(winpath "$old")" "$work/upgrade-old.log")
    check "1.0.0 installs (got $status)" test "$status" -eq 0
    old_pid=$(reg_value "$services\\Vesk_NurvoD\\Heartbeat" ProcessId) || fail "no heartbeat of 1.0.0"
    status=$(msiexec /i "$(winpath "$new")" "$work/upgrade-new.log")
    check "1.0.1 installs over it (got $status)" test "$status" -eq 0
    install_checks 1.0.1 "$new"
    new_pid=$(reg_value "$services\\Vesk_NurvoD\\Heartbeat" ProcessId)
    check "the new version runs under a new process ($old_pid, then $new_pid)" test "$new_pid" != "$old_pid"
    check "the old product is gone" bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine_run" \
      "$uninstall\\$(property "$old" ProductCode)"
    status=$(msiexec /i "$(winpath "$old")" "$work/downgrade.log")
    check "the downgrade is refused (got $status)" test "$status" -ne 0
    # Wine's log has no launch condition's text (the table check shows it);
    # it shows the condition failing, and nothing installed.
    check "the downgrade stops at the launch conditions" failed_action LaunchConditions "$work/downgrade.log"
    check "the downgrade installs no file" bash -c '! grep -a -q "Action start [^:]*:[^:]*:[^:]*: InstallFiles\." "$0"' \
      "$work/downgrade.log"
    check "1.0.1 still runs" test "$(service_state)" = RUNNING
    status=$(msiexec /x "$(winpath "$new")" "$work/upgrade-remove.log")
    check "msiexec /x exits 0 (got $status)" test "$status" -eq 0
    remove_checks "$new"
    ;;

  failed)
    msi=$out/Halmo-1.0.0-x64.msi
    # Another service holds the display name Vesk_NurvoD: the Service
    # Control Manager refuses ours (1078).
    wine sc create HalmoClash binPath= 'C:\windows\system32\notepad.exe' start= demand displayname= Vesk_NurvoD \
      >/dev/null 2>&1 || fail "the clashing service could not be made"
    check "the clashing service holds the name" test "$(reg_value "$services\\HalmoClash" DisplayName)" = Vesk_NurvoD
    # Where Windows runs the custom action: a window station that nobody
    # sees. A message box there would hold the installation until the limit.
    log=$work/failed.log
    status=0
    timeout -k 10 "$msiexec_limit" "$wine_run" "$build/bin/hidden_station.exe" msiexec /i "$(winpath "$msi")" /qn \
      /l*v "$(winpath "$log")" </dev/null >/dev/null 2>&1 || status=$?
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "the failing installation did not end within ${msiexec_limit} s"
    check "the installation fails (exit $status)" test "$status" -ne 0
    # Wine's log gives no custom action's exit code; -Service's own (1078)
    # is the host's tests' (RegistrationTest).
    check "the -Service action is what failed" failed_action HalmoRegister "$log"
    check "no service of ours runs" test "$(service_state)" != RUNNING
    wine sc delete HalmoClash >/dev/null 2>&1 || true
    ;;

  *)
    fail "unknown scenario $scenario"
    ;;
esac
echo "PASSED: $scenario"
