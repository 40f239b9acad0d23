"""Runs one end-to-end case of the program, or the unit tests, as tests/CMakeLists.txt
asks, and prints its one verdict (tests/rig.py says which there are):

  driver.py output KEY RUNS -- COMMAND...        a row of cases/outputs.txt
  driver.py wait ACTION OPTIONS STATUS PART -- COMMAND...
                                                 a row of cases/waits.txt
  driver.py parent MODE PART PARENT -- COMMAND...
                                                 a row of cases/windows.txt, through the
                                                 Windows parent PARENT
  driver.py writes KEY -- COMMAND...             a row of cases/writes.txt
  driver.py unit FILTER -- COMMAND...            the unit cases that FILTER selects
  driver.py registered FILE -- COMMAND...        every case that the unit tests list is
                                                 one that a filter of FILE selects
  driver.py wine-prefix                          sets up $WINEPREFIX for the tests
  driver.py rig NAME                             the rig's own test NAME,
                                                 MODULE.CLASS.METHOD

COMMAND runs the program (or the unit tests): the file itself, or an emulator and its
words before it (wine, qemu, valgrind). A Windows program is told by its file.

Exits 0 for "ok", 1 for "FAIL", 77 for "skip", which CTest counts as skipped.
"""

import ctypes
import errno
import fnmatch
import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import unittest

import rig
from rig import OUTPUT, LINES, FROM_OUTPUT, fault, machine, outcome, quoted, said, skip
import trace_reader
import waits


class Program:
    """The command that runs the program, and the system's words that its failures give."""

    def __init__(self, command):
        self.command = command
        self.windows = rig.runnable(command[-1])
        # Wine's words for a closed handle and a full disk are its own.
        self.bad_descriptor = "Invalid handle" if self.windows else "Bad file descriptor"
        self.no_space = "Disk full" if self.windows else "No space left on device"


def need_loopback():
    """Skips where no TCP connection on loopback can be made (a sandbox without a
    network), with the cause; a listener and a connection to it."""
    try:
        listener = socket.create_server(("127.0.0.1", 0))
        ours = socket.create_connection(listener.getsockname())
    except OSError as error:
        if error.errno in rig.SHORT_OF:
            raise machine(f"it could not make a socket: {error.strerror}") from error
        if error.errno in (errno.ENETUNREACH, errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT,
                           errno.ECONNREFUSED, errno.EACCES, errno.EPERM):
            raise skip(f"no TCP on loopback here: {error}") from error
        raise rig.rig(f"the try of a TCP connection on loopback failed: {error}") from error
    return listener, ours


def file_run(case, program, arguments=(), stdout=None, preexec_fn=None, env=None):
    """The program's run with standard output a new file (or stdout), standard error
    another, and nothing on standard input; its status."""
    with open(case.path("out"), "wb") as out, open(case.path("err"), "wb") as err:
        return rig.run_limited(program.command + list(arguments), stdin=subprocess.DEVNULL,
                               stdout=out if stdout is None else stdout, stderr=err,
                               preexec_fn=preexec_fn, env=env, program=True)


def german(case):
    """The environment of a German desktop, whose locale is made in the case's folder;
    skips where the system has no German messages of its C library to give."""
    locales = case.path("locales")
    os.mkdir(locales)
    with open(case.path("localedef.log"), "wb") as log:
        made = rig.run_limited(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                               "localedef", stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    if made != 0:
        raise skip(f"no German locale can be made here (Debian's package locales): localedef"
                   f" {outcome(made)}, {quoted(case.read('localedef.log'))}")
    environment = dict(os.environ, LOCPATH=locales, LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8", LANGUAGE="de")
    # A tool that sets its locale says the C library's text for an error in German.
    with open(case.path("said"), "wb") as said_file:
        rig.run_limited(["cat", "/nonexistent"], "cat", stdin=subprocess.DEVNULL, stdout=said_file,
                        stderr=said_file, env=environment)
    if b"No such file" in case.read("said"):
        raise skip(f"the C library has no German messages here (Debian's package libc-l10n): cat said"
                   f" {quoted(case.read('said'))}")
    return environment


def output_case(case, program, key, runs):
    if key in ("file", "arguments"):
        arguments = ["extra", "--arguments", "-x", ""] if key == "arguments" else []
        status = file_run(case, program, arguments)
        return rig.expect(status, 0, case.read("err"), "", case.read("out"))
    if key == "closed":
        # Not where a library that the builder's variables load would take the closed
        # descriptor, whose file the program's writes would change.
        builders_descriptor(case)
        status = file_run(case, program, preexec_fn=lambda: os.close(1))
        return rig.expect(status, rig.FAILURE_STATUS, case.read("err"), program.bad_descriptor)
    if key == "no-reader":
        # A pipe whose every reader has closed before the program starts.
        with rig.Making("a pipe"):
            reader, writer = os.pipe()
        os.close(reader)
        try:
            status = file_run(case, program, stdout=writer)
        finally:
            os.close(writer)
        return rig.expect(status, 0, case.read("err"), "")
    if key in ("full-device", "full-device-german"):
        environment = german(case) if key == "full-device-german" else None
        with open("/dev/full", "wb") as full:
            status = file_run(case, program, stdout=full, env=environment)
        return rig.expect(status, rig.FAILURE_STATUS, case.read("err"), program.no_space)
    if key == "tcp-reset":
        return tcp_reset(case, program)
    if key == "head":
        return head(case, program, runs)
    if key == "held-back":
        return held_back(case, program, runs)
    if key.startswith("limit-"):
        return limited_file(case, program, key[len("limit-"):])
    raise rig.rig(f"no such case: output {key}")


def builders_descriptor(case):
    """Fails as the machine's where the builder's variables load a library that opens a
    descriptor where the case closes the program's output, as find shows that starts
    under them with that descriptor closed, and writes what it is to a file."""
    if not rig.BUILDERS:
        return
    rig.run_limited(["find", "/proc/self/fd/1", "-maxdepth", "0", "-fprintf", case.path("opened"), "%l\n"],
                    "find", program=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    preexec_fn=lambda: os.close(1))
    path = case.read("opened").strip()
    if path:
        raise machine(f"the builder's {rig.builders_words()} opened descriptor 1 ({quoted(path)}), which"
                      " the case closes for the program, in find started under them: the case cannot"
                      " close the program's output here, and the program did not run")


def tcp_reset(case, program):
    """A TCP connection that its peer has reset: the first write meets the reset, the
    next a broken pipe."""
    listener, ours = need_loopback()
    with listener, ours:
        peer = listener.accept()[0]
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.close()
        # The reset reaches the connection on its own time, which a busy machine puts off:
        # the program starts once it has.
        reset = select.poll()
        reset.register(ours, select.POLLERR | select.POLLHUP)
        if not reset.poll(rig.LIMIT_SECONDS * 1000):
            raise machine(f"the peer's reset had not reached the connection {rig.LIMIT_SECONDS} s"
                          " after the peer closed it")
        traced = rig.Traced(case, program.command, ["write"], stdin=subprocess.DEVNULL,
                            stdout=ours.fileno())
    return judge_reset(traced.wait(), traced.trace, case.read("err"))


def judge_reset(status, trace, said_err):
    """The reset case's verdict, from the run's status, its trace and its standard error.
    Where the run failed, its status says why first."""
    if status == 0 and not any(call.error == "ECONNRESET" for call in trace.named("write")):
        raise fault(f"no write met the reset: the program's writes {shown_calls(trace.named('write'))}")
    return rig.expect(status, 0, said_err, "")


def shown_calls(calls):
    return "[" + ", ".join(f"{call.name}({call.arguments}) = {call.value}"
                           f"{' ' + call.error if call.error else ''}" for call in calls[:4]) + "]"


def head(case, program, runs):
    """A reader that takes the first line and leaves: under pipefail the pipeline passes,
    whether the later lines were written before the reader left (as they mostly are) or
    after. The first run that fails is the one judged."""
    for number in range(1, runs + 1):
        with rig.Making("a pipe"):
            reader, writer = os.pipe()
        with open(case.path("out"), "wb") as out, open(case.path("err"), "wb") as err:
            try:
                taker = rig.Run(["head", "-n", "1"], "head", stdin=reader, stdout=out)
                try:
                    run = rig.Run(program.command, program=True, stdin=subprocess.DEVNULL, stdout=writer,
                                  stderr=err)
                except rig.Verdict:
                    taker.end()
                    raise
            finally:
                os.close(reader)
                os.close(writer)
            try:
                status = run.wait()
            finally:
                run.end()
                # head ends at the end of its input, which the program's end closes.
                taker_status = taker.wait()
        if taker_status != 0:
            raise rig.rig(f"head -n 1 ended, {outcome(taker_status)}")
        context = f"run {number} of {runs}: "
        verdict = rig.expect(status, 0, case.read("err"), "", case.read("out"), LINES[0], context)
    return f"{runs} runs: {verdict}"


def held_back(case, program, tries):
    """The second line's write held back until the reader has taken the first line and
    left, into a named pipe that strace can tell by its path. Whether the reader had left
    before the write began the trace shows: the write failed with EPIPE. Where it had
    not, because the case's reader left only after the held write, the run is tried again
    with a longer hold, up to tries runs."""
    lines = case.path("lines")
    os.mkfifo(lines)
    hold = 0.2
    late = []
    for number in range(1, tries + 1):
        reader = os.open(lines, os.O_RDONLY | os.O_NONBLOCK)
        taken = bytearray()
        left = None

        def take():
            nonlocal reader, left
            if reader is None:
                return
            try:
                taken.extend(os.read(reader, 4096))
            except BlockingIOError:
                return
            if b"\n" in taken:
                os.close(reader)
                reader = None
                left = time.time()

        run_case = case.sub(f"run-{number}")
        try:
            with open(lines, "wb") as writer:
                traced = rig.Traced(run_case, program.command, ["write"],
                                    ["-P", lines, "-xx", "-s", "4096",
                                     "-e", f"inject=write:delay_enter={round(hold * 1e6)}:when=2"],
                                    stdin=subprocess.DEVNULL, stdout=writer)
            status = traced.wait(take)
        finally:
            if reader is not None:
                os.close(reader)
        out = bytes(taken[:taken.find(b"\n") + 1]) if b"\n" in taken else bytes(taken)
        writes = writes_to(traced.trace, lines)
        one_write_a_line(status, writes)
        if status != 0 or writes[1][2] == "EPIPE":
            verdict = rig.expect(status, 0, run_case.read("err"), "", out, LINES[0])
            return f"the second write found the reader gone, held back {hold:g} s: {verdict}"
        late.append(reader_late(traced.trace.named(*rig.WRITES), left, hold))
        hold *= 5
    raise machine(f"the case's own reader was late in each of {tries} runs: {'; '.join(late)}")


def one_write_a_line(status, writes):
    """Fails where a run that passed did not write each line whole in a write of its own,
    in order: writes as writes_to gives them."""
    if status == 0 and [data for data, _, _ in writes] != LINES:
        raise fault(f"the program's writes to the pipe {in_words(writes)}, not one a line, each"
                    f" whole {FROM_OUTPUT}")


def reader_late(calls, left, hold):
    """Why the reader had not left before the held write, which the trace's calls show to
    have passed: it took the first line only after that write was done. Fails as the
    rig's where the reader had left before it."""
    first, second = calls[0], calls[1]
    done = second.stamp + (second.duration or 0)
    if left is not None and left < done:
        raise rig.rig(f"the reader left {done - left:.3f} s before the held write was done, which"
                      f" did not fail: {shown_calls(calls)}")
    taken = "never took the first line" if left is None else \
        f"took the first line {left - first.stamp - (first.duration or 0):.2f} s after its write"
    return f"it {taken}, after the second write, held back {hold:g} s, was done"


def limited_file(case, program, limit):
    """A file-size limit of a number of bytes, or one byte short of the whole output,
    which its last line alone meets. The limit is the process's own, so its standard
    error is a pipe, which the limit does not stop."""
    size = len(OUTPUT) - 1 if limit == "short" else int(limit)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    with rig.Making("a pipe"):
        reader, writer = os.pipe()
    os.set_blocking(reader, False)
    err = bytearray()

    def drain():
        try:
            while chunk := os.read(reader, 65536):
                err.extend(chunk)
        except BlockingIOError:
            pass

    try:
        with open(case.path("out"), "wb") as out:
            run = rig.Run(program.command, program=True, stdin=subprocess.DEVNULL, stdout=out, stderr=writer,
                          preexec_fn=limited)
        os.close(writer)
        writer = None
        try:
            status = run.wait(drain)
        finally:
            run.end()
        drain()
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)
    return rig.expect(status, rig.FAILURE_STATUS, bytes(err), "File too large", case.read("out"), OUTPUT[:size])


def on_file(call, path):
    """Whether the call's first argument is a descriptor of the file at path."""
    pieces = trace_reader.split_arguments(call.arguments)
    return bool(pieces) and trace_reader.descriptor_path(pieces[0]) == os.fsencode(path)


def writes_to(trace, path):
    """The writes to the file at path, of any kind traced, each as its bytes (as strace
    wrote them, unescaped; a writev's as strace wrote its vector), its value and its
    error."""
    found = []
    for call in trace.named(*rig.WRITES):
        pieces = trace_reader.split_arguments(call.arguments)
        if len(pieces) > 1 and on_file(call, path):
            data = pieces[1]
            if call.name == "write" and data.startswith('"') and data.endswith('"'):
                data = trace_reader.unescaped(data[1:-1])
            else:
                data = os.fsencode(data)
            found.append((data, call.value, call.error))
    return found


def in_words(writes):
    """A list of writes in words: ["{Orim Quorst 21}\\n" = 17, ...]."""
    return "[" + ", ".join(f"{quoted(data)} = {value}{' ' + error if error else ''}"
                           for data, value, error in writes) + "]"


def one_a_line(first=None):
    """The writes that one line a write makes, the first with the result first, as
    (value, error), where it is given, the others each taking its line."""
    wanted = [(line, len(line), None) for line in LINES]
    if first:
        wanted[0] = (LINES[0], *first)
    return wanted


def writes_case(case, program, key):
    """The program's write calls, traced, its standard output a file. Under Wine each
    WriteFile is one write on the Linux side, to a descriptor of Wine's choosing, so the
    writes are picked by the file."""
    out, err = case.path("out"), case.path("err")
    bytes_whole = ["-xx", "-s", "4096"]
    if key == "one-per-line":
        options, calls = bytes_whole, rig.WRITES
    elif key == "first-fails":
        options = bytes_whole + ["-P", out, "-P", err, "-e", "inject=write:error=EIO:when=1"]
        calls = ["write", "writev"]
    elif key == "first-takes-nothing":
        # A stream that takes nothing and reports no error would never take the rest: a try
        # again would take the line, here, where a stream that always takes nothing would
        # never end. Wine itself tries such a write again without end, so not under Wine.
        options = bytes_whole + ["-P", out, "-e", "inject=write:retval=0:when=1"]
        calls = ["write"]
    else:
        raise rig.rig(f"no such case: writes {key}")

    with open(out, "wb") as stdout:
        traced = rig.Traced(case, program.command, calls, options,
                            is_output=lambda call: on_file(call, out),
                            stdin=subprocess.DEVNULL, stdout=stdout)
    status = traced.wait()
    return judge_writes(key, program.windows, status, traced.trace, out, err, case.read("err"),
                        case.read("out"))


def judge_writes(key, windows, status, trace, out, err, said_err, written):
    """A writes case's verdict, from the run's status, its trace, the paths of its output
    and its standard error, and what they got."""
    first = {"first-fails": (-1, "EIO"), "first-takes-nothing": (0, None)}.get(key)
    got, wanted = writes_to(trace, out), one_a_line(first)
    problems = []
    if got != wanted:
        problems.append(f"the writes to standard output {in_words(got)}, not {in_words(wanted)}"
                        f" {FROM_OUTPUT}")
    if key == "one-per-line":
        if status != 0:
            problems.insert(0, f"{outcome(status)}, not status 0 {rig.FROM_FACTS}")
        if problems:
            raise fault("; ".join(problems))
        return in_words(got)
    # Wine gives the Linux error as Windows's own for a device that is not ready.
    error = "Not ready" if windows and key == "first-fails" else "Input/output error"
    if key == "first-fails":
        to_err = writes_to(trace, err)
        if len(to_err) != 1:
            problems.append(f"writes to standard error: {len(to_err)}, not 1")
    try:
        verdict = rig.expect(status, rig.FAILURE_STATUS, said_err, error, written, OUTPUT[len(LINES[0]):])
    except rig.Verdict as found:
        if found.kind != "fault":
            raise
        problems.insert(0, str(found))
    if problems:
        raise fault("; ".join(problems))
    if key == "first-fails":
        return f"the other lines written, standard error in one write: {verdict}"
    return f"the first line not tried again, the others written: {verdict}"


def windows_path(path):
    """A Linux path as a Windows program names it, through the drive that maps the root."""
    return "Z:" + path.replace("/", "\\")


def two_copies_whole(received, written=(0, 0)):
    """Whether the bytes are the rest of two copies' lines, whole, each copy's in order,
    where each copy has written its first lines, as many as written says."""
    if not received:
        return written == (len(LINES), len(LINES))
    for copy in (0, 1):
        if written[copy] < len(LINES) and received.startswith(LINES[written[copy]]):
            then = tuple(count + (index == copy) for index, count in enumerate(written))
            if two_copies_whole(received[len(LINES[written[copy]]):], then):
                return True
    return False


def read_verdict(path):
    """The Windows parent's verdict, where it judged the run itself: a line "fault
    MESSAGE", "rig MESSAGE" or "machine MESSAGE"; None where it wrote none."""
    try:
        with open(path, "rb") as file:
            text = file.read().decode(errors="replace")
    except FileNotFoundError:
        return None
    kind, _, message = text.rstrip("\r\n").partition(" ")
    if kind not in ("fault", "rig", "machine") or not message:
        return rig.rig(f"the Windows parent wrote a verdict that is none: {quoted(text.encode())}")
    return rig.Verdict(kind, message)


def parent_case(case, program, mode, part, parent):
    """A Windows parent's own streams (windows/parent.cpp), which it hands the program;
    a TCP socket's peer has gone, which the last line's write must meet (the trace). The
    parent runs under the same emulator as the program, and relays what the program's
    output got to its own standard output."""
    if not program.windows:
        raise rig.rig(f"the program {program.command[-1]} is no Windows program")
    rig.runnable(parent)
    command = program.command[:-1] + [parent, mode, program.command[-1],
                                      windows_path(case.path("verdict"))]
    with open(case.path("out"), "wb") as out:
        if mode.startswith("socket-"):
            listener, ours = need_loopback()
            listener.close()
            ours.close()
            traced = rig.Traced(case, command, ["sendmsg"], ["-s", "4096"], builders={},
                                stdin=subprocess.DEVNULL, stdout=out)
            status = traced.wait()
            last_line_failed(status, traced.trace)
        else:
            with open(case.path("err"), "wb") as err:
                status = rig.run_limited(command, "the Windows parent", stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
    verdict = judge_parent(part, status, case.read("out"), read_verdict(case.path("verdict")),
                           case.read("err"))
    if rig.BUILDERS:
        verdict += (f"; the program ran without the builder's {rig.builders_words()}, as the Windows"
                    " parent that starts it, the rig's, runs without them")
    return verdict


def last_line_failed(status, trace):
    """Fails where a run that passed sent its last line to a socket whose peer had gone,
    as the trace shows, and that send did not fail."""
    last = LINES[-1].rstrip(b"\n").decode()
    sent = [call for call in trace.named("sendmsg") if last in call.arguments]
    if status == 0 and not any(call.error for call in sent):
        raise fault(f"the last line's write did not fail: {shown_calls(sent)}")


def judge_parent(part, status, received, judged, said_err):
    """A parent case's verdict, from the parent's status, what it passed on, its own
    verdict and its standard error."""
    if judged and judged.kind == "fault" and received:
        raise fault(f"{judged}; the parent passed on {quoted(received)}")
    if judged:
        raise judged
    if part == "twice":
        if not two_copies_whole(received):
            raise fault(f"the pipe got {quoted(received)}, not the two copies' lines whole, each"
                        f" copy's in order: {quoted(OUTPUT)} twice {FROM_OUTPUT}")
        return rig.expect(status, 0, said_err, "")
    wanted = {"all": OUTPUT, "none": b""}[part]
    return rig.expect(status, 0, said_err, "", received, wanted)


# GoogleTest's account of a case that failed, from its start to its end.
FAILED_CASE = re.compile(r"^\[ RUN      \] (\S+)\n(.*?)^\[  FAILED  \] \1\b", re.M | re.S)
# The words by which the unit tests' own helpers say whose failure it is, in an
# exception's description.
WHOSE_SAID = re.compile(f"((?:{re.escape(rig.WHOSE['machine'])}|{re.escape(rig.WHOSE['rig'])})[^\\n]*?)\"? thrown")


def unit_failures(text):
    """Each case that failed in the unit tests' output, with whose failure it is: the
    test rig's or the machine's where the case's own helper said so, else the program's."""
    failures = []
    for name, account in FAILED_CASE.findall(text):
        said_whose = WHOSE_SAID.search(account)
        if said_whose and said_whose.group(1).startswith(rig.WHOSE["machine"]):
            failures.append(("machine", name, said_whose.group(1)[len(rig.WHOSE["machine"]):]))
        elif said_whose:
            failures.append(("rig", name, said_whose.group(1)[len(rig.WHOSE["rig"]):]))
        else:
            failures.append(("fault", name, ""))
    return failures


def unit_run(case, command, arguments):
    """The unit tests' run, their output shown as it came, Wine's own errors among it;
    a run that printed nothing, so that the program never started, is tried once more.
    The output, with Wine's CR LF as LF, and the status. A Linux build's temporary files
    go in the case's folder; a Windows build's go in the Wine prefix's, and TMPDIR stays
    the one that holds the socket of Wine's server, which the tests share."""
    environment = dict(os.environ, WINEDEBUG="fixme-all")
    if not rig.runnable(command[-1]):
        environment["TMPDIR"] = case.folder
    for attempt in (1, 2):
        with open(case.path("output"), "wb") as out, open(case.path("err"), "wb") as err:
            status = rig.run_limited(command + arguments, "the unit tests", program=True,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=environment)
        output, err = case.read("output"), case.read("err")
        sys.stdout.buffer.write(output + err)
        sys.stdout.flush()
        if output or attempt == 2:
            break
        print(f"the unit tests printed nothing, {outcome(status)}: they never started, and are tried"
              " once more")
    if not output:
        raise fault(f"the unit tests printed nothing twice, the second time {outcome(status)};"
                    f" standard error {said(err)}")
    return output.replace(b"\r\n", b"\n").decode(errors="replace"), status


def unit_case(case, command, unit_filter):
    return judge_unit(*unit_run(case, command, [f"--gtest_filter={unit_filter}"]))


def judge_unit(text, status):
    """The unit tests' verdict, from their output and their status."""
    if status != 0:
        failures = unit_failures(text)
        for kind in ("fault", "rig", "machine"):
            of_kind = [failure for failure in failures if failure[0] == kind]
            if of_kind and kind == "fault":
                raise fault(f"the unit tests: {outcome(status)}; failed: "
                            + ", ".join(name for _, name, _ in of_kind))
            if of_kind:
                raise rig.Verdict(kind, "; ".join(f"{name}: {why}" for _, name, why in of_kind))
        raise fault(f"the unit tests: {outcome(status)}")
    passed = re.search(r"^\[  PASSED  \] ([1-9]\d*) tests?\.", text, re.M)
    if not passed:
        raise fault("no unit test ran")
    return f"{passed.group(1)} unit cases passed"


def listed_cases(text):
    """The cases that GoogleTest lists (--gtest_list_tests): each suite on a line of its
    own ("Cases/PersonTextTest."), then each of its cases, indented
    ("  GivesExactBytes/FirstSampleWrong"), either with a comment of its type or
    parameter."""
    cases, suite = [], ""
    for line in text.splitlines():
        line = line.split("  #")[0]
        if line.startswith("  "):
            cases.append(suite + line[2:])
        elif line.endswith("."):
            suite = line
    return cases


def registered_case(case, command, filters_path):
    with open(filters_path, encoding="utf-8") as file:
        filters = file.read().split()
    return judge_registered(*unit_run(case, command, ["--gtest_list_tests"]), filters)


def judge_registered(text, status, filters):
    """Whether every case of the unit tests' list, their output, is one that a filter
    selects."""
    if status != 0:
        raise fault(f"the unit tests' list: {outcome(status)}")
    cases = listed_cases(text)
    if not cases:
        raise fault(f"the unit tests list no case: {quoted(text.encode())}")
    unregistered = [name for name in cases if not any(fnmatch.fnmatchcase(name, pattern) for pattern in filters)]
    if unregistered:
        raise fault("the unit tests' program lists cases that no test runs, whose headers"
                    f" tests/CMakeLists.txt does not read: {' '.join(unregistered)}")
    return f"each of the {len(cases)} cases that the unit tests' program lists is run by a test of its own"


# What Wine writes into every new prefix's log here, which has no display and no 32-bit
# side: no sign of a failure.
WINE_USUAL = re.compile(r"wine32|multiarch|dpkg --add-architecture|working directory|Cannot set the dir"
                        r"|:(winediag|systray|ole):|syswow64|has been updated")


def wine_prefix(case):
    """Sets up the Wine prefix that the tests of a Windows build share, $WINEPREFIX,
    before any of them runs, and starts its server:
      - a server of the prefix that a run left behind is ended first, with every process
        that it serves: a second one would not start;
      - a prefix that is not whole (no update stamp, or no kernel32.dll in its system
        folder) is removed before a new one is begun;
      - wineboot makes or updates the prefix, with Wine's own errors in $WINEPREFIX.log;
      - the prefix must then be whole and run a program.
    Where that fails, the prefix is removed and set up once more, and both accounts are
    shown. The server ends by itself two minutes after its last client, so that no build
    tree, done or deleted, leaves one running; the tests' cleanup ends it at once. The
    server and the processes that wineboot starts are Wine's, and stay."""
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        raise rig.rig("WINEPREFIX names no prefix to set up")
    log = prefix + ".log"
    system = os.path.join(prefix, "drive_c", "windows", "system32")
    environment = dict(os.environ, WINEDEBUG="fixme-all")

    def whole():
        return (os.path.isfile(os.path.join(prefix, ".update-timestamp"))
                and os.path.isfile(os.path.join(system, "kernel32.dll")))

    def wine(command, **streams):
        return rig.run_limited(command, command[0], stays=True, stdin=subprocess.DEVNULL,
                               env=environment, **streams)

    def end_server():
        for command in (["wineserver", "--kill"], ["wineserver", "--wait"]):
            wine(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wine_said():
        try:
            with open(log, "rb") as file:
                lines = [line for line in file.read().splitlines(keepends=True)
                         if not WINE_USUAL.search(line.decode(errors="replace"))]
        except FileNotFoundError:
            lines = []
        return quoted(b"".join(lines[-12:]))

    def listing(top, depth):
        found = []
        for folder, folders, files in os.walk(top):
            level = os.path.relpath(folder, top).count(os.sep) + (folder != top)
            if level >= depth:
                folders[:] = []
            found += [os.path.relpath(os.path.join(folder, name), top) for name in folders + files]
        return " ".join(sorted(found))

    def set_up():
        """Sets the prefix up; where it fails, says why."""
        end_server()
        if os.path.exists(prefix) and not whole():
            print(f"removed a half-made prefix, which held {listing(prefix, 2)}")
            shutil.rmtree(prefix)
        os.makedirs(prefix, exist_ok=True)
        status = wine(["wineserver", "--persistent=120"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        if status != 0:
            return f"wineserver --persistent=120 ended, {outcome(status)}"
        with open(log, "wb") as written:
            status = wine(["wine", "wineboot", "--init"], stdout=written, stderr=written)
        if status != 0:
            return f"wineboot --init: {outcome(status)}; Wine said {wine_said()}"
        if not whole():
            return (f"the prefix is not whole after wineboot: it holds {listing(prefix, 3)};"
                    f" Wine said {wine_said()}")
        with open(case.path("ran"), "wb") as ran, open(log, "ab") as written:
            wine(["wine", "cmd", "/c", "echo", "ran"], stdout=ran, stderr=written)
        if case.read("ran") != b"ran\r\n":
            return f"the prefix runs no program: cmd printed {quoted(case.read('ran'))}; Wine said {wine_said()}"
        return None

    first = set_up()
    if not first:
        return "the prefix is whole and runs a program"
    print(f"the prefix could not be set up, and is set up once more: {first}")
    end_server()
    shutil.rmtree(prefix, ignore_errors=True)
    second = set_up()
    if second:
        raise rig.rig(f"the Wine prefix could not be set up twice: first {first}; then {second}")
    return "the prefix is whole and runs a program, the second time"


def rig_case(case, name):
    """The rig's own test, run here with the case's folder as its temporary folder: an
    error of a step that the machine could not give what it asked is the machine's, and
    any other failure the rig's."""
    sys.path.insert(0, rig.HERE)
    errors = []

    class Result(unittest.TextTestResult):
        def addError(self, test, err):
            super().addError(test, err)
            errors.append(err[1])

        def addSubTest(self, test, subtest, err):
            super().addSubTest(test, subtest, err)
            if err is not None and not issubclass(err[0], test.failureException):
                errors.append(err[1])

    tempfile.tempdir = case.folder
    try:
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=Result).run(
            unittest.defaultTestLoader.loadTestsFromName(name))
    finally:
        tempfile.tempdir = None
        left = [run.what for run in rig.RUNS]
        rig.end_every_run()
    for error in errors:
        if isinstance(error, rig.Verdict) and error.kind in ("machine", "skip"):
            raise error
        if isinstance(error, OSError) and error.errno in rig.SHORT_OF | rig.NO_ROOM:
            raise case.judged(error) if rig.no_room_error(error) else machine(
                f"a step of {name} could not be given what it asked: {error}")
    if not result.wasSuccessful():
        raise rig.rig(f"its own test {name} failed (above)")
    if left:
        raise rig.rig(f"its own test {name} left the runs of {', '.join(left)} running")
    if result.skipped:
        raise skip(f"{name}: {result.skipped[0][1]}")
    if not result.testsRun:
        raise rig.rig(f"no test {name} ran")
    return f"{name} passed"


# The process that started the driver, CTest above all, whose end the system tells the
# driver by a SIGTERM; and whether it has ended.
RUNNER = os.getppid()
PR_SET_PDEATHSIG = 1
RUNNER_GONE = False


def say(line):
    """Prints the case's line, where the runner that reads it is still there to read it."""
    try:
        print(line, flush=True)
    except BrokenPipeError:
        pass


def stopped(number, frame):
    """Ends the case at a signal from outside, once: CTest's at the end of the test's own
    limit, or the system's at the end of the runner that started the driver."""
    global RUNNER_GONE
    signal.signal(number, signal.SIG_IGN)
    if rig.ENDING:
        return
    name = rig.signal_name(number)
    if os.getppid() != RUNNER:
        RUNNER_GONE = True
        raise machine(f"the process that ran the test, {RUNNER}, ended while the case ran")
    if number == signal.SIGTERM:
        raise rig.rig(f"the driver was stopped by {name}: its own limit ran out")
    raise machine(f"the driver was stopped by {name}, which came from outside the case")


def end_with_the_runner():
    """Has the system send the driver SIGTERM once the runner that started it has ended."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        raise rig.rig(f"prctl(PR_SET_PDEATHSIG) failed: {os.strerror(ctypes.get_errno())}")
    if os.getppid() != RUNNER:
        os.kill(os.getpid(), signal.SIGTERM)


def main(arguments):
    rig.without_builders_preloads([__file__, *arguments])
    # So that every run's group is ended even then.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stopped)
    end_with_the_runner()
    # The tools' words, which the checks read (strace's, Wine's, the program's), are the
    # same whatever the builder's language and locale: English, and UTF-8 for bytes beyond
    # ASCII. GNU gettext reads LANGUAGE before the locale in every locale but C itself.
    os.environ["LC_ALL"] = "C.UTF-8"
    os.environ.pop("LANGUAGE", None)
    words, command = arguments, []
    if "--" in arguments:
        at = arguments.index("--")
        words, command = arguments[:at], arguments[at + 1:]
    kinds = {"output": 2, "wait": 4, "parent": 3, "writes": 1, "unit": 1, "registered": 1,
             "wine-prefix": 0, "rig": 1}
    if not words or words[0] not in kinds or len(words) != kinds[words[0]] + 1 \
            or bool(command) == (words[0] in ("wine-prefix", "rig")):
        sys.exit(__doc__)
    for attempt in (1, 2, 3):
        status = run_case(words[0], words[1:], command, last=attempt == 3)
        if status is not None or RUNNER_GONE:
            break
    # With the runner gone, the tests have ended, and so has what they shared: Wine's
    # server.
    if RUNNER_GONE and os.environ.get("WINEPREFIX"):
        try:
            subprocess.run(["wineserver", "--kill"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=rig.GROUP_END_SECONDS, check=False)
        except (OSError, subprocess.TimeoutExpired):
            pass
    return 1 if status is None else status


def run_case(kind, row, command, last):
    """Runs the case and prints its verdict, and gives its exit status; None where the
    rig failed in a way that another try does not repeat, and this was not the last."""
    case = None
    rig.ENDING = False
    try:
        if kind == "wine-prefix":
            # Wine's home and temporary folder, the build tree's, which a clean may remove.
            for folder in ("HOME", "TMPDIR"):
                with rig.Making(f"Wine's {folder}"):
                    os.makedirs(os.environ[folder], exist_ok=True)
        case = rig.Case()
        if kind == "wine-prefix":
            message = wine_prefix(case)
        elif kind == "rig":
            message = rig_case(case, row[0])
        elif kind in ("unit", "registered"):
            rig.runnable(command[-1])
            message = (unit_case if kind == "unit" else registered_case)(case, command, row[0])
        else:
            program = Program(command)
            if kind == "output":
                message = output_case(case, program, row[0], int(row[1]))
            elif kind == "wait":
                message = waits.wait_case(case, program, *row)
            elif kind == "parent":
                message = parent_case(case, program, *row)
            else:
                message = writes_case(case, program, row[0])
    except rig.Verdict as verdict:
        # A case that failed where its file system had no room for it is the machine's.
        if case and verdict.kind in ("fault", "rig"):
            judged = case.judged(verdict)
            if judged is not verdict:
                verdict = judged
            elif isinstance(verdict, rig.Again) and not last:
                say(f"{rig.WHOSE['rig']}{verdict}: the case runs once more")
                return None
        line, status = rig.verdict_line(verdict)
        say(line)
        return status
    except Exception as error:  # pylint: disable=broad-except
        judged = case.judged(error) if case else error
        if isinstance(judged, rig.Verdict):
            say(rig.verdict_line(judged)[0])
            return 1
        # The driver's own failure, which says where it failed; its account follows.
        where = traceback.extract_tb(error.__traceback__)[-1]
        print(f"FAIL {rig.WHOSE['rig']}{os.path.basename(where.filename)}, line {where.lineno}, in"
              f" {where.name}: {type(error).__name__}: {error}", flush=True)
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        rig.ENDING = True
        rig.end_every_run()
        if case:
            case.remove()
    say(f"ok   {message}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
