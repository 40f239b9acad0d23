#!/usr/bin/env bash
# Runs the unit tests given as the command line (for example: person_tests, or wine
# person_tests.exe) and passes when they pass and at least one of them ran: an emulator
# that cannot start them may print nothing and exit 0.
set -u
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" | tee "$output"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$output"; then
  echo "FAIL: no unit test ran"
  exit 1
fi
