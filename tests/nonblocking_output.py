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
  --failing-poll      every poll of the program fails (EINVAL), as a descriptor limit of
                      0 makes it
  --failing-sleep     every sleep of the program fails too, as in a sandbox that denies
                      them
  --interrupted-wait  the program's first wait (its first poll, or its first sleep where
                      poll fails) is interrupted (EINTR), as a signal would
  --wine              the program runs under Wine, whose writes wait in Wine itself and
                      are tried again when there is room, not every second
  --limit S           the seconds that the whole run may take (60 by default)

The program runs under strace, which shows each of its writes to the output, each wait in
poll and each sleep, with what each asked for and what it returned. Once the thread that
made the first write that found no room sleeps, the program waits, and the helper acts.

The program is judged by those calls, not by how soon the machine let it run: each wait
must ask for a round of half a second to a second, and end in room or at its round's end;
after a write that finds no room comes a wait in poll, after a poll that fails a sleep,
and after each wait that ended, even by an interruption, a new try; a failed sleep is no
wait. A wait that ended at its round's end must not have had room before that end, and
once its output's reader has left, stopped or shut it, the program waits at most once
more. Under Wine, whose calls strace sees rather than the program's, the last byte must
come within half a second of the room, beside how late the helper's own sleeps woke
meanwhile.

Exits with the program's status (128 + the signal if a signal ended it), or with 1 and a
message if the program never found its output full or never fell asleep, broke one of the
rules above, made the parent's copy of its standard output blocking, used processor time
while it waited, or had not ended within the limit.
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
# A failed write is tried again at least once a second, even where nothing wakes the
# wait, and not much more often where nothing does.
SHORTEST_ROUND_SECONDS = 0.5
LONGEST_ROUND_SECONDS = 1
WINE_DELIVERY_SECONDS = 0.5
CPU_LIMIT_SECONDS = 0.05
# strace and the helper read one clock; what either reads may be off by this much.
CLOCK_SLACK_SECONDS = 0.005
# The helper's own timed sleep while it waits for the program to end.
TICK_SECONDS = 0.01

WRITES = ("write", "writev", "pwrite64", "pwritev", "pwritev2")
WAITS = ("poll", "ppoll")
SLEEPS = ("nanosleep", "clock_nanosleep")
FULL = ("EAGAIN", "EWOULDBLOCK")
ROOM = re.compile(r"POLL(OUT|WRNORM|ERR|HUP|NVAL)")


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


class Call:
    """One of the program's calls: a try (a write to the output), a wait (a poll of
    the output) or a sleep, with the round that a wait or sleep asked for (None: no
    end) and what it returned: result None while it has not returned."""

    def __init__(self, kind, name, thread, stamp, arguments):
        self.kind, self.name, self.thread, self.stamp = kind, name, thread, stamp
        self.result = self.error = None
        self.revents = ""
        self.round = None
        if kind == "try":
            self.bytes = arguments.partition(", ")[2].rpartition(", ")[0]
        elif name == "poll":
            # Its timeout in milliseconds, last; the others' a timespec (ppoll's may be NULL).
            milliseconds = int(arguments.rpartition(", ")[2])
            self.round = milliseconds / 1000 if milliseconds >= 0 else None
        else:
            timespec = re.search(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}", arguments)
            if timespec:
                self.round = int(timespec.group(1)) + int(timespec.group(2)) / 1e9

    def end(self, result):
        self.result = self.error = None
        value, _, rest = result.partition(" ")
        if value == "?":
            self.error = rest.split()[0]
            return
        self.result = int(value)
        if self.result < 0:
            self.error = rest.split()[0]
        # None where strace cannot say: restart_syscall's result comes without them.
        self.revents = rest or None

    def full(self):
        return self.kind == "try" and self.error in FULL

    def waited(self):
        return self.result is not None and (self.result >= 0 or self.error == "EINTR")

    def failed(self):
        return self.result is not None and self.result < 0 and self.error != "EINTR"

    def what(self):
        return {"try": "write", "wait": "wait in poll", "sleep": "sleep"}[self.kind]


class Trace:
    """The program's calls from strace's trace as it grows: those of the thread that made
    the first write that found no room, which is the program's."""

    LINE = re.compile(r"^(\d+) +([\d.]+) (.*)$")
    WHOLE = re.compile(r"^(\w+)\((.*)\) += (.*?)(?: <[\d.]+>)?$")
    RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")

    def __init__(self, path, inode):
        self.file = open(path)
        self.pending = ""
        self.output = re.compile(rf"\d+<\w+:\[{inode}\]>")
        self.unfinished = {}
        # An interrupted call that the system will go on with: by restart_syscall, or by
        # making the same call again with what is left of its round.
        self.interrupted = {}
        self.calls = []
        self.thread = None
        self.start = None

    def read(self):
        self.pending += self.file.read()
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            match = self.LINE.match(line)
            if match:
                self.line(int(match.group(1)), float(match.group(2)), match.group(3))

    def line(self, thread, stamp, text):
        if text.endswith(" <unfinished ...>"):
            self.unfinished[thread] = (stamp, text[: -len(" <unfinished ...>")])
            return
        resumed = self.RESUMED.match(text)
        if resumed and thread in self.unfinished:
            stamp, start = self.unfinished.pop(thread)
            text = start + resumed.group(2)
        whole = self.WHOLE.match(text)
        if not whole:
            return
        name, arguments, result = whole.groups()
        going_on = self.interrupted.pop(thread, None)
        if name == "restart_syscall" or (going_on and going_on.name == name):
            call = going_on
        elif name in WRITES and self.output.match(arguments):
            call = Call("try", name, thread, stamp, arguments)
        elif name in WAITS and self.output.search(arguments):
            call = Call("wait", name, thread, stamp, arguments)
        elif name in SLEEPS:
            call = Call("sleep", name, thread, stamp, arguments)
        else:
            call = None
        if call is None:
            return
        if call is not going_on:
            self.calls.append(call)
        call.end(result)
        if call.error and call.error.startswith("ERESTART"):
            self.interrupted[thread] = call
        if self.thread is None and call.full():
            self.thread, self.start = thread, call.stamp

    def program(self):
        return [call for call in self.calls if call.thread == self.thread]

    def problem(self, emptied=None, acted=None, action=None):
        """The first of the rules that the program's calls break, or None. emptied: when
        the reader had taken every byte that filled the output; acted: when the reader
        left, stopped or shut it."""

        def at(call):
            return f"at +{call.stamp - self.start:.2f} s"

        previous = None
        last_full = None
        waits_after = 0
        for call in self.program():
            done = call.result is not None
            if call.kind in ("wait", "sleep"):
                if call.round is None:
                    return f"the program's {call.what()} {at(call)} asked for no end to its round"
                milliseconds = round(call.round * 1000)
                if call.round > LONGEST_ROUND_SECONDS:
                    return (f"the program's {call.what()} {at(call)} asked for a round of"
                            f" {milliseconds} ms, longer than a second")
                if call.round < SHORTEST_ROUND_SECONDS:
                    return (f"the program's {call.what()} {at(call)} asked for a round of"
                            f" {milliseconds} ms: it would try its write far more often"
                            " than once a second")
            if call.kind == "wait" and done and call.result > 0 and call.revents is not None \
                    and not ROOM.search(call.revents):
                return (f"the program's wait in poll {at(call)} returned for"
                        f" {call.revents.strip()}, not for room")
            if previous is not None:
                retry = call.kind == "try" and last_full is not None and call.bytes == last_full.bytes
                if previous.full() and call.kind != "wait":
                    if call.kind == "sleep":
                        return (f"the program slept {at(call)}, where room cannot end it,"
                                " instead of waiting in poll after its write found no room")
                    if retry:
                        return (f"the program tried its write again {at(call)} with no wait"
                                " after it found no room")
                if previous.kind in ("wait", "sleep") and previous.waited() and call.kind != "try":
                    if previous.error == "EINTR":
                        return (f"after its {previous.what()} was interrupted, the program"
                                f" began a {call.what()} {at(call)} instead of trying its write"
                                " again at once")
                    return (f"the program began a {call.what()} {at(call)} without trying its"
                            f" write again after its {previous.what()} ended")
                if previous.kind == "wait" and previous.failed() and retry:
                    return (f"the program tried its write again {at(call)}, at once after its"
                            f" poll failed ({previous.error}), without sleeping out its round")
                if previous.kind == "sleep" and previous.failed() and retry:
                    return (f"the program tried its write again {at(call)} though its sleep"
                            f" failed ({previous.error}): a failed sleep is no wait")
            unwakeable = call.kind == "sleep" and previous is not None and previous.failed()
            if emptied is not None and call.result == 0 and call.kind != "try" and not unwakeable:
                late = call.stamp + call.round - emptied
                if late > CLOCK_SLACK_SECONDS:
                    return (f"the program's {call.what()} {at(call)} ran to its round's end,"
                            f" {late:.2f} s after its output had room: room did not end it")
            if acted is not None and call.kind == "wait" and call.stamp > acted:
                waits_after += 1
                if waits_after > 1:
                    return (f"the program waited {waits_after} times after its output's"
                            f" {action}, instead of ending at its next try")
            if call.full():
                last_full = call
            previous = call
        return None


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


def drain(descriptor, received, filler, times):
    """Reads to the end, which a socket whose peer left input unread reports as a reset.
    times["emptied"]: when every byte that filled the output had been read, on strace's
    clock; times["last"]: when the last byte came, on the monotonic clock."""
    try:
        while chunk := os.read(descriptor, 65536):
            received += chunk
            times["last"] = time.monotonic()
            if "emptied" not in times and len(received) >= filler:
                times["emptied"] = time.time()
    except ConnectionResetError:
        pass


def main():
    arguments = sys.argv[1:]
    failing_poll = failing_sleep = interrupted_wait = wine = False
    limit = 60
    while arguments[0].startswith("--"):
        option = arguments.pop(0)
        if option == "--failing-poll":
            failing_poll = True
        elif option == "--failing-sleep":
            failing_sleep = True
        elif option == "--interrupted-wait":
            interrupted_wait = True
        elif option == "--wine":
            wine = True
        elif option == "--limit":
            limit = float(arguments.pop(0))
        else:
            sys.exit(f"unknown option {option}")
    if interrupted_wait and failing_sleep:
        sys.exit("--interrupted-wait and --failing-sleep would both set what a sleep returns")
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

    # strace makes the calls fail that it is told to, and shows every one that it traces.
    injections = []
    if failing_poll:
        injections.append("poll,ppoll:error=EINVAL")
    if failing_sleep:
        injections.append("nanosleep,clock_nanosleep:error=EINVAL")
    if interrupted_wait:
        first_wait = "nanosleep,clock_nanosleep" if failing_poll else "poll,ppoll"
        injections.append(f"{first_wait}:error=EINTR:when=1")
    trace_file = tempfile.NamedTemporaryFile(mode="r")
    tracer = ["strace", "-f", "-qq", "--seccomp-bpf", "-ttt", "-T", "-y", "-o", trace_file.name,
              "-e", "signal=none", "-e",
              "trace=" + ",".join(WRITES + WAITS + SLEEPS + ("restart_syscall",))]
    for injection in injections:
        tracer += ["-e", f"inject={injection}"]
    child = subprocess.Popen(tracer + program, stdin=standard_input, stdout=theirs)
    trace = Trace(trace_file.name, os.fstat(theirs).st_ino)

    def expired(what):
        fail(child, f"the program had not {what} within {limit:g} s")

    def judge(**moments):
        """Ends the run at the first rule that the program's calls break."""
        trace.read()
        problem = None if wine else trace.problem(**moments)
        if problem:
            fail(child, problem)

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
        judge()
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
    times = {}
    reader = threading.Thread(target=drain, args=(ours, received, filler, times), daemon=True)
    if action.startswith("read-late"):
        time.sleep(LATE_SECONDS)
        still_non_blocking()
        judge()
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
    moments = {} if reading else {"acted": time.time(), "action": action}

    # How late the helper's own sleeps woke while the program went on: a machine that
    # did not run the helper did not run the program either.
    lateness = 0
    while child.poll() is None:
        if reading and "emptied" in times:
            moments["emptied"] = times["emptied"]
        judge(**moments)
        if time.monotonic() > deadline:
            fail(child, f"the program had not ended {time.monotonic() - acted:.1f} s after its"
                        f" output's {action}, within the run's limit of {limit:g} s")
        before = time.monotonic()
        time.sleep(TICK_SECONDS)
        lateness += max(0, time.monotonic() - before - TICK_SECONDS)
    status = child.wait()
    blocking = os.get_blocking(theirs)
    os.close(theirs)
    if blocking:
        sys.exit("the program left its standard output, shared with the parent, blocking")
    if reading:
        reader.join()
        if "emptied" in times:
            moments["emptied"] = times["emptied"]
    judge(**moments)
    if reading:
        if received[:filler] != b"x" * filler:
            sys.exit("the bytes that filled the output came back changed")
        delay = times.get("last", acted) - acted
        if wine and delay > WINE_DELIVERY_SECONDS + lateness:
            sys.exit(f"the program's last byte came {delay:.2f} s after its output had room,"
                     f" more than {WINE_DELIVERY_SECONDS} s beside the {lateness:.2f} s by"
                     " which the helper's own sleeps woke late meanwhile")
    with open(out_path, "wb") as out:
        out.write(received[filler:])
    sys.exit(128 - status if status < 0 else status)


main()
