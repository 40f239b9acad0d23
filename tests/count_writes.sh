#!/usr/bin/env bash
# Traces the write calls of the program given as the command line (person, or wine
# person.exe) in one case of cases/writes.txt, its standard output a file:
#   one-per-line  one write to standard output for each line of the program's output
#                 (output.txt), of just that line's bytes;
#   first-fails   the first of those writes made to fail: the other lines are written
#                 all the same, and the run ends with status 1 and one line on standard
#                 error, in one write, that names the error;
#   first-takes-nothing
#                 the first write made to take nothing and report no error: that line
#                 fails, and is not tried again, the others are written all the same,
#                 and the run ends with status 1 and the error's one line.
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

# Bytes as strace -xx writes them, each as \xHH; -s 4096 writes them whole.
hex() { od -An -tx1 -v | tr -d ' \n' | sed 's/../\\x&/g'; }

# Reads the writes to FILE in the trace, of any kind that it traced, into $work/writes,
# a line each: the bytes, as strace -xx wrote them, and the result, its error's name
# where it failed ("\x7b...\x0a 17", "\x7b...\x0a -1 EIO").
writes_to() {
  read_trace --path "$1" write writev pwrite64 pwritev pwritev2
  awk -F '\t' '{ bytes = $6; gsub(/^"|"$/, "", bytes); print bytes, $3 ($4 == "-" ? "" : " " $4) }' \
    "$work/calls" >"$work/writes"
}

# The writes that one line a write makes, the first with the result FIRST, the others
# each taking its line.
wanted_writes() {
  local line number=0 first=$1 LC_ALL=C
  while IFS= read -r line; do
    line+=$'\n'
    number=$((number + 1))
    printf '%s %s\n' "$(printf '%s' "$line" | hex)" "$([ "$number" -eq 1 ] && [ -n "$first" ] &&
      echo "$first" || echo "${#line}")"
  done <<<"${output%$'\n'}"
}

# A list of writes as writes_to gives it, in words: "{Orim Quorst 21}\n" = 17, ...
in_words() {
  local bytes result words=""
  while read -r bytes result; do
    words+="$(printf '%b' "$bytes" | quoted) = $result, "
  done
  printf '[%s]' "${words%, }"
}

want_writes() {
  local got wanted
  writes_to "$work/out"
  got=$(cat "$work/writes")
  wanted=$(wanted_writes "${1:-}")
  [ "$got" = "$wanted" ] || problems+="; the writes to standard output $(in_words <<<"$got"), not $(in_words <<<"$wanted") $from_output"
}

# Every line but the first.
rest=${output#"$first_line"}

runnable "${!#}"
case $kase in
  one-per-line)
    traced -y -xx -s 4096 -e trace=write,writev,pwrite64,pwritev,pwritev2 "$@" >"$work/out" \
      2>"$work/err" </dev/null
    status=$?
    trace_ended "$status" "$work/err"
    want_status "$status" 0
    want_writes
    judged "$(in_words <"$work/writes")"
    ;;
  first-fails)
    # shellcheck disable=SC2094 # strace's -P names the files that the program writes
    traced -y -xx -s 4096 -P "$work/out" -P "$work/err" -e trace=write,writev \
      -e inject=write:error=EIO:when=1 "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    trace_ended "$status" "$work/err"
    # Wine gives the Linux error as Windows's own for a device that is not ready.
    if $wine; then
      error="person: write error: Not ready"
    else
      error="person: write error: Input/output error"
    fi
    want_status "$status" 1
    want_bytes "standard error" "$work/err" "$error"$'\n' said
    writes_to "$work/err"
    want "writes to standard error:" "$(wc -l <"$work/writes")" 1
    want_writes "-1 EIO"
    want_output "$work/out" "$rest"
    judged "the other lines written, status 1, standard error in one write: $error"
    ;;
  first-takes-nothing)
    # A stream that takes nothing and reports no error would never take the rest: a try
    # again would take the line, here, where a stream that always takes nothing would
    # never end. Wine itself tries such a write again without end, so not under Wine.
    # shellcheck disable=SC2094 # strace's -P names the file that the program writes
    traced -y -xx -s 4096 -P "$work/out" -e trace=write -e inject=write:retval=0:when=1 "$@" \
      >"$work/out" 2>"$work/err" </dev/null
    status=$?
    trace_ended "$status" "$work/err"
    error="person: write error: Input/output error"
    want_status "$status" 1
    want_bytes "standard error" "$work/err" "$error"$'\n' said
    want_writes 0
    want_output "$work/out" "$rest"
    judged "the first line not tried again, the others written, status 1: $error"
    ;;
  *) echo "$0: no such case: $kase" >&2; exit 2 ;;
esac
