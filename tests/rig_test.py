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
# kind: None where the run is judged)
SENDERS = [
    ("SignalFromOutsideTakenForTheProgramsCrash",
     ["700 1.0 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=1, si_uid=0} ---",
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
                self.assertIn("killed by SIGTERM, which process 1 (", str(raised.exception))


class OutOfMemoryTest(unittest.TestCase):
    def test_tells_the_out_of_memory_killers_kill_from_the_programs_fault(self):
        for fault, before, after, kind in (("KillerTakenForTheProgram", 3, 4, "machine"),
                                           ("ProgramsCrashTakenForTheMachines", 3, 3, "fault"),
                                           ("SystemThatDoesNotSayTakenForAKill", None, None, "fault")):
            with self.subTest(fault):
                with mock.patch.object(rig, "oom_kills", return_value=before):
                    case = rig.Case()
                try:
                    with mock.patch.object(rig, "oom_kills", return_value=after):
                        judged = case.judged(rig.fault("killed by SIGKILL, not status 0"))
                finally:
                    case.remove()
                self.assertEqual(judged.kind, kind, str(judged))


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
