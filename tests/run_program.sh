#!/usr/bin/env bash
# Runs the program given as the command line (for example: person, or wine person.exe)
# with standard output a file, closed, a broken pipe, a full device, a full non-blocking
# pipe or socket, and a file under a size limit, and checks that each run prints what
# the output could take of the two record lines, with the status and the one line on
# standard error that the output's failure calls for: status 0 and nothing when every
# line was taken or the reader has gone, status 1 and the system's text otherwise.
#   --no-size-limit  leaves out the size limit (which would stop valgrind itself);
#   --windows PARENT the program is a Windows one: no size limit (which would stop Wine),
#                    none of Linux's own cases below, and the streams of a Windows parent
#                    that PARENT (windows/parent.cpp) makes.
set -u
size_limit=true
windows_parent=""
while [ $# -gt 0 ]; do
  case $1 in
    --no-size-limit) size_limit=false; shift ;;
    --windows) size_limit=false; windows_parent=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--no-size-limit] [--windows PARENT] PROGRAM [ARG...]" >&2; exit 2; }
here=$(dirname "$0")

expected=$'{Orim Quorst 21}\n{Malun Zendry 22}\n'
# The system's own texts: Wine's for a closed handle and a full disk are its own.
if [ -n "$windows_parent" ]; then
  bad_descriptor="Invalid handle" no_space="Disk full"
else
  bad_descriptor="Bad file descriptor" no_space="No space left on device"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# Each case's own limit: the test's, set where it is added, covers every case's. The
# interpreter itself, not a shim that finds it, starts the Python helpers.
case_seconds=20
python=$(python3 -c 'import sys; print(sys.executable)')

# Standard input in double quotes, its line feeds as \n; of a long one, the end, where a
# helper's traceback says what failed.
quoted() { printf '"%s"' "$(tail -c 300 | sed -z 's/\n/\\n/g')"; }

# begin NAME: the case that the next check judges, named before it runs, with nothing
# left of the last one.
begin() {
  name=$1
  echo "--   $name"
  : >"$work/out"
  : >"$work/err"
}

# check STATUS WANTED-STATUS WANTED-ERROR [STDOUT-FILE [WANTED-BYTES, by default the two
# lines]]. WANTED-ERROR is empty for an empty standard error, else the text of its one
# line, "person: write error: TEXT".
check() {
  local status=$1 want_status=$2 want_error=$3 out=${4:-} want=${5-$expected}
  local problem="" error_line=""
  [ -n "$want_error" ] && error_line="person: write error: $want_error"$'\n'
  if [ "$status" -eq 124 ]; then
    problem+=" not ended within $case_seconds s;"
  elif [ "$status" -ne "$want_status" ]; then
    problem+=" status $status, not $want_status;"
  fi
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

# A case whose own check found the fault; standard error shows what a helper said.
fault() {
  echo "FAIL $name: $1; standard error $(quoted <"$work/err")"
  failures=$((failures + 1))
}

# A case that this machine cannot set up, with the cause; it fails nothing.
skip() { echo "skip $name: $1"; }

# Why no TCP connection on loopback can be made here (a sandbox without a network), or
# nothing where one can.
loopback=$("$python" -c 'import socket
with socket.create_server(("127.0.0.1", 0)) as listener:
    socket.create_connection(listener.getsockname()).close()' 2>&1 | tail -n 1)

limited() { timeout -k 5 "$case_seconds" "$@"; }
# The leak checker cannot work in a traced process.
traced() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:detect_leaks=0} limited strace "$@"; }

begin "output to a file"
limited "$@" >"$work/out" 2>"$work/err" </dev/null
check $? 0 "" "$work/out"

begin "extra arguments"
limited "$@" extra --arguments -x '' >"$work/out" 2>"$work/err" </dev/null
check $? 0 "" "$work/out"

begin "output closed"
limited "$@" >&- 2>"$work/err" </dev/null
check $? 1 "$bad_descriptor"

# A pipe whose every reader has closed before the program starts.
begin "output a pipe with no reader"
mkfifo "$work/fifo"
exec {keep}<>"$work/fifo" {reader}<"$work/fifo" {writer}>"$work/fifo"
exec {keep}<&- {reader}<&-
limited "$@" >&"$writer" 2>"$work/err" </dev/null
status=$?
exec {writer}>&-
check "$status" 0 ""

# A TCP connection that its peer has reset: the first write meets the reset, the next a
# broken pipe. Linux's alone: a Windows program is given no Linux socket.
if [ -z "$windows_parent" ]; then
  begin "output a TCP socket that its peer has reset"
  if [ -n "$loopback" ]; then
    skip "no TCP on loopback here: $loopback"
  else
    traced -f -qq -o "$work/trace" -e trace=write "$python" -c '
import socket, struct, subprocess, sys
listener = socket.create_server(("127.0.0.1", 0))
ours = socket.create_connection(listener.getsockname())
peer = listener.accept()[0]
peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
peer.close()
sys.exit(subprocess.call(sys.argv[1:], stdout=ours))' "$@" 2>"$work/err" </dev/null
    status=$?
    if grep -q ' = -1 ECONNRESET' "$work/trace"; then
      check "$status" 0 ""
    else
      fault "no write met the reset: $(head -n 2 "$work/trace")"
    fi
  fi
fi

begin "output a full device"
limited "$@" >/dev/full 2>"$work/err" </dev/null
check $? 1 "$no_space"

# A full non-blocking output, and what its reader does once the program waits for room
# (nonblocking_output.py's actions). Where the reader reads, it must get both lines;
# where it has gone, the run is no failure.
# Some cases are Linux's alone: the Windows program calls no poll, and a Unix socket is
# no Windows stream (under Wine a write to one that is shut while it waits never ends,
# in Wine's own wait).
while read -r action options systems want_status bytes case; do
  [ "$systems" = linux ] && [ -n "$windows_parent" ] && continue
  [ "$options" = - ] && options=""
  [ -n "$windows_parent" ] && options+=" --wine"
  begin "output $case"
  "$python" "$here/nonblocking_output.py" --limit "$case_seconds" ${options//,/ } "$action" \
    "$work/out" "$@" 2>"$work/err" </dev/null
  status=$?
  error=""
  [ "$want_status" -eq 1 ] && error="Resource temporarily unavailable"
  if [ "$bytes" = - ]; then
    check "$status" "$want_status" "$error"
  else
    check "$status" "$want_status" "$error" "$work/out" "${expected:0:bytes}"
  fi
done <<'EOF'
read            -                              all   0 35 a full non-blocking pipe, read once the program waits
read-late       --failing-poll                 linux 0 35 a full non-blocking pipe whose poll fails, read 3 s after the program began to wait
read            --failing-poll,--failing-sleep linux 1 0  a full non-blocking pipe in a sandbox that denies waiting, which fails both lines at once
read-late       -                              all   0 35 a full non-blocking pipe, read 3 s after the program began to wait
read-late-input -                              linux 0 35 a full non-blocking stream socket that is standard input too, with input pending, read 3 s after the program began to wait
leave           -                              all   0 -  a full non-blocking pipe, left unread once the program waits
stop-reading    -                              linux 0 -  a full non-blocking stream socket whose peer stops reading while the program waits
stop-sending    -                              linux 0 -  a full non-blocking seqpacket socket shut for sending while the program waits
EOF

# A Windows parent's own streams (windows/parent.cpp): a pipe in non-blocking mode, full
# but for the first line, that it drains 3 s after the program began to wait or closes;
# a file opened for overlapped I/O, alone and bound to the parent's completion port; a
# TCP socket whose peer has gone, which the second line's write must meet (the trace);
# and a named pipe opened for overlapped I/O that takes a byte at a time, alone and
# shared with other writers (the parent checks what it got; "-": it writes nothing).
if [ -n "$windows_parent" ]; then
  while read -r mode bytes case; do
    begin "output $case"
    case $mode in
      socket-*)
        if [ -n "$loopback" ]; then
          skip "no TCP on loopback here: $loopback"
          continue
        fi
        traced -f -qq -o "$work/trace" -e trace=sendmsg \
          "${@:1:$#-1}" "$windows_parent" "$mode" "${!#}" >"$work/out" 2>"$work/err" </dev/null
        status=$?
        if ! grep -q 'Zendry.* = -1 E' "$work/trace"; then
          fault "the second line's write did not fail: $(grep -h 'Zendry' "$work/trace" | head -c 300)"
          continue
        fi
        ;;
      *)
        limited "${@:1:$#-1}" "$windows_parent" "$mode" "${!#}" >"$work/out" 2>"$work/err" </dev/null
        status=$?
        ;;
    esac
    if [ "$bytes" = - ]; then
      check "$status" 0 ""
    else
      check "$status" 0 "" "$work/out" "${expected:0:bytes}"
    fi
  done <<'EOF'
nowait-read     35 a full PIPE_NOWAIT named pipe, read 3 s after the program began to wait
nowait-leave    0  a full PIPE_NOWAIT named pipe whose reader leaves while the program waits
overlapped-file 35 a file opened for overlapped I/O
overlapped-port 35 a file opened for overlapped I/O and bound to the parent's completion port
socket-reset    0  a TCP socket whose peer has reset the connection
socket-closed   0  a TCP socket whose peer has closed the connection
overlapped-pipe 35 a byte-mode named pipe opened for overlapped I/O, with 1-byte buffers, read a byte every 20 ms
overlapped-pipe-two - that pipe shared by two copies of the program started together, which must get their four lines whole
overlapped-pipe-shared 35 that pipe shared with the parent, which writes a line of its own while the program's first waits
EOF
fi

# A reader that takes the first line and leaves: under pipefail the pipeline passes,
# whether the second line was written before the reader left (as it mostly is) or after
# (its write held back 0.2 s, into a named pipe that strace can tell by its path).
begin "output a pipe into head -n 1 under pipefail, 5 runs"
for run in 1 2 3 4 5; do
  (set -o pipefail && limited "$@" 2>"$work/err" </dev/null | head -n 1 >"$work/out")
  status=$?
  [ "$status" -eq 0 ] && [ ! -s "$work/err" ] || break
done
check "$status" 0 "" "$work/out" "${expected:0:17}"

begin "output a pipe whose reader takes the first line and leaves before the second"
mkfifo "$work/lines"
limited head -n 1 "$work/lines" >"$work/out" &
traced -f -qq -o "$work/trace" -P "$work/lines" -e trace=write \
  -e inject=write:delay_enter=200000:when=2 "$@" >"$work/lines" 2>"$work/err" </dev/null
status=$?
wait $!
if grep -q ' = -1 EPIPE' "$work/trace"; then
  check "$status" 0 "" "$work/out" "${expected:0:17}"
else
  fault "the second write did not find the reader gone: $(tail -n 2 "$work/trace")"
fi

# The limit is the process's own, so standard error is a pipe, which it does not stop.
if $size_limit; then
  for limit in 0 20; do
    begin "output a file limited to $limit bytes"
    limited prlimit --fsize=$limit "$@" 2>&1 >"$work/out" </dev/null | cat >"$work/err"
    check "${PIPESTATUS[0]}" 1 "File too large" "$work/out" "${expected:0:limit}"
  done
fi

[ "$failures" -eq 0 ]
