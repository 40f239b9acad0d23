# shellcheck shell=bash
# What the tests' scripts share; each sources it first. Gives each run a temporary
# folder of its own, $work, removed on every exit, and these:
#   fail MESSAGE   the check failed: prints "FAIL MESSAGE" and exits 1
#   skip CAUSE     this machine cannot set the case up: prints "skip: CAUSE" and exits 77,
#                  which CTest counts as skipped; under CI, which sets up everything, it
#                  fails instead, but in CI's run without a network (PERSON_OFFLINE set)
#   quietly CMD... runs CMD with its output kept, and fails, showing it, if CMD fails
#   copy_sources SOURCE-DIR DEST-DIR
#                  copies the source tree as it is, but its build folder and git's
set -u
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL $*"
  exit 1
}

skip() {
  echo "skip: $*"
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
