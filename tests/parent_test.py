"""The Windows parent's judges, each shown failing on the run of a faulty stand-in for
the Windows program (windows/fixture.cpp), which the parent runs under Wine through the
driver. The Windows build runs them, with the parent, the stand-in and Wine's command in
PERSON_WINDOWS_PARENT, PERSON_WINDOWS_FIXTURE and PERSON_WINDOWS_EMULATOR. Each case is
named after the fault that it would catch."""

import concurrent.futures
import os
import subprocess
import sys
import unittest

import rig

DRIVER = os.path.join(rig.HERE, "driver.py")

# (the fault, the parent's mode, the part that it must pass on, the fault that the
# stand-in makes, the verdict's first words after "FAIL ", or a tuple of those that may
# stand: None where the run passes)
PARENT_RUNS = [
    ("SoundStandInFailed", "nowait-read", "all", "", None),
    ("SilentProgramPasses", "nowait-read", "all", "silent",
     "the program ended without writing its first line into the pipe"),
    ("EndInsteadOfAWaitPasses", "nowait-read", "all", "no-wait",
     "the program ended instead of waiting for room for its second line"),
    ("BusyWaitPasses", "nowait-read", "all", "spinning", "the program used "),
    ("BusyThreadWhileItWaitsPasses", "nowait-read", "all", "spinning-thread", "the program used "),
    # Where the machine let the program be so late that its bound allows a second's sleep,
    # the parent's limit ends it.
    ("SleepTooLongPasses", "nowait-read", "all", "slow",
     ("the program took over ", f"the program had not ended {rig.RUN_SECONDS} s after its output had room")),
    ("TryAgainAtAReaderGonePasses", "nowait-leave", "none", "gone-again",
     ("the program took over ", f"the program had not ended {rig.RUN_SECONDS} s after its reader had gone")),
    ("CrashPasses", "overlapped-file", "all", "crash", "the program crashed: exception 0xc0000005"),
    ("PacketOnTheParentsPortPasses", "overlapped-port", "all", "port",
     "the program's writes queued packets on the parent's completion port"),
    ("SilentProgramOnAPipeOfOneBytePasses", "overlapped-pipe", "all", "silent",
     "the program ended without writing into the pipe"),
]


# The parent's limits, made short for a program that never ends: its start's where it
# never writes, its run's where it never ends once it has written.
SHORT = 5
SHORT_START = {"PERSON_PARENT_START_SECONDS": str(SHORT)}
SHORT_RUN = {"PERSON_PARENT_RUN_SECONDS": str(SHORT)}
# The same, of a program that never ends, each run waiting out a short limit of the
# parent's, which the last column gives.
HANGS = [
    ("NoWriteTakenForAWait", "nowait-read", "all", "hang-first",
     f"the program wrote nothing into the pipe within {SHORT} s", SHORT_START),
    ("NoWriteTakenForAWaitOnAPipeOfOneByte", "overlapped-pipe", "all", "hang-first",
     f"the program wrote nothing into the pipe within {SHORT} s", SHORT_START),
    ("HangOnceTheOutputHadRoomPasses", "nowait-read", "all", "hang-last",
     f"the program had not ended {SHORT} s after its output had room", SHORT_RUN),
    ("HangOnceTheOutputWasReadPasses", "overlapped-pipe", "all", "hang-last",
     f"the program had not ended {SHORT} s after the pipe began to be read", SHORT_RUN),
    ("HangAfterItsWritesPasses", "overlapped-file", "all", "hang-last",
     f"the program had not ended {SHORT} s after its output had room or had gone", SHORT_RUN),
]


class ParentTest(unittest.TestCase):
    def setUp(self):
        names = ("PERSON_WINDOWS_PARENT", "PERSON_WINDOWS_FIXTURE", "PERSON_WINDOWS_EMULATOR")
        if not all(os.environ.get(name) for name in names):
            self.skipTest(f"{', '.join(names)} name no parent, stand-in and Wine: the Windows build runs these")
        self.parent, self.fixture, self.emulator = (os.environ[name] for name in names)
        self.case = rig.Case()
        self.addCleanup(self.case.remove)

    def said(self, row):
        """What the driver said of the row's run, and its status."""
        fault, mode, part, made, _, *limits = row
        out = self.case.path(fault)
        with open(out, "wb") as file:
            status = rig.run_limited(
                [sys.executable, "-B", DRIVER, "parent", mode, part, self.parent, "--", self.emulator,
                 self.fixture], "the driver", stdin=subprocess.DEVNULL, stdout=file, stderr=subprocess.STDOUT,
                env=dict(os.environ, PERSON_RIG_FAULT=made, **(limits[0] if limits else {})))
        said = self.case.read(fault).decode(errors="replace")
        rig.passed_on(said, status)
        return said, status

    def judged(self, rows, said):
        for row, (out, status) in zip(rows, said):
            fault, words = row[0], row[4]
            with self.subTest(fault):
                last = (out.splitlines() or [""])[-1]
                if words is None:
                    self.assertEqual((status, last[:5]), (0, "ok   "), out)
                else:
                    self.assertEqual(status, 1, out)
                    self.assertTrue(any(last.startswith("FAIL " + each) for each in
                                        (words if isinstance(words, tuple) else (words,))), out)

    def test_judges_each_fault_of_the_program(self):
        self.judged(PARENT_RUNS, [self.said(row) for row in PARENT_RUNS])

    def test_judges_a_program_that_never_ends(self):
        # Side by side, so that the case takes the longest run, not their sum.
        with concurrent.futures.ThreadPoolExecutor(len(HANGS)) as runs:
            self.judged(HANGS, list(runs.map(self.said, HANGS)))


if __name__ == "__main__":
    sys.exit(unittest.main())
