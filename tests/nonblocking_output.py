"""Runs a program with standard output full and non-blocking, as a parent that left its
output non-blocking would, and acts once the program has found no room and waits.

Usage: nonblocking_output.py [OPTION...] ACTION OUT PROGRAM [ARG...]

On a pipe:
  read          drains the pipe and writes to OUT what came after the bytes that filled it
  read-late     the same, 3 s after the program began to wait
  leave         closes the read end without reading
On one end of a Unix-domain socket pair:
  read-late-input  a stream socket that is the program's standard input too, with input
                   pending that it never reads: read as read-late does
  stop-reading  the peer (a stream socket) shuts down reading
  stop-sending  the parent shuts the end it shares with the program (a seqpacket socket)
                for sending, as an event loop does at the end of its stream
OUT is left empty but by the read actions.

Options:
  --failing-poll  every poll of the program fails (EINVAL), as a descriptor limit of 0
                  makes it
  --failing-sleep every sleep of the program fails too, as in a sandbox that denies them
  --wine          the program runs under Wine, whose writes wait in Wine itself and are
                  tried again when there is room, not every second
  --limit S       the seconds that the whole run may take (20 by default)

The program runs under strace, which shows each write that finds no room; once the
thread that made the first sleeps, the program waits, and the helper acts. Exits with the
program's status (128 + the signal if a signal ended it), or with 1 and a message if the
program never found its output full or never fell asleep, made the parent's copy of its
standard output blocking, used processor time, went more than 1.5 s without trying
again or tried more than 9 times while it waited 3 s, was slow to write once there was room (a missed wake-up) or to
end once the output had gone, or had not ended within the limit.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LATE_SECONDS = 3
# A failed write is retried at least once a second, even where nothing wakes the wait,
# and not much more often where nothing does.
LONGEST_ROUND_SECONDS = 1.5
MOST_TRIES = 3 * LATE_SECONDS
SHUT_LIMIT_SECONDS = 3
DELIVERY_LIMIT_SECONDS = 0.5
CPU_LIMIT_SECONDS = 0.05


def fail(child, message):
    """Ends the program and its tracer (a killed strace would leave it running)."""
    try:
        with open(f"/proc/{child.pid}/task/{child.pid}/children") as children:
            for program in children.read().split():
                os.kill(int(program), signal.SIGKILL)
    except (FileNotFoundError, ProcessLookupError):
        pass
    child.kill()
    sys.exit(message)


def fill(descriptor, chunk):
    os.set_blocking(descriptor, False)
    filler = 0
    try:
        while True:
            filler += os.write(descriptor, b"x" * chunk)
    except BlockingIOError:
        pass
    return filler


class Trace:
    """The times at which the program's writes to the output found no room, and the
    thread that made the first, from strace's trace as it grows."""

    def __init__(self, path, inode):
        self.file = open(path)
        self.pending = ""
        self.full = re.compile(
            rf"^(\d+) +([\d.]+) write\w*\(\d+<\w+:\[{inode}\]>.*= -1 EAGAIN")
        self.thread = None
        self.times = []

    def read(self):
        self.pending += self.file.read()
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            if match := self.full.match(line):
                self.thread = self.thread or int(match.group(1))
                self.times.append(float(match.group(2)))

    def longest_round(self):
        return max((b - a for a, b in zip(self.times, self.times[1:])), default=None)


def state(thread):
    try:
        with open(f"/proc/{thread}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return "gone"


def cpu_seconds(thread):
    """The processor time of every thread of the thread's process; 0 once it has gone."""
    try:
        with open(f"/proc/{thread}/status") as status:
            process = next(line.split()[1] for line in status if line.startswith("Tgid:"))
        total = 0
        for task in os.listdir(f"/proc/{process}/task"):
            with open(f"/proc/{process}/task/{task}/schedstat") as schedstat:
                total += int(schedstat.read().split()[0])
        return total / 1e9
    except (FileNotFoundError, ProcessLookupError):
        return 0


def shut_down(descriptor, how):
    sock = socket.socket(fileno=descriptor)
    sock.shutdown(how)
    sock.detach()


def drain(descriptor, received, last_byte):
    """Reads to the end, which a socket whose peer left input unread reports as a reset."""
    try:
        while chunk := os.read(descriptor, 65536):
            received += chunk
            last_byte[0] = time.monotonic()
    except ConnectionResetError:
        pass


def main():
    arguments = sys.argv[1:]
    failing_poll = failing_sleep = wine = False
    limit = 20
    while arguments[0].startswith("--"):
        option = arguments.pop(0)
        if option == "--failing-poll":
            failing_poll = True
        elif option == "--failing-sleep":
            failing_sleep = True
        elif option == "--wine":
            wine = True
        elif option == "--limit":
            limit = float(arguments.pop(0))
        else:
            sys.exit(f"unknown option {option}")
    action, out_path, program = arguments[0], arguments[1], arguments[2:]
    deadline = time.monotonic() + limit
    if action in ("read", "read-late", "leave"):
        ours, theirs = os.pipe()
        filler = fill(theirs, 65536)
    else:
        kind = socket.SOCK_SEQPACKET if action == "stop-sending" else socket.SOCK_STREAM
        ours, theirs = (end.detach() for end in socket.socketpair(socket.AF_UNIX, kind))
        filler = fill(theirs, 4096)
    if action == "read-late-input":
        os.write(ours, b"input that the program never reads\n")
        standard_input = theirs
    else:
        standard_input = subprocess.DEVNULL

    # strace injects into the calls that it traces, and prints those that fail.
    failing = ["poll,ppoll"] * failing_poll + ["nanosleep,clock_nanosleep"] * failing_sleep
    traced = ",".join(["write,writev"] + failing)
    trace_file = tempfile.NamedTemporaryFile(mode="r")
    tracer = ["strace", "-f", "-qq", "--seccomp-bpf", "-ttt", "-y", "-o", trace_file.name,
              "-e", f"trace={traced}", "-e", "status=failed"]
    for calls in failing:
        tracer += ["-e", f"inject={calls}:error=EINVAL"]
    environment = dict(os.environ)
    if "ASAN_OPTIONS" in environment:
        # The leak checker cannot work in a traced process.
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    child = subprocess.Popen(tracer + program, stdin=standard_input, stdout=theirs,
                             env=environment)
    trace = Trace(trace_file.name, os.fstat(theirs).st_ino)

    def expired(what):
        fail(child, f"the program had not {what} within {limit:g} s")

    while trace.thread is None:
        ended = child.poll() is not None
        trace.read()
        if trace.thread is None and ended:
            sys.exit("the program ended without finding its output full")
        if time.monotonic() > deadline:
            expired("found its output full")
        time.sleep(0.001)
    thread = trace.thread
    while state(thread) not in ("S", "Z", "gone"):
        if time.monotonic() > deadline:
            expired("fallen asleep after it found no room")
        time.sleep(0.001)
    cpu_before = cpu_seconds(thread) if state(thread) == "S" else 0

    def still_non_blocking():
        if os.get_blocking(theirs):
            fail(child, "the program made its standard output, shared with the parent,"
                        " blocking while it waited")

    still_non_blocking()
    reading = action.startswith("read")
    received = bytearray()
    last_byte = [None]
    reader = threading.Thread(target=drain, args=(ours, received, last_byte), daemon=True)
    late = action.startswith("read-late")
    if late:
        time.sleep(LATE_SECONDS)
        still_non_blocking()
        if state(thread) == "S" and (used := cpu_seconds(thread) - cpu_before) > CPU_LIMIT_SECONDS:
            fail(child, f"the program used {used * 1000:.0f} ms of processor time while it"
                        f" waited {LATE_SECONDS} s for room")
    acted = time.monotonic()
    if reading:
        reader.start()
    elif action == "leave":
        os.close(ours)
    elif action == "stop-reading":
        shut_down(ours, socket.SHUT_RD)
    else:
        shut_down(theirs, socket.SHUT_WR)

    end = min(deadline, acted + SHUT_LIMIT_SECONDS) if action.startswith("stop") else deadline
    try:
        status = child.wait(timeout=max(0, end - time.monotonic()))
    except subprocess.TimeoutExpired:
        fail(child, f"the program had not ended {end - acted:.1f} s after its output's {action}")
    blocking = os.get_blocking(theirs)
    os.close(theirs)
    if blocking:
        sys.exit("the program left its standard output, shared with the parent, blocking")
    trace.read()
    if late and not wine:
        longest = trace.longest_round()
        if longest is None:
            sys.exit(f"the program tried its write only once while it waited {LATE_SECONDS} s")
        if longest > LONGEST_ROUND_SECONDS:
            sys.exit(f"the program went {longest:.2f} s without trying its write again"
                     " while it waited")
        if len(trace.times) > MOST_TRIES:
            sys.exit(f"the program tried its write {len(trace.times)} times while it waited"
                     f" {LATE_SECONDS} s for room")
    if reading:
        reader.join()
        if received[:filler] != b"x" * filler:
            sys.exit("the bytes that filled the output came back changed")
        # Where poll fails, the program sleeps out its round instead of being woken.
        delay = (last_byte[0] or acted) - acted
        if not failing_poll and delay > DELIVERY_LIMIT_SECONDS:
            sys.exit(f"the program's last byte came {delay:.2f} s after its output had room")
    with open(out_path, "wb") as out:
        out.write(received[filler:])
    sys.exit(128 - status if status < 0 else status)


main()
