#!/usr/bin/env bash
# Runs a command, a ctest command above all, as a busy or paused machine runs it: after
# each stretch of running, every process of the command is stopped (SIGSTOP) for a
# while and then let go on (SIGCONT). Their clocks go on while they are stopped, as they
# do where the machine runs other work instead. A check that counts on the machine's
# promptness fails here; one that judges what the program did does not.
#
# Usage: stalled.sh [--run SECONDS] [--stop SECONDS] COMMAND [ARG...]
#   --run SECONDS   how long the processes run between stops (1 by default)
#   --stop SECONDS  how long each stop lasts (1.6 by default)
# Exits with the command's status.
set -u
run=1 stop=1.6
while [ $# -gt 0 ]; do
  case $1 in
    --run) run=$2; shift 2 ;;
    --stop) stop=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--run SECONDS] [--stop SECONDS] COMMAND [ARG...]" >&2; exit 2; }

"$@" &
top=$!

# The command's process and all of its descendants.
tree() {
  ps -e -o pid= -o ppid= | awk -v top="$top" '
    { parent[$1] = $2 }
    END {
      tree[top] = 1
      do {
        grown = 0
        for (pid in parent) if (!(pid in tree) && (parent[pid] in tree)) { tree[pid] = 1; grown = 1 }
      } while (grown)
      for (pid in tree) print pid
    }'
}

stalls=0
while kill -0 "$top" 2>/dev/null; do
  sleep "$run"
  mapfile -t stopped < <(tree)
  kill -STOP "${stopped[@]}" 2>/dev/null
  sleep "$stop"
  # Those stopped, and any that a process forked as it was stopped.
  mapfile -t all < <(tree)
  kill -CONT "${stopped[@]}" "${all[@]}" 2>/dev/null
  stalls=$((stalls + 1))
done
wait "$top"
status=$?
echo "stalled.sh: stopped every process of the command $stalls times, ${stop} s after each ${run} s of running"
exit "$status"
