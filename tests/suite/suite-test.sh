#!/usr/bin/env bash
# Checks of the test suite as a whole.
# Usage: suite-test.sh CASE CTEST BUILD-DIR
set -uo pipefail

case_name=$1 ctest=$2 build=$3
. "$(dirname "$0")/../support/checks.sh" suite

# The names in file that match the extended pattern, shown on failure.
none_match() {
  local what=$1 pattern=$2 file=$3 found
  found=$(LC_ALL=C grep -E -- "$pattern" "$file")
  [ -z "$found" ] || fail "$what:"$'\n'"$found"
}

# Every case of the build is Suite.Test or Suite.Test/row, with a row's own
# name: no printed parameter, which would differ between builds and runs,
# and nothing a terminal or `ctest -R` trips over.
case_test_names() {
  # ctest writes its log into the tree it lists, under the feet of the ctest
  # that runs this case: it lists a copy of the build's test files instead.
  mkdir "$work/tree"
  (cd "$build" && find . -path ./Testing -prune -o -name CTestTestfile.cmake -exec cp --parents {} "$work/tree" \;) ||
    fail "cannot copy the test files of $build"
  "$ctest" --test-dir "$work/tree" -N > "$work/out" 2> "$work/err"
  status=$?
  expect_status 0
  sed -n 's/^ *Test *#[0-9]*: //p' "$work/out" > "$work/names"
  local total
  total=$(sed -n 's/^Total Tests: //p' "$work/out")
  check "cases listed: $(wc -l < "$work/names") of ${total:-none}" \
    [ "${total:-0}" -gt 0 -a "$(wc -l < "$work/names")" -eq "${total:-0}" ]
  none_match "names that print a parameter" 'GetParam|TypeParam' "$work/names"
  none_match "names that hold an object's bytes" 'byte object' "$work/names"
  none_match "names with a byte that is not printable" '[^[:print:]]' "$work/names"
  none_match "rows named by their number only" '/[0-9]+$' "$work/names"
}

run_case "$case_name"
