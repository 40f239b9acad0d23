"""The trace reader's cases: lines as strace wrote them, natively and under each emulator
(recorded in the wait cases' runs, the stalled ones among them), and the calls that the
reader must make of them. Each case is named after the fault that it would catch."""

import unittest

import trace_reader
from trace_reader import Call

# What a call's fields are where a case does not say.
PIPE = "1<pipe:[25495]>"


def call(thread, stamp, name, arguments, value=None, error=None, **rest):
    return Call(thread, stamp, name, arguments, value, error, **rest)


# (the fault, where strace wrote the lines, the lines, the calls that they end)
READS = [
    ("FailedWriteMisread", "native",
     ['22905 1797521517.213620 write(1<pipe:[25495]>, "{Orim Quorst 21}\\n", 17)'
      " = -1 EAGAIN (Resource temporarily unavailable) <0.005227>"],
     [call(22905, 1797521517.213620, "write", PIPE + ', "{Orim Quorst 21}\\n", 17', -1, "EAGAIN",
           duration=0.005227)]),
    ("RoomOfAPollLost", "native",
     ["22906 1797521517.237195 poll([{fd=1<pipe:[29890]>, events=POLLOUT}], 1, 1000)"
      " = 1 ([{fd=1, revents=POLLOUT}]) <0.004835>"],
     [call(22906, 1797521517.237195, "poll", "[{fd=1<pipe:[29890]>, events=POLLOUT}], 1, 1000", 1,
           detail="([{fd=1, revents=POLLOUT}])", duration=0.004835)]),
    ("TimeoutTakenForRoom", "native",
     ["23181 1797521517.746016 poll([{fd=1<pipe:[30015]>, events=POLLOUT}], 1, 1000)"
      " = 0 (Timeout) <1.000491>"],
     [call(23181, 1797521517.746016, "poll", "[{fd=1<pipe:[30015]>, events=POLLOUT}], 1, 1000", 0,
           detail="(Timeout)", duration=1.000491)]),
    ("InjectedFailureMisread", "native, a failure that strace made",
     ["23070 1797521517.539846 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0}, NULL)"
      " = -1 EINVAL (Invalid argument) (INJECTED) <0.000541>"],
     [call(23070, 1797521517.539846, "clock_nanosleep", "CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0}, NULL",
           -1, "EINVAL", injected=True, duration=0.000541)]),
    ("DelayedWriteMisread", "native, a write that strace held back",
     ['32010 1797521834.683832 write(1, "{Malun Zendry 22}\\n", 18) = 18 (DELAYED) <0.200202>'],
     [call(32010, 1797521834.683832, "write", '1, "{Malun Zendry 22}\\n", 18', 18, duration=0.200202)]),
    ("BytesThatLookLikeAResultMisread", "native",
     ['11418 1797522278.747388 write(1, "a) = 5 (x\\n\\"q\\"\\n", 14) = 14 <0.000053>'],
     [call(11418, 1797522278.747388, "write", '1, "a) = 5 (x\\n\\"q\\"\\n", 14', 14, duration=0.000053)]),
    ("AlignedResultMisread", "native, a short call that strace pads to its column",
     ["11418 1797522278.741595 close(3)        = 0 <0.000044>"],
     [call(11418, 1797522278.741595, "close", "3", 0, duration=0.000044)]),
    ("PaddedThreadMisread", "qemu-aarch64, a thread id that strace pads",
     ['6453  1797521948.239036 write(1<pipe:[48234]>, "{Malun Zendry 22}\\n", 18) = 18 <0.000018>'],
     [call(6453, 1797521948.239036, "write", '1<pipe:[48234]>, "{Malun Zendry 22}\\n", 18', 18,
           duration=0.000018)]),
    ("LeftTimeOfAPpollMisread", "qemu-aarch64",
     ["22870 1797521517.652249 ppoll([{fd=1<pipe:[27003]>, events=POLLOUT}], 1, {tv_sec=1, tv_nsec=0},"
      " NULL, 8) = 1 ([{fd=1, revents=POLLERR}], left {tv_sec=0, tv_nsec=998957695}) <0.004092>"],
     [call(22870, 1797521517.652249, "ppoll",
           "[{fd=1<pipe:[27003]>, events=POLLOUT}], 1, {tv_sec=1, tv_nsec=0}, NULL, 8", 1,
           detail="([{fd=1, revents=POLLERR}], left {tv_sec=0, tv_nsec=998957695})", duration=0.004092)]),
    ("UnfinishedCallsOfTwoThreadsMixed", "qemu-aarch64, the emulator's own thread beside the program's",
     ["29785 1797521527.082289 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000},  <unfinished ...>",
      "29779 1797521527.089986 ppoll([{fd=1<socket:[38024]>, events=POLLOUT}], 1, {tv_sec=1, tv_nsec=0},"
      " NULL, 8 <unfinished ...>",
      "29785 1797521527.092519 <... clock_nanosleep resumed>0x7f74b4b3a990) = 0 <0.010114>",
      "29779 1797521528.090569 <... ppoll resumed>) = 0 (Timeout) <1.000530>"],
     [call(29785, 1797521527.082289, "clock_nanosleep",
           "CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000}, 0x7f74b4b3a990", 0, duration=0.010114),
      call(29779, 1797521527.089986, "ppoll",
           "[{fd=1<socket:[38024]>, events=POLLOUT}], 1, {tv_sec=1, tv_nsec=0}, NULL, 8", 0,
           detail="(Timeout)", duration=1.000530)]),
    ("SleepCutOffByTheExitCrashes", "qemu-aarch64, static (CI's run): the emulator's thread, asleep at the exit",
     ["4877 1797521907.694095 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000},  <unfinished ...>) = ?"],
     [call(4877, 1797521907.694095, "clock_nanosleep", "CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000}, ",
           cut_off=True)]),
    ("ResumedSleepCutOffByTheExitCrashes", "qemu-aarch64, static",
     ["6463  1797521948.230309 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000},  <unfinished ...>",
      '6453  1797521948.239036 write(1<pipe:[48234]>, "{Malun Zendry 22}\\n", 18) = 18 <0.000018>',
      "6463  1797521948.240268 <... clock_nanosleep resumed> <unfinished ...>) = ?"],
     [call(6453, 1797521948.239036, "write", '1<pipe:[48234]>, "{Malun Zendry 22}\\n", 18', 18,
           duration=0.000018),
      call(6463, 1797521948.230309, "clock_nanosleep", "CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000}, ",
           cut_off=True)]),
    ("CallWithNoResultCrashes", "strace's manual: a call that returned, whose result strace could not fetch",
     ["700 1.000000 poll([{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000) = ? <unavailable>"],
     [call(700, 1.0, "poll", "[{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000", cut_off=True)]),
    ("DetachedCallCrashes", "strace's manual: a call that strace let go of",
     ["700 1.000000 poll([{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000 <detached ...>"],
     [call(700, 1.0, "poll", "[{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000", cut_off=True)]),
    ("WriteOfTheS390xResumedMisread", "qemu-s390x",
     ['22720 1797521516.969347 write(1<pipe:[28090]>, "{Orim Quorst 21}\\n", 17 <unfinished ...>',
      "22720 1797521516.970568 <... write resumed>) = -1 EAGAIN (Resource temporarily unavailable) <0.001096>"],
     [call(22720, 1797521516.969347, "write", '1<pipe:[28090]>, "{Orim Quorst 21}\\n", 17', -1, "EAGAIN",
           duration=0.001096)]),
    ("RestartedPollSplit", "native, stopped and let go on three times while it waited",
     ["11908 1797521309.738391 poll([{fd=1<pipe:[14887]>, events=POLLOUT}], 1, 1000)"
      " = ? ERESTART_RESTARTBLOCK (Interrupted by signal) <0.492166>",
      "11908 1797521310.230853 restart_syscall(<... resuming interrupted poll ...>)"
      " = ? ERESTART_RESTARTBLOCK (Interrupted by signal) <0.300215>",
      "11908 1797521310.531339 restart_syscall(<... resuming interrupted restart_syscall ...>)"
      " = ? ERESTART_RESTARTBLOCK (Interrupted by signal) <0.300262>",
      "11908 1797521310.831848 restart_syscall(<... resuming interrupted restart_syscall ...>) = 0 <0.000035>"],
     [call(11908, 1797521309.738391, "poll", "[{fd=1<pipe:[14887]>, events=POLLOUT}], 1, 1000", 0,
           interruptions=3, duration=0.000035)]),
    ("RemadePpollSplit", "qemu-i386, stopped while it waited, which makes the call again with what is left",
     ["13241 1797521420.083479 ppoll([{fd=1<pipe:[22578]>, events=POLLOUT}], 1, {tv_sec=0, tv_nsec=652557630},"
      " NULL, 0) = ? ERESTARTNOHAND (To be restarted if no handler) <0.300271>",
      "13241 1797521420.984960 ppoll([{fd=1<pipe:[22578]>, events=POLLOUT}], 1, {tv_sec=0, tv_nsec=352645135},"
      " NULL, 0) = 1 ([{fd=1, revents=POLLOUT}], left {tv_sec=0, tv_nsec=252272312}) <0.100413>"],
     [call(13241, 1797521420.083479, "ppoll",
           "[{fd=1<pipe:[22578]>, events=POLLOUT}], 1, {tv_sec=0, tv_nsec=652557630}, NULL, 0", 1,
           detail="([{fd=1, revents=POLLOUT}], left {tv_sec=0, tv_nsec=252272312})", interruptions=1,
           duration=0.100413)]),
    ("HandledInterruptionLost", "native: a signal whose handler ran, so that the wait failed with EINTR",
     ["11908 1797521309.738391 poll([{fd=1<pipe:[14887]>, events=POLLOUT}], 1, 1000)"
      " = ? ERESTART_RESTARTBLOCK (Interrupted by signal) <0.492166>",
      '11908 1797521310.230853 write(1<pipe:[14887]>, "{Orim Quorst 21}\\n", 17) = 17 <0.000028>'],
     [call(11908, 1797521309.738391, "poll", "[{fd=1<pipe:[14887]>, events=POLLOUT}], 1, 1000", -1, "EINTR",
           duration=0.492166),
      call(11908, 1797521310.230853, "write", '1<pipe:[14887]>, "{Orim Quorst 21}\\n", 17', 17,
           duration=0.000028)]),
    ("WineWritevMisread", "Wine: its request to its server, in bytes that strace escapes",
     ['31104 1797521554.624741 writev(5<pipe:[34737]>, [{iov_base=">\\0\\0\\0L\\0\\0\\0\\0\\0\\0\\0\\37\\0\\17\\0"...,'
      ' iov_len=64}, {iov_base="\\\\\\0K\\0e\\0r\\0n\\0e\\0l\\0O\\0b\\0j\\0e\\0c\\0t\\0s\\0\\\\\\0_\\0"..., iov_len=76}],'
      " 2) = 140 <0.000226>"],
     [call(31104, 1797521554.624741, "writev",
           '5<pipe:[34737]>, [{iov_base=">\\0\\0\\0L\\0\\0\\0\\0\\0\\0\\0\\37\\0\\17\\0"..., iov_len=64},'
           ' {iov_base="\\\\\\0K\\0e\\0r\\0n\\0e\\0l\\0O\\0b\\0j\\0e\\0c\\0t\\0s\\0\\\\\\0_\\0"..., iov_len=76}], 2',
           140, duration=0.000226)]),
    ("PathOfADescriptorMisread", "Wine: a thread that names itself",
     ['31121 1797521555.024867 write(11</proc/31118/task/31121/comm>, "wine_rpcrt4_server", 18 <unfinished ...>',
      "31104 1797521556.289219 poll([{fd=10<pipe:[35582]>, events=POLLOUT}], 1, -1 <unfinished ...>",
      "31121 1797521555.025000 <... write resumed>) = 18 <0.000092>",
      "31104 1797521556.290809 <... poll resumed>) = 1 ([{fd=10, revents=POLLERR}]) <0.001558>"],
     [call(31121, 1797521555.024867, "write", '11</proc/31118/task/31121/comm>, "wine_rpcrt4_server", 18', 18,
           duration=0.000092),
      call(31104, 1797521556.289219, "poll", "[{fd=10<pipe:[35582]>, events=POLLOUT}], 1, -1", 1,
           detail="([{fd=10, revents=POLLERR}])", duration=0.001558)]),
    ("ErrorTextWithParenthesesMisread", "native, strace in a German locale",
     ['14571 1797530000.100000 write(1<pipe:[444674]>, "{Orim Quorst 21}\\n", 17)'
      " = -1 EPIPE (Datenübergabe unterbrochen (broken pipe)) <0.000021>"],
     [call(14571, 1797530000.1, "write", '1<pipe:[444674]>, "{Orim Quorst 21}\\n", 17', -1, "EPIPE",
           duration=0.000021)]),
    ("DetailAfterATextWithParenthesesLost", "strace's manual: an injected failure, its text translated",
     ["700 1.000000 poll([{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000)"
      " = -1 EINVAL (Argument ungültig (falsch)) (INJECTED) <0.000010>"],
     [call(700, 1.0, "poll", "[{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000", -1, "EINVAL", injected=True,
           duration=0.00001)]),
    ("HexadecimalResultMisread", "native, an address that a call returns",
     ["14549 1797562466.852776 mmap(NULL, 8192, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0)"
      " = 0x7fb86cd86000 <0.000085>"],
     [call(14549, 1797562466.852776, "mmap", "NULL, 8192, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0",
           0x7fb86cd86000, duration=0.000085)]),
    ("EndsAndSignalsTakenForCalls", "qemu-aarch64 and strace's manual",
     ["31652 1797521674.766322 +++ exited with 0 +++",
      "31651 1797521674.766372 +++ killed by SIGPIPE +++",
      "31654 1797562466.345344 --- SIGRT_3 {si_signo=SIGRT_3, si_code=SI_USER, si_pid=14549, si_uid=0} ---",
      "31654 1797562466.347301 +++ killed by SIGRT_3 +++",
      "31653 1797521674.766372 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=31654} ---",
      "31653 1797521674.766380 --- stopped by SIGSTOP ---",
      "31653 1797521674.766390 +++ superseded by execve in pid 31650 +++",
      "31655 1797521674.766400 [ Process PID=31655 runs in 32 bit mode. ]"],
     []),
]

# (the fault, a line that strace does not write, what the reader must say of it)
REFUSALS = [
    ("MessageOfStraceTakenForACall", "strace: Process 123 attached", "which has no thread and time"),
    ("CutLineTakenForACall", '700 1.000000 write(1, "{Orim Quo', "arguments with no end"),
    ("ResumeOfNothingTakenForACall", "700 1.000000 <... poll resumed>) = 0 (Timeout)",
     "which resumes a call that never began"),
    ("UnknownResultTakenForOne", '700 1.000000 write(1, "x", 1) = many', "whose result is none that strace writes"),
    ("UnendedErrorTextTakenForOne", '700 1.000000 write(1, "x", 1) = -1 EPIPE (Broken (pipe) <0.000010>',
     "whose result is none that strace writes"),
    ("StrayBracketTakenForACall", "700 1.000000 poll([{fd=1, events=POLLOUT}]], 1, 1000) = 0",
     "an unmatched ']'"),
]


class ReaderTest(unittest.TestCase):
    def test_reads_each_form_of_line_that_strace_writes(self):
        for fault, where, lines, calls in READS:
            with self.subTest(fault, where=where):
                reader = trace_reader.Reader()
                read = [made for line in lines for made in reader.read(line)] + reader.finish()
                self.assertEqual(read, calls)

    def test_says_which_line_it_could_not_read(self):
        for fault, line, why in REFUSALS:
            with self.subTest(fault):
                reader = trace_reader.Reader()
                reader.read("700 0.500000 close(3) = 0 <0.000010>")
                with self.assertRaises(trace_reader.UnreadableLine) as refusal:
                    reader.read(line)
                self.assertEqual(str(refusal.exception), f"could not read strace's line 2, {why}: {line!r}")

    def test_keeps_how_each_thread_ended(self):
        reader = trace_reader.Reader()
        for line in READS[-1][2]:
            reader.read(line)
        self.assertEqual(reader.ends, {31652: ("status", 0), 31651: ("signal", "SIGPIPE"),
                                       31654: ("signal", "SIGRT_3"), 31653: ("superseded", None)})

    def test_keeps_who_sent_each_signal(self):
        reader = trace_reader.Reader()
        for line in READS[-1][2] + ["31656 1797521674.766500 --- SIGTERM {si_signo=SIGTERM, si_code=SI_TKILL,"
                                    " si_pid=31656, si_uid=0} ---"]:
            reader.read(line)
        # A child's end, which the kernel sent, has no sender.
        self.assertEqual(reader.senders, {"SIGRT_3": 14549, "SIGTERM": 31656})

    def test_ends_a_call_that_the_trace_leaves_in_progress(self):
        reader = trace_reader.Reader()
        reader.read("11908 1.000000 poll([{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000)"
                    " = ? ERESTART_RESTARTBLOCK (Interrupted by signal) <0.492166>")
        reader.read("11909 1.100000 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000},  <unfinished ...>")
        self.assertEqual(reader.finish(), [
            call(11908, 1.0, "poll", "[{fd=1<pipe:[1]>, events=POLLOUT}], 1, 1000",
                 error="ERESTART_RESTARTBLOCK", cut_off=True, duration=0.492166),
            call(11909, 1.1, "clock_nanosleep", "CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000}, ",
                 cut_off=True)])


if __name__ == "__main__":
    unittest.main()
