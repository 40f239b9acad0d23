#!/usr/bin/env bash
# Runs the program given as the command line (for example: person, or wine person.exe)
# with standard output a file, closed, a broken pipe, a full device, a full non-blocking
# pipe or socket, and a file under a size limit, and checks that each run prints what
# the output could take of the two record lines, silently, with status 0.
#   --no-size-limit  leaves out the size limit (which would stop valgrind itself);
#   --windows NOWAIT the program is a Windows one: no size limit (which would stop Wine),
#                    none of Linux's own cases below, and a full PIPE_NOWAIT pipe made
#                    by NOWAIT.
set -u
size_limit=true
windows_pipe=""
while [ $# -gt 0 ]; do
  case $1 in
    --no-size-limit) size_limit=false; shift ;;
    --windows) size_limit=false; windows_pipe=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--no-size-limit] [--windows NOWAIT] PROGRAM [ARG...]" >&2; exit 2; }
here=$(dirname "$0")

expected=$'{Orim Quorst 21}\n{Malun Zendry 22}\n'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME STATUS [STDOUT-FILE [EXPECTED-BYTES, by default the two lines]]
check() {
  local name=$1 status=$2 out=${3:-} want=${4-$expected}
  local problem=""
  [ "$status" -eq 0 ] || problem+=" status $status;"
  [ -s "$work/err" ] && problem+=" standard error: $(head -c 200 "$work/err");"
  if [ -n "$out" ] && [ "$(od -An -c "$out")" != "$(printf '%s' "$want" | od -An -c)" ]; then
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

# A full non-blocking output, and what its reader does once the program waits for room
# (nonblocking_output.py's actions). Where the reader reads, it must get both lines.
# Some cases are Linux's alone: the Windows program calls no poll, and a Unix socket is
# no Windows stream (under Wine a write to one that is shut while it waits never ends,
# in Wine's own wait).
while read -r action option systems name; do
  [ "$systems" = linux ] && [ -n "$windows_pipe" ] && continue
  [ "$option" = - ] && option=""
  python3 "$here/nonblocking_output.py" $option "$action" "$work/out" "$@" 2>"$work/err" </dev/null
  status=$?
  case $action in
    read*) check "output $name" "$status" "$work/out" ;;
    *) check "output $name" "$status" ;;
  esac
done <<'EOF'
read         -              all   a full non-blocking pipe, read once the program waits
read         --failing-poll linux a full non-blocking pipe whose poll fails, read once the program waits
read-late    -              all   a full non-blocking pipe, read 3 s after the program began to wait
leave        -              all   a full non-blocking pipe, left unread once the program waits
stop-reading -              linux a full non-blocking stream socket whose peer stops reading while the program waits
stop-sending -              linux a full non-blocking seqpacket socket shut for sending while the program waits
EOF

# A Windows parent's pipe in non-blocking mode, full but for the first line.
if [ -n "$windows_pipe" ]; then
  "${@:1:$#-1}" "$windows_pipe" "${!#}" >"$work/out" 2>"$work/err" </dev/null
  check "output a full PIPE_NOWAIT named pipe, read 3 s after the program began to wait" $? "$work/out"
fi

if $size_limit; then
  for limit in 0 20; do
    prlimit --fsize=$limit "$@" >"$work/out" 2>"$work/err" </dev/null
    check "output a file limited to $limit bytes" $? "$work/out" "${expected:0:limit}"
  done
fi

[ "$failures" -eq 0 ]
