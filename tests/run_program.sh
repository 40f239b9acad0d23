#!/usr/bin/env bash
# Runs the program given as the command line (for example: person, or wine person.exe)
# with standard output a file, closed, a broken pipe and a full device, and checks
# that each run prints exactly the two record lines or nothing, silently, with status 0.
set -u
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM [ARG...]" >&2; exit 2; }

expected=$'{Orim Quorst 21}\n{Malun Zendry 22}\n'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME STATUS [EXPECTED-STDOUT-FILE]
check() {
  local name=$1 status=$2 out=${3:-}
  local problem=""
  [ "$status" -eq 0 ] || problem+=" status $status;"
  [ -s "$work/err" ] && problem+=" standard error: $(head -c 200 "$work/err");"
  if [ -n "$out" ] && [ "$(od -An -c "$out")" != "$(printf '%s' "$expected" | od -An -c)" ]; then
    problem+=" standard output: $(od -An -c "$out" | head -c 300);"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name:$problem"
    failures=$((failures + 1))
  else
    echo "ok   $name: status $status${out:+, $(wc -c <"$out") bytes}, standard error empty"
  fi
}

"$@" >"$work/out" 2>"$work/err" </dev/null
check "output to a file" $? "$work/out"

"$@" extra --arguments -x '' >"$work/out" 2>"$work/err" </dev/null
check "extra arguments" $? "$work/out"

"$@" >&- 2>"$work/err" </dev/null
check "output closed" $?

# A pipe whose every reader has closed before the program starts.
mkfifo "$work/fifo"
exec {keep}<>"$work/fifo" {reader}<"$work/fifo" {writer}>"$work/fifo"
exec {keep}<&- {reader}<&-
"$@" >&"$writer" 2>"$work/err" </dev/null
status=$?
exec {writer}>&-
check "output a pipe with no reader" "$status"

"$@" >/dev/full 2>"$work/err" </dev/null
check "output a full device" $?

[ "$failures" -eq 0 ]
