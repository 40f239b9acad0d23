#!/usr/bin/env bash
# The compiler launcher of the gates' clang-tidy builds, which run clang-tidy over each
# unit first: the compiler only preprocesses the unit, which writes the list of what it
# includes, for Ninja to keep, and the object stands empty, since nothing links it.
#
# Usage (as CMake runs a launcher): preprocess_only.sh COMPILER ARG... -o OBJECT ARG...
set -u
arguments=() object=""
while [ $# -gt 0 ]; do
  if [ "$1" = -o ]; then
    object=$2
    shift 2
  else
    arguments+=("$1")
    shift
  fi
done
[ -n "$object" ] || { echo "$0: no -o OBJECT among the compiler's arguments" >&2; exit 2; }
"${arguments[@]}" -E -o /dev/null && : >"$object"
