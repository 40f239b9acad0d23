"""Runs a command, a ctest command above all, as a busy or paused machine runs it: after
each stretch of running, every process of the command is stopped (SIGSTOP) for a while
and then let go on (SIGCONT). Their clocks go on while they are stopped, as they do where
the machine runs other work instead. A check that counts on the machine's promptness
fails here; one that judges what the program did does not.

Usage: stalled.py [--run SECONDS] [--stop SECONDS] COMMAND [ARG...]
  --run SECONDS   how long the processes run between stops (1 by default)
  --stop SECONDS  how long each stop lasts (1.6 by default)

Processes that leave their parent, as a server that puts itself in the background does
(Wine's), stay the command's: this process takes them in. Exits with the command's
status.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def descendants():
    """Every process below this one."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rpartition(")")[2].split()[1])
        except OSError:
            continue
        children.setdefault(parent, []).append(int(entry))
    found, below = [], children.get(os.getpid(), [])
    while below:
        found += below
        below = [pid for parent in below for pid in children.get(parent, [])]
    return found


def signal_all(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def main():
    arguments = sys.argv[1:]
    run, stop = 1.0, 1.6
    while arguments and arguments[0] in ("--run", "--stop"):
        option, value = arguments.pop(0), float(arguments.pop(0))
        run, stop = (value, stop) if option == "--run" else (run, value)
    if not arguments:
        sys.exit(__doc__)
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"stalled.py: prctl: {os.strerror(ctypes.get_errno())}")
    command = subprocess.Popen(arguments)
    stalls = 0
    while command.poll() is None:
        time.sleep(run)
        stopped = descendants()
        signal_all(stopped, signal.SIGSTOP)
        time.sleep(stop)
        # Those stopped, and any that a process forked as it was stopped.
        signal_all(set(stopped) | set(descendants()), signal.SIGCONT)
        stalls += 1
        # The processes taken in that have ended.
        while (ended := os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)) and \
                ended.si_pid != command.pid:
            os.waitpid(ended.si_pid, 0)
    print(f"stalled.py: stopped every process of the command {stalls} times, {stop:g} s"
          f" after each {run:g} s of running")
    sys.exit(command.returncode if command.returncode >= 0 else 128 - command.returncode)


main()
