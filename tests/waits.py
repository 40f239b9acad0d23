"""The cases in which the program's standard output is full and non-blocking, as a
parent that left its output non-blocking would make it (cases/waits.txt), and its reader
acts once the program has found no room and waits.

On a pipe:
  read          drains the pipe: the program's output is what came after the bytes
                that filled it
  read-late     the same, late_seconds (tests/facts.txt) after the program began to wait
  leave         closes the read end without reading
On one end of a Unix-domain socket pair:
  read-late-input  a stream socket that is the program's standard input too, with input
                   pending that it never reads: read as read-late does
  stop-reading  the peer (a stream socket) shuts down reading
  stop-sending  the parent shuts the end it shares with the program (a seqpacket socket)
                for sending, as an event loop does at the end of its stream

The options, a comma's list or -:
  --failing-poll      every poll of the program fails (EINVAL), as a descriptor limit of
                      0 makes it
  --failing-sleep     every sleep of the program fails too, as in a sandbox that denies
                      them
  --interrupted-wait  the program's first wait (its first poll, or its first sleep where
                      poll fails) is interrupted (EINTR), as a signal would
Under Wine, whose writes wait in Wine itself and are tried again when there is room, not
every second, the rules below are not applied, but the last byte must come soon after
the room.

The program runs under strace, which shows each of its writes to the output, each wait in
poll and each sleep, with what each asked for and what it returned (trace_reader.py reads
its trace). Once the thread that made the first write that found no room sleeps, the
program waits, and the driver acts.

The program is judged by those calls, not by how soon the machine let it run: each wait
must ask for a round of half a second to a second, and end in room or at its round's end;
after a write that finds no room comes a wait in poll, after a poll that fails a sleep,
and after each wait that ended, even by an interruption, a new try; a failed sleep is no
wait. A wait that ended at its round's end must not have had room before that end, and
once its output's reader has left, stopped or shut it, the program waits at most once
more. Under Wine, whose calls strace sees rather than the program's, the last byte must
come within delivery_milliseconds (tests/facts.txt) of the room, beside how late the
machine let it be meanwhile: the time beyond the driver's own sleeps, and the time that
the run's processes and Wine's server waited to run, as the system counts it. The
program must not make its standard output, which it shares with the parent, blocking,
nor use processor time while it waits.
"""

import dataclasses
import os
import re
import socket
import subprocess
import threading
import time
from typing import Optional

import rig
from rig import FACTS, fault
import trace_reader

LATE_SECONDS = FACTS["late_seconds"]
CPU_LIMIT_SECONDS = FACTS["cpu_milliseconds"] / 1000
# A failed write is tried again at least once a second, even where nothing wakes the
# wait, and not much more often where nothing does.
SHORTEST_ROUND_SECONDS = 0.5
LONGEST_ROUND_SECONDS = 1
WINE_DELIVERY_SECONDS = FACTS["delivery_milliseconds"] / 1000
# strace and the driver read one clock; what either reads may be off by this much.
CLOCK_SLACK_SECONDS = 0.005

WRITES = rig.WRITES
WAITS = ("poll", "ppoll")
SLEEPS = ("nanosleep", "clock_nanosleep")
# The calls that set a descriptor's mode.
MODES = ("fcntl", "fcntl64", "ioctl")
FULL = ("EAGAIN", "EWOULDBLOCK")
ROOM = re.compile(r"POLL(OUT|WRNORM|ERR|HUP|NVAL)")


def fill(descriptor, chunk):
    os.set_blocking(descriptor, False)
    filler = 0
    try:
        while True:
            filler += os.write(descriptor, b"x" * chunk)
    except BlockingIOError:
        pass
    return filler


@dataclasses.dataclass
class Call:
    """One of the program's calls as the rules see it: a try (a write to the output), a
    wait (a poll of the output) or a sleep, with the round that a wait or sleep asked for
    (None: no end) and the bytes that a try wrote."""

    kind: str
    traced: trace_reader.Call
    round: Optional[float] = None
    bytes: str = ""

    @property
    def stamp(self):
        return self.traced.stamp

    def done(self):
        return self.traced.value is not None

    def full(self):
        return self.kind == "try" and self.traced.error in FULL

    def waited(self):
        return self.done() and (self.traced.value >= 0 or self.traced.error == "EINTR")

    def failed(self):
        return self.done() and self.traced.value < 0 and self.traced.error != "EINTR"

    def interrupted(self):
        return self.traced.error == "EINTR"

    def revents(self):
        """What a poll returned for, where strace says (not of restart_syscall's result)."""
        return self.traced.detail or None

    def what(self):
        return {"try": "write", "wait": "wait in poll", "sleep": "sleep"}[self.kind]


def round_of(traced):
    """The round that a wait or sleep asked for, in seconds; None where it has no end."""
    if traced.name == "poll":
        # Its timeout in milliseconds, last; the others' a timespec (ppoll's may be NULL).
        milliseconds = int(traced.arguments.rpartition(", ")[2])
        return milliseconds / 1000 if milliseconds >= 0 else None
    timespec = re.search(r"\{tv_sec=(-?\d+), tv_nsec=(\d+)\}", traced.arguments)
    return int(timespec.group(1)) + int(timespec.group(2)) / 1e9 if timespec else None


@dataclasses.dataclass
class Moments:
    """What the rules judge a call by, besides the calls: emptied, when the reader had
    taken every byte that filled the output; acted, when the reader left, stopped or shut
    it (action)."""

    emptied: Optional[float] = None
    acted: Optional[float] = None
    action: str = ""


@dataclasses.dataclass
class Before:
    """What came before a call: the call just before, the last try that found no room, and
    how many waits have begun since the reader acted."""

    previous: Optional[Call] = None
    last_full: Optional[Call] = None
    waits_after: int = 0
    start: float = 0

    def at(self, call):
        """When the call began, beside the first write that found no room."""
        offset = call.stamp - self.start
        if offset < 0:
            return f"{-offset:.2f} s before its first write that found no room"
        return f"at +{offset:.2f} s"

    def retry(self, call):
        return call.kind == "try" and self.last_full is not None and call.bytes == self.last_full.bytes


# The rules, each a function of a call, what came before it and the moments, which gives
# the rule's message where the call breaks it.

def waits_only_for_room(call, before, moments):
    if call.kind in ("wait", "sleep") and before.last_full is None:
        return (f"the program's {call.what()} {before.at(call)} came before any write of its"
                " output had found no room: it waited before it wrote")
    return None


def asks_for_a_round(call, before, moments):
    if call.kind not in ("wait", "sleep"):
        return None
    if call.round is None:
        return f"the program's {call.what()} {before.at(call)} asked for no end to its round"
    milliseconds = round(call.round * 1000)
    if call.round > LONGEST_ROUND_SECONDS:
        return (f"the program's {call.what()} {before.at(call)} asked for a round of"
                f" {milliseconds} ms, longer than a second")
    if call.round < SHORTEST_ROUND_SECONDS:
        return (f"the program's {call.what()} {before.at(call)} asked for a round of"
                f" {milliseconds} ms: it would try its write far more often than once a second")
    return None


def returns_for_room(call, before, moments):
    if call.kind == "wait" and call.done() and call.traced.value > 0 and call.revents() is not None \
            and not ROOM.search(call.revents()):
        return (f"the program's wait in poll {before.at(call)} returned for {call.revents()},"
                " not for room")
    return None


def waits_in_poll_when_full(call, before, moments):
    if before.previous is None or not before.previous.full() or call.kind == "wait":
        return None
    if call.kind == "sleep":
        return (f"the program slept {before.at(call)}, where room cannot end it, instead of"
                " waiting in poll after its write found no room")
    if before.retry(call):
        return f"the program tried its write again {before.at(call)} with no wait after it found no room"
    return None


def tries_after_a_wait(call, before, moments):
    previous = before.previous
    if previous is None or previous.kind not in ("wait", "sleep") or not previous.waited() \
            or call.kind == "try":
        return None
    if previous.interrupted():
        return (f"after its {previous.what()} was interrupted, the program began a {call.what()}"
                f" {before.at(call)} instead of trying its write again at once")
    return (f"the program began a {call.what()} {before.at(call)} without trying its write again"
            f" after its {previous.what()} ended")


def failed_before_a_retry(kind, call, before):
    """The failed call of the kind just before the call, where the call tries the write
    again; else None."""
    previous = before.previous
    if previous is not None and previous.kind == kind and previous.failed() and before.retry(call):
        return previous
    return None


def sleeps_where_poll_fails(call, before, moments):
    failed = failed_before_a_retry("wait", call, before)
    if failed:
        return (f"the program tried its write again {before.at(call)}, at once after its poll"
                f" failed ({failed.traced.error}), without sleeping out its round")
    return None


def takes_no_failed_sleep_for_a_wait(call, before, moments):
    failed = failed_before_a_retry("sleep", call, before)
    if failed:
        return (f"the program tried its write again {before.at(call)} though its sleep failed"
                f" ({failed.traced.error}): a failed sleep is no wait")
    return None


def ends_its_wait_at_room(call, before, moments):
    # A sleep after a failed poll is one that room cannot end.
    unwakeable = call.kind == "sleep" and before.previous is not None and before.previous.failed()
    if moments.emptied is None or call.traced.value != 0 or call.kind == "try" or unwakeable:
        return None
    late = call.stamp + call.round - moments.emptied
    if late > CLOCK_SLACK_SECONDS:
        return (f"the program's {call.what()} {before.at(call)} ran to its round's end,"
                f" {late:.2f} s after its output had room: room did not end it")
    return None


def ends_once_the_reader_has_gone(call, before, moments):
    if moments.acted is None or call.kind != "wait" or call.stamp <= moments.acted:
        return None
    before.waits_after += 1
    if before.waits_after > 1:
        return (f"the program waited {before.waits_after} times after its output's"
                f" {moments.action}, instead of ending at its next try")
    return None


RULES = (waits_only_for_room, asks_for_a_round, returns_for_room, waits_in_poll_when_full,
         tries_after_a_wait, sleeps_where_poll_fails, takes_no_failed_sleep_for_a_wait,
         ends_its_wait_at_room, ends_once_the_reader_has_gone)


def problem(calls, start, moments):
    """The message of the first rule that one of the program's calls breaks, or None."""
    before = Before(start=start)
    for call in calls:
        for rule in RULES:
            message = rule(call, before, moments)
            if message:
                return message
        if call.full():
            before.last_full = call
        before.previous = call
    return None


class WaitTrace:
    """The program's calls from the trace as it grows: those of the thread that made the
    first write that found no room, which is the program's."""

    def __init__(self, inode):
        self.output = re.compile(rf"\d+<\w+:\[{inode}\]>")
        self.calls = []
        self.thread = None
        # When the program first wrote to the output, on the driver's clock, and when the
        # thread of the program first found it full, on strace's.
        self.first_write = None
        self.start = None
        # The first call that made the output blocking, which it shares with the parent.
        self.made_blocking = None

    def is_output(self, traced):
        return bool(self.output.match(traced.arguments))

    def take(self, traced):
        """Keeps a call of the program's kinds, and the thread that found the output full."""
        if traced.name in WRITES and self.is_output(traced):
            call = Call("try", traced, bytes=traced.arguments.partition(", ")[2].rpartition(", ")[0])
            if self.first_write is None:
                self.first_write = time.monotonic()
        elif traced.name in WAITS and self.output.search(traced.arguments):
            call = Call("wait", traced, round_of(traced))
        elif traced.name in SLEEPS:
            call = Call("sleep", traced, round_of(traced))
        else:
            if traced.name in MODES and self.is_output(traced) and blocks(traced):
                self.made_blocking = self.made_blocking or traced
            return
        self.calls.append(call)
        if self.thread is None and call.full():
            self.thread, self.start = traced.thread, traced.stamp

    def program(self):
        return [call for call in self.calls if call.traced.thread == self.thread]

    def problem(self, moments):
        return problem(self.program(), self.start, moments)


def blocks(traced):
    """Whether a call that sets a descriptor's mode, which succeeded, made it blocking."""
    pieces = trace_reader.split_arguments(traced.arguments)
    if traced.value != 0 or len(pieces) < 3:
        return False
    if pieces[1] == "F_SETFL":
        return "O_NONBLOCK" not in pieces[2]
    return pieces[1] == "FIONBIO" and pieces[2] == "[0]"


def state(thread):
    stat = rig.process_stat(thread)
    return stat[0] if stat else "gone"


def process_of(thread):
    """The process of a thread; None once it has gone."""
    try:
        with open(f"/proc/{thread}/status", encoding="utf-8") as status:
            return int(next(line.split()[1] for line in status if line.startswith("Tgid:")))
    except (OSError, StopIteration):
        return None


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


OPTIONS = ("--failing-poll", "--failing-sleep", "--interrupted-wait")


def wait_case(case, program, action, options, want_status, part):
    options = [] if options == "-" else options.split(",")
    unknown = [option for option in options if option not in OPTIONS]
    if unknown:
        raise rig.rig(f"unknown option {unknown[0]}")
    if "--interrupted-wait" in options and "--failing-sleep" in options:
        raise rig.rig("--interrupted-wait and --failing-sleep would both set what a sleep returns")
    with rig.Making("the output"):
        if action in ("read", "read-late", "leave"):
            ours, theirs = os.pipe()
            filler = fill(theirs, 65536)
        elif action in ("read-late-input", "stop-reading", "stop-sending"):
            kind = socket.SOCK_SEQPACKET if action == "stop-sending" else socket.SOCK_STREAM
            ours, theirs = (end.detach() for end in socket.socketpair(socket.AF_UNIX, kind))
            filler = fill(theirs, 4096)
        else:
            raise rig.rig(f"no such action: {action}")
    # The driver's ends of the output, each closed once: ours, which the reader reads, and
    # theirs, the program's standard output.
    ends = {"ours": ours, "theirs": theirs}
    try:
        if action == "read-late-input":
            os.write(ours, b"input that the program never reads\n")
            standard_input = theirs
        else:
            standard_input = subprocess.DEVNULL
        # strace makes the calls fail that it is told to, and shows every one that it
        # traces.
        injections = []
        if "--failing-poll" in options:
            injections.append("poll,ppoll:error=EINVAL")
        if "--failing-sleep" in options:
            injections.append("nanosleep,clock_nanosleep:error=EINVAL")
        if "--interrupted-wait" in options:
            first_wait = "nanosleep,clock_nanosleep" if "--failing-poll" in options else "poll,ppoll"
            injections.append(f"{first_wait}:error=EINTR:when=1")
        calls = WaitTrace(os.fstat(theirs).st_ino)
        # The rounds of the program's waits, which the case judges, are those that it asks
        # for on the machine's own clock.
        faked = rig.faked_clock()
        traced = rig.Traced(case, program.command, WRITES + WAITS + SLEEPS + MODES + ("restart_syscall",),
                            [word for injection in injections for word in ("-e", f"inject={injection}")],
                            is_output=calls.is_output, builders={} if faked else rig.BUILDERS,
                            stdin=standard_input, stdout=theirs)
        traced.trace.on_call = calls.take
        try:
            received = watch(traced, calls, program.windows, action, ends, filler)
            status = traced.wait()
        finally:
            traced.run.end()
    finally:
        for name in list(ends):
            os.close(ends.pop(name))
    want_status = {"0": 0, "failure": rig.FAILURE_STATUS}[want_status]
    error = "Resource temporarily unavailable" if want_status else ""
    if part == "-":
        verdict = rig.expect(status, want_status, case.read("err"), error)
    else:
        wanted = {"all": rig.OUTPUT, "none": b""}[part]
        verdict = rig.expect(status, want_status, case.read("err"), error, received, wanted)
    if faked:
        verdict += (f"; the program ran without the builder's {rig.builders_words(faked)}, whose faked clock"
                    " would change the rounds of the waits that the case judges")
    return verdict


def watch(traced, calls, wine, action, ends, filler):
    """Acts on the output once the program waits, judges its calls, and gives what the
    reader got beyond the bytes that filled the output."""
    ours, theirs = ends["ours"], ends["theirs"]

    def deadline():
        return traced.run.limit_ends(calls.first_write)

    def expired(what):
        return expired_verdict(traced.run, calls.first_write, what)

    def judge(moments):
        """Ends the run at the first rule that the program's calls break."""
        traced.look()
        message = None if wine else calls.problem(moments)
        if message:
            raise fault(message)

    def still_non_blocking():
        """Fails where the program made its output blocking, as the trace shows; under
        Wine, whose own calls set the descriptor's mode, as the mode stands at each look."""
        if wine and os.get_blocking(theirs):
            raise fault("the program made its standard output, shared with the parent,"
                        " blocking while it waited")
        if calls.made_blocking and not wine:
            made = calls.made_blocking
            raise fault("the program made its standard output, shared with the parent, blocking:"
                        f" {made.name}({made.arguments}) = {made.value}")

    while calls.thread is None:
        ended = traced.run.ended() is not None
        still_non_blocking()
        traced.look()
        if ended:
            traced.trace.read(last=True)
        if calls.thread is None and ended:
            traced.judge_tracer(traced.run.ended())
            raise fault(f"the program ended, {rig.outcome(traced.run.ended())}, without finding"
                        " its output full")
        if time.monotonic() > deadline():
            raise expired("found its output full")
        time.sleep(0.001)
    thread = calls.thread
    # The processor time of the program's process over its whole wait, as the system
    # accounts it, whatever each thread is doing when it is read.
    program = process_of(thread)
    cpu_before = rig.processor_seconds(program)
    while state(thread) not in ("S", "Z", "gone"):
        still_non_blocking()
        judge(Moments())
        if time.monotonic() > deadline():
            raise expired("fallen asleep after it found no room")
        time.sleep(0.001)
    still_non_blocking()
    reading = action.startswith("read")
    received = bytearray()
    times = {}
    reader = threading.Thread(target=drain, args=(ours, received, filler, times), daemon=True)
    if action.startswith("read-late"):
        time.sleep(LATE_SECONDS)
        still_non_blocking()
        judge(Moments())
        cpu_after = rig.processor_seconds(program)
        used = cpu_after - cpu_before if None not in (cpu_before, cpu_after) else 0
        if used > CPU_LIMIT_SECONDS:
            raise fault(f"the program used {used * 1000:.0f} ms of processor time while it"
                        f" waited {LATE_SECONDS} s for room")
    acted = time.monotonic()
    if reading:
        with rig.Making("the reader's thread"):
            reader.start()
    elif action == "leave":
        os.close(ends.pop("ours"))
    elif action == "stop-reading":
        shut_down(ours, socket.SHUT_RD)
    else:
        shut_down(theirs, socket.SHUT_WR)
    moments = Moments() if reading else Moments(acted=time.time(), action=action)

    # How late the machine let the program be while it went on: the time beyond the
    # driver's own sleeps, in which the driver woke late or stalled, and the time that
    # the run's processes and Wine's server waited to run.
    waiting = set(traced.run.members()) | {pid for pid, stat in rig.live_processes().items()
                                           if stat[3].startswith("wineserver")}
    waited = rig.waited_to_run(waiting)
    asleep = 0
    while traced.run.ended() is None:
        if reading and "emptied" in times:
            moments.emptied = times["emptied"]
        judge(moments)
        if time.monotonic() > deadline():
            raise expired(f"ended {time.monotonic() - acted:.1f} s after its output's {action}")
        time.sleep(rig.TICK_SECONDS)
        asleep += rig.TICK_SECONDS
    late = time.monotonic() - acted - asleep
    waited = sum(max(0, now - waited[pid]) for pid, now in rig.waited_to_run(waiting).items())
    traced.trace.read(last=True)
    blocking = os.get_blocking(theirs)
    if blocking:
        raise fault("the program left its standard output, shared with the parent, blocking")
    still_non_blocking()
    # The reader's end of file, once no writer is left.
    os.close(ends.pop("theirs"))
    if reading:
        reader.join()
        if "emptied" in times:
            moments.emptied = times["emptied"]
    judge(moments)
    if reading:
        judge_delivery(bytes(received), filler, wine, times.get("last", acted) - acted, late, waited)
    return bytes(received[filler:])


def expired_verdict(run, first_write, what):
    """The verdict of a run that had not done what (words that go on a sentence) when its
    limit ended: stopped from outside, or the program's hang."""
    stopped = run.stood_stopped(f", and the program had not {what}")
    if stopped:
        return stopped
    if first_write is None:
        return fault(f"the program had made no write to its output within {rig.START_SECONDS:g} s"
                     " of its start, its loader's among them")
    return fault(f"the program had not {what} within {rig.RUN_SECONDS:g} s of its first write")


def judge_delivery(received, filler, wine, delay, late, waited):
    """Fails where what the reader got does not begin with the bytes that filled the
    output, or where, under Wine, the program's last byte came delay seconds after its
    output had room, later than the bound beside how late the machine let it be."""
    if received[:filler] != b"x" * filler:
        raise fault("the bytes that filled the output came back changed")
    if wine and delay > WINE_DELIVERY_SECONDS + late + waited:
        raise fault(f"the program's last byte came {delay:.2f} s after its output had room,"
                    f" more than {WINE_DELIVERY_SECONDS:g} s beside the {late:.2f} s by which the"
                    f" driver's own sleeps woke late or it stalled meanwhile, and the {waited:.2f} s"
                    " that the run's processes and Wine's server waited to run")
