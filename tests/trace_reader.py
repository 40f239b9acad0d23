"""Reads the trace that strace writes with -f -ttt -T (and -y, -q or -qq) into a file, a
line at a time, and gives each call of each thread once it has ended: when it began, its
name, its arguments and what it returned, whole.

Each line is a thread's id and the time, then one of these:
  name(arguments) = result              a call, whole
  name(arguments <unfinished ...>       a call that another thread's line cut into...
  <... name resumed>arguments) = result ...and its end, on a line of its own
  name(arguments <unfinished ...>) = ?  a call that never returned: the process ended,
  <... name resumed> <unfinished ...>) = ?
                                        or another thread's execve replaced it, while
                                        the thread was in it
  name(arguments <detached ...>         a call that strace let go of before it returned
  +++ exited with N +++, +++ killed by SIGNAL +++, +++ superseded by execve in pid N +++
                                        the end of a thread (not with -qq)
  --- SIGNAL {...} ---, --- stopped by SIGNAL ---
                                        a signal (not with -e signal=none), and the
                                        process that sent it, where one did
  [ Process PID=N runs in 32 bit mode. ]
                                        a process that changed its system call
                                        convention
A result is a value, "?" where there is none, then the error's name and text where the
call failed, then what strace says of it in parentheses ("(Timeout)", "([{fd=1,
revents=POLLOUT}])", "(INJECTED)", "(DELAYED)"), then -T's duration, "<0.000012>", or
"<unavailable>" where strace could not tell. A call that a signal interrupted ends in
"= ? ERESTART..." and goes on in the thread's next call, as restart_syscall or as the
same call made again with what is left of it: both are read as one call, which began
when the first did. Where the thread's next call is another, the signal's handler ran
and the call failed with EINTR, as the program saw it. An error's text is in the
language of strace's locale, and may hold parentheses.

The driver reads the trace as it grows, with Reader, and judges the calls; where a line
is none that strace writes, Reader raises UnreadableLine, which says which.
"""

import dataclasses
import os
import re
from typing import Optional

# What breaks the text of the arguments into pieces: a quoted string, whose bytes are
# escaped; a bracket; what -y adds to a descriptor ("1<pipe:[4026]>"); and strace's
# marks of a call that it will end on another line, or never.
TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|(?<=\d)<(?:[^>]|(?<=-)>)*>|<unfinished \.\.\.>|<detached \.\.\.>'
                   r"|[()\[\]{}]")
OPENING = {"(": ")", "[": "]", "{": "}"}
# A result's value, with what -y adds to a descriptor that it returns; the name of an
# error where the call failed, before its text; and -T's duration, at the end.
VALUE = re.compile(r"^ *= (?P<value>0x[0-9a-f]+|-?\d+|\?)(?:<[^>]*>)?")
ERROR = re.compile(r" (?P<error>E[A-Z0-9_]+)(?= \()")
DURATION = re.compile(r" <(?:(?P<duration>\d+\.\d+)|unavailable)>$")
LINE = re.compile(r"^(?P<thread>\d+) +(?P<stamp>\d+\.\d+) (?P<text>.*)$")
START = re.compile(r"^(?P<name>\w+)\(")
RESUMED = re.compile(r"^<\.\.\. (?P<name>\w+) resumed>")
END = re.compile(r"^\+\+\+ (?:exited with (?P<status>\d+)|killed by (?P<signal>SIG\w+)(?: \(core dumped\))?"
                 r"|superseded by execve in pid \d+) \+\+\+$")
SIGNAL = re.compile(r"^--- (?:(?P<name>SIG\w+) \{(?P<info>.*)\}|stopped by SIG\w+) ---$")
# Who sent a signal, in its information: a process, where one did.
SENDER = re.compile(r"\bsi_code=(?P<code>SI_USER|SI_QUEUE|SI_TKILL)\b.*\bsi_pid=(?P<pid>\d+)")
# What strace says of a process that changes its system call convention.
PERSONALITY = re.compile(r"^\[ Process PID=\d+ runs in .+ mode\. \]$")


class UnreadableLine(Exception):
    """A line that is none of those that strace writes."""

    def __init__(self, number, line, why):
        super().__init__(f"could not read strace's line {number}, {why}: {line!r}")
        self.number, self.line, self.why = number, line, why


@dataclasses.dataclass
class Call:
    """One call of one thread, once it has ended. value is None where the call never
    returned (cut_off), else what it returned, -1 with error where it failed. detail is
    what strace said of the result besides its error, injected whether strace made it
    fail, interruptions how often a signal interrupted it before it went on, and
    duration how long it took, where strace could tell (None)."""

    thread: int
    stamp: float
    name: str
    arguments: str
    value: Optional[int] = None
    error: Optional[str] = None
    detail: str = ""
    injected: bool = False
    cut_off: bool = False
    interruptions: int = 0
    duration: Optional[float] = None

    def interrupted(self):
        """Whether a signal interrupted the call, which the system will make again."""
        return self.value is None and (self.error or "").startswith("ERESTART")


def arguments_of(text, number, line):
    """Splits what follows "name(" into the arguments and what strace wrote after them:
    ") = result", "<unfinished ...>", "<unfinished ...>) = ?" or "<detached ...>"."""
    depth = 0
    for token in TOKEN.finditer(text):
        piece = token.group()
        if piece in OPENING:
            depth += 1
        elif piece in ")]}":
            if depth == 0:
                if piece != ")":
                    raise UnreadableLine(number, line, f"an unmatched {piece!r}")
                return text[: token.start()], text[token.start():]
            depth -= 1
        elif depth == 0 and piece in ("<unfinished ...>", "<detached ...>"):
            # The mark's own blank before it; any other is the arguments'.
            arguments = text[: token.start()]
            return arguments[:-1] if arguments.endswith(" ") else arguments, text[token.start():]
    raise UnreadableLine(number, line, "arguments with no end")


def group_end(text, start):
    """Where the parenthesized group that begins at start ends, its parentheses and quoted
    strings matched, so that an error's text may hold parentheses in any language; None
    where it does not end."""
    depth = 0
    for token in re.finditer(r'"(?:[^"\\]|\\.)*"|[()]', text[start:]):
        if token.group() == "(":
            depth += 1
        elif token.group() == ")":
            depth -= 1
            if depth == 0:
                return start + token.end()
    return None


def read_result(text, call):
    """Fills in the call's result from what strace wrote after its arguments' ")": the
    value, the error and its text, what strace says of the result, each in parentheses,
    and the duration. False where that is none that strace writes."""
    value = VALUE.match(text)
    if not value:
        return False
    duration = DURATION.search(text, value.end())
    rest = text[value.end():duration.start() if duration else len(text)]
    error = ERROR.match(rest)
    at = error.end() if error else 0
    groups = []
    while at < len(rest):
        end = group_end(rest, at + 1) if rest.startswith(" (", at) else None
        if end is None:
            return False
        groups.append(rest[at + 1:end])
        at = end
    if error:
        # The error's text, in the language of strace's locale.
        groups.pop(0)
    call.value = None if value["value"] == "?" else int(value["value"], 0)
    call.error = error["error"] if error else None
    call.injected = "(INJECTED)" in groups
    call.detail = " ".join(group for group in groups if group not in ("(INJECTED)", "(DELAYED)"))
    call.duration = float(duration["duration"]) if duration and duration["duration"] else None
    call.cut_off = call.value is None and not call.interrupted()
    return True


class Reader:
    """Reads lines in the order strace wrote them and gives the calls that each ends."""

    def __init__(self):
        self.lines = 0
        # Each thread's call in progress: begun on a line that another cut into, or
        # interrupted and to be made again.
        self.unfinished = {}
        self.interrupted = {}
        # How each thread ended: ("status", N) or ("signal", NAME), or superseded.
        self.ends = {}
        # The process that last sent a thread a signal, by the signal's name.
        self.senders = {}
        self.threads = set()

    def read(self, line):
        """The calls that the line ends: none, one, or an interrupted call that the line
        shows was not made again, and the line's own."""
        self.lines += 1
        match = LINE.match(line)
        if not match:
            raise UnreadableLine(self.lines, line, "which has no thread and time")
        thread, stamp, text = int(match["thread"]), float(match["stamp"]), match["text"]
        self.threads.add(thread)
        end = END.match(text)
        if end:
            self.ends[thread] = (("status", int(end["status"])) if end["status"] else
                                 ("signal", end["signal"]) if end["signal"] else ("superseded", None))
            return self.flush(thread)
        signal = SIGNAL.match(text)
        if signal and signal["info"] is not None and (sender := SENDER.search(signal["info"])):
            self.senders[signal["name"]] = int(sender["pid"])
        if signal or PERSONALITY.match(text):
            return []
        resumed = RESUMED.match(text)
        if resumed:
            if thread not in self.unfinished:
                raise UnreadableLine(self.lines, line, "which resumes a call that never began")
            call = self.unfinished.pop(thread)
            if call.name != resumed["name"]:
                raise UnreadableLine(self.lines, line, f"which resumes {resumed['name']} where"
                                                       f" {call.name} had begun")
            rest, after = arguments_of(text[resumed.end():], self.lines, line)
            call.arguments += rest
        else:
            start = START.match(text)
            if not start:
                raise UnreadableLine(self.lines, line, "which is neither a call nor an end")
            arguments, after = arguments_of(text[start.end():], self.lines, line)
            call = Call(thread, stamp, start["name"], arguments)
        if after == "<unfinished ...>":
            self.unfinished[thread] = call
            return []
        if after in ("<unfinished ...>) = ?", "<unfinished ...>) = ? <unavailable>", "<detached ...>"):
            call.cut_off = True
            return self.ended(thread, call)
        if not after.startswith(")") or not read_result(after[1:], call):
            raise UnreadableLine(self.lines, line, "whose result is none that strace writes")
        return self.ended(thread, call)

    def ended(self, thread, call):
        """A call has ended: one that went on from an interrupted one is that one."""
        going_on = self.interrupted.pop(thread, None)
        calls = []
        if going_on is not None:
            if call.name in ("restart_syscall", going_on.name):
                call = dataclasses.replace(call, stamp=going_on.stamp, name=going_on.name,
                                           arguments=going_on.arguments,
                                           interruptions=going_on.interruptions + 1)
            else:
                calls.append(self.gave_up(going_on))
        if call.interrupted():
            self.interrupted[thread] = call
            return calls
        return calls + [call]

    @staticmethod
    def gave_up(call):
        """An interrupted call that its thread did not make again: its signal's handler
        ran, and the call failed as the program saw it."""
        return dataclasses.replace(call, value=-1, error="EINTR")

    def flush(self, thread):
        """The thread has ended: a call that it had begun never returned."""
        calls = []
        if thread in self.interrupted:
            calls.append(dataclasses.replace(self.interrupted.pop(thread), cut_off=True))
        if thread in self.unfinished:
            calls.append(dataclasses.replace(self.unfinished.pop(thread), cut_off=True))
        return calls

    def finish(self):
        """The trace has ended: every call in progress never returned."""
        calls = []
        for thread in sorted(set(self.interrupted) | set(self.unfinished)):
            calls += self.flush(thread)
        return calls


def split_arguments(arguments):
    """The arguments of a call, as strace wrote each, split at the commas between them."""
    pieces, depth, start = [], 0, 0
    for token in re.finditer(TOKEN.pattern + "|, ", arguments):
        piece = token.group()
        if piece in OPENING:
            depth += 1
        elif piece in ")]}":
            depth -= 1
        elif piece == ", " and depth == 0:
            pieces.append(arguments[start:token.start()])
            start = token.end()
    return pieces + [arguments[start:]] if arguments else pieces


ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)", re.S)
LETTERS = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"v": b"\v", b"f": b"\f"}


def unescaped(text):
    """The bytes that strace's escapes stand for: \\xHH, \\NNN in octal, C's letters."""

    def byte(escape):
        code = escape.group(1)
        if len(code) == 3 and code.startswith(b"x"):
            return bytes([int(code[1:], 16)])
        if re.fullmatch(rb"[0-7]+", code):
            return bytes([int(code, 8)])
        return LETTERS.get(code, code)

    return ESCAPE.sub(byte, os.fsencode(text))


def descriptor_path(argument):
    """The file of a descriptor as -y shows it ("1</tmp/out>"), in bytes; None for another
    argument."""
    match = re.fullmatch(r"\d+<(.*)>", argument, re.S)
    return unescaped(match.group(1)) if match else None
