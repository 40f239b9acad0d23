#!/usr/bin/env bash
# Traces the program's write calls and checks that standard output gets exactly
# two, one record line each: 17 and then 18 bytes.
set -u
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM [ARG...]" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

strace -f -qq -e trace=write,writev,pwrite64,pwritev,pwritev2 -o "$work/trace" "$@" >"$work/out" || exit 1
grep -E '^([0-9]+ +)?(write|writev|pwrite64|pwritev|pwritev2)\(1,' "$work/trace" >"$work/writes"
cat "$work/writes"
sizes=$(sed -E 's/.*, ([0-9]+)\) += [0-9-]+.*/\1/' "$work/writes" | tr '\n' ' ')
if [ "$sizes" != "17 18 " ] || grep -qv '^\(.* \)\?write(1,' "$work/writes"; then
  echo "FAIL: expected two write calls of 17 and 18 bytes to standard output, saw: $sizes"
  exit 1
fi
echo "ok   two writes to standard output, of 17 and 18 bytes"
