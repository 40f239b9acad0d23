"""Runs a program with standard output a full non-blocking pipe, as a parent that left
its output non-blocking would, and once the program waits, reads the pipe or leaves.

Usage: nonblocking_pipe.py read|leave OUT PROGRAM [ARG...]

read:  drains the pipe and writes to OUT what came after the bytes that filled it.
leave: closes the read end without reading; OUT is left empty.
Exits with the program's status (128 + the signal if a signal ended it), or with 1 and
a message if the program has not ended 20 seconds after its reader acted.
"""

import os
import subprocess
import sys
import time

LIMIT_SECONDS = 20


def filled_pipe():
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filler = 0
    try:
        while True:
            filler += os.write(write_end, b"x" * 65536)
    except BlockingIOError:
        pass
    return read_end, write_end, filler


def wait_until_asleep_or_gone(pid):
    """The program sleeps only when the pipe has no room for it."""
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


def main():
    action, out_path, program = sys.argv[1], sys.argv[2], sys.argv[3:]
    read_end, write_end, filler = filled_pipe()
    child = subprocess.Popen(program, stdin=subprocess.DEVNULL, stdout=write_end)
    os.close(write_end)
    wait_until_asleep_or_gone(child.pid)

    with open(out_path, "wb") as out:
        if action == "read":
            with os.fdopen(read_end, "rb") as pipe:
                received = pipe.read()
            if received[:filler] != b"x" * filler:
                sys.exit("the bytes that filled the pipe came back changed")
            out.write(received[filler:])
        else:
            os.close(read_end)

    try:
        status = child.wait(timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        child.kill()
        sys.exit(f"the program had not ended {LIMIT_SECONDS} s after its reader acted")
    sys.exit(128 - status if status < 0 else status)


main()
