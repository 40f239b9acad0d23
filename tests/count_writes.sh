#!/usr/bin/env bash
# Traces the write calls of the program given as the command line (person, or wine
# person.exe) in one case of cases/writes.txt, its standard output a file:
#   two-writes   exactly two writes to standard output, one record line each: 17 and
#                then 18 bytes;
#   first-fails  the first of those writes made to fail: the second line is written all
#                the same, and the run ends with status 1 and one line on standard
#                error, in one write, that names the error;
#   first-takes-nothing
#                the first write made to take nothing and report no error: that line
#                fails, and is not tried again, the second is written all the same,
#                and the run ends with status 1 and the error's one line.
# Under Wine each WriteFile is one write on the Linux side, to a descriptor of Wine's
# choosing, so the writes are picked by the file.
#
# Usage: count_writes.sh CASE PROGRAM [ARG...]
# Prints "ok ..." and exits 0, or "FAIL ..." and exits 1.
# shellcheck source=testing.sh
. "$(dirname "$0")/testing.sh"
[ $# -gt 1 ] || { echo "usage: $0 CASE PROGRAM [ARG...]" >&2; exit 2; }
kase=$1
shift
# A Windows program, which runs under Wine.
wine=false
case ${!#} in *.exe) wine=true ;; esac
case $kase in
  two-writes)
    traced -f -qq -y -e trace=write,writev,pwrite64,pwritev,pwritev2 -o "$work/trace" \
      "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    tracer_lived "$work/err"
    [ "$status" -eq 0 ] || fail "the traced run: $(outcome "$status"), not status 0"
    grep -F "<$work/out>," "$work/trace" | sed -E 's/^[0-9]+ +//; s/\([0-9]+<[^>]*>, /(OUT, /' \
      >"$work/writes"
    expected='write(OUT, "{Orim Quorst 21}\n", 17) = 17
write(OUT, "{Malun Zendry 22}\n", 18) = 18'
    [ "$(cat "$work/writes")" = "$expected" ] ||
      fail "the write calls to standard output $(quoted <"$work/writes"), not the two of 17 and 18" \
        "bytes $(printf '%s' "$expected" | quoted)"
    echo "ok   $(tr '\n' ' ' <"$work/writes")"
    ;;
  first-fails)
    # shellcheck disable=SC2094 # strace's -P names the files that the program writes
    traced -f -qq -y -o "$work/trace" -P "$work/out" -P "$work/err" -e trace=write,writev \
      -e inject=write:error=EIO:when=1 "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    tracer_lived "$work/err"
    error_writes=$(grep -c -F "<$work/err>," "$work/trace")
    # Wine gives the Linux error as Windows's own for a device that is not ready.
    if $wine; then
      error="person: write error: Not ready"
    else
      error="person: write error: Input/output error"
    fi
    problem=""
    [ "$status" -eq 1 ] || problem+=" $(outcome "$status"), not status 1;"
    cmp -s "$work/err" <(printf '%s\n' "$error") ||
      problem+=" standard error $(said "$work/err"), not $(printf '%s\n' "$error" | quoted);"
    [ "$error_writes" -eq 1 ] || problem+=" $error_writes writes to standard error, not 1;"
    second=$'{Malun Zendry 22}\n'
    cmp -s "$work/out" <(printf '%s' "$second") ||
      problem+=" standard output $(quoted <"$work/out"), not $(printf '%s' "$second" | quoted);"
    [ -z "$problem" ] || fail "the first write failing:$problem"
    echo "ok   the second line written, status 1, standard error in one write: $error"
    ;;
  first-takes-nothing)
    # A stream that takes nothing and reports no error would never take the rest: a try
    # again would take the line, here, where a stream that always takes nothing would
    # never end. Wine itself tries such a write again without end, so not under Wine.
    # shellcheck disable=SC2094 # strace's -P names the file that the program writes
    traced -f -qq -o "$work/trace" -P "$work/out" -e trace=write -e inject=write:retval=0:when=1 \
      "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    tracer_lived "$work/err"
    error="person: write error: Input/output error"
    second=$'{Malun Zendry 22}\n'
    problem=""
    [ "$status" -eq 1 ] || problem+=" $(outcome "$status"), not status 1;"
    cmp -s "$work/err" <(printf '%s\n' "$error") ||
      problem+=" standard error $(said "$work/err"), not $(printf '%s\n' "$error" | quoted);"
    tries=$(grep -c 'write(.*"{Orim Quorst 21}\\n"' "$work/trace")
    [ "$tries" -eq 1 ] || problem+=" the first line's write made $tries times, not once;"
    cmp -s "$work/out" <(printf '%s' "$second") ||
      problem+=" standard output $(quoted <"$work/out"), not $(printf '%s' "$second" | quoted);"
    [ -z "$problem" ] || fail "the first write taking nothing:$problem"
    echo "ok   the first line not tried again, the second written, status 1: $error"
    ;;
  *) echo "$0: no such case: $kase" >&2; exit 2 ;;
esac
