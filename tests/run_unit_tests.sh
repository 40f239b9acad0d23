#!/usr/bin/env bash
# Runs the unit tests that FILTER selects (GoogleTest's --gtest_filter) of the program
# given as the command line (person_tests, or wine person_tests.exe), and passes when
# they pass and at least one of them ran: an emulator that cannot start them may print
# nothing and exit 0. The run has a limit of its own.
#
# Usage: run_unit_tests.sh FILTER PROGRAM [ARG...]
# shellcheck source=testing.sh
. "$(dirname "$0")/testing.sh"
[ $# -gt 1 ] || { echo "usage: $0 FILTER PROGRAM [ARG...]" >&2; exit 2; }
filter=$1
shift
limited "$@" --gtest_filter="$filter" | tee "$work/output"
status=${PIPESTATUS[0]}
[ "$status" -ne 124 ] || fail "the unit tests: $(outcome "$status")"
[ "$status" -eq 0 ] || exit "$status"
if grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$work/output"; then
  exit 0
fi
fail "no unit test ran"
