#!/usr/bin/env bash
# Runs the program given as the command line (for example: person, or wine person.exe)
# with standard output a file, closed, a broken pipe, a full device, a full non-blocking
# pipe or socket, and a file under a size limit, and checks that each run prints what
# the output could take of the two record lines, with the status and the one line on
# standard error that the output's failure calls for: status 0 and nothing when every
# line was taken or the reader has gone, status 1 and the system's text otherwise.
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
# The system's own texts: Wine's for a closed handle and a full disk are its own.
if [ -n "$windows_pipe" ]; then
  bad_descriptor="Invalid handle" no_space="Disk full"
else
  bad_descriptor="Bad file descriptor" no_space="No space left on device"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Standard input in double quotes, its line feeds as \n.
quoted() { printf '"%s"' "$(head -c 200 | sed -z 's/\n/\\n/g')"; }

# check NAME STATUS WANTED-STATUS WANTED-ERROR [STDOUT-FILE [WANTED-BYTES, by default
# the two lines]]. WANTED-ERROR is empty for an empty standard error, else the text of
# its one line, "person: write error: TEXT".
check() {
  local name=$1 status=$2 want_status=$3 want_error=$4 out=${5:-} want=${6-$expected}
  local problem="" error_line=""
  [ -n "$want_error" ] && error_line="person: write error: $want_error"$'\n'
  [ "$status" -eq "$want_status" ] || problem+=" status $status, not $want_status;"
  if [ "$(od -An -c "$work/err")" != "$(printf '%s' "$error_line" | od -An -c)" ]; then
    problem+=" standard error $(quoted <"$work/err"), not $(printf '%s' "$error_line" | quoted);"
  fi
  if [ -n "$out" ] && [ "$(od -An -c "$out")" != "$(printf '%s' "$want" | od -An -c)" ]; then
    problem+=" standard output: $(od -An -c "$out" | head -c 300);"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name:$problem"
    failures=$((failures + 1))
  else
    echo "ok   $name: status $status${out:+, $(wc -c <"$out") bytes}, standard error" \
      "${want_error:-empty}"
  fi
}

"$@" >"$work/out" 2>"$work/err" </dev/null
check "output to a file" $? 0 "" "$work/out"

"$@" extra --arguments -x '' >"$work/out" 2>"$work/err" </dev/null
check "extra arguments" $? 0 "" "$work/out"

"$@" >&- 2>"$work/err" </dev/null
check "output closed" $? 1 "$bad_descriptor"

# A pipe whose every reader has closed before the program starts.
mkfifo "$work/fifo"
exec {keep}<>"$work/fifo" {reader}<"$work/fifo" {writer}>"$work/fifo"
exec {keep}<&- {reader}<&-
"$@" >&"$writer" 2>"$work/err" </dev/null
status=$?
exec {writer}>&-
check "output a pipe with no reader" "$status" 0 ""

# A TCP connection that its peer has reset: the first write meets the reset, the next a
# broken pipe. Linux's alone: a Windows program is given no Linux socket.
if [ -z "$windows_pipe" ]; then
  python3 -c '
import socket, struct, subprocess, sys
listener = socket.create_server(("127.0.0.1", 0))
ours = socket.create_connection(listener.getsockname())
peer = listener.accept()[0]
peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
peer.close()
sys.exit(subprocess.call(sys.argv[1:], stdout=ours))' \
    strace -f -qq -o "$work/trace" -e trace=write "$@" 2>"$work/err" </dev/null
  status=$?
  if grep -q ' = -1 ECONNRESET' "$work/trace"; then
    check "output a TCP socket that its peer has reset" "$status" 0 ""
  else
    echo "FAIL output a TCP socket that its peer has reset: no write met the reset:" \
      "$(head -n 2 "$work/trace")"
    failures=$((failures + 1))
  fi
fi

"$@" >/dev/full 2>"$work/err" </dev/null
check "output a full device" $? 1 "$no_space"

# A full non-blocking output, and what its reader does once the program waits for room
# (nonblocking_output.py's actions). Where the reader reads, it must get both lines;
# where it has gone, the run is no failure.
# Some cases are Linux's alone: the Windows program calls no poll, and a Unix socket is
# no Windows stream (under Wine a write to one that is shut while it waits never ends,
# in Wine's own wait).
while read -r action option systems name; do
  [ "$systems" = linux ] && [ -n "$windows_pipe" ] && continue
  [ "$option" = - ] && option=""
  python3 "$here/nonblocking_output.py" $option "$action" "$work/out" "$@" 2>"$work/err" </dev/null
  status=$?
  case $action in
    read*) check "output $name" "$status" 0 "" "$work/out" ;;
    *) check "output $name" "$status" 0 "" ;;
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
  check "output a full PIPE_NOWAIT named pipe, read 3 s after the program began to wait" $? 0 "" \
    "$work/out"
fi

# A reader that takes the first line and leaves: under pipefail the pipeline passes,
# whether the second line was written before the reader left (as it mostly is) or after
# (its write held back 0.2 s, into a named pipe that strace can tell by its path).
for run in 1 2 3 4 5; do
  (set -o pipefail && "$@" 2>"$work/err" </dev/null | head -n 1 >"$work/out")
  status=$?
  [ "$status" -eq 0 ] && [ ! -s "$work/err" ] || break
done
check "output a pipe into head -n 1 under pipefail, $run runs" "$status" 0 "" "$work/out" \
  "${expected:0:17}"

mkfifo "$work/lines"
head -n 1 <"$work/lines" >"$work/out" &
strace -f -qq -o "$work/trace" -P "$work/lines" -e trace=write \
  -e inject=write:delay_enter=200000:when=2 "$@" >"$work/lines" 2>"$work/err" </dev/null
status=$?
wait $!
if grep -q ' = -1 EPIPE' "$work/trace"; then
  check "output a pipe whose reader takes the first line and leaves before the second" \
    "$status" 0 "" "$work/out" "${expected:0:17}"
else
  echo "FAIL output a pipe whose reader leaves after the first line: the second write" \
    "did not find it gone: $(tail -n 2 "$work/trace")"
  failures=$((failures + 1))
fi

# The limit is the process's own, so standard error is a pipe, which it does not stop.
if $size_limit; then
  for limit in 0 20; do
    prlimit --fsize=$limit "$@" 2>&1 >"$work/out" </dev/null | cat >"$work/err"
    check "output a file limited to $limit bytes" "${PIPESTATUS[0]}" 1 "File too large" \
      "$work/out" "${expected:0:limit}"
  done
fi

[ "$failures" -eq 0 ]
