#!/usr/bin/env bash
# Runs one end-to-end case: the program given as the command line (person, wine
# person.exe, or valgrind ... person) with one kind of standard output, and checks that
# the run prints what the output could take of the program's output (output.txt), with
# the status and the one line on standard error that the output's failure calls for:
# status 0 and nothing when every line was taken or the reader has gone, status 1 and
# the system's text otherwise.
#
# Usage: run_program.sh [--windows PARENT] CASE... -- PROGRAM [ARG...]
#   CASE is a row of a table of cases, as tests/CMakeLists.txt passes it:
#     output KEY RUNS                   cases/outputs.txt: the kinds of standard output
#     wait ACTION OPTIONS STATUS PART   cases/waits.txt: a full non-blocking output
#     parent MODE PART                  cases/windows.txt: a Windows parent's streams
#   --windows PARENT  the program is a Windows one, and PARENT (windows/parent.cpp)
#                     makes a Windows parent's streams.
# Prints "ok ..." and exits 0, or "FAIL ..." and exits 1; where this machine cannot set
# the case up, "skip: CAUSE" and exits 77.
# shellcheck source=testing.sh
. "$(dirname "$0")/testing.sh"
here=$(dirname "$0")
windows_parent=""
if [ "${1:-}" = --windows ]; then
  windows_parent=$2
  shift 2
fi
kase=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  kase+=("$1")
  shift
done
if [ ${#kase[@]} -eq 0 ] || [ $# -lt 2 ]; then
  echo "usage: $0 [--windows PARENT] CASE... -- PROGRAM [ARG...]" >&2
  exit 2
fi
shift
runnable "${!#}"
[ -z "$windows_parent" ] || runnable "$windows_parent"

# The system's own texts: Wine's for a closed handle and a full disk are its own.
if [ -n "$windows_parent" ]; then
  bad_descriptor="Invalid handle" no_space="Disk full"
else
  bad_descriptor="Bad file descriptor" no_space="No space left on device"
fi
: >"$work/out"
: >"$work/err"
# check STATUS WANTED-STATUS WANTED-ERROR [STDOUT-FILE [WANTED-BYTES, by default the
# program's whole output]]: ends the case. WANTED-ERROR is empty for an empty standard
# error, else the text of its one line, "person: write error: TEXT".
check() {
  local status=$1 want_status=$2 want_error=$3 out=${4:-} wanted=${5-$output}
  local error_line=""
  [ -n "$want_error" ] && error_line="person: write error: $want_error"$'\n'
  want_status "$status" "$want_status"
  want_bytes "standard error" "$work/err" "$error_line" said
  [ -z "$out" ] || want_output "$out" "$wanted"
  judged "status $status${out:+, $(wc -c <"$out") bytes}, standard error ${want_error:-empty}"
  exit 0
}

# Sets wanted to the bytes that a table's column asks for: all of the output, or none.
part() {
  case $1 in
    all) wanted=$output ;;
    none) wanted="" ;;
    *) echo "$0: no such part of the output: $1" >&2; exit 2 ;;
  esac
}

# The number of bytes of a text, and the first COUNT bytes of the output, as wanted,
# whatever the locale's characters.
bytes() {
  local LC_ALL=C
  echo "${#1}"
}
first_bytes() {
  local LC_ALL=C
  wanted=${output:0:$1}
}

# A case whose own check found the fault; standard error shows what a helper said.
fault() { fail "$1; standard error $(said "$work/err")"; }

# Skips the case where no TCP connection on loopback can be made (a sandbox without a
# network), with the cause; any other failure of the try is no cause to skip.
need_loopback() {
  need_python
  "$python" -c 'import errno, socket, sys
try:
    with socket.create_server(("127.0.0.1", 0)) as listener:
        socket.create_connection(listener.getsockname()).close()
except OSError as error:
    if error.errno not in (errno.ENETUNREACH, errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT,
                           errno.ECONNREFUSED, errno.EACCES, errno.EPERM):
        raise
    sys.exit(f"network: {error}")' >"$work/loopback" 2>&1 && return
  grep -q '^network: ' "$work/loopback" ||
    rig "the try of a TCP connection on loopback failed: $(quoted <"$work/loopback")"
  skip "no TCP on loopback here: $(sed 's/^network: //' "$work/loopback")"
}

output_case() {
  local key=$1 runs=$2
  shift 2
  case $key in
    file)
      limited "$@" >"$work/out" 2>"$work/err" </dev/null
      check $? 0 "" "$work/out"
      ;;
    arguments)
      limited "$@" extra --arguments -x '' >"$work/out" 2>"$work/err" </dev/null
      check $? 0 "" "$work/out"
      ;;
    closed)
      limited "$@" 1>&- 2>"$work/err" </dev/null
      check $? 1 "$bad_descriptor"
      ;;
    no-reader)
      # A pipe whose every reader has closed before the program starts.
      mkfifo "$work/fifo"
      # shellcheck disable=SC2094 # a named pipe, opened at both ends on purpose
      exec {keep}<>"$work/fifo" {reader}<"$work/fifo" {writer}>"$work/fifo"
      exec {keep}<&- {reader}<&-
      limited "$@" 1>&"$writer" 2>"$work/err" </dev/null
      check $? 0 ""
      ;;
    tcp-reset)
      # A TCP connection that its peer has reset: the first write meets the reset, the
      # next a broken pipe.
      need_loopback
      traced -e trace=write "$python" -c '
import socket, struct, subprocess, sys
listener = socket.create_server(("127.0.0.1", 0))
ours = socket.create_connection(listener.getsockname())
peer = listener.accept()[0]
peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
peer.close()
status = subprocess.call(sys.argv[1:], stdout=ours)
sys.exit(128 - status if status < 0 else status)' "$@" 2>"$work/err" </dev/null
      status=$?
      trace_ended "$status" "$work/err"
      read_trace write
      # Where the run failed, its status says why first.
      [ "$status" -ne 0 ] || cut -f 4 "$work/calls" | grep -qx ECONNRESET ||
        fault "no write met the reset: $(head -n 2 "$work/calls" | quoted)"
      check "$status" 0 ""
      ;;
    full-device)
      limited "$@" >/dev/full 2>"$work/err" </dev/null
      check $? 1 "$no_space"
      ;;
    head)
      # A reader that takes the first line and leaves: under pipefail the pipeline
      # passes, whether the later lines were written before the reader left (as they
      # mostly are) or after. The first run that fails is the one judged.
      local run
      for ((run = 1; run <= runs; run++)); do
        (set -o pipefail && limited "$@" 2>"$work/err" </dev/null | head -n 1 >"$work/out")
        status=$?
        if [ "$status" -ne 0 ] || [ -s "$work/err" ]; then
          context="run $run of $runs: "
          break
        fi
      done
      check "$status" 0 "" "$work/out" "$first_line"
      ;;
    held-back)
      # The second line's write held back 0.2 s, until the reader has left, into a named
      # pipe that strace can tell by its path.
      mkfifo "$work/lines"
      limited head -n 1 "$work/lines" >"$work/out" &
      # shellcheck disable=SC2094 # strace names the named pipe that the program writes
      traced -y -P "$work/lines" -e trace=write -e inject=write:delay_enter=200000:when=2 "$@" \
        >"$work/lines" 2>"$work/err" </dev/null
      status=$?
      wait $!
      trace_ended "$status" "$work/err"
      read_trace --path "$work/lines" write
      [ "$status" -ne 0 ] || cut -f 4 "$work/calls" | grep -qx EPIPE ||
        fault "the second write did not find the reader gone: $(tail -n 2 "$work/calls" | quoted)"
      check "$status" 0 "" "$work/out" "$first_line"
      ;;
    limit-*)
      # A number of bytes, or one byte short of the whole output, which its last line
      # alone meets. The limit is the process's own, so standard error is a pipe, which
      # it does not stop.
      local limit=${key#limit-} wanted
      [ "$limit" = short ] && limit=$(($(bytes "$output") - 1))
      first_bytes "$limit"
      limited prlimit --fsize="$limit" "$@" 2>&1 >"$work/out" </dev/null | cat >"$work/err"
      check "${PIPESTATUS[0]}" 1 "File too large" "$work/out" "$wanted"
      ;;
    *) echo "$0: no such case: output $key" >&2; exit 2 ;;
  esac
}

# A full non-blocking output, and what its reader does once the program waits for room
# (nonblocking_output.py's actions). Where the reader reads, it must get every line;
# where it has gone, the run is no failure.
wait_case() {
  local action=$1 options=$2 want_status=$3 part=$4
  shift 4
  [ "$options" = - ] && options=""
  [ -n "$windows_parent" ] && options+=" --wine"
  need_python
  need_ptrace
  # The helper's own backstop, beyond the program's limits that it keeps.
  # shellcheck disable=SC2086 # the options are words, one an option
  no_leak_checker timeout -k 5 $((limit_seconds + 30)) "$python" -B "$here/nonblocking_output.py" \
    --start "$start_seconds" --limit "$run_seconds" ${options//,/ } "$action" "$work/out" "$@" \
    >"$work/verdict" 2>"$work/err" </dev/null
  local helper=$? verdict status error=""
  verdict=$(cat "$work/verdict")
  case $verdict in
    "status "*) status=${verdict#status } ;;
    "fault "*) fault "${verdict#fault }" ;;
    "rig "*) rig "${verdict#rig }; its standard error $(said "$work/err")" ;;
    "machine "*) machine "${verdict#machine }" ;;
    *) rig "nonblocking_output.py gave no verdict, and ended with $(outcome "$helper"); its" \
         "standard error $(said "$work/err")" ;;
  esac
  tracer_quiet "$work/err"
  [ "$want_status" -eq 1 ] && error="Resource temporarily unavailable"
  if [ "$part" = - ]; then
    check "$status" "$want_status" "$error"
  fi
  part "$part"
  check "$status" "$want_status" "$error" "$work/out" "$wanted"
}

# A Windows parent's own streams (windows/parent.cpp); a TCP socket's peer has gone,
# which the last line's write must meet (the trace). The parent runs under the same
# emulator as the program, which is the last word of the command line.
parent_case() {
  local mode=$1 part=$2
  shift 2
  local parent=("${@:1:$#-1}" "$windows_parent" "$mode" "${!#}")
  case $mode in
    socket-*)
      need_loopback
      traced -s 4096 -e trace=sendmsg "${parent[@]}" >"$work/out" 2>"$work/err" </dev/null
      status=$?
      trace_ended "$status" "$work/err"
      read_trace sendmsg
      last=${output%$'\n'}
      last=${last##*$'\n'}
      [ "$status" -ne 0 ] || grep -F "$last" "$work/calls" | cut -f 4 | grep -q '^E' ||
        fault "the last line's write did not fail: $(grep -F "$last" "$work/calls" | quoted)"
      ;;
    *)
      limited "${parent[@]}" >"$work/out" 2>"$work/err" </dev/null
      status=$?
      ;;
  esac
  local failed
  if failed=$(grep -m 1 '^parent: the test rig failed, not the program: ' "$work/err"); then
    rig "${failed#parent: the test rig failed, not the program: }"
  fi
  if failed=$(grep -m 1 '^parent: the machine failed, not the program: ' "$work/err"); then
    machine "${failed#parent: the machine failed, not the program: }"
  fi
  if [ "$part" = - ]; then
    check "$status" 0 ""
  fi
  part "$part"
  check "$status" 0 "" "$work/out" "$wanted"
}

case ${kase[0]} in
  output) output_case "${kase[@]:1}" "$@" ;;
  wait) wait_case "${kase[@]:1}" "$@" ;;
  parent) parent_case "${kase[@]:1}" "$@" ;;
  *) echo "$0: no such kind of case: ${kase[0]}" >&2; exit 2 ;;
esac
