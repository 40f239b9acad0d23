#!/usr/bin/env bash
# Runs the unit tests given as the command line (for example: person_tests, or wine
# person_tests.exe) and passes when they pass and at least one of them ran: an emulator
# that cannot start them may print nothing and exit 0. Their run has a limit of its own,
# which the test's covers.
set -u
seconds=120
output=$(mktemp)
trap 'rm -f "$output"' EXIT
timeout -k 5 "$seconds" "$@" | tee "$output"
status=${PIPESTATUS[0]}
[ "$status" -ne 124 ] || { echo "FAIL: the unit tests had not ended within $seconds s"; exit 1; }
[ "$status" -eq 0 ] || exit "$status"
if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$output"; then
  echo "FAIL: no unit test ran"
  exit 1
fi
