# The shell-script tests' common part: a work folder of the test's own (open
# to nobody when root runs the test, since the daemon's commands then run as
# nobody), checks that count failures, and the running of a case.  Source it
# with the test's name:
#   . checks.sh NAME
# and end the script with  run_case CASE.
nobody=65534
# ctest's SKIP_RETURN_CODE: a case that cannot run here.
skipped=77
work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
root=false
if [ "$(id -u)" -eq 0 ]; then
  root=true
  chown $nobody:$nobody "$work"
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
not() { ! "$@"; }
has_line() { grep -qFx -- "$2" "$1"; }
has_text() { grep -qF -- "$2" "$1"; }
lines_of() { [ "$(wc -l < "$1")" -eq "$2" ]; }
# Until the command succeeds: what a case waits for comes when it comes, so
# this is a guard of a minute for a loaded machine, not a measure.
eventually() {
  local i
  for i in $(seq 1200); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}
# The process is gone, not even a zombie left of it.
ended() { ! kill -0 "$1" 2> /dev/null; }
# The exit status of the last program run, in $status.
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
# A program of the build as one command.  In a cross build, where
# $TAGWATCH_EMULATOR holds the emulator and its options, that is a script
# that runs a copy of the program through the emulator, with the script's
# own path as the program's name; the copy lies in the work folder, which
# nobody can reach even when the build cannot.
program_command() {
  if [ -z "${TAGWATCH_EMULATOR-}" ]; then
    echo "$1"
    return
  fi
  local dir name=${1##*/}
  dir=$(mktemp -d "$work/emulated.XXXXXX") && chmod 0755 "$dir" && install -m 0755 "$1" "$dir/$name.elf" || return 1
  printf '#!/usr/bin/env bash\nexec %s -0 "$0" %q "$@"\n' "$TAGWATCH_EMULATOR" "$dir/$name.elf" > "$dir/$name"
  chmod 0755 "$dir/$name"
  echo "$dir/$name"
}
# Ends the test: on failure it shows what the programs run said.
finish() {
  if [ $failures -ne 0 ]; then
    for f in "$work"/out "$work"/err "$work"/syslog; do
      [ -f "$f" ] && { echo "--- ${f##*/}:"; cat "$f"; } >&2
    done
    exit 1
  fi
  exit 0
}
# A case that cannot run here ends with its reason, as scripts/skipped-cases
# reads it.
skip() { echo "skipped: $*"; exit $skipped; }
needs_root() { $root || { echo "needs root: $*"; exit $skipped; }; }
# Runs the function case_CASE, then ends the test.
run_case() {
  if ! declare -F "case_$1" > /dev/null; then
    echo "no such case: $1" >&2
    exit 2
  fi
  "case_$1"
  finish
}
