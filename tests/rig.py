"""What the driver's kinds of case share: the facts, the verdicts and their words, each
case's folder, and the runs of the program, each in a process group of its own, under
the run's limit, traced where the case asks.

A case ends in one verdict, a Verdict raised or none:
  ok       the program did all that the case asks
  fault    the program's fault: what it did, beside what was wanted
  rig      the test rig failed: a helper, strace, a trace that cannot be read, a program
           file that cannot be run
  machine  the machine failed: it could not give a step of the case its process,
           thread, memory, folder or room, or stopped or killed it from outside
  skip     this machine cannot set the case up (no ptrace, no network): CTest counts it
           as skipped, but under CI, which sets up every case
tests/verdicts.txt gives the words that say whose failure it is.
"""

import ctypes
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import trace_reader

HERE = os.path.dirname(os.path.abspath(__file__))


def read_facts(path):
    """The numbers of tests/facts.txt, by name."""
    facts = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.strip() and not line.startswith("#"):
                name, value = line.split()
                facts[name] = int(value)
    return facts


FACTS = read_facts(os.path.join(HERE, "facts.txt"))
START_SECONDS = FACTS["start_seconds"]
RUN_SECONDS = FACTS["run_seconds"]
LIMIT_SECONDS = START_SECONDS + RUN_SECONDS
with open(os.path.join(HERE, "output.txt"), "rb") as file:
    OUTPUT = file.read()
LINES = OUTPUT.splitlines(keepends=True)
FROM_OUTPUT = "(the program's output stands in tests/output.txt)"
FAILURE_STATUS = FACTS["failure_status"]
FROM_FACTS = "(the failure's status stands in tests/facts.txt)"
# How often a run is looked at while it goes on, and how long the processes of a group
# may take to end once they are killed.
TICK_SECONDS = 0.01
GROUP_END_SECONDS = 10


# The variables by which a builder loads a library into every process that it starts (a
# preload, such as libfaketime's, and its settings). The driver and every tool of the rig
# run without them, on the machine's own clock; the program runs with them, as the
# builder asks.
BUILDERS_VARIABLE = re.compile(r"^(LD_PRELOAD|LD_AUDIT|FAKETIME\w*|DONT_FAKE_MONOTONIC|NO_FAKE_STAT)$")
BUILDERS_KEPT = "PERSON_BUILDERS_ENVIRONMENT"
BUILDERS = json.loads(os.environ.get(BUILDERS_KEPT, "{}"))


def without_builders_preloads(arguments):
    """Starts this Python program again without the builder's variables, where it has
    any, which PERSON_BUILDERS_ENVIRONMENT then keeps for the program's runs."""
    found = {name: value for name, value in os.environ.items() if BUILDERS_VARIABLE.match(name)}
    if not found:
        return
    environment = {name: value for name, value in os.environ.items() if name not in found}
    environment[BUILDERS_KEPT] = json.dumps({**BUILDERS, **found})
    os.execve(sys.executable, [sys.executable, "-B", *arguments], environment)


def builders_words(variables=None):
    """The builder's variables, as words that go on a sentence."""
    return ", ".join(f"{name}={value!r}" for name, value in (BUILDERS if variables is None else variables).items())


def faked_clock():
    """The builder's variables where they fake the program's clock, which changes how long
    its waits ask the system to wait; none where they do not."""
    return BUILDERS if any(name.startswith("FAKETIME") for name in BUILDERS) else {}


class Verdict(Exception):
    """Ends the case: kind is fault, rig, machine or skip."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


def fault(message):
    return Verdict("fault", message)


def rig(message):
    return Verdict("rig", message)


def machine(message):
    return Verdict("machine", message)


def skip(message):
    return Verdict("skip", message)


class Again(Verdict):
    """The test rig failed before the program's run was judged, in a way that a second
    try does not repeat: the case is run once more, from its start."""

    def __init__(self, message):
        super().__init__("rig", message)


def read_verdicts(path):
    """The lines of tests/verdicts.txt, by their first word."""
    verdicts = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.strip() and not line.startswith("#"):
                kind, words = line.rstrip("\n").split(" ", 1)
                verdicts[kind] = words
    return verdicts


VERDICTS = read_verdicts(os.path.join(HERE, "verdicts.txt"))
# The words that begin each kind of failure's cause; none for the program's own.
WHOSE = {"fault": "", "rig": VERDICTS["rig"] + ": ", "machine": VERDICTS["machine"] + ": "}


def passed_on(said, status):
    """Where a driver that a rig test ran ended in the machine's verdict or in a skip,
    which its last line says, ends the rig test so too: its evidence was never made."""
    last = (said.splitlines() or [""])[-1]
    if status == 77 or last.startswith("skip: "):
        raise skip(last.removeprefix("skip: "))
    if last.startswith("FAIL " + WHOSE["machine"]):
        raise machine(last[len("FAIL " + WHOSE["machine"]):])


def verdict_line(verdict):
    """The line that ends a case, and its exit status, which CTest reads."""
    if verdict.kind == "skip":
        if os.environ.get("CI") and not os.environ.get("PERSON_OFFLINE"):
            return (f"FAIL {WHOSE['machine']}CI sets up every case, and this one could not be"
                    f" set up: {verdict}"), 1
        return f"skip: {verdict}", 77
    return f"FAIL {WHOSE[verdict.kind]}{verdict}", 1


# The words for how a process ended, as every message says them. A status is Popen's:
# the exit status, or minus the signal that ended the process.

def signal_name(number):
    """A signal's name, as strace writes it: a real-time signal by its place among the
    system's, SIGRT_N, whatever the C library reserves of them: the kernel's first is 32."""
    if number >= 32:
        return f"SIGRT_{number - 32}"
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def signal_number(name):
    """The number of a signal that strace names; None for a name that is no signal's."""
    real_time = re.fullmatch(r"SIGRT_(\d+)", name)
    if real_time:
        return 32 + int(real_time.group(1))
    try:
        return signal.Signals[name].value
    except KeyError:
        return None


def outcome(status):
    if status is None:
        return f"no end within the run's limit of {LIMIT_SECONDS} s"
    if status < 0:
        return f"killed by {signal_name(-status)}"
    return f"status {status}"


def status_of(end):
    """A process's status, as Popen gives it, from how the trace shows that its thread
    ended: ("status", N) or ("signal", NAME)."""
    kind, value = end
    if kind == "status":
        return value
    number = signal_number(value)
    if number is None:
        raise rig(f"strace's trace names a signal that is none: {value}")
    return -number


def tracer_failure(strace_status, ends):
    """Why strace's own status, which is its command's, is none of the ends (the program's
    thread's, or every thread's): the tracer died or failed. None where one gives it."""
    ends = [end for end in ends if end[0] != "superseded"]
    if any(status_of(end) == strace_status for end in ends):
        return None
    if not ends:
        return (f"strace ended, {outcome(strace_status)}, and its trace shows no end of the"
                " program: the tracer died before the program ended")
    shown = ", ".join(outcome(status_of(end)) for end in ends)
    return (f"strace ended, {outcome(strace_status)}, where its trace shows the program's"
            f" end as {shown}: the tracer failed")


def quoted(data):
    """Bytes in double quotes: line feeds as \\n, other control bytes as cat -v shows
    them, and of a long text its start and its end."""
    text = []
    for code in data:
        shown = ""
        if code >= 0x80:
            shown, code = "M-", code - 0x80
        if code == 0x0A:
            shown += "\\n"
        elif code < 0x20 or code == 0x7F:
            shown += "^" + chr(code ^ 0x40)
        else:
            shown += chr(code)
        text.append(shown)
    joined = "".join(text)
    if len(joined) > 400:
        joined = joined[:200] + " ... " + joined[-200:]
    return f'"{joined}"'


VALGRIND_LINE = re.compile(rb"^==\d+==")


def said(data):
    """What a run wrote on standard error, quoted: where valgrind wrote there, the run's
    own lines, valgrind's first error and its lost blocks."""
    lines = data.splitlines(keepends=True)
    if not any(VALGRIND_LINE.match(line) for line in lines):
        return quoted(data)
    own = b"".join(line for line in lines if not VALGRIND_LINE.match(line))
    first, found = [], False
    # valgrind's report stands in blocks, each ended by a line with nothing after the pid.
    for line in lines:
        if re.match(rb"^==\d+== .", line):
            first.append(line)
            found = True
        elif found and VALGRIND_LINE.match(line):
            break
    lost = [line for line in lines
            if re.match(rb"^==\d+== .* (lost|still reachable) in loss record", line)]
    return (f"{quoted(own)}; valgrind: first error {quoted(b''.join(first))}; lost blocks"
            f" {quoted(b''.join(lost))}")


def expect(status, want_status, err, want_error, out=None, wanted=OUTPUT, context=""):
    """Ends the case: the run's status, its standard error (one line that names the
    error, or nothing) and, where out is given, its standard output. Where a check fails
    and what the program's loader wrote on standard error says that the machine could not
    make a process or a thread, the machine failed."""
    problems = []
    if status != want_status:
        problems.append(f"{outcome(status)}, not status {want_status} {FROM_FACTS}")
    error_line = f"person: write error: {want_error}\n".encode() if want_error else b""
    if err != error_line:
        problems.append(f"standard error {said(err)}, not {quoted(error_line)}")
    if out is not None and out != wanted:
        problems.append(f"standard output {quoted(out)}, not {quoted(wanted)} {FROM_OUTPUT}")
    if problems:
        found = context + "; ".join(problems)
        short = machine_said(err)
        if short:
            raise machine(f"it could not make a process or a thread, as a tool said: {short}; the"
                          f" case found: {found}")
        raise fault(found)
    shown = f", {len(out)} bytes" if out is not None else ""
    return f"status {status}{shown}, standard error {want_error or 'empty'}"


def runnable(path):
    """Whether the program file is a Windows one; fails as the rig's where it is no
    program that can be run: an executable file that begins as an ELF or a Windows
    program does."""

    def cannot(why):
        return rig(f"the program {path} cannot be run: {why}")

    if os.path.isdir(path):
        raise cannot("is a directory")
    try:
        with open(path, "rb") as file:
            start = file.read(65536)
    except OSError as error:
        raise cannot(error.strerror.lower()) from error
    if not os.access(path, os.X_OK):
        raise cannot("it is not executable")
    if not start:
        raise cannot("it is empty")
    if start.startswith(b"\x7fELF"):
        return False
    # A Windows program gives at byte 60 where its header begins, with "PE\0\0".
    if start.startswith(b"MZ"):
        header = int.from_bytes(start[60:64], "little")
        if start[header:header + 4] != b"PE\0\0":
            raise cannot("it is no Windows program: it has no PE header")
        return True
    raise cannot(f"it is no ELF or Windows program: it begins with the bytes {start[:4].hex(' ')}")


# What a machine that cannot make a process or a thread says of it, in the words of the
# tools that a case runs, as tests/machine.txt has them.
with open(os.path.join(HERE, "machine.txt"), encoding="utf-8") as file:
    MACHINE_SAID = re.compile("|".join(f"(?:{line.strip()})" for line in file
                                       if line.strip() and not line.startswith("#")))
# The errors by which the system says that it could not give what was asked.
SHORT_OF = {getattr(errno, name) for name in VERDICTS["short-posix"].split() if hasattr(errno, name)}


def machine_said(data):
    """The last line by which a tool says that the machine could not make a process or a
    thread, which is the one that ended its step; None where there is none."""
    said = None
    for line in data.decode(errors="replace").splitlines():
        if MACHINE_SAID.search(line):
            said = line.strip()
    return said


class Making:
    """Around the making of a thing of the case's (a process, a pipe, a socket, a
    thread): where the system is short of what it takes, the machine failed; where it
    refuses otherwise, the rig did."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if isinstance(error, OSError):
            if error.errno in SHORT_OF:
                raise machine(f"it could not make {self.what}: {error.strerror}") from error
            raise rig(f"{self.what} could not be made: {error}") from error
        if isinstance(error, RuntimeError) and "can't start new thread" in str(error):
            raise machine(f"it could not make {self.what}: {error}") from error
        return False


def temporary_folder():
    """The builder's temporary folder, and the words that say what names it."""
    top = os.environ.get("TMPDIR") or tempfile.gettempdir()
    setting = f"TMPDIR={os.environ['TMPDIR']!r}" if "TMPDIR" in os.environ else "the temporary folder"
    return top, setting


# The errors by which a file system takes no more bytes: full, read-only, over its quota.
NO_ROOM = {errno.ENOSPC, errno.EROFS, errno.EDQUOT}
# The room that a case's files may take, its trace's among them: a file system with less
# was short of room for the case.
CASE_ROOM_BYTES = 1 << 20
# Whether the case has its verdict, and is ending what it started.
ENDING = False
# The cases that have not ended, and the processes of theirs that a SIGKILL ended that
# none of them sent, as the out-of-memory killer sends it.
CASES = []
KILLED = []


def no_room_error(error):
    """The error of a file system that takes no more among an exception's causes; None
    where there is none."""
    while error is not None:
        if isinstance(error, OSError) and error.errno in NO_ROOM:
            return error
        error = error.__cause__ or error.__context__
    return None


def oom_kills():
    """How many processes the system's out-of-memory killer has killed since the system
    started, a control group's limit's among them; None where /proc/vmstat does not say."""
    try:
        with open("/proc/vmstat", encoding="utf-8") as vmstat:
            return next((int(line.split()[1]) for line in vmstat if line.startswith("oom_kill ")), None)
    except OSError:
        return None


class Case:
    """A case's folder of its own, in the builder's temporary folder (TMPDIR), removed at
    its end with all that the case wrote there. A case whose file system had less room
    than the case may take is the machine's where it failed, and one whose file system
    has none ends at once."""

    def __init__(self):
        top, setting = temporary_folder()
        try:
            self.folder = tempfile.mkdtemp(prefix="person-case-", dir=top)
        except OSError as error:
            raise machine(f"the case's folder could not be made in {top}, as {setting} names it:"
                          f" {error.strerror}") from error
        os.chmod(self.folder, 0o755)
        self.short = None
        self.oom_kills = oom_kills()
        CASES.append(self)

    def sub(self, name):
        """A folder of its own inside the case's, for one of its runs."""
        inner = Case.__new__(Case)
        inner.folder = self.path(name)
        os.mkdir(inner.folder)
        return inner

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def no_room(self, why, found=None):
        top, setting = temporary_folder()
        return machine(f"the file system of the case's folder in {top}, as {setting} names it, had"
                       f" no room for the case: {why}{f'; the case found: {found}' if found else ''}")

    def look(self):
        """Notes where the case's file system has less room than the case may take; fails
        the case where it has none."""
        try:
            stat = os.statvfs(self.folder)
        except OSError:
            return
        room = stat.f_bavail * stat.f_frsize
        if stat.f_flag & os.ST_RDONLY:
            why = "it is read-only"
        elif room == 0:
            why = "it is full"
        elif room < CASE_ROOM_BYTES:
            why = f"{room} bytes were free, fewer than the {CASE_ROOM_BYTES} that a case may take"
        else:
            return
        self.short = self.short or why
        if room == 0 or stat.f_flag & os.ST_RDONLY:
            raise self.no_room(why)

    def judged(self, verdict):
        """The verdict of the case that failed, or the machine's: where a process of the
        case's was killed by a SIGKILL that the case did not send, while the system's
        out-of-memory killer killed a process, or where its file system
        had no room for it at some time (an error of the case's that said so, too little
        room seen while it ran, or a file of the case's size that cannot be written now)."""
        kills = oom_kills()
        if self.oom_kills is not None and kills is not None and kills > self.oom_kills and KILLED:
            return machine(f"{KILLED[0]} was killed by SIGKILL, which no process of the case sent,"
                           f" while the system's out-of-memory killer killed {kills - self.oom_kills}"
                           f" process{'es' if kills - self.oom_kills > 1 else ''}, as /proc/vmstat"
                           f" counts them; the case found: {verdict}")
        error = no_room_error(verdict)
        if error:
            return self.no_room(f"{error.strerror}: {error.filename or 'a file of the case'}", verdict)
        try:
            self.look()
            with open(self.path("room"), "wb") as probe:
                probe.write(bytes(CASE_ROOM_BYTES))
                probe.flush()
                os.fsync(probe.fileno())
        except OSError as error:
            if error.errno in NO_ROOM:
                return self.no_room(f"a file of {CASE_ROOM_BYTES} bytes could not be written:"
                                    f" {error.strerror}", verdict)
        except Verdict:
            pass
        if self.short:
            return self.no_room(self.short, verdict)
        return verdict

    def remove(self):
        CASES.remove(self)
        shutil.rmtree(self.folder)


def look_at_room():
    """Looks at the room of every case that has not ended."""
    for case in CASES:
        case.look()


def process_stat(pid):
    """A process's state letter, its process group, its flags, its command and its
    parent; None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            text = stat.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    name, fields = text[text.index("(") + 1:text.rindex(")")], text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[2]), int(fields[6]), name, int(fields[1])


# The kernel's mark of a process that has begun to exit.
PF_EXITING = 0x4


def processes():
    """Every process, with its stat."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = process_stat(entry)
        if stat:
            found[int(entry)] = stat
    return found


def live(stat):
    """Whether a process has not ended: a zombie has ended, and so has one that is exiting."""
    return stat[0] not in ("Z", "X") and not stat[2] & PF_EXITING


def live_processes():
    """Every process that has not ended, with its stat."""
    return {pid: stat for pid, stat in processes().items() if live(stat)}


def group_members(group):
    """The processes of a process group that have not ended, with their states."""
    return {pid: stat for pid, stat in live_processes().items() if stat[1] == group}


TICKS_A_SECOND = os.sysconf("SC_CLK_TCK")


def processor_seconds(pid):
    """The processor time that a process has used, as the system accounts it: all its
    threads', those that have ended among them, and its reaped children's; None once it
    has gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            text = stat.read()
    except OSError:
        return None
    # utime, stime, cutime and cstime, after the state and nine other fields.
    return sum(int(field) for field in text[text.rindex(")") + 2:].split()[11:15]) / TICKS_A_SECOND


def waited_to_run(pids):
    """How long each process has waited to run, all told, in seconds, as the system counts
    it; a process that has gone, 0."""
    waited = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/schedstat", encoding="utf-8") as schedstat:
                waited[pid] = int(schedstat.read().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            waited[pid] = 0
    return waited


def described(pid, stat):
    return f"{pid} ({stat[3]}, state {stat[0]})"


PR_SET_CHILD_SUBREAPER = 36
# The process groups of the runs that have not been reaped, each a Run's own, and the
# runs.
RUNNING_GROUPS = set()
RUNS = []


def keep_orphans():
    """Makes this process the parent of every process below it whose parent ends, so that
    a process of a run that leaves its process group and its session (setsid, a double
    fork) stays below it, where the run finds it."""
    if getattr(keep_orphans, "done", False):
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise rig(f"prctl(PR_SET_CHILD_SUBREAPER) failed: {os.strerror(ctypes.get_errno())}")
    keep_orphans.done = True


class Run:
    """A command, in a process group of its own, which its processes share. Its processes
    are those of the group, and every process below them or left to the driver (which
    keeps the orphans of what it starts) outside another run's group: one that left the
    group and its session stays the run's. The command is reaped only once every process
    of the run has ended, so that the group's number stays the run's own and no signal
    reaches another process."""

    def __init__(self, command, what="the program", program=False, **streams):
        self.what = what
        keep_orphans()
        if program and BUILDERS:
            streams["env"] = {**(streams.get("env") or os.environ), **BUILDERS}
        with Making(f"the process of {what}"):
            try:
                self.popen = subprocess.Popen(command, process_group=0, **streams)
            except (FileNotFoundError, PermissionError) as error:
                raise rig(f"{command[0]} cannot be run: {error.strerror}") from error
        self.group = self.popen.pid
        RUNNING_GROUPS.add(self.group)
        RUNS.append(self)
        self.started = time.monotonic()
        self.status = None
        self.reaped = False
        self.killed = False

    def ended(self):
        """The command's status once it has ended, else None; it is left unreaped."""
        if self.status is None:
            info = os.waitid(os.P_PID, self.popen.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            if info is not None:
                self.status = info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
                if self.status == -signal.SIGKILL and not self.killed:
                    KILLED.append(self.what)
        return self.status

    def members(self):
        """The run's processes that have not ended, with their stats. Those below one
        that is exiting are still its children, until its exit has ended."""
        table = processes()
        others = RUNNING_GROUPS - {self.group}
        found = {pid for pid, stat in table.items()
                 if stat[1] == self.group or (stat[4] == os.getpid() and stat[1] not in others)}
        below = found
        while below:
            below = {pid for pid, stat in table.items() if stat[4] in below} - found
            found |= below
        return {pid: table[pid] for pid in found if live(table[pid])}

    def stopped(self):
        """The run's processes that are stopped by a signal (state T)."""
        return {pid: stat for pid, stat in self.members().items() if stat[0] == "T"}

    def stood_stopped(self, then):
        """The machine's verdict where a process of the run stands stopped by a signal
        from outside the case, which then (words that go on the sentence) says more of;
        None where none does."""
        stopped = self.stopped()
        if not stopped:
            return None
        return machine(f"{', '.join(described(*member) for member in stopped.items())} of"
                       f" {self.what} stood stopped by a signal from outside the case{then}")

    def kill(self):
        """Kills every process of the run."""
        self.killed = True
        try:
            os.killpg(self.group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in self.members():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def end(self):
        """Kills every process of the run, waits until they have ended, and reaps the
        command and the run's processes that were left to the driver."""
        if self.reaped:
            return
        orphans = [pid for pid, stat in self.members().items()
                   if stat[4] == os.getpid() and pid != self.popen.pid]
        self.kill()
        deadline = time.monotonic() + GROUP_END_SECONDS
        while self.members() and time.monotonic() < deadline:
            time.sleep(TICK_SECONDS)
            self.kill()
        left = self.members()
        self.popen.wait()
        self.reaped_now()
        for pid in orphans:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        if left:
            raise machine(f"processes {', '.join(described(*member) for member in left.items())}"
                          f" of the run had not ended {GROUP_END_SECONDS} s after they were killed")

    def reaped_now(self):
        self.reaped = True
        RUNNING_GROUPS.discard(self.group)
        if self in RUNS:
            RUNS.remove(self)

    def limit_ends(self, first_write=None):
        """When the run's limit ends: its start's from its start, until its first write,
        and then its run's from that write."""
        if first_write is None:
            return self.started + START_SECONDS
        return first_write + RUN_SECONDS

    def wait(self, watch=None, limit=LIMIT_SECONDS, stays=False):
        """Waits for the command's end, looking at watch (a function) meanwhile, within
        the limit; then checks that no process of the run is left, but where the
        command leaves processes that are to stay (stays: a daemon's), which are left
        running. Returns its status. Every process of the run is ended on every other way
        out."""
        try:
            self.wait_for_end(watch, limit)
        except BaseException:
            end_quietly(self)
            raise
        if stays:
            self.popen.wait()
            self.reaped_now()
            return self.status
        self.left_running()
        self.end()
        return self.status

    def wait_for_end(self, watch, limit):
        deadline = self.started + limit
        while self.ended() is None:
            if watch:
                watch()
            look_at_room()
            if time.monotonic() > deadline:
                self.at_limit(limit)
            time.sleep(TICK_SECONDS)
        if watch:
            watch()

    def at_limit(self, limit):
        """The run had not ended within its limit: stopped from outside, or the program's
        hang, which says what the run's processes had written meanwhile."""
        stopped = self.stood_stopped(f" when the run reached its limit of {limit} s")
        writes = written(self.members())
        self.end()
        raise stopped or fault(f"no end within the run's limit of {limit} s{writes}")

    def left_running(self, but=(), status=None):
        """Fails where the command has ended, with its status or the one given, and left a
        process of the run running."""
        def left_now():
            return {pid: stat for pid, stat in self.members().items()
                    if pid != self.popen.pid and pid not in but}

        # A second look, where the first may have read a process before its parent's end
        # gave it to the driver, and its parent after.
        left = left_now()
        if not left:
            time.sleep(TICK_SECONDS)
            left = left_now()
        if left:
            self.end()
            raise fault(f"{self.what} ended, {outcome(self.status if status is None else status)}, and left process"
                        f"{'es' if len(left) > 1 else ''}"
                        f" {', '.join(described(*member) for member in left.items())} running")


def end_quietly(run):
    """Ends every process of a run on a way out that already has its verdict."""
    try:
        run.end()
    except Verdict:
        pass


def end_every_run():
    """Ends every process of every run that has not been reaped, on the case's way out."""
    for run in list(RUNS):
        end_quietly(run)


def written(processes):
    """What processes had written, in words that go on a sentence: the write calls of
    each that made any, as the system counts them; nothing where none did."""
    counts = []
    for pid, stat in processes.items():
        try:
            with open(f"/proc/{pid}/io", encoding="utf-8") as io:
                calls = next(int(line.split()[1]) for line in io if line.startswith("syscw:"))
        except (OSError, StopIteration):
            continue
        if calls:
            counts.append(f"{described(pid, stat)} {calls}")
    if not counts:
        return ""
    return f", writing all along: its processes' write calls, {', '.join(counts)}"


def run_limited(command, what="the program", watch=None, stays=False, program=False, **streams):
    """Runs the command to its end, under the run's limit; its status. The program's own
    command runs with the builder's variables."""
    run = Run(command, what, program, **streams)
    try:
        return run.wait(watch, stays=stays)
    finally:
        if not run.reaped:
            run.end()


# The writes of every kind, which a program may make to its output.
WRITES = ("write", "writev", "pwrite64", "pwritev", "pwritev2")
# strace's words for a trace that it could not make, where ptrace is refused (a build
# sandbox, or a run that is itself traced).
PTRACE_REFUSED = re.compile(r"PTRACE_[A-Z]+[^:\n]*: (Operation not permitted|Permission denied"
                            r"|Function not implemented)")


class Trace:
    """The trace of a traced run as strace writes it, read as it grows: every call, in
    the order in which each ended, and the program's first process, whose end is the
    program's. A run that makes more writes to its output than the facts allow is
    stopped as one that tries a failing write again without end."""

    def __init__(self, path, is_output=lambda call: True):
        self.path = path
        self.file = None
        self.pending = ""
        self.reader = trace_reader.Reader()
        self.calls = []
        self.program = None
        self.is_output = is_output
        self.writes = 0
        self.on_call = None

    def read(self, last=False):
        if self.file is None:
            try:
                self.file = open(self.path, encoding="utf-8", errors="surrogateescape")
            except FileNotFoundError:
                return
        self.pending += self.file.read()
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            try:
                calls = self.reader.read(line)
            except trace_reader.UnreadableLine as unreadable:
                raise rig(str(unreadable)) from unreadable
            for call in calls:
                self.take(call)
        if last:
            # A last line with no line feed is one that strace did not finish, as where it
            # died.
            for call in self.reader.finish():
                self.take(call)

    def take(self, call):
        self.calls.append(call)
        if call.name in WRITES and self.is_output(call):
            self.writes += 1
            if self.writes > FACTS["most_writes"]:
                raise fault(f"the program made over {FACTS['most_writes']} writes to its output,"
                            f" which has {len(LINES)} lines: it tries a failing write again"
                            " without end")
        if self.on_call:
            self.on_call(call)

    def close(self):
        if self.file:
            self.file.close()

    def program_ended(self):
        return self.program in self.reader.ends

    def named(self, *names):
        return sorted((call for call in self.calls if call.name in names), key=lambda call: call.stamp)


def strace_command(trace_path, calls, *options):
    """strace, following every thread and process, its trace in trace_path as the reader
    reads it; with --seccomp-bpf the program stops only at the calls named, so that a
    loader's own many calls (valgrind's, Wine's) cost nothing."""
    return ["strace", "-f", "-q", "--seccomp-bpf", "-ttt", "-T", "-y", "-o", trace_path,
            "-e", "trace=" + ",".join(calls), *options]


def without_leak_checker():
    """The environment of a traced run: the sanitizers' leak checker cannot work there."""
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"),
                                                          "detect_leaks=0"]))
    return environment


class Traced:
    """A run of the program under strace. strace's own messages go to a file of their
    own, strace.err, apart from the program's standard error, the case's file err, which
    a shell opens for the program as it execs it. The shell marks its process, which
    becomes the program's, with a file of the case's named after it, and makes no call
    that a case traces. The trace is read as it grows."""

    def __init__(self, case, command, calls, options=(), is_output=lambda call: True, builders=None,
                 **streams):
        self.case = case
        self.trace = Trace(case.path("trace"), is_output)
        os.mkdir(case.path("first"))
        # strace runs without the builder's variables, and gives the command those given,
        # the builder's by default, as the program's.
        builders = BUILDERS if builders is None else builders
        given = [word for name, value in builders.items() for word in ("-E", f"{name}={value}")]
        with open(case.path("strace.err"), "wb") as tracer_err:
            self.run = Run(strace_command(self.trace.path, calls, *given, *options)
                           + ["sh", "-c", ': >"$1/first/$$" && err=$1/err && shift && exec "$@" 2>"$err"',
                              "sh", case.folder] + command,
                           "the program", stderr=tracer_err, env=without_leak_checker(),
                           **streams)

    def program(self):
        """The program's first process, once its shell has marked it."""
        if self.trace.program is None:
            marks = os.listdir(self.case.path("first"))
            if marks:
                self.trace.program = int(marks[0])
        return self.trace.program

    def look(self):
        """Reads what the trace has gained; once the program's first process has ended,
        strace goes on only for others that the program left, which fails the case."""
        self.trace.read()
        look_at_room()
        if self.program() and self.trace.program_ended() and self.run.ended() is None:
            self.run.left_running(but=(self.run.popen.pid,),
                                  status=status_of(self.trace.reader.ends[self.program()]))

    def wait(self, watch=None):
        """The run's status, strace's, once the trace shows that the program ended with
        it and no process of the program's is left; watch is looked at meanwhile."""

        def look():
            self.look()
            if watch:
                watch()

        try:
            status = self.run.wait(look)
            self.trace.read(last=True)
            if ("signal", "SIGKILL") in self.trace.reader.ends.values():
                KILLED.append("a process of the program")
        finally:
            self.run.end()
            self.trace.close()
        self.judge_tracer(status)
        self.judge_sender(status)
        return status

    def judge_sender(self, status):
        """Fails, as the machine's, where the program was killed by a signal that a process
        outside the case sent it, as the trace shows: one that none of the trace's threads
        is."""
        if status is None or status >= 0:
            return
        name = signal_name(-status)
        sender = self.trace.reader.senders.get(name)
        if sender is None or sender in self.trace.reader.threads:
            return
        stat = process_stat(sender)
        raise machine(f"the program was killed by {name}, which process"
                      f" {described(sender, stat) if stat else sender}, outside the case, sent it")

    def judge_tracer(self, status):
        """Fails where strace could not trace the program: ptrace refused (a skip), a
        process that the machine could not make, or strace's own failure. The program
        ran where its shell marked its process, and was traced where the trace shows it
        ending with strace's status."""
        said = self.case.read("strace.err")
        text = said.decode(errors="replace")
        failure = tracer_failure(status, list(self.trace.reader.ends.values()))
        started = self.program() is not None
        if started and not failure:
            return
        refused = [line for line in text.splitlines() if PTRACE_REFUSED.search(line)]
        if refused:
            raise skip(f"strace cannot trace a program here: {refused[-1]}")
        short = machine_said(said)
        if short:
            raise machine(f"strace could not make the program's process, as it said: {short}")
        if self.trace.reader.lines == 0:
            # strace died before it traced the program, as where a signal from outside the
            # case let the program go on before strace had taken it: nothing of the
            # program's was judged.
            raise Again(f"strace failed before it traced the program; strace said {quoted(said)}")
        raise rig(f"{failure or 'strace never started the program'}; strace said {quoted(said)}")


def main(arguments):
    """The verdicts' words and the quoting for the shell scripts, which tests/testing.sh
    takes from here: "skip CAUSE" prints a skip's line and exits with its status; "quoted"
    prints standard input quoted."""
    if arguments[:1] == ["skip"] and len(arguments) == 2:
        line, status = verdict_line(skip(arguments[1]))
        print(line, flush=True)
        return status
    if arguments == ["quoted"]:
        print(quoted(sys.stdin.buffer.read()), end="", flush=True)
        return 0
    print(main.__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
