#!/usr/bin/env bash
# Traces the write calls of the program given as the command line (for example: person,
# or wine person.exe) and checks that its standard output, a file, gets exactly two, one
# record line each: 17 and then 18 bytes. Under Wine each WriteFile is one write on the
# Linux side, to a descriptor of Wine's choosing, so the writes are picked by the file.
# Then makes the first of those writes fail and checks that the second line is written
# all the same, and that the run ends with status 1 and one line on standard error, in
# one write, that names the error; and, but under Wine, makes every write take nothing.
set -u
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM [ARG...]" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# A Windows program, which runs under Wine.
wine=false
case ${!#} in *.exe) wine=true ;; esac
# Each run's own limit, which the test's covers.
seconds=20
limited() { timeout -k 5 "$seconds" "$@"; }

# Standard input in double quotes, its line feeds as \n.
quoted() { printf '"%s"' "$(head -c 200 | sed -z 's/\n/\\n/g')"; }

limited strace -f -qq -y -e trace=write,writev,pwrite64,pwritev,pwritev2 -o "$work/trace" \
  "$@" >"$work/out" </dev/null || { echo "FAIL the traced run: status $? (124: not ended within $seconds s)"; exit 1; }
grep -F "<$work/out>," "$work/trace" | sed -E 's/^[0-9]+ +//; s/\([0-9]+<[^>]*>, /(OUT, /' \
  >"$work/writes"
cat "$work/writes"
expected='write(OUT, "{Orim Quorst 21}\n", 17) = 17
write(OUT, "{Malun Zendry 22}\n", 18) = 18'
if [ "$(cat "$work/writes")" = "$expected" ]; then
  echo "ok   two writes to standard output, of 17 and 18 bytes"
else
  echo "FAIL: expected two write calls to standard output, of 17 and 18 bytes"
  failures=$((failures + 1))
fi

limited strace -f -qq -y -o "$work/trace" -P "$work/out" -P "$work/err" -e trace=write,writev \
  -e inject=write:error=EIO:when=1 "$@" >"$work/out" 2>"$work/err" </dev/null
status=$?
error_writes=$(grep -c -F "<$work/err>," "$work/trace")
# Wine gives the Linux error as Windows's own for a device that is not ready.
if $wine; then
  error="person: write error: Not ready"
else
  error="person: write error: Input/output error"
fi
problem=""
[ "$status" -eq 1 ] || problem+=" status $status, not 1 (124: not ended within $seconds s);"
[ "$(cat "$work/err")" = "$error" ] && [ "$(wc -l <"$work/err")" -eq 1 ] ||
  problem+=" standard error $(quoted <"$work/err"), not the line \"$error\";"
[ "$error_writes" -eq 1 ] || problem+=" $error_writes writes to standard error, not 1;"
cmp -s "$work/out" <(printf '{Malun Zendry 22}\n') ||
  problem+=" standard output: $(od -An -c "$work/out" | head -c 300), not the second line;"
if [ -z "$problem" ]; then
  echo "ok   the first write failing: the second line is written, status 1, standard error" \
    "in one write: $error"
else
  echo "FAIL the first write failing:$problem"
  failures=$((failures + 1))
fi

# A stream that takes nothing and reports no error would never take the rest: each line
# fails at once. Wine itself tries such a write again without end, so not under Wine.
if ! $wine; then
  limited strace -f -qq -o /dev/null -P "$work/out" -e trace=write -e inject=write:retval=0 \
    "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  error="person: write error: Input/output error"
  if [ "$status" -eq 1 ] && [ "$(cat "$work/err")" = "$error" ]; then
    echo "ok   every write taking nothing: status 1, standard error: $error"
  else
    echo "FAIL every write taking nothing: status $status, not 1 (124: not ended within" \
      "$seconds s); standard error $(quoted <"$work/err"), not the line \"$error\""
    failures=$((failures + 1))
  fi
fi
[ "$failures" -eq 0 ]
