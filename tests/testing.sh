# shellcheck shell=bash
# What the gates' and the release checks' scripts share; each sources it first. Sets the
# language and locale of all that they run, and gives each run a temporary folder of its
# own, $work, removed on every exit after the script's own clean-up, the command
# at_exit, where it sets one; and these:
#   fail MESSAGE   the check failed: prints "FAIL MESSAGE" and exits 1; where the file
#                  system of $work has no room for a file of 1 MiB, or a tool of the run
#                  said in a file of $work, or in what MESSAGE quotes, that the system
#                  could not make a process or a thread, it says that the machine failed
#                  instead, and why, where MESSAGE does not say so already
#   skip CAUSE     this machine cannot set the case up: prints "skip: CAUSE" and exits 77,
#                  which CTest counts as skipped; under CI, which sets up everything, it
#                  fails instead, except in CI's run without a network, as tests/rig.py
#                  says
#   quietly CMD... runs CMD with its output kept, and fails, showing it, if CMD fails
#   copy_sources SOURCE-DIR DEST-DIR
#                  copies the source tree as it is, but its build folder and git's
#   rig MESSAGE    the test rig failed: fails, saying so first, in the words of
#                  tests/verdicts.txt, $rig_words
#   machine MESSAGE
#                  the machine failed: fails, saying so first, in the words of
#                  tests/verdicts.txt, $machine_words
#   quoted         standard input in double quotes, as tests/rig.py quotes bytes: line
#                  feeds as \n, other control bytes as cat -v shows them, and of a long
#                  one its start and its end
#   name_line      the manual page's name line, as man renders it, from the page's source,
#                  doc/person.1.in, where it stands alone
# A check's findings each add what they find to its problems, each saying what came
# beside what was wanted, and judged ends the check:
#   want_bytes WHAT FILE WANTED
#                  FILE holds the bytes WANTED
#   want_rendered PAGE
#                  man renders the name line of the built manual page PAGE as name_line
#                  gives it
#   want WHAT GOT WANTED
#                  any other text or count GOT is WANTED
#   judged MESSAGE fails with $context and every problem found, or prints "ok   MESSAGE"
# The end-to-end cases and the unit tests' runs are tests/driver.py's, in Python.
set -u
# The tools' words, which the checks read, are the same whatever the builder's language
# and locale: English, and UTF-8 for bytes beyond ASCII. GNU gettext reads LANGUAGE
# before the locale in every locale but C itself.
export LC_ALL=C.UTF-8
unset LANGUAGE
testing=$(dirname "${BASH_SOURCE[0]}")
# The words that say whose failure it is, as tests/verdicts.txt has them.
rig_words=$(sed -n 's/^rig //p' "$testing/verdicts.txt")
machine_words=$(sed -n 's/^machine //p' "$testing/verdicts.txt")
# A folder that cannot be made is the builder's: TMPDIR names none that takes one.
if ! work=$(mktemp -d 2>&1); then
  echo "FAIL $machine_words: the script's folder could not be made in" \
    "${TMPDIR:-/tmp}${TMPDIR:+, as TMPDIR names it}: $work"
  exit 1
fi
chmod 755 "$work"
# At the exit, a script's own clean-up first (at_exit, a command), and the folder.
# bash ends a script with status 254 where it could not make a process for a while, and
# says so above.
at_exit=""
ended() {
  eval "$at_exit"
  rm -rf "$work"
  if [ "$1" -eq 254 ]; then
    echo "FAIL $machine_words: bash could not make a process" >&"$report"
    exit 1
  fi
}
trap 'ended $?' EXIT
# A signal from outside ends the script as the machine's, after its clean-up.
for signal in HUP INT TERM; do
  # shellcheck disable=SC2064 # the signal's name, now
  trap "machine 'the check was stopped by SIG$signal, which came from outside the case'" "$signal"
done
# The script's own output, where fail and skip report even from a command whose output
# goes elsewhere.
exec {report}>&1
# The script's own standard error goes on to the test's, and into $work, where fail finds
# what bash says of a process that it could not make.
exec 2> >(tee -a "$work/script-err" >&2)

# The lines by which a tool says that the system could not make a process or a thread.
machine_lines=$(grep -v '^#' "$testing/machine.txt" | paste -s -d '|')

fail() {
  local said
  if [[ $* == "$machine_words: "* ]]; then
    echo "FAIL $*" >&"$report"
  elif ! said=$({ head -c 1048576 /dev/zero >"$work/room"; } 2>&1); then
    echo "FAIL $machine_words: the file system of the script's folder in" \
      "${TMPDIR:-/tmp}${TMPDIR:+, as TMPDIR names it,} had no room for a file of 1 MiB:" \
      "${said##*: }; the case found: $*" >&"$report"
  elif said=$(grep -a -s -d skip -D skip -h -m 1 -E "$machine_lines" "$work"/*) ||
    said=$(grep -o -m 1 -E "[^\"]*($machine_lines)[^\"]*" <<<"$*"); then
    echo "FAIL $machine_words: it could not make a process or a thread," \
      "as a tool said: $(printf '%s' "${said%%$'\n'*}" | quoted); the case found: $*" >&"$report"
  else
    echo "FAIL $*" >&"$report"
  fi
  exit 1
}

rig() { fail "$rig_words: $*"; }

machine() { fail "$machine_words: $*"; }

# A skip's line and status, and quoting, as tests/rig.py decides them for every case.
skip() {
  python3 -B "$testing/rig.py" skip "$*" >&"$report"
  exit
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

quoted() { python3 -B "$testing/rig.py" quoted; }

name_line() { sed -n '/^\.SH NAME$/{n;s/\\-/-/g;p;q;}' "$testing/../doc/person.1.in"; }

problems=""
context=""

want_bytes() {
  cmp -s "$2" <(printf '%s' "$3") ||
    problems+="; $1 $(quoted <"$2"), not $(printf '%s' "$3" | quoted)"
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
