"""Runs a program with standard output full and non-blocking, as a parent that left its
output non-blocking would, and acts once the program waits for room.

Usage: nonblocking_output.py ACTION OUT PROGRAM [ARG...]

On a pipe:
  read          drains the pipe and writes to OUT what came after the bytes that filled it
  read-late     the same, a few seconds after the program began to wait
  leave         closes the read end without reading
On one end of a Unix-domain socket pair:
  stop-reading  the peer (a stream socket) shuts down reading
  stop-sending  the parent shuts the end it shares with the program (a seqpacket socket)
                for sending, as an event loop does at the end of its stream
OUT is left empty but by the read actions.

Exits with the program's status (128 + the signal if a signal ended it), or with 1 and a
message if the program has not ended 10 seconds after the action or has left the
parent's copy of its standard output blocking.
"""

import os
import socket
import subprocess
import sys
import threading
import time

LIMIT_SECONDS = 10
LATE_SECONDS = 3


def fill(descriptor, chunk):
    os.set_blocking(descriptor, False)
    filler = 0
    try:
        while True:
            filler += os.write(descriptor, b"x" * chunk)
    except BlockingIOError:
        pass
    return filler


def wait_until_asleep_or_gone(pid):
    """The program sleeps only when its output has no room for it."""
    deadline = time.monotonic() + LIMIT_SECONDS
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rpartition(")")[2].split()[0]
        except FileNotFoundError:
            return
        if state in ("S", "Z"):
            return
        time.sleep(0.001)


def shut_down(descriptor, how):
    sock = socket.socket(fileno=descriptor)
    sock.shutdown(how)
    sock.detach()


def drain(descriptor, received):
    while chunk := os.read(descriptor, 65536):
        received += chunk


def main():
    action, out_path, program = sys.argv[1], sys.argv[2], sys.argv[3:]
    if action in ("read", "read-late", "leave"):
        ours, theirs = os.pipe()
        filler = fill(theirs, 65536)
    else:
        kind = socket.SOCK_STREAM if action == "stop-reading" else socket.SOCK_SEQPACKET
        ours, theirs = (end.detach() for end in socket.socketpair(socket.AF_UNIX, kind))
        filler = fill(theirs, 4096)

    child = subprocess.Popen(program, stdin=subprocess.DEVNULL, stdout=theirs)
    wait_until_asleep_or_gone(child.pid)
    reading = action.startswith("read")
    received = bytearray()
    reader = threading.Thread(target=drain, args=(ours, received), daemon=True)
    if action == "read-late":
        time.sleep(LATE_SECONDS)
    if reading:
        reader.start()
    elif action == "leave":
        os.close(ours)
    elif action == "stop-reading":
        shut_down(ours, socket.SHUT_RD)
    else:
        shut_down(theirs, socket.SHUT_WR)

    try:
        status = child.wait(timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        child.kill()
        sys.exit(f"the program had not ended {LIMIT_SECONDS} s after its output's {action}")
    blocking = os.get_blocking(theirs)
    os.close(theirs)
    if blocking:
        sys.exit("the program left its standard output, shared with the parent, blocking")
    if reading:
        reader.join()
        if received[:filler] != b"x" * filler:
            sys.exit("the bytes that filled the pipe came back changed")
    with open(out_path, "wb") as out:
        out.write(received[filler:])
    sys.exit(128 - status if status < 0 else status)


main()
