"""The Windows parent's judges, each shown failing on the run of a faulty stand-in for
the Windows program (windows/fixture.cpp), which the parent runs under Wine through the
driver. The Windows build runs them, with the parent, the stand-in and Wine's command in
PERSON_WINDOWS_PARENT, PERSON_WINDOWS_FIXTURE and PERSON_WINDOWS_EMULATOR. Each case is
named after the fault that it would catch."""

import os
import subprocess
import sys
import unittest

import rig

DRIVER = os.path.join(rig.HERE, "driver.py")

# (the fault, the parent's mode, the part that it must pass on, the fault that the
# stand-in makes, the verdict's first words after "FAIL ": None where the run passes)
PARENT_RUNS = [
    ("SoundStandInFailed", "nowait-read", "all", "", None),
    ("SilentProgramPasses", "nowait-read", "all", "silent",
     "the program ended without writing its first line into the pipe"),
    ("EndInsteadOfAWaitPasses", "nowait-read", "all", "no-wait",
     "the program ended instead of waiting for room for its second line"),
    ("BusyWaitPasses", "nowait-read", "all", "spinning", "the program used "),
    ("SleepTooLongPasses", "nowait-read", "all", "slow",
     "the program took over "),
    ("TryAgainAtAReaderGonePasses", "nowait-leave", "none", "gone-again",
     "the program took over "),
    ("CrashPasses", "overlapped-file", "all", "crash", "the program crashed: exception 0xc0000005"),
    ("PacketOnTheParentsPortPasses", "overlapped-port", "all", "port",
     "the program's writes queued packets on the parent's completion port"),
    ("SilentProgramOnAPipeOfOneBytePasses", "overlapped-pipe", "all", "silent",
     "the program ended without writing into the pipe"),
    ("EndWithAWritePendingPasses", "overlapped-pipe", "all", "pending", "the program ended "),
]


class ParentTest(unittest.TestCase):
    def test_judges_each_fault_of_the_program(self):
        names = ("PERSON_WINDOWS_PARENT", "PERSON_WINDOWS_FIXTURE", "PERSON_WINDOWS_EMULATOR")
        if not all(os.environ.get(name) for name in names):
            self.skipTest(f"{', '.join(names)} name no parent, stand-in and Wine: the Windows build runs these")
        parent, fixture, emulator = (os.environ[name] for name in names)
        case = rig.Case()
        try:
            for fault, mode, part, made, words in PARENT_RUNS:
                with self.subTest(fault):
                    out = case.path("said")
                    with open(out, "wb") as file:
                        status = rig.run_limited(
                            [sys.executable, "-B", DRIVER, "parent", mode, part, parent, "--", emulator, fixture],
                            "the driver", stdin=subprocess.DEVNULL, stdout=file, stderr=subprocess.STDOUT,
                            env=dict(os.environ, PERSON_RIG_FAULT=made))
                    said = case.read("said").decode(errors="replace")
                    last = (said.splitlines() or [""])[-1]
                    if words is None:
                        self.assertEqual((status, last[:5]), (0, "ok   "), said)
                    else:
                        self.assertEqual((status, last[:len(words) + 5]), (1, "FAIL " + words), said)
        finally:
            case.remove()


if __name__ == "__main__":
    sys.exit(unittest.main())
