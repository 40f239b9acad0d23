"""The driver's own cases: its words, the readers of what its tools write (strace's
status and messages, GoogleTest's accounts, the Windows parent's verdicts), and its runs'
process groups, folders and limits. Each case is named after the fault that it would
catch."""

import errno
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import driver
import rig
import trace_reader
import waits

FOLDER = None

# (the fault, a status as Popen gives it, its words)
OUTCOMES = [
    ("ExitTakenForASignal", 1, "status 1"),
    ("CrashTakenForAStatus", -signal.SIGSEGV, "killed by SIGSEGV"),
    ("RealTimeSignalUnnamed", -35, "killed by SIGRT_3"),
    ("HangTakenForAStatus", None, f"no end within the run's limit of {rig.LIMIT_SECONDS} s"),
]

# (the fault, strace's status, how the trace shows the program's threads ended, what the
# rig must say: nothing where the trace shows strace's status)
ENDS = [
    ("ProgramsCrashTakenForTheTracers", -11, [("status", 0), ("signal", "SIGSEGV")], None),
    ("ProgramsStatusTakenForTheTracers", 0, [("status", 0)], None),
    ("RealTimeSignalCrashesTheReader", -34, [("signal", "SIGRT_2")], None),
    ("DeadTracerTakenForAProgramThatEnded", -9, [("status", 0), ("signal", "SIGSEGV")],
     "strace ended, killed by SIGKILL, where its trace shows the program's end as status 0, killed by"
     " SIGSEGV: the tracer failed"),
    ("TracerThatDiedFirstTakenForTheProgram", 0, [("superseded", None)],
     "strace ended, status 0, and its trace shows no end of the program: the tracer died before the"
     " program ended"),
]

# (the fault, what a tool wrote, the line that says the machine failed, or None)
MACHINE_LINES = [
    ("TracersFailedForkTakenForTheProgram", b"strace: fork: Resource temporarily unavailable\n",
     "strace: fork: Resource temporarily unavailable"),
    ("WinesFailedThreadTakenForTheProgram",
     b"some line\n0024:err:thread:create_thread failed to create thread: 11\n",
     "0024:err:thread:create_thread failed to create thread: 11"),
    ("ProgramsFullOutputTakenForTheMachine", b"person: write error: Resource temporarily unavailable\n", None),
    ("ProgramsMemoryTakenForTheMachine", b"person: write error: Cannot allocate memory\n", None),
]

PASSED = """[==========] Running 2 tests from 1 test suite.
[ RUN      ] Cases/WaitTest.A/One
[       OK ] Cases/WaitTest.A/One (1 ms)
[ RUN      ] Cases/WaitTest.A/Two
[       OK ] Cases/WaitTest.A/Two (1 ms)
[  PASSED  ] 2 tests.
"""


def setUpModule():
    """The cases' own files stand in a folder of their own, as every case's do."""
    global FOLDER
    FOLDER = rig.Case()
    tempfile.tempdir = FOLDER.folder


def tearDownModule():
    tempfile.tempdir = None
    FOLDER.remove()


def failed(name, account):
    return f"[ RUN      ] {name}\n{account}\n[  FAILED  ] {name} (3 ms)\n"


MACHINE_ACCOUNT = (f'unknown file: Failure\nC++ exception with description "{rig.WHOSE["machine"]}it could'
                   ' not make the reader\'s process: Resource temporarily unavailable" thrown in the test body.')
RIG_ACCOUNT = (f'unknown file: Failure\nC++ exception with description "{rig.WHOSE["rig"]}sigaction" thrown in'
               ' the test body.')
FAULT_ACCOUNT = ("person_test.cpp:61: Failure\nExpected equality of these values:\n  PersonText(...)\n"
                 '    Which is: "{A B 5}"')

# (the fault, GoogleTest's output, the failures that the reader must find)
UNIT_OUTPUTS = [
    ("PassTakenForAFailure", PASSED, []),
    ("MachinesFailureTakenForTheProgram", failed("Cases/WaitTest.A/One", MACHINE_ACCOUNT),
     [("machine", "Cases/WaitTest.A/One",
       "it could not make the reader's process: Resource temporarily unavailable")]),
    ("RigsFailureTakenForTheProgram", failed("Cases/WaitTest.A/One", RIG_ACCOUNT),
     [("rig", "Cases/WaitTest.A/One", "sigaction")]),
    ("ProgramsFaultHiddenByAMachinesFailure",
     failed("Cases/T.A/One", MACHINE_ACCOUNT) + failed("Cases/T.A/Two", FAULT_ACCOUNT),
     [("machine", "Cases/T.A/One", "it could not make the reader's process: Resource temporarily unavailable"),
      ("fault", "Cases/T.A/Two", "")]),
]

# (the fault, what the parent wrote to its verdict file, or None for no file, the verdict)
PARENT_VERDICTS = [
    ("NoVerdictTakenForOne", None, None),
    ("FaultTakenForTheRigs", b"fault the program used 70 ms of processor time\n",
     ("fault", "the program used 70 ms of processor time")),
    ("MachinesTakenForTheProgramsWithWinesLineEnd", b"machine it could not make the program's process\r\n",
     ("machine", "it could not make the program's process")),
    ("RigsTakenForTheProgram", b"rig ReadFile failed, error 6\n", ("rig", "ReadFile failed, error 6")),
    ("GarbledVerdictTakenForAPass", b"partial", ("rig", 'the Windows parent wrote a verdict that is none: "partial"')),
]

FIRST = rig.LINES[0]
# (the fault, what a pipe shared by two copies got, whether it is both copies' lines
# whole), for an output of any number of lines
TWO_COPIES = [
    ("CopiesInTurnRefused", b"".join(line + line for line in rig.LINES), True),
    ("OneCopyAfterTheOtherRefused", rig.OUTPUT + rig.OUTPUT, True),
    ("LineCutIntoTakenForWhole", FIRST[:5] + FIRST + FIRST[5:] + b"".join(line + line for line in rig.LINES[1:]),
     False),
    ("LostLineMissed", rig.OUTPUT + b"".join(rig.LINES[:-1]), False),
] + ([("CopyOutOfOrderTakenForWhole", b"".join(reversed(rig.LINES)) + rig.OUTPUT, False)]
     if len(set(rig.LINES)) > 1 else [])


class WordsTest(unittest.TestCase):
    def test_says_how_a_process_ended(self):
        for fault, status, words in OUTCOMES:
            with self.subTest(fault):
                self.assertEqual(rig.outcome(status), words)

    def test_reads_a_signal_by_the_name_that_strace_gives_it(self):
        for name in ("SIGPIPE", "SIGSEGV", "SIGRT_0", "SIGRT_3", "SIGRT_30"):
            with self.subTest(name):
                self.assertEqual(rig.signal_name(rig.signal_number(name)), name)
        self.assertIsNone(rig.signal_number("SIGNOTHING"))

    def test_quotes_bytes_as_cat_shows_them(self):
        self.assertEqual(rig.quoted(b"{A}\n\x01\x7f\xe9"), '"{A}\\n^A^?M-i"')
        self.assertEqual(rig.quoted(b"a" * 300 + b"b" * 300), '"' + "a" * 200 + " ... " + "b" * 200 + '"')


class TracerTest(unittest.TestCase):
    def test_tells_the_tracers_failure_from_the_programs_end(self):
        for fault, status, ends, said in ENDS:
            with self.subTest(fault):
                self.assertEqual(rig.tracer_failure(status, ends), said)

    def test_names_a_signal_that_is_none_as_the_rigs_failure(self):
        with self.assertRaises(rig.Verdict) as raised:
            rig.status_of(("signal", "SIGNOTHING"))
        self.assertEqual(raised.exception.kind, "rig")

    def test_finds_the_line_that_says_the_machine_failed(self):
        for fault, said, line in MACHINE_LINES:
            with self.subTest(fault):
                self.assertEqual(rig.machine_said(said), line)


# (the fault, what strace said, whether the program's shell started, how the trace shows
# the threads ended, how many lines the trace has, strace's status, the verdict's kind:
# None where the run is judged, "again" where the case is run once more)
TRACERS = [
    ("TracedRunFailedForStracesWarning", b"strace: check_seccomp_order_tracer: #1: unexpected stop signal 0x12\n",
     True, {700: ("status", 0)}, 3, 0, None),
    ("RefusedPtraceTakenForTheProgramsFailure", b"strace: ptrace(PTRACE_TRACEME, ...): Operation not permitted\n",
     False, {700: ("status", 1)}, 1, 1, "skip"),
    ("TracersFailedForkTakenForTheRigs", b"strace: startup_child: fork: Resource temporarily unavailable\n",
     False, {}, 0, 1, "machine"),
    ("StartRaceWithJobControlTakenForTheRigs", b"strace: Unexpected wait status 0x100: No such file or directory\n",
     True, {}, 0, 1, "again"),
    ("DeadTracerPasses", b"", True, {700: ("status", 0)}, 5, -9, "rig"),
]


class TracedTest(unittest.TestCase):
    def test_tells_whose_failure_a_traced_run_that_failed_is(self):
        for fault, said, started, ends, lines, status, kind in TRACERS:
            with self.subTest(fault):
                traced = rig.Traced.__new__(rig.Traced)
                traced.case = FOLDER.sub(fault)
                os.mkdir(traced.case.path("first"))
                if started:
                    open(os.path.join(traced.case.path("first"), "700"), "wb").close()
                with open(traced.case.path("strace.err"), "wb") as file:
                    file.write(said)
                traced.trace = rig.Trace(traced.case.path("trace"))
                traced.trace.reader.ends, traced.trace.reader.lines = ends, lines
                if kind is None:
                    traced.judge_tracer(status)
                    continue
                with self.assertRaises(rig.Verdict) as raised:
                    traced.judge_tracer(status)
                found = "again" if isinstance(raised.exception, rig.Again) else raised.exception.kind
                self.assertEqual(found, kind, str(raised.exception))


# (the fault, the trace's lines, the status of the program that they end, the verdict's
# kind: None where the run is judged). The process outside the case is the test's own,
# which any user may read, whatever /proc hides.
OUTSIDE = os.getpid()
SENDERS = [
    ("SignalFromOutsideTakenForTheProgramsCrash",
     [f"700 1.0 --- SIGTERM {{si_signo=SIGTERM, si_code=SI_USER, si_pid={OUTSIDE}, si_uid=0}} ---",
      "700 1.1 +++ killed by SIGTERM +++"], -signal.SIGTERM, "machine"),
    ("ProgramThatKilledItselfTakenForTheMachines",
     ["700 1.0 --- SIGTERM {si_signo=SIGTERM, si_code=SI_TKILL, si_pid=700, si_uid=0} ---",
      "700 1.1 +++ killed by SIGTERM +++"], -signal.SIGTERM, None),
    ("ChildsKillTakenForOneFromOutside",
     ["701 1.0 +++ exited with 0 +++",
      "700 1.1 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=701, si_uid=0} ---",
      "700 1.2 +++ killed by SIGTERM +++"], -signal.SIGTERM, None),
    ("KernelsSignalTakenForOneFromOutside",
     ["700 1.0 --- SIGSEGV {si_signo=SIGSEGV, si_code=SEGV_MAPERR, si_addr=NULL} ---",
      "700 1.1 +++ killed by SIGSEGV +++"], -signal.SIGSEGV, None),
]


class SenderTest(unittest.TestCase):
    def test_tells_a_signal_from_outside_from_the_programs_own(self):
        for fault, lines, status, kind in SENDERS:
            with self.subTest(fault):
                traced = rig.Traced.__new__(rig.Traced)
                traced.trace = rig.Trace(FOLDER.path("no trace"))
                traced.trace.program = 700
                for line in lines:
                    traced.trace.reader.read(line)
                if kind is None:
                    traced.judge_sender(status)
                    continue
                with self.assertRaises(rig.Verdict) as raised:
                    traced.judge_sender(status)
                self.assertEqual(raised.exception.kind, kind, str(raised.exception))
                self.assertIn(f"killed by SIGTERM, which process {OUTSIDE} (", str(raised.exception))


class OutOfMemoryTest(unittest.TestCase):
    def test_tells_the_out_of_memory_killers_kill_from_the_programs_fault(self):
        # (the fault, the kills counted at the case's start and at its failure, the
        # processes of the case that a SIGKILL from outside it ended, the verdict's kind)
        for fault, before, after, killed, kind in (
                ("KillerTakenForTheProgram", 3, 4, ["the program"], "machine"),
                ("KillElsewhereTakenForTheMachines", 3, 4, [], "fault"),
                ("ProgramsCrashTakenForTheMachines", 3, 3, ["the program"], "fault"),
                ("SystemThatDoesNotSayTakenForAKill", None, None, ["the program"], "fault")):
            with self.subTest(fault):
                with mock.patch.object(rig, "oom_kills", return_value=before):
                    case = rig.Case()
                try:
                    with mock.patch.object(rig, "oom_kills", return_value=after), \
                            mock.patch.object(rig, "KILLED", killed):
                        judged = case.judged(rig.fault("killed by SIGKILL, not status 0"))
                finally:
                    case.remove()
                self.assertEqual(judged.kind, kind, str(judged))

    def test_keeps_a_kill_from_outside_the_case(self):
        for fault, script, killed in (("KillFromOutsideLost", "kill -KILL $$", ["the command"]),
                                      ("CasesOwnKillTakenForOneFromOutside", "sleep 60", [])):
            with self.subTest(fault), mock.patch.object(rig, "KILLED", []):
                run = rig.Run(sh(script), "the command", stdout=subprocess.DEVNULL)
                if killed:
                    self.assertEqual(run.wait(), -signal.SIGKILL)
                else:
                    with self.assertRaises(rig.Verdict):
                        run.wait(limit=0.2)
                self.assertEqual(rig.KILLED, killed)


# Lines of a traced wait, as strace writes them, on the output pipe:[9].
FULL = '700 {} write(1<pipe:[9]>, "{{Malun Zendry 22}}\\n", 18) = -1 EAGAIN (Resource temporarily unavailable) <0.00001>'
TAKEN = '700 {} write(1<pipe:[9]>, "{{Malun Zendry 22}}\\n", 18) = 18 <0.00001>'


def poll(stamp, timeout, result):
    return f"700 {stamp} poll([{{fd=1<pipe:[9]>, events=POLLOUT}}], 1, {timeout}) = {result}"


def sleep(stamp, result="0 <0.500000>"):
    return f"700 {stamp} clock_nanosleep(CLOCK_REALTIME, 0, {{tv_sec=0, tv_nsec=500000000}}, NULL) = {result}"


ROOM = "1 ([{fd=1, revents=POLLOUT}]) <0.100000>"
TIMEOUT = "0 (Timeout) <1.000000>"
# (the fault, the program's calls, what the reader did, when, the first words of the rule
# that the calls break: None where they break none)
WAITS = [
    ("SoundWaitFailed", [FULL.format(1.0), poll(1.0, 1000, ROOM), TAKEN.format(1.1)], None, None),
    ("WaitWithNoEndPasses", [FULL.format(1.0), poll(1.0, -1, ROOM), TAKEN.format(1.1)], None,
     "the program's wait in poll at +0.00 s asked for no end to its round"),
    ("WaitOfMinutesPasses", [FULL.format(1.0), poll(1.0, 300000, ROOM), TAKEN.format(1.1)], None,
     "the program's wait in poll at +0.00 s asked for a round of 300000 ms, longer than a second"),
    ("BusyWaitPasses", [FULL.format(1.0), poll(1.0, 10, ROOM), TAKEN.format(1.1)], None,
     "the program's wait in poll at +0.00 s asked for a round of 10 ms: it would try"),
    ("WaitEndedByInputPasses", [FULL.format(1.0), poll(1.0, 1000, "1 ([{fd=1, revents=POLLIN}]) <0.1>"),
                                TAKEN.format(1.1)], None,
     "the program's wait in poll at +0.00 s returned for ([{fd=1, revents=POLLIN}]), not for room"),
    ("SleepWhereRoomCannotWakeItPasses", [FULL.format(1.0), sleep(1.0), TAKEN.format(1.5)], None,
     "the program slept at +0.00 s, where room cannot end it"),
    ("RetryWithNoWaitPasses", [FULL.format(1.0), FULL.format(1.0)], None,
     "the program tried its write again at +0.00 s with no wait"),
    ("WaitAfterAWaitPasses", [FULL.format(1.0), poll(1.0, 1000, TIMEOUT), poll(2.0, 1000, ROOM)], None,
     "the program began a wait in poll at +1.00 s without trying its write again"),
    ("SleepAfterAnInterruptionPasses",
     [FULL.format(1.0), poll(1.0, 1000, "-1 EINTR (Interrupted system call) <0.1>"), sleep(1.1)], None,
     "after its wait in poll was interrupted, the program began a sleep"),
    ("RetryAtOnceAfterAFailedPollPasses",
     [FULL.format(1.0), poll(1.0, 1000, "-1 EINVAL (Invalid argument) (INJECTED) <0.00001>"), FULL.format(1.0)],
     None, "the program tried its write again at +0.00 s, at once after its poll failed (EINVAL)"),
    ("FailedSleepTakenForAWait",
     [FULL.format(1.0), poll(1.0, 1000, "-1 EINVAL (Invalid argument) (INJECTED) <0.00001>"),
      sleep(1.0, "-1 EINVAL (Invalid argument) (INJECTED) <0.00001>"), FULL.format(1.0)],
     None, "the program tried its write again at +0.00 s though its sleep failed (EINVAL)"),
    ("WaitThatRoomDidNotEndPasses", [FULL.format(1.0), poll(1.0, 1000, TIMEOUT), TAKEN.format(2.0)],
     ("emptied", 1.2), "the program's wait in poll at +0.00 s ran to its round's end, 0.80 s after"),
    ("SleepBeforeTheFirstWriteTakenForARound",
     ["700 1.0 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=2, tv_nsec=0}, NULL) = 0 <2.000000>",
      FULL.format(3.0), poll(3.0, 1000, ROOM), TAKEN.format(3.1)], None,
     "the program's sleep 2.00 s before its first write that found no room came before any write"),
    ("WaitsAfterTheReaderLeftPass",
     [FULL.format(1.0), poll(1.0, 1000, TIMEOUT), FULL.format(2.0), poll(2.0, 1000, TIMEOUT), FULL.format(3.0),
      poll(3.0, 1000, TIMEOUT)], ("acted", 1.5), "the program waited 2 times after its output's leave"),
]


def ppoll(stamp, result):
    """A wait as qemu makes the program's, and as a system with no poll call traces it."""
    return (f"700 {stamp} ppoll([{{fd=1<pipe:[9]>, events=POLLOUT}}], 1, {{tv_sec=1, tv_nsec=0}}, NULL, 8)"
            f" = {result}")


FAILED_POLL = poll(1.0, 1000, "-1 EINVAL (Invalid argument) (INJECTED) <0.00001>")
# (the fault, a sound wait in one of the calls by which a program may wait or sleep, as
# strace traces it natively and under qemu)
WAIT_CALLS = [
    ("PollTakenForNoWait", [FULL.format(1.0), poll(1.0, 1000, ROOM), TAKEN.format(1.1)]),
    ("PpollTakenForNoWait", [FULL.format(1.0), ppoll(1.0, "1 ([{fd=1, revents=POLLOUT}], left {tv_sec=0,"
                                                 " tv_nsec=898957695}) <0.100000>"), TAKEN.format(1.1)]),
    ("ClockNanosleepTakenForNoSleep", [FULL.format(1.0), FAILED_POLL, sleep(1.0), FULL.format(1.5)]),
    ("NanosleepTakenForNoSleep", [FULL.format(1.0), FAILED_POLL,
                                  "700 1.0 nanosleep({tv_sec=1, tv_nsec=0}, NULL) = 0 <1.000100>",
                                  FULL.format(2.0)]),
]


class WaitRulesTest(unittest.TestCase):
    def test_takes_each_call_by_which_a_program_waits_for_one(self):
        for fault, lines in WAIT_CALLS:
            with self.subTest(fault):
                calls, reader = waits.WaitTrace(9), trace_reader.Reader()
                for line in lines:
                    for call in reader.read(line):
                        calls.take(call)
                self.assertIsNone(calls.problem(waits.Moments()))
                self.assertIn(lines[1].split()[2].partition("(")[0], [call.traced.name for call in calls.program()])

    def test_finds_the_rule_that_the_programs_calls_break(self):
        for fault, lines, moment, words in WAITS:
            with self.subTest(fault):
                calls, reader = waits.WaitTrace(9), trace_reader.Reader()
                for line in lines:
                    for call in reader.read(line):
                        calls.take(call)
                moments = waits.Moments()
                if moment and moment[0] == "emptied":
                    moments.emptied = moment[1]
                elif moment:
                    moments.acted, moments.action = moment[1], "leave"
                found = calls.problem(moments)
                if words is None:
                    self.assertIsNone(found)
                else:
                    self.assertTrue(found and found.startswith(words), found)


def traced(lines):
    """The trace of a run that strace wrote as lines, read whole."""
    path = FOLDER.path("recorded trace")
    with open(path, "w", encoding="utf-8") as file:
        file.write("".join(line + "\n" for line in lines))
    trace = rig.Trace(path)
    trace.read(last=True)
    trace.close()
    return trace


def write(to, data, result):
    shown = data.decode().replace("\n", "\\n")
    return f'700 1.0 write({to}, "{shown}", {len(data)}) = {result} <0.00001>'


FIRST_LINE, REST = rig.LINES[0], rig.OUTPUT[len(rig.LINES[0]):]
EIO = "-1 EIO (Input/output error) (INJECTED)"
MESSAGE = b"person: write error: Input/output error\n"
WHOLE = [write("1</c/out>", line, len(line)) for line in rig.LINES]
# (the fault, the case, the run's status, its trace, its standard error and output, the
# verdict's first words: None where it passes)
WRITES = [
    ("LinesWrittenOneAWriteFailed", "one-per-line", 0, WHOLE, b"", rig.OUTPUT, None),
    ("LinesInOneWritePass", "one-per-line", 0, [write("1</c/out>", rig.OUTPUT, len(rig.OUTPUT))], b"",
     rig.OUTPUT, "the writes to standard output"),
    ("FailedStatusPasses", "one-per-line", 1, WHOLE, b"", rig.OUTPUT, "status 1, not status 0"),
    ("FirstFailingSoundFailed", "first-fails", rig.FAILURE_STATUS,
     [write("1</c/out>", FIRST_LINE, EIO), write("2</c/err>", MESSAGE, len(MESSAGE))] + WHOLE[1:], MESSAGE, REST,
     None),
    ("MessageInPiecesPasses", "first-fails", rig.FAILURE_STATUS,
     [write("1</c/out>", FIRST_LINE, EIO), write("2</c/err>", MESSAGE[:7], 7), write("2</c/err>", MESSAGE[7:], 33)]
     + WHOLE[1:], MESSAGE, REST, "writes to standard error: 2, not 1"),
    ("FailureReportedAsSuccessPasses", "first-fails", 0,
     [write("1</c/out>", FIRST_LINE, EIO), write("2</c/err>", MESSAGE, len(MESSAGE))] + WHOLE[1:], MESSAGE, REST,
     f"status 0, not status {rig.FAILURE_STATUS}"),
    ("SilentFailurePasses", "first-fails", rig.FAILURE_STATUS, [write("1</c/out>", FIRST_LINE, EIO)] + WHOLE[1:], b"", REST,
     'standard error "", not "person: write error: Input/output error\\n"'),
    ("LineTriedAgainAfterNothingPasses", "first-takes-nothing", rig.FAILURE_STATUS,
     [write("1</c/out>", FIRST_LINE, 0)] + WHOLE, MESSAGE, rig.OUTPUT, "standard output"),
]


class JudgesTest(unittest.TestCase):
    """Each judge of a traced case, on the evidence of faulty runs."""

    def verdict(self, judge, *evidence):
        try:
            judge(*evidence)
        except rig.Verdict as verdict:
            return verdict
        return None

    def assertJudged(self, verdict, words, kind="fault"):
        if words is None:
            self.assertIsNone(verdict)
        else:
            self.assertIsNotNone(verdict, f"nothing found, where {words!r} was to be")
            self.assertEqual((verdict.kind, str(verdict)[:len(words)]), (kind, words), str(verdict))

    def test_judges_the_writes_of_each_writes_case(self):
        for fault, key, status, lines, err, out, words in WRITES:
            with self.subTest(fault):
                verdict = self.verdict(driver.judge_writes, key, False, status, traced(lines), "/c/out", "/c/err",
                                       err, out)
                self.assertJudged(verdict, words)

    def test_takes_a_reset_that_no_write_met_for_the_programs_fault(self):
        reset = "-1 ECONNRESET (Connection reset by peer)"
        for fault, lines, words in (
                ("ResetMetFailed", [write("1<TCP:[1]>", FIRST_LINE, reset)], None),
                ("ResetNeverMetPasses", [write("1<TCP:[1]>", FIRST_LINE, len(FIRST_LINE))],
                 "no write met the reset")):
            with self.subTest(fault):
                self.assertJudged(self.verdict(driver.judge_reset, 0, traced(lines), b""), words)

    def test_takes_lines_not_written_one_a_write_for_the_programs_fault(self):
        halves = [write("1</c/out>", line[:5], 5) for line in rig.LINES[:1]] + \
            [write("1</c/out>", rig.LINES[0][5:], len(rig.LINES[0]) - 5)] + WHOLE[1:]
        for fault, lines, words in (
                ("LinesOneAWriteFailed", WHOLE, None),
                ("LinesInFewerWritesPass", WHOLE[:1], "the program's writes to the pipe"),
                ("LineInTwoWritesPasses", halves, "the program's writes to the pipe")):
            with self.subTest(fault):
                self.assertJudged(self.verdict(driver.one_write_a_line, 0, driver.writes_to(traced(lines), "/c/out")),
                                  words)

    def test_tells_a_late_reader_from_a_held_write_that_passed_it(self):
        first = '700 1.0 write(1</c/lines>, "x", 1) = 1 <0.00001>'
        held = '700 1.1 write(1</c/lines>, "y", 1) = 1 (DELAYED) <0.200000>'
        calls = traced([first, held]).named(*rig.WRITES)
        self.assertEqual(driver.reader_late(calls, 1.5, 0.2),
                         "it took the first line 0.50 s after its write, after the second write, held back 0.2 s,"
                         " was done")
        self.assertJudged(self.verdict(driver.reader_late, calls, 1.2, 0.2),
                          "the reader left 0.100 s before the held write was done", "rig")

    def test_takes_a_last_line_sent_to_a_peer_that_had_gone_for_the_programs_fault(self):
        last = rig.LINES[-1].rstrip(b"\n").decode()
        for fault, result, words in (("SendThatFailedFailed", "-1 EPIPE (Broken pipe)", None),
                                     ("SendThatPassedPasses", "18", "the last line's write did not fail")):
            with self.subTest(fault):
                line = (f'700 1.0 sendmsg(3<TCP:[1]>, {{msg_iov=[{{iov_base="{last}\\n", iov_len=18}}]}}, 0)'
                        f" = {result} <0.00001>")
                self.assertJudged(self.verdict(driver.last_line_failed, 0, traced([line])), words)

    def test_judges_what_the_windows_parent_passed_on(self):
        for fault, part, received, judged, words, kind in (
                ("SoundRunFailed", "all", rig.OUTPUT, None, None, None),
                ("ParentsFaultHidden", "all", rig.OUTPUT, rig.fault("the program crashed"),
                 "the program crashed; the parent passed on", "fault"),
                ("ParentsMachineTakenForTheProgram", "none", b"", rig.machine("it could not make a process"),
                 "it could not make a process", "machine"),
                ("CopiesCutIntoPass", "twice", rig.OUTPUT[:5] + rig.OUTPUT + rig.OUTPUT[5:], None,
                 "the pipe got", "fault"),
                ("LostOutputPasses", "all", rig.OUTPUT[:-1], None, "standard output", "fault")):
            with self.subTest(fault):
                self.assertJudged(self.verdict(driver.judge_parent, part, 0, received, judged, b""), words,
                                  kind or "fault")

    def test_judges_the_unit_tests_account(self):
        for fault, text, status, words, kind in (
                ("PassFailed", PASSED, 0, None, None),
                ("FailedCasePasses", failed("Cases/T.A/One", FAULT_ACCOUNT), 1,
                 "the unit tests: status 1; failed: Cases/T.A/One", "fault"),
                ("CrashWithNoAccountPasses", "[ RUN      ] Cases/T.A/One\n", -11, "the unit tests: killed by SIGSEGV",
                 "fault"),
                ("NoCaseRunPasses", "[==========] 0 tests from 0 test suites ran.\n", 0, "no unit test ran", "fault"),
                ("MachinesFailureTakenForTheProgram", failed("Cases/T.A/One", MACHINE_ACCOUNT), 1,
                 "Cases/T.A/One: it could not make", "machine")):
            with self.subTest(fault):
                self.assertJudged(self.verdict(driver.judge_unit, text, status), words, kind or "fault")

    def test_judges_the_unit_tests_list(self):
        listing = "Cases/T.\n  A/One\nOther.\n  B\n"
        for fault, text, status, words in (
                ("EveryCaseRunFailed", listing, 0, None),
                ("FailedListPasses", listing, 1, "the unit tests' list: status 1"),
                ("EmptyListPasses", "", 0, "the unit tests list no case"),
                ("CaseThatNoTestRunsPasses", listing + "Third.\n  C\n", 0,
                 "the unit tests' program lists cases that no test runs")):
            with self.subTest(fault):
                self.assertJudged(self.verdict(driver.judge_registered, text, status, ["*/T.A/*", "Other.B"]),
                                  words)

    def test_judges_status_and_standard_error(self):
        for fault, status, err, words in (
                ("SoundRunFailed", 0, b"", None),
                ("FailedStatusPasses", 1, b"", "status 1, not status 0"),
                ("MessageOfASuccessPasses", 0, b"person: write error: Broken pipe\n", "standard error")):
            with self.subTest(fault):
                self.assertJudged(self.verdict(rig.expect, status, 0, err, "", rig.OUTPUT), words)

    def test_unit_tests_that_print_nothing_fail(self):
        said_, status = driver_said(["unit", "*", "--", "/bin/true"])
        rig.passed_on(said_, status)
        self.assertEqual((said_.splitlines()[-1:], status),
                         (["FAIL the unit tests printed nothing twice, the second time status 0; standard"
                           ' error ""'], 1))


READ = ["wait", "read", "-", "0", "all"]
# (the fault, the fault that the stand-in for the program makes, the case's words, the
# verdict's first words: None where it passes)
LIVE_RUNS = [
    ("SoundWaitFailed", "", READ, None),
    ("OutputMadeBlockingPasses", "blocking", READ,
     "the program made its standard output, shared with the parent, blocking"),
    ("OutputMadeBlockingForAWhilePasses", "blocking-briefly", READ,
     "the program made its standard output, shared with the parent, blocking"),
    ("OutputLeftBlockingPasses", "blocking-at-end", READ,
     "the program left its standard output, shared with the parent, blocking"),
    ("EndWithoutAFullOutputPasses", "silent", READ, "the program ended, status 0, without finding its output full"),
    ("BusyThreadWhileItWaitsPasses", "spinning", ["wait", "read-late", "-", "0", "all"], "the program used "),
    ("RetryWithNoWaitPasses", "no-wait", READ, "the program tried its write again at +"),
    ("LineInTwoWritesTakenForALateReader", "split", ["output", "held-back", "4"],
     "the program's writes to the pipe"),
]


class DeliveryTest(unittest.TestCase):
    def test_judges_what_came_back_and_how_soon(self):
        filled = b"x" * 8
        for fault, received, wine, delay, late, waited, words in (
                ("SoundDeliveryFailed", filled + rig.OUTPUT, True, 0.1, 0, 0, None),
                ("ChangedFillerPasses", b"x" * 7 + b"y" + rig.OUTPUT, False, 0.1, 0, 0,
                 "the bytes that filled the output came back changed"),
                ("LateLastBytePasses", filled + rig.OUTPUT, True, 2.0, 0.5, 0.5,
                 "the program's last byte came 2.00 s after its output had room"),
                ("LatenessOfTheMachineTakenForTheProgram", filled + rig.OUTPUT, True, 2.0, 1.0, 1.0, None)):
            with self.subTest(fault):
                try:
                    waits.judge_delivery(received, len(filled), wine, delay, late, waited)
                    found = None
                except rig.Verdict as verdict:
                    found = str(verdict)
                self.assertEqual(found and found[:len(words or "")], words)

    def test_says_what_a_run_had_not_done_by_its_limit(self):
        run = rig.Run(sh("exit 0"), stdout=subprocess.DEVNULL)
        run.wait()
        for fault, first_write, words in (
                ("NoWriteTakenForAHang", None, "the program had made no write to its output within"),
                ("HangTakenForNoWrite", 1.0, "the program had not ended within")):
            with self.subTest(fault):
                verdict = waits.expired_verdict(run, first_write, "ended")
                self.assertEqual((verdict.kind, str(verdict)[:len(words)]), ("fault", words))


class LiveJudgesTest(unittest.TestCase):
    """Each judge that needs a live run, on the runs of a faulty stand-in for the program,
    through the driver."""

    def test_judges_a_wait_as_it_goes_on(self):
        fixture = os.environ.get("PERSON_RIG_FIXTURE")
        if not fixture:
            self.skipTest("PERSON_RIG_FIXTURE names no stand-in for the program: the build runs these cases")
        for fault, made, words, found in LIVE_RUNS:
            with self.subTest(fault):
                out, status = driver_said([*words, "--", fixture], dict(os.environ, PERSON_RIG_FAULT=made))
                rig.passed_on(out, status)
                last = out.splitlines()[-1:]
                if found is None:
                    self.assertEqual((status, last[0][:5]), (0, "ok   "), out)
                else:
                    self.assertEqual((status, last[0][:len(found) + 5]), (1, "FAIL " + found), out)


class ReadersTest(unittest.TestCase):
    def test_tells_whose_failure_each_unit_case_is(self):
        for fault, output, failures in UNIT_OUTPUTS:
            with self.subTest(fault):
                self.assertEqual(driver.unit_failures(output), failures)

    def test_lists_every_unit_case_in_any_form(self):
        listing = ("Cases/PersonTextTest.\r\n  GivesExactBytes/FirstSampleWrong  # GetParam() = FirstSampleWrong\r\n"
                   "WritePersonLineTest.\n  FileGetsExactlyTheLine\n")
        self.assertEqual(driver.listed_cases(listing.replace("\r\n", "\n")),
                         ["Cases/PersonTextTest.GivesExactBytes/FirstSampleWrong",
                          "WritePersonLineTest.FileGetsExactlyTheLine"])

    def test_reads_each_verdict_of_the_windows_parent(self):
        for fault, written, verdict in PARENT_VERDICTS:
            with self.subTest(fault), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "verdict")
                if written is not None:
                    with open(path, "wb") as file:
                        file.write(written)
                read = driver.read_verdict(path)
                self.assertEqual(read and (read.kind, str(read)), verdict)

    def test_takes_two_copies_lines_whole_and_only_those(self):
        for fault, received, whole in TWO_COPIES:
            with self.subTest(fault):
                self.assertEqual(driver.two_copies_whole(received), whole)


class VerdictTest(unittest.TestCase):
    def test_says_whose_failure_it_is_in_one_line(self):
        for kind, line in (("fault", "FAIL status 1, not status 0"),
                           ("rig", f"FAIL {rig.WHOSE['rig']}status 1, not status 0"),
                           ("machine", f"FAIL {rig.WHOSE['machine']}status 1, not status 0")):
            with self.subTest(kind):
                self.assertEqual(rig.verdict_line(rig.Verdict(kind, "status 1, not status 0")), (line, 1))

    def test_skip_fails_under_ci_alone(self):
        for environment, status in (({}, 77), ({"CI": "true"}, 1), ({"CI": "true", "PERSON_OFFLINE": "1"}, 77)):
            with self.subTest(environment=environment), mock.patch.dict(os.environ, environment, clear=True):
                self.assertEqual(rig.verdict_line(rig.skip("no network"))[1], status)

    def test_program_that_makes_the_wrong_check_fail_is_the_programs_fault(self):
        with self.assertRaises(rig.Verdict) as raised:
            rig.expect(0, 0, b"", "", rig.OUTPUT[:-1], rig.OUTPUT)
        self.assertEqual(raised.exception.kind, "fault")
        self.assertIn("(the program's output stands in tests/output.txt)", str(raised.exception))

    def test_loaders_failed_thread_beside_a_wrong_check_is_the_machines(self):
        with self.assertRaises(rig.Verdict) as raised:
            rig.expect(1, 0, b"0024:err:thread:create_thread failed to create thread: 11\n", "")
        self.assertEqual(raised.exception.kind, "machine")


class FolderTest(unittest.TestCase):
    def test_temporary_folder_that_does_not_exist_is_the_builders(self):
        with mock.patch.dict(os.environ, {"TMPDIR": "/nonexistent/person"}):
            with self.assertRaises(rig.Verdict) as raised:
                rig.Case()
        self.assertEqual(raised.exception.kind, "machine")
        self.assertIn("TMPDIR='/nonexistent/person'", str(raised.exception))

    def test_system_short_of_processes_is_the_machines(self):
        for number, kind in ((11, "machine"), (24, "machine"), (13, "rig")):
            with self.subTest(errno=number), self.assertRaises(rig.Verdict) as raised:
                with rig.Making("the program's process"):
                    raise OSError(number, os.strerror(number))
            self.assertEqual(raised.exception.kind, kind)


# (the fault, the free bytes and the flags of the case's file system, the error of a file
# written now, the kind that a program's fault found there becomes)
ROOMS = [
    ("FullDiskTakenForTheProgram", 0, 0, None, "machine"),
    ("ReadOnlyDiskTakenForTheProgram", 1 << 30, os.ST_RDONLY, None, "machine"),
    ("DiskShortOfACasesRoomTakenForTheProgram", 4096, 0, None, "machine"),
    ("QuotaTakenForTheProgram", 1 << 30, 0, errno.EDQUOT, "machine"),
    ("ProgramsFaultTakenForTheMachines", 1 << 30, 0, None, "fault"),
]
DRIVER = os.path.join(rig.HERE, "driver.py")


def said(command, environment=None, before=(), script=""):
    """What a command printed, run in the environment given by a shell that runs a script
    first, under the command before; its status."""
    out = FOLDER.path("said")
    with open(out, "wb") as file:
        status = rig.run_limited([*before, "sh", "-c", script + 'exec "$@"', "sh", *command], "the command",
                                 stdin=subprocess.DEVNULL, stdout=file, stderr=subprocess.STDOUT,
                                 env=environment)
    with open(out, encoding="utf-8") as file:
        return file.read(), status


def driver_said(arguments, environment=None, before=(), script=""):
    """What the driver printed, run with its words, as said runs it; its status."""
    return said([sys.executable, "-B", DRIVER, *arguments], environment, before, script)


def on_a_full_file_system(test, command):
    """What a command printed with TMPDIR a full file system of its own, in a mount
    namespace of its own, which ends with it, and the folder; skips the test where none
    can be mounted."""
    full = FOLDER.path("full")
    os.mkdir(full)
    out, status = said(command, before=("unshare", "--mount", "--propagation", "private"),
                       script=(f'mount -t tmpfs -o size=64k tmpfs \'{full}\' || exit 77; head -c 1000000'
                               f' /dev/zero >\'{full}/fill\' 2>/dev/null; export TMPDIR=\'{full}\'; '))
    os.rmdir(full)
    if status == 77 or out.startswith("unshare: "):
        test.skipTest(f"no file system of its own can be mounted here: {out.strip()}")
    return out, status, full


class RoomTest(unittest.TestCase):
    def test_tells_a_file_system_with_no_room_from_the_programs_fault(self):
        for fault, free, flags, error, kind in ROOMS:
            with self.subTest(fault):
                case = rig.Case()
                stat = os.statvfs_result((4096, 4096, 1 << 20, free // 4096, free // 4096, 100, 100, 100, flags, 255))
                opened = mock.Mock(side_effect=OSError(error, os.strerror(error))) if error else open
                try:
                    with mock.patch("os.statvfs", return_value=stat), \
                            mock.patch.object(rig, "open", opened, create=True):
                        judged = case.judged(rig.fault("status 1, not status 0"))
                finally:
                    case.remove()
                self.assertEqual(judged.kind, kind, str(judged))
                if kind == "machine":
                    self.assertIn("the case found: status 1, not status 0", str(judged))

    def test_full_file_system_of_a_real_run_is_the_machines(self):
        # The output's file, and the trace, can no more be written there.
        out, status, full = on_a_full_file_system(self, [sys.executable, "-B", DRIVER, "output", "file", "1",
                                                         "--", "/bin/true"])
        # Found while the program ran, or once the case had failed, by what it found.
        self.assertEqual(status, 1)
        self.assertRegex(out.splitlines()[-1], "^" + re.escape(
            f"FAIL {rig.WHOSE['machine']}the file system of the case's folder in {full}, as"
            f" TMPDIR={full!r} names it, had no room for the case: it is full") + "($|; the case found: )")

    def test_full_file_system_fails_a_script_as_the_machines(self):
        out, status, full = on_a_full_file_system(self, [
            "bash", "-c", f". '{os.path.join(rig.HERE, 'testing.sh')}' && fail 'the bytes differ'"])
        self.assertEqual((out, status), (f"FAIL {rig.WHOSE['machine']}the file system of the"
                                         f" script's folder in {full}, as TMPDIR names it, had no room for a file"
                                         " of 1 MiB: No space left on device; the case found: the bytes differ\n", 1))

    def test_folder_that_cannot_be_made_ends_a_rig_test_in_one_verdict(self):
        said, status = driver_said(["rig", "rig_test.WordsTest.test_says_how_a_process_ended"],
                                   dict(os.environ, TMPDIR="/nonexistent/person"))
        self.assertEqual((said, status), (f"FAIL {rig.WHOSE['machine']}the case's folder could not"
                                          " be made in /nonexistent/person, as TMPDIR='/nonexistent/person'"
                                          " names it: No such file or directory\n", 1))


# (the fault, a shell's script that leaves a process outside its process group)
LEFT_ELSEWHERE = [
    ("ChildInASessionOfItsOwnMissed", "setsid sleep 60 & exit 0"),
    ("DoubleForkedChildInAGroupOfItsOwnMissed", "(setsid sleep 60 &) & exit 0"),
    # The parent moves the child to a group of its own before it ends.
    ("ChildInAGroupOfItsOwnMissed",
     f"exec '{sys.executable}' -c 'import os, time\npid = os.fork()\nif pid: os.setpgid(pid, pid)\n"
     "else: time.sleep(60)'"),
]


def sh(script):
    return ["sh", "-c", script]


class RunTest(unittest.TestCase):
    """Runs of small shell programs, each in a process group of its own."""

    def test_process_left_running_passes(self):
        run = rig.Run(sh("sleep 60 & exit 0"), stdout=subprocess.DEVNULL)
        with self.assertRaises(rig.Verdict) as raised:
            run.wait()
        self.assertEqual(raised.exception.kind, "fault")
        # The child, which may not yet have become sleep.
        self.assertRegex(str(raised.exception), r"^the program ended, status 0, and left process \d+ \((sleep|sh), state")
        self.assertEqual(rig.group_members(run.group), {})

    def test_process_that_left_its_group_passes(self):
        for fault, script in LEFT_ELSEWHERE:
            with self.subTest(fault):
                run = rig.Run(sh(script), stdout=subprocess.DEVNULL)
                started = time.monotonic()
                with self.assertRaises(rig.Verdict) as raised:
                    run.wait()
                self.assertEqual(raised.exception.kind, "fault")
                self.assertRegex(str(raised.exception), r"^the program ended, status 0, and left process \d+ ")
                self.assertLess(time.monotonic() - started, 30, "the run waited the process out")
                left = int(str(raised.exception).split("left process ")[1].split()[0])
                self.assertNotIn(left, rig.live_processes(), "the process outlived the case")

    def test_hang_that_writes_says_so(self):
        run = rig.Run(sh("while :; do echo x; done"), stdout=subprocess.DEVNULL)
        with self.assertRaises(rig.Verdict) as raised:
            run.wait(limit=0.5)
        self.assertRegex(str(raised.exception), r"^no end within the run's limit of 0.5 s, writing all"
                         r" along: its processes' write calls, \d+ \(sh, state .\) [1-9]")

    def test_processes_that_ended_taken_for_left(self):
        self.assertEqual(rig.run_limited(sh("sleep 0 & wait"), stdout=subprocess.DEVNULL), 0)

    def test_daemon_that_is_to_stay_ended(self):
        gone = FOLDER.path("daemon gone")
        # The path as the shell's argument, whatever it holds.
        run = rig.Run(["sh", "-c", '(sleep 0.5; : >"$1") & exit 0', "sh", gone],
                      stdout=subprocess.DEVNULL)
        self.assertEqual(run.wait(stays=True), 0)
        deadline = time.monotonic() + 30
        while not os.path.exists(gone) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(gone), "the daemon was ended with its command")
        os.unlink(gone)

    def test_hang_passes_and_outlives_the_case(self):
        run = rig.Run(sh("sleep 60"), stdout=subprocess.DEVNULL)
        with self.assertRaises(rig.Verdict) as raised:
            run.wait(limit=0.5)
        self.assertEqual((raised.exception.kind, str(raised.exception)),
                         ("fault", "no end within the run's limit of 0.5 s"))
        self.assertTrue(run.reaped)
        self.assertEqual(rig.group_members(run.group), {})

    def test_process_stopped_from_outside_taken_for_a_hang(self):
        run = rig.Run(sh("kill -STOP $$; exit 0"), stdout=subprocess.DEVNULL)
        # Once it stands stopped, however long the machine takes to get it there.
        deadline = time.monotonic() + rig.LIMIT_SECONDS
        while not run.stopped():
            self.assertLess(time.monotonic(), deadline, "the shell never stopped itself")
            time.sleep(0.01)
        with self.assertRaises(rig.Verdict) as raised:
            run.wait(limit=0)
        self.assertEqual(raised.exception.kind, "machine")
        self.assertIn("state T", str(raised.exception))

    def test_command_that_cannot_run_taken_for_the_programs_fault(self):
        with self.assertRaises(rig.Verdict) as raised:
            rig.Run(["/nonexistent/person"])
        self.assertEqual(raised.exception.kind, "rig")


class TraceTest(unittest.TestCase):
    def test_traced_program_that_left_a_process_passes(self):
        # strace goes on tracing the process that the program left, which would end the
        # run only with it.
        case = FOLDER.sub("left by a traced program")
        traced = rig.Traced(case, sh("sleep 20 & exit 0"), ["write"], builders={}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)
        with self.assertRaises(rig.Verdict) as raised:
            traced.wait()
        self.assertEqual(raised.exception.kind, "fault", str(raised.exception))
        self.assertRegex(str(raised.exception), r"^the program ended, status 0, and left process \d+ ")

    def test_write_retried_without_end_read_to_the_runs_limit(self):
        with tempfile.NamedTemporaryFile("w", suffix=".trace") as file:
            line = '700 1.000000 write(1<pipe:[1]>, "{Orim Quorst 21}\\n", 17) = -1 EIO (Input/output error) <0.000010>\n'
            file.write(line * (rig.FACTS["most_writes"] + 1))
            file.flush()
            trace = rig.Trace(file.name)
            with self.assertRaises(rig.Verdict) as raised:
                trace.read()
            trace.close()
        self.assertEqual(raised.exception.kind, "fault")
        self.assertIn("tries a failing write again without end", str(raised.exception))

    def test_unreadable_line_taken_for_the_programs_fault(self):
        with tempfile.NamedTemporaryFile("w", suffix=".trace") as file:
            file.write("strace: Process 1 attached\n")
            file.flush()
            trace = rig.Trace(file.name)
            with self.assertRaises(rig.Verdict) as raised:
                trace.read()
            trace.close()
        self.assertEqual(raised.exception.kind, "rig")


if __name__ == "__main__":
    sys.exit(unittest.main())
