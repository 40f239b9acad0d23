#!/usr/bin/env bash
# Traces the write calls of the program given as the command line (for example: person,
# or wine person.exe) and checks that its standard output, a file, gets exactly two, one
# record line each: 17 and then 18 bytes. Under Wine each WriteFile is one write on the
# Linux side, to a descriptor of Wine's choosing, so the writes are picked by the file.
set -u
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM [ARG...]" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

strace -f -qq -y -e trace=write,writev,pwrite64,pwritev,pwritev2 -o "$work/trace" \
  "$@" >"$work/out" </dev/null || exit 1
grep -F "<$work/out>," "$work/trace" | sed -E 's/^[0-9]+ +//; s/\([0-9]+<[^>]*>, /(OUT, /' \
  >"$work/writes"
cat "$work/writes"
expected='write(OUT, "{Orim Quorst 21}\n", 17) = 17
write(OUT, "{Malun Zendry 22}\n", 18) = 18'
if [ "$(cat "$work/writes")" != "$expected" ]; then
  echo "FAIL: expected two write calls to standard output, of 17 and 18 bytes"
  exit 1
fi
echo "ok   two writes to standard output, of 17 and 18 bytes"
