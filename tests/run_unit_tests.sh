#!/usr/bin/env bash
# Runs the unit tests of the program given as the command line (person_tests, or wine
# person_tests.exe), under a limit of its own:
#   FILTER          the cases that FILTER selects (GoogleTest's --gtest_filter), which
#                   must pass, at least one of them having run: an emulator that cannot
#                   start the program may print nothing and exit 0
#   --registered FILE
#                   the list of cases that the program gives (--gtest_list_tests): each
#                   must be one that a filter of FILE selects, a line each, the filters
#                   of the tests that the configure registered
# A run that printed nothing, so that the program never started, is tried once more;
# where it prints nothing again, the case fails with its status and what Wine said.
#
# Usage: run_unit_tests.sh FILTER PROGRAM [ARG...]
#        run_unit_tests.sh --registered FILE PROGRAM [ARG...]
# shellcheck source=testing.sh
. "$(dirname "$0")/testing.sh"
if [ $# -lt 2 ] || { [ "$1" = --registered ] && [ $# -lt 3 ]; }; then
  echo "usage: $0 FILTER|--registered FILE PROGRAM [ARG...]" >&2
  exit 2
fi
filter="" registered=""
if [ "$1" = --registered ]; then
  registered=$2
  shift 2
else
  filter=$1
  shift
fi
runnable "${!#}"

# Runs the program with its arguments, its output in $work/output, shown as it comes,
# and its standard error, Wine's own errors among them, in $work/err, shown after it.
run() {
  WINEDEBUG=fixme-all limited "$@" 2>"$work/err" | tee "$work/output"
  status=${PIPESTATUS[0]}
  cat "$work/err"
}
for try in 1 2; do
  if [ -n "$registered" ]; then
    run "$@" --gtest_list_tests
  else
    run "$@" --gtest_filter="$filter"
  fi
  [ -s "$work/output" ] || [ "$status" -eq 124 ] || [ "$try" -eq 2 ] || {
    echo "the unit tests printed nothing, $(outcome "$status"): they never started, and are tried once more"
    continue
  }
  break
done
[ -s "$work/output" ] ||
  fail "the unit tests printed nothing twice, the second time $(outcome "$status"); standard error $(said "$work/err")"
[ "$status" -eq 0 ] || fail "the unit tests: $(outcome "$status")"

if [ -z "$registered" ]; then
  grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$work/output" || fail "no unit test ran"
  exit 0
fi
# The list: each suite on a line of its own ("Cases/PersonTextTest."), then each of its
# cases, indented ("  GivesExactBytes/FirstSampleWrong"), either with a comment of its
# type or parameter; Wine's lines end in CR LF.
mapfile -t filters <"$registered"
cases=0 unregistered=()
while IFS= read -r line; do
  line=${line%$'\r'}
  line=${line%%  #*}
  case $line in
    "  "*)
      name=$suite${line#  }
      cases=$((cases + 1))
      found=false
      for pattern in "${filters[@]}"; do
        # shellcheck disable=SC2053 # a filter is a pattern
        [[ $name == $pattern ]] && found=true && break
      done
      $found || unregistered+=("$name")
      ;;
    *.) suite=$line ;;
  esac
done <"$work/output"
[ "$cases" -gt 0 ] || fail "the unit tests list no case: $(quoted <"$work/output")"
[ ${#unregistered[@]} -eq 0 ] ||
  fail "the unit tests' program lists cases that no test runs, whose headers" \
    "tests/CMakeLists.txt does not read: ${unregistered[*]}"
judged "each of the $cases cases that the unit tests' program lists is run by a test of its own"
