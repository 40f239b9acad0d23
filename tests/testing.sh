# shellcheck shell=bash
# What the tests' scripts share; each sources it first. Sets the language and locale of
# all that they run, and gives each run a temporary folder of its own, $work, removed on
# every exit after the script's own clean-up, the command at_exit, where it sets one; and
# these:
#   fail MESSAGE   the check failed: prints "FAIL MESSAGE" and exits 1; where a tool of
#                  the run said in a file of $work, or in what MESSAGE quotes, that the
#                  system could not make a process or a thread, it says that the machine
#                  failed instead, and why, where MESSAGE does not say so already; where
#                  timeout could not run a command, that the test rig failed
#   skip CAUSE     this machine cannot set the case up: prints "skip: CAUSE" and exits 77,
#                  which CTest counts as skipped; under CI, which sets up everything, it
#                  fails instead, except in CI's run without a network (PERSON_OFFLINE)
#   quietly CMD... runs CMD with its output kept, and fails, showing it, if CMD fails
#   copy_sources SOURCE-DIR DEST-DIR
#                  copies the source tree as it is, but its build folder and git's
#   rig MESSAGE    the test rig failed, not the program: fails, saying so first
#   machine MESSAGE
#                  the machine failed, not the program: fails, saying so first
#   runnable FILE  fails as the rig's where FILE is no program that can be run, in the
#                  words of the wait helper
#   need_python    sets python to the interpreter itself (PERSON_PYTHON, which the tests
#                  set, or what python3 says it is), not a shim that finds it
#   limited CMD... runs CMD under the run's own limit, $limit_seconds, a backstop that
#                  fails a case with its own message before CTest's limit would; ends
#                  with 124 where CMD reached the limit, as timeout does
#   outcome STATUS says what a run's status was: the status, the signal that ended it,
#                  or that the run reached its limit (timeout's 124)
#   no_leak_checker CMD...
#                  runs CMD with the sanitizers' leak checker off, which cannot work in a
#                  traced process
#   traced STRACE-ARGUMENT...
#                  runs strace under the run's limit, the leak checker off, following
#                  every thread and process, its trace in $work/trace as
#                  trace_reader.py reads it; skips where this machine refuses to let a
#                  program be traced
#   trace_ended STATUS FILE
#                  fails as the rig's where strace failed in a traced run that ended with
#                  STATUS: where it said so in FILE, the run's standard error, or where
#                  its trace shows no process that ended with STATUS
#   tracer_quiet FILE
#                  fails as the rig's where strace said in FILE that it failed
#   read_trace ARGUMENT...
#                  writes to $work/calls what trace_reader.py's calls prints of
#                  $work/trace for the arguments; fails as the rig's where it cannot
#                  read the trace
#   quoted         standard input in double quotes: line feeds as \n, other control bytes
#                  as cat -v shows them, and of a long one its start and its end
#   said FILE      what a run wrote on standard error (FILE), quoted: where valgrind wrote
#                  there, the run's own lines, valgrind's first error and its lost blocks
#   name_line      the manual page's name line, as man renders it, from the page's source,
#                  doc/person.1.in, where it stands alone
# and $output, the program's output, byte for byte, as tests/output.txt holds it, and
# $first_line, its first line. A case's checks each add what they find to its problems,
# each saying what came beside what was wanted, and judged ends the case:
#   want_status STATUS WANTED
#                  a run's status (outcome's words), not status WANTED
#   want_bytes WHAT FILE WANTED [SHOW]
#                  FILE holds the bytes WANTED; SHOW FILE, by default quoted's, shows
#                  what it holds (said for a standard error)
#   want_output FILE WANTED
#                  FILE, a standard output, holds the bytes WANTED, the part of the
#                  program's output that the case asks for; its problem names the file
#                  that keeps the output, tests/output.txt
#   want_rendered PAGE
#                  man renders the name line of the built manual page PAGE as name_line
#                  gives it
#   want WHAT GOT WANTED
#                  any other text or count GOT is WANTED
#   judged MESSAGE fails with $context and every problem found, or prints "ok   MESSAGE"
set -u
# The tools' words, which the checks read, are the same whatever the builder's language
# and locale: English, and UTF-8 for bytes beyond ASCII. GNU gettext reads LANGUAGE
# before the locale in every locale but C itself.
export LC_ALL=C.UTF-8
unset LANGUAGE
testing=$(dirname "${BASH_SOURCE[0]}")
work=$(mktemp -d)
chmod 755 "$work"
# At the exit, a script's own clean-up first (at_exit, a command), and the folder.
# bash ends a script with status 254 where it could not make a process for a while, and
# says so above.
at_exit=""
ended() {
  eval "$at_exit"
  rm -rf "$work"
  if [ "$1" -eq 254 ]; then
    echo "FAIL the machine failed, not the program: bash could not make a process" >&"$report"
    exit 1
  fi
}
trap 'ended $?' EXIT
# A run's limits, backstops that the slowest machine that the suite passes on never
# reaches: what the program's start may take, its loader's among them (valgrind, qemu,
# Wine), and then what the program's own run may take. tests/CMakeLists.txt reads them
# here, and gives each test a limit above the sum of its runs'.
start_seconds=120
run_seconds=60
limit_seconds=$((start_seconds + run_seconds))
IFS= read -r -d '' output <"$testing/output.txt"
# shellcheck disable=SC2034 # for the scripts that source this file
first_line=${output%%$'\n'*}$'\n'
# The script's own output, where fail and skip report even from a command whose output
# goes elsewhere.
exec {report}>&1
# The script's own standard error goes on to the test's, and into $work, where fail finds
# what bash says of a process that it could not make.
exec 2> >(tee -a "$work/script-err" >&2)

# The lines by which a tool says that the system could not make a process or a thread:
# bash's, dash's, timeout's, strace's, Python's and Wine's.
machine_lines='fork: retry: |(fork|clone)[^:]*: (Resource temporarily unavailable|Cannot allocate memory)'
machine_lines+="|fork system call failed|Cannot fork|can't start new thread|failed to create thread"
machine_lines+='|BlockingIOError: \[Errno 11\]'

fail() {
  local said
  if [[ $* == "the machine failed, not the program: "* ]]; then
    echo "FAIL $*" >&"$report"
  elif said=$(grep -a -s -d skip -D skip -h -m 1 -E "$machine_lines" "$work"/*) ||
    said=$(grep -o -m 1 -E "[^\"]*($machine_lines)[^\"]*" <<<"$*"); then
    echo "FAIL the machine failed, not the program: it could not make a process or a thread," \
      "as a tool said: $(printf '%s' "${said%%$'\n'*}" | quoted); the case found: $*" >&"$report"
  elif said=$(grep -a -s -d skip -D skip -h -m 1 'timeout: failed to run command' "$work"/*); then
    echo "FAIL the test rig failed, not the program: a command of the case cannot be run, as" \
      "timeout said: $(printf '%s' "${said%%$'\n'*}" | quoted); the case found: $*" >&"$report"
  else
    echo "FAIL $*" >&"$report"
  fi
  exit 1
}

rig() { fail "the test rig failed, not the program: $*"; }

machine() { fail "the machine failed, not the program: $*"; }

# The bytes of FILE from OFFSET on, COUNT of them, in hexadecimal: "7f 45 4c 46"; fails
# where od could not read them.
bytes_at() {
  local hex words
  hex=$(od -An -tx1 -v -j "$1" -N "$2" "$3" 2>/dev/null) || return 1
  read -r -d '' -a words <<<"$hex"
  echo "${words[*]}"
}

runnable() {
  local why="" start
  if [ -d "$1" ]; then
    why="is a directory"
  elif [ ! -e "$1" ]; then
    why="no such file or directory"
  elif [ ! -r "$1" ]; then
    why="permission denied"
  elif [ ! -x "$1" ]; then
    why="it is not executable"
  elif [ ! -s "$1" ]; then
    why="it is empty"
  else
    start=$(bytes_at 0 4 "$1") || rig "od could not read the program $1"
    case $start in
      "7f 45 4c 46") ;;
      # A Windows program gives at byte 60 where its header begins, with "PE\0\0".
      "4d 5a"*)
        local at
        at=$(od -An -tu4 --endian=little -j 60 -N 4 "$1" 2>/dev/null)
        [ -n "${at// /}" ] && [ "$(bytes_at "${at// /}" 4 "$1")" = "50 45 00 00" ] ||
          why="it is no Windows program: it has no PE header"
        ;;
      *) why="it is no ELF or Windows program: it begins with the bytes $start" ;;
    esac
  fi
  [ -z "$why" ] || rig "the program $1 cannot be run: $why"
}

need_python() {
  python=${PERSON_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')} ||
    fail "python3 does not start"
}

skip() {
  echo "skip: $*" >&"$report"
  if [ -n "${CI:-}" ] && [ -z "${PERSON_OFFLINE:-}" ]; then
    fail "under CI, which sets up every case"
  fi
  exit 77
}

quietly() {
  "$@" >"$work/quietly.log" 2>&1 || {
    local status=$?
    cat "$work/quietly.log"
    fail "$* ended with status $status"
  }
}

copy_sources() {
  mkdir -p "$2"
  tar -C "$1" --exclude=./build --exclude=./.git -cf - . | tar -C "$2" -xf - ||
    fail "copying the sources $1 to $2"
}

# timeout ends a command that outlives the limit with 124, or with 137 where the command
# did not end at its SIGTERM and had to be killed.
limited() {
  local began=$SECONDS status
  timeout -k 5 "$limit_seconds" "$@"
  status=$?
  [ "$status" -eq 137 ] && [ $((SECONDS - began)) -ge "$limit_seconds" ] && return 124
  return "$status"
}

outcome() {
  if [ "$1" -eq 124 ]; then
    echo "no end within the run's limit of $limit_seconds s"
  elif [ "$1" -gt 128 ] && kill -l "$1" >/dev/null 2>&1; then
    echo "killed by SIG$(kill -l "$1")"
  else
    echo "status $1"
  fi
}

no_leak_checker() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$@"; }

# A sandbox may refuse ptrace (a build sandbox, or a run that is itself traced); any
# other failure of strace is no cause to skip.
need_ptrace() {
  strace -qq -o /dev/null true >"$work/ptrace" 2>&1 && return
  if grep -q -E 'PTRACE_[A-Z]+[^:]*: (Operation not permitted|Permission denied|Function not implemented)' \
    "$work/ptrace"; then
    skip "strace cannot trace a program here: $(tail -n 1 "$work/ptrace")"
  fi
  rig "strace could not trace a program: $(quoted <"$work/ptrace")"
}

traced() {
  need_ptrace
  need_python
  no_leak_checker limited strace -f -q -ttt -T -o "$work/trace" "$@"
}

tracer_quiet() {
  local said
  said=$(grep -m 1 '^strace: ' "$1") || return 0
  rig "strace failed: $said"
}

trace_ended() {
  [ "$1" -ne 124 ] || return 0
  tracer_quiet "$2"
  "$python" -B "$testing/trace_reader.py" ended "$work/trace" "$1" >"$work/ended" 2>&1 ||
    rig "$(cat "$work/ended")"
}

read_trace() {
  "$python" -B "$testing/trace_reader.py" calls "$work/trace" "$@" >"$work/calls" 2>"$work/reader" ||
    rig "trace_reader.py: $(cat "$work/reader")"
}

quoted() {
  local text
  text=$(LC_ALL=C cat -v | sed -z 's/\n/\\n/g')
  if [ ${#text} -gt 400 ]; then
    text="${text:0:200} ... ${text: -200}"
  fi
  printf '"%s"' "$text"
}

said() {
  if ! grep -q '^==[0-9]*==' "$1"; then
    quoted <"$1"
    return
  fi
  local own first lost
  own=$(grep -v '^==[0-9]*==' "$1" | quoted)
  # valgrind's report stands in blocks, each ended by a line with nothing after the pid.
  first=$(awk '/^==[0-9]+== ./ { print; found = 1; next } found { exit }' "$1" | quoted)
  lost=$(grep -E '^==[0-9]+== .* (lost|still reachable) in loss record' "$1" | quoted)
  printf '%s; valgrind: first error %s; lost blocks %s' "$own" "$first" "$lost"
}

name_line() { sed -n '/^\.SH NAME$/{n;s/\\-/-/g;p;q;}' "$testing/../doc/person.1.in"; }

problems=""
context=""

want_status() {
  [ "$1" -eq "$2" ] || problems+="; $(outcome "$1"), not status $2"
}

shown() { quoted <"$1"; }

want_bytes() {
  cmp -s "$2" <(printf '%s' "$3") ||
    problems+="; $1 $("${4:-shown}" "$2"), not $(printf '%s' "$3" | quoted)"
}

# What a problem with the program's output adds: where the output that is wanted stands.
from_output="(the program's output stands in tests/output.txt)"

want_output() {
  local before=$problems
  want_bytes "standard output" "$1" "$2"
  [ "$problems" = "$before" ] || problems+=" $from_output"
}

want_rendered() {
  local wanted
  wanted=$(name_line)
  [ -n "$wanted" ] || rig "doc/person.1.in has no name line after its .SH NAME"
  man -l "$1" >"$work/page" 2>&1
  sed 's/^ *//' "$work/page" | grep -q -x -F "$wanted" ||
    problems+="; man renders the name line of $1 as $(sed -n '/^NAME/,/^$/p' "$work/page" | quoted), not \"$wanted\""
}

want() {
  [ "$2" = "$3" ] || problems+="; $1 ${2:-nothing}, not ${3:-nothing}"
}

judged() {
  [ -z "$problems" ] || fail "$context${problems#; }"
  echo "ok   $*"
}
