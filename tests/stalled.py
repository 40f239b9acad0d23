"""Runs a command, a ctest command above all, as a busy or paused machine runs it: after
each stretch of running, every process of the command is stopped for a while and then
let go on. Their clocks go on while they are stopped, as they do where the machine runs
other work instead. A check that counts on the machine's promptness fails here; one
that judges what the program did does not.

Usage: stalled.py [--run SECONDS] [--stop SECONDS] COMMAND [ARG...]
  --run SECONDS   how long the processes run between stops (1 by default)
  --stop SECONDS  how long each stop lasts (1.6 by default)

Where it may (as root, with a cgroup freezer), the command runs in a control group of its
own, which the system freezes and thaws as a whole, daemons that the command starts
among them (Wine's server), unseen by the processes and by the tracers among them.
Elsewhere it stops every process below it with SIGSTOP and SIGCONT, and takes in those
that leave their parent, so that they stay the command's. Exits with the command's
status.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# The freezers that a control group may have: cgroup v1's, and v2's in a hybrid or
# unified hierarchy; each a folder, its file and the words that freeze and thaw.
FREEZERS = [("/sys/fs/cgroup/freezer", "freezer.state", "FROZEN", "THAWED"),
            ("/sys/fs/cgroup/unified", "cgroup.freeze", "1", "0"),
            ("/sys/fs/cgroup", "cgroup.freeze", "1", "0")]


class Group:
    """A control group of this run's own, frozen and thawed as a whole."""

    def __init__(self):
        self.folder = None
        for top, control, freeze, thaw in FREEZERS:
            folder = os.path.join(top, f"person-stalled-{os.getpid()}")
            try:
                os.mkdir(folder)
            except OSError:
                continue
            if os.path.exists(os.path.join(folder, control)):
                self.top, self.folder = top, folder
                self.control, self.freeze, self.thaw = control, freeze, thaw
                return
            os.rmdir(folder)

    def join(self):
        """Moves the calling process into the group."""
        with open(os.path.join(self.folder, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))

    def set(self, state):
        with open(os.path.join(self.folder, self.control), "w") as control:
            control.write(state)

    def stall(self, seconds):
        self.set(self.freeze)
        time.sleep(seconds)
        self.set(self.thaw)

    def remove(self):
        """Thaws the group, moves what is left in it (a daemon) back, and removes it."""
        self.set(self.thaw)
        with open(os.path.join(self.folder, "cgroup.procs")) as procs:
            left = procs.read().split()
        for pid in left:
            try:
                with open(os.path.join(self.top, "cgroup.procs"), "w") as procs:
                    procs.write(pid)
            except OSError:
                pass
        os.rmdir(self.folder)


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


def stop_and_go_on(command, seconds):
    stopped = descendants()
    signal_all(stopped, signal.SIGSTOP)
    time.sleep(seconds)
    # Those stopped, and any that a process forked as it was stopped.
    signal_all(set(stopped) | set(descendants()), signal.SIGCONT)
    # The processes taken in that have ended.
    while (ended := os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)) and \
            ended.si_pid != command.pid:
        os.waitpid(ended.si_pid, 0)


def main():
    arguments = sys.argv[1:]
    run, stop = 1.0, 1.6
    while arguments and arguments[0] in ("--run", "--stop"):
        option, value = arguments.pop(0), float(arguments.pop(0))
        run, stop = (value, stop) if option == "--run" else (run, value)
    if not arguments:
        sys.exit(__doc__)
    group = Group()
    if group.folder:
        how = "froze the command's control group"
        command = subprocess.Popen(arguments, preexec_fn=group.join)
    else:
        how = "stopped every process of the command"
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            sys.exit(f"stalled.py: prctl: {os.strerror(ctypes.get_errno())}")
        command = subprocess.Popen(arguments)
    stalls = 0
    try:
        while command.poll() is None:
            time.sleep(run)
            if group.folder:
                group.stall(stop)
            else:
                stop_and_go_on(command, stop)
            stalls += 1
    finally:
        if group.folder:
            command.wait()
            group.remove()
    print(f"stalled.py: {how} {stalls} times, {stop:g} s after each {run:g} s of running")
    sys.exit(command.returncode if command.returncode >= 0 else 128 - command.returncode)


main()
