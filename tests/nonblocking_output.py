"""Runs a program with standard output full and non-blocking, as a parent that left its
output non-blocking would, and acts once the program has found no room and waits.

Usage: nonblocking_output.py [--failing-poll] ACTION OUT PROGRAM [ARG...]

On a pipe:
  read          drains the pipe and writes to OUT what came after the bytes that filled it
  read-late     the same, 3 s after the program began to wait
  leave         closes the read end without reading
On one end of a Unix-domain socket pair:
  stop-reading  the peer (a stream socket) shuts down reading
  stop-sending  the parent shuts the end it shares with the program (a seqpacket socket)
                for sending, as an event loop does at the end of its stream
OUT is left empty but by the read actions. --failing-poll makes every poll of the program
fail (EINVAL), as a descriptor limit of 0 does.

The program runs under strace, which shows the write that found no room; once the thread
that made it sleeps, the program waits, and the helper acts. Exits with the program's
status (128 + the signal if a signal ended it), or with 1 and a message if the program
never found its output full or never fell asleep, used processor time while it waited,
was slow to write once there was room (a missed wake-up) or to end once the output
had gone, or left the parent's copy of its standard output blocking.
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

LIMIT_SECONDS = 10
LATE_SECONDS = 3
# A failed write is retried at least once a second, even where nothing wakes the wait.
SHUT_LIMIT_SECONDS = 3
DELIVERY_LIMIT_SECONDS = 0.5
CPU_LIMIT_SECONDS = 0.05


def fail(child, message):
    """Ends the program and its tracer (a killed strace would leave it running)."""
    with open(f"/proc/{child.pid}/task/{child.pid}/children") as children:
        for program in children.read().split():
            os.kill(int(program), signal.SIGKILL)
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


def wait_for_no_room(trace, inode, child):
    """The thread whose write to the output failed with EAGAIN, or None if the program
    ended without one."""
    found = re.compile(rf"^(\d+) +write\w*\(\d+<\w+:\[{inode}\]>.*= -1 EAGAIN")
    deadline = time.monotonic() + LIMIT_SECONDS
    pending = ""
    while time.monotonic() < deadline:
        ended = child.poll() is not None
        pending += trace.read()
        *lines, pending = pending.split("\n")
        for line in lines:
            if match := found.match(line):
                return int(match.group(1))
        if ended:
            return None
        time.sleep(0.001)
    fail(child, f"the program had not found its output full {LIMIT_SECONDS} s after it started")


def state(thread):
    try:
        with open(f"/proc/{thread}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return "gone"


def wait_until_asleep(thread, child):
    deadline = time.monotonic() + LIMIT_SECONDS
    while time.monotonic() < deadline:
        if state(thread) in ("S", "Z", "gone"):
            return
        time.sleep(0.001)
    fail(child, f"the program had not fallen asleep {LIMIT_SECONDS} s after it found no room")


def cpu_seconds(thread):
    """The processor time of every thread of the thread's process."""
    with open(f"/proc/{thread}/status") as status:
        process = next(line.split()[1] for line in status if line.startswith("Tgid:"))
    total = 0
    for task in os.listdir(f"/proc/{process}/task"):
        with open(f"/proc/{process}/task/{task}/schedstat") as schedstat:
            total += int(schedstat.read().split()[0])
    return total / 1e9


def shut_down(descriptor, how):
    sock = socket.socket(fileno=descriptor)
    sock.shutdown(how)
    sock.detach()


def drain(descriptor, received, last_byte):
    while chunk := os.read(descriptor, 65536):
        received += chunk
        last_byte[0] = time.monotonic()


def main():
    arguments = sys.argv[1:]
    failing_poll = arguments[0] == "--failing-poll"
    if failing_poll:
        arguments.pop(0)
    action, out_path, program = arguments[0], arguments[1], arguments[2:]
    if action in ("read", "read-late", "leave"):
        ours, theirs = os.pipe()
        filler = fill(theirs, 65536)
    else:
        kind = socket.SOCK_STREAM if action == "stop-reading" else socket.SOCK_SEQPACKET
        ours, theirs = (end.detach() for end in socket.socketpair(socket.AF_UNIX, kind))
        filler = fill(theirs, 4096)

    # strace injects into the calls that it traces, and prints those that fail.
    traced = "write,writev,poll,ppoll" if failing_poll else "write,writev"
    trace = tempfile.NamedTemporaryFile(mode="r")
    tracer = ["strace", "-f", "-qq", "--seccomp-bpf", "-y", "-o", trace.name,
              "-e", f"trace={traced}", "-e", "status=failed"]
    if failing_poll:
        tracer += ["-e", "inject=poll,ppoll:error=EINVAL"]
    environment = dict(os.environ)
    if "ASAN_OPTIONS" in environment:
        # The leak checker cannot work in a traced process.
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    child = subprocess.Popen(tracer + program, stdin=subprocess.DEVNULL, stdout=theirs,
                             env=environment)
    with trace:
        thread = wait_for_no_room(trace, os.fstat(theirs).st_ino, child)
    if thread is None:
        sys.exit("the program ended without finding its output full")
    wait_until_asleep(thread, child)
    cpu_before = cpu_seconds(thread) if state(thread) == "S" else 0

    reading = action.startswith("read")
    received = bytearray()
    last_byte = [None]
    reader = threading.Thread(target=drain, args=(ours, received, last_byte), daemon=True)
    if action == "read-late":
        time.sleep(LATE_SECONDS)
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

    limit = SHUT_LIMIT_SECONDS if action.startswith("stop") else LIMIT_SECONDS
    try:
        status = child.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        fail(child, f"the program had not ended {limit} s after its output's {action}")
    blocking = os.get_blocking(theirs)
    os.close(theirs)
    if blocking:
        sys.exit("the program left its standard output, shared with the parent, blocking")
    if reading:
        reader.join()
        if received[:filler] != b"x" * filler:
            sys.exit("the bytes that filled the pipe came back changed")
        # Where poll fails, the program sleeps out its round instead of being woken.
        delay = (last_byte[0] or acted) - acted
        if not failing_poll and delay > DELIVERY_LIMIT_SECONDS:
            sys.exit(f"the program's last byte came {delay:.2f} s after its output had room")
    with open(out_path, "wb") as out:
        out.write(received[filler:])
    sys.exit(128 - status if status < 0 else status)


main()
