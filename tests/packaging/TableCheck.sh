#!/usr/bin/env bash
# The package's tables, read with msiinfo: what Wine's msiexec cannot show.
# Wine runs no rollback action, ignores "no impersonation" and runs
# RemoveExistingProducts at once wherever it is sequenced, so a package that
# Wine installs well may still fail on Windows. This checks, of MSI:
# - the execute sequence: every standard action is one this package means to
#   use, and they stand in the standard order; RemoveExistingProducts comes
#   right after InstallInitialize (the whole old product goes first);
# - every deferred or rollback custom action lies between InstallInitialize
#   and InstallFinalize, -Service after InstallFiles and before
#   StartServices with its rollback right before it, -UnregServer after
#   StopServices and before RemoveFiles;
# - the custom actions' types: the installed Halmo_01.exe, in the script,
#   not impersonated, rollback where meant, the return checked for -Service;
# - the service is started and stopped by ServiceControl, never made by the
#   ServiceInstall table; a 64-bit, per-machine package.
# Prints each finding; exits 1 when one fails.
set -uo pipefail
msi=$1
failures=0
bad() {
  echo "table check: $*" >&2
  failures=$((failures + 1))
}
# rows TABLE: the table's rows, tab-separated, without msiinfo's three
# header lines; fields TABLE: the same with the unit separator between the
# fields, for read (which merges runs of tabs, and so loses empty fields).
rows() { msiinfo export "$msi" "$1" 2>/dev/null | tr -d '\r' | tail -n +4; }
fields() { rows "$1" | tr '\t' '\037'; }

declare -A seq cond
while IFS=$'\037' read -r action condition number; do
  [ -n "$action" ] || continue
  seq[$action]=$number
  cond[$action]=$condition
done < <(fields InstallExecuteSequence)
[ ${#seq[@]} -gt 0 ] || { echo "table check: no InstallExecuteSequence in $msi" >&2; exit 1; }

# The standard actions this package uses, in the Windows Installer's
# standard order (its suggested sequence numbers).
standard=(FindRelatedProducts LaunchConditions ValidateProductID CostInitialize FileCost CostFinalize
  MigrateFeatureStates InstallValidate InstallInitialize RemoveExistingProducts ProcessComponents
  UnpublishFeatures StopServices DeleteServices RemoveFiles InstallFiles StartServices RegisterUser
  RegisterProduct PublishFeatures PublishProduct InstallFinalize)
declare -A known
previous= previous_number=-1
for action in "${standard[@]}"; do
  known[$action]=1
  [ -n "${seq[$action]:-}" ] || { bad "standard action $action missing"; continue; }
  if [ "${seq[$action]}" -le "$previous_number" ]; then
    bad "$action (${seq[$action]}) does not come after $previous ($previous_number)"
  fi
  previous=$action
  previous_number=${seq[$action]}
done

declare -A type source target
while IFS=$'\037' read -r action number from what _; do
  [ -n "$action" ] || continue
  type[$action]=$number
  source[$action]=$from
  target[$action]=$what
done < <(fields CustomAction)
for action in "${!seq[@]}"; do
  [ -n "${known[$action]:-}" ] || [ -n "${type[$action]:-}" ] || bad "unexpected standard action $action in the sequence"
done

init=${seq[InstallInitialize]:-0}
final=${seq[InstallFinalize]:-0}
# No action may come between InstallInitialize and RemoveExistingProducts.
for action in "${!seq[@]}"; do
  if [ "${seq[$action]}" -gt "$init" ] && [ "${seq[$action]}" -lt "${seq[RemoveExistingProducts]:-0}" ]; then
    bad "$action comes between InstallInitialize and RemoveExistingProducts"
  fi
done
[ "${seq[RemoveExistingProducts]:-0}" -gt "$init" ] || bad "RemoveExistingProducts is not after InstallInitialize"

# Each custom action: type, what it runs, and where it stands.
# Types: 18 = a program installed by the package (Source: its File key),
# +64 return ignored, +256 rollback, +1024 in the script (deferred),
# +2048 not impersonated.
expect_action() {  # NAME TYPE TARGET CONDITION AFTER BEFORE
  local name=$1
  [ -n "${type[$name]:-}" ] || { bad "custom action $name missing"; return; }
  [ "${type[$name]}" = "$2" ] || bad "$name has type ${type[$name]}, not $2"
  [ "${source[$name]}" = Halmo_01.exe ] || bad "$name runs ${source[$name]}, not the installed Halmo_01.exe"
  [ "${target[$name]}" = "$3" ] || bad "$name runs with \"${target[$name]}\", not \"$3\""
  [ -n "${seq[$name]:-}" ] || { bad "$name not in the execute sequence"; return; }
  [ "${cond[$name]}" = "$4" ] || bad "$name has the condition \"${cond[$name]}\", not \"$4\""
  [ "${seq[$name]}" -gt "${seq[$5]:-999999}" ] || bad "$name (${seq[$name]}) is not after $5"
  [ "${seq[$name]}" -lt "${seq[$6]:-0}" ] || bad "$name (${seq[$name]}) is not before $6"
}
expect_action HalmoRegister 3090 -Service 'NOT REMOVE~="ALL"' InstallFiles StartServices
expect_action HalmoRegisterRollback 3410 -UnregServer 'NOT REMOVE~="ALL"' InstallFiles HalmoRegister
expect_action HalmoUnregister 3154 -UnregServer 'REMOVE~="ALL"' StopServices RemoveFiles
# The rollback must be scheduled right before the action it undoes.
for action in "${!seq[@]}"; do
  if [ "${seq[$action]}" -gt "${seq[HalmoRegisterRollback]:-0}" ] && [ "${seq[$action]}" -lt "${seq[HalmoRegister]:-0}" ]; then
    bad "$action comes between HalmoRegisterRollback and HalmoRegister"
  fi
done
for action in "${!type[@]}"; do
  [ -n "${seq[$action]:-}" ] || continue
  if (( ${type[$action]} & 1024 )) && { [ "${seq[$action]}" -le "$init" ] || [ "${seq[$action]}" -ge "$final" ]; }; then
    bad "deferred action $action (${seq[$action]}) outside InstallInitialize ($init) .. InstallFinalize ($final)"
  fi
done

# The service: started at install, stopped at install and removal, waited
# for; made by -Service, so no ServiceInstall rows.
control=$(rows ServiceControl)
[ "$(cut -f2,3,5,6 <<<"$control")" = $'Vesk_NurvoD\t35\t1\tHost' ] ||
  bad "ServiceControl is not Vesk_NurvoD, start at install, stop at install and removal (35), wait, component Host: [$control]"
[ -z "$(rows ServiceInstall)" ] || bad "the ServiceInstall table has rows"

# 64-bit, per machine, into Program Files\Halmo.
msiinfo suminfo "$msi" | grep -q '^Template: x64;1033$' || bad "the summary's template is not x64;1033"
rows Property | grep -q $'^ALLUSERS\t1$' || bad "ALLUSERS is not 1 (per machine)"
rows Directory | grep -q $'^INSTALLDIR\tProgramFiles64Folder\tHalmo$' || bad "INSTALLDIR is not ProgramFiles64Folder\\Halmo"
while IFS=$'\037' read -r component _ _ attributes _; do
  (( attributes & 256 )) || bad "component $component is not 64-bit"
done < <(fields Component)
rows LaunchCondition | grep -q 'NOT HALMO_NEWER_FOUND' || bad "no launch condition refuses a downgrade"

if [ "$failures" -ne 0 ]; then
  echo "table check: $failures finding(s) in $msi" >&2
  exit 1
fi
echo "table check: $msi passes"
