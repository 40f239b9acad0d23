"""Checks that the program was built with the flags that the build was configured with,
by what the compiler and the linker leave in force, not by the words of the commands:

  - for every object of the targets, as the compile commands (compile_commands.json)
    give them, found by the folder of each target's objects, the compiler is asked what
    the object's own command leaves in force: its macros (-dM -E), GCC's options and
    their states (-Q --help=...), Clang's optimisation, and what it makes of a probe:
    its object's sections (an LTO object's, debug information's, its DWARF's version)
    and the warnings that it gives, each as a warning or an error. Each of these that the
    builder's flags alone change from the compiler's own defaults must stand in the
    object's command as they leave it;
  - the program file, an ELF one, must have what the builder's compile and link flags
    give a probe program: its BIND_NOW, its GNU_RELRO segment, its IBT and SHSTK
    properties, and code that the link optimised as a whole (LTO), where the program
    has the debug information that tells.

A builder's flag that a later word weakens or cancels, in whatever form, fails the check,
named with the word that undoes it. Prints "ok ..." or "FAIL ..." and exits 0 or 1.

Usage: flags.py --commands=FILE --targets=NAME,... --flags=FLAGS --link-flags=FLAGS
                --program=FILE --objdump=TOOL --readelf=TOOL
  FLAGS: the builder's flags, as one word each; READELF may be empty where there is none.
"""

import argparse

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import rig

# A probe that the compiler's warnings about a format have to speak of, and one that it
# compiles without a word: a program, which a probe link makes.
WARNED = "#include <cstdio>\nint probe(const char* text) { return std::printf(text); }\n"
QUIET = "#include <cstdio>\nint main() { return std::puts(\"probe\") < 0; }\n"
# The words of a compile command that are not flags: those of its files.
FILE_WORDS = {"-o", "-MT", "-MF", "-MQ"}
FILE_FLAGS = {"-c", "-MD", "-MMD"}


class Checked(Exception):
    """The check's verdict: FAIL and a message."""


def run(command, folder):
    return subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace", check=False)


def flags_of(words):
    """A compile command's flags, without its compiler, its files and its outputs."""
    flags, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word in FILE_WORDS:
            skip = True
        elif word not in FILE_FLAGS and not word.endswith((".cpp", ".cc", ".cxx", ".c")):
            flags.append(word)
    return flags


class Compiler:
    """A compiler, asked what a list of flags leaves in force."""

    def __init__(self, command, objdump, readelf, folder):
        self.command, self.objdump, self.readelf, self.folder = command, objdump, readelf, folder
        version = run([*command, "--version"], folder).stdout
        self.gcc = "clang" not in version.lower()
        for name, text in (("warned.cpp", WARNED), ("quiet.cpp", QUIET)):
            with open(os.path.join(folder, name), "w", encoding="utf-8") as source:
                source.write(text)
        self.seen = {}

    def in_force(self, flags):
        """What the flags leave in force, as the compiler says it: a dictionary of what it
        was asked to what it answered."""
        key = tuple(flags)
        if key in self.seen:
            return self.seen[key]
        found = {}
        macros = run([*self.command, *flags, "-dM", "-E", "-x", "c++", os.devnull], self.folder)
        if macros.returncode != 0:
            raise Checked(f"{rig.WHOSE['rig']}the compiler could not list its macros under the flags"
                          f" {shlex.join(flags)}: {macros.stderr.strip()}")
        for line in macros.stdout.splitlines():
            name, _, value = line.removeprefix("#define ").partition(" ")
            found[f"the macro {name}"] = value
        if self.gcc:
            # GCC lists each class of its options apart: together, only those in all.
            for kind in ("common", "optimizers", "target"):
                options = run([*self.command, *flags, "-Q", f"--help={kind}"], self.folder)
                for line in options.stdout.splitlines():
                    match = re.match(r"^  (-\S+)\s+(\S.*)$", line)
                    # Not where its output goes, which is a temporary file's name.
                    if match and match.group(1) != "-o":
                        found[f"the option {match.group(1)}"] = match.group(2).strip()
        else:
            # Clang's driver hands its compiler the optimisation that stays in force.
            jobs = run([*self.command, *flags, "-###", "-c", "-x", "c++", os.devnull], self.folder).stderr
            levels = re.findall(r'"-O([^"]*)"', jobs)
            found["the optimisation"] = f"-O{levels[-1]}" if levels else "none"
        probe = run([*self.command, *flags, "-c", "quiet.cpp", "-o", "quiet.o"], self.folder)
        if probe.returncode != 0:
            raise Checked(f"{rig.WHOSE['rig']}the compiler could not compile a probe under the flags"
                          f" {shlex.join(flags)}: {probe.stderr.strip()}")
        sections = run([self.objdump, "-h", "quiet.o"], self.folder).stdout
        found["an LTO object"] = "yes" if ".gnu.lto_" in sections else "no"
        found["debug information"] = "yes" if ".debug_info" in sections else "no"
        # LLVM's objdump and readelf show no DWARF, which GNU's readelf does, of an ELF
        # object.
        shown = [run([self.objdump, "--dwarf=info", "quiet.o"], self.folder).stdout]
        for readelf in filter(None, (self.readelf, shutil.which("readelf"))):
            shown.append(run([readelf, "--debug-dump=info", "quiet.o"], self.folder).stdout)
        dwarf = re.search(r"Version:\s+(\d+)", "".join(shown))
        found["the DWARF version"] = dwarf.group(1) if dwarf else "none"
        said = run([*self.command, *flags, "-fsyntax-only", "warned.cpp"], self.folder).stderr
        for line in said.splitlines():
            for name in re.findall(r"\[-W(?:error=)?([\w+-]+)\]", line):
                kind = "an error" if " error: " in line or "-Werror=" in line else "a warning"
                found[f"the warning -W{name}"] = kind
        self.seen[key] = found
        return found

    def program(self, flags, link_flags):
        """A probe program that the flags and the link flags make, with the debug
        information that tells whether its link optimised it as a whole."""
        made = run([*self.command, "-g", *flags, "quiet.cpp", "-o", "probe", *link_flags], self.folder)
        if made.returncode != 0:
            raise Checked(f"{rig.WHOSE['rig']}the compiler could not make a probe program under the"
                          f" flags {shlex.join(flags + link_flags)}: {made.stderr.strip()}")
        return os.path.join(self.folder, "probe")


def program_has(readelf, path, folder):
    """What an ELF program file has of what a link can give, by readelf; None for a file
    that is no ELF one."""
    shown = run([readelf, "--dynamic", "--program-headers", "--notes", "--wide", path], folder)
    if shown.returncode != 0 or "ELF" not in run([readelf, "-h", path], folder).stdout:
        return None
    text = shown.stdout
    has = {"GNU_RELRO": "yes" if "GNU_RELRO" in text else "no",
           "IBT": "yes" if re.search(r"x86 feature:.*\bIBT\b", text) else "no",
           "SHSTK": "yes" if re.search(r"x86 feature:.*\bSHSTK\b", text) else "no"}
    # A program with no dynamic section, a static one, binds nothing lazily.
    if "no dynamic section" not in text and "There is no dynamic section" not in text:
        has["BIND_NOW"] = "yes" if re.search(r"\(FLAGS\)[^\n]*BIND_NOW|\(FLAGS_1\)[^\n]* NOW", text) else "no"
    # The code that the link optimised as a whole, as its debug information names it,
    # which GNU's readelf shows, and LLVM's does not.
    producers = "".join(run([tool, "--debug-dump=info", path], folder).stdout
                        for tool in dict.fromkeys(filter(None, (readelf, shutil.which("readelf")))))
    if "DW_AT_producer" in producers:
        has["LTO"] = "yes" if "GNU GIMPLE" in producers else "no"
    return has


def changed(found, base):
    """What found has otherwise than base; what it lacks, as unset."""
    return {key: found.get(key, "unset") for key in found.keys() | base.keys()
            if found.get(key, "unset") != base.get(key, "unset")}


def undone_by(asked, flags, wanted):
    """The words of flags without which what asked answers of them is wanted again."""
    return [word for at, word in enumerate(flags) if asked(flags[:at] + flags[at + 1:]) == wanted]


def needed_for(asked, flags, wanted):
    """The words of flags without which what asked answers of them is no more wanted; not
    those without which the compiler refuses the rest (None)."""
    return [word for at, word in enumerate(flags) if asked(flags[:at] + flags[at + 1:]) not in (wanted, None)]


def check(arguments):
    commands_path, targets, given, given_link = (arguments.commands, arguments.targets, arguments.flags,
                                                 arguments.link_flags)
    program, objdump, readelf = os.path.abspath(arguments.program), arguments.objdump, arguments.readelf
    wanted_flags, wanted_link = shlex.split(given), shlex.split(given_link)
    if not objdump:
        raise Checked(f"{rig.WHOSE['rig']}the build found no objdump, which shows a probe's sections")
    if not os.path.exists(commands_path):
        raise Checked(f"{rig.WHOSE['rig']}the build wrote no {commands_path}")
    with open(commands_path, encoding="utf-8") as file:
        commands = json.load(file)
    folders = [f"CMakeFiles/{target}.dir/" for target in targets.split(",")]
    ours = [entry for entry in commands
            if any(folder in word for folder in folders for word in shlex.split(entry["command"])
                   if re.search(r"\.o(bj)?$", word))]
    if not ours:
        raise Checked(f"{rig.WHOSE['rig']}{commands_path} has no command for an object of {targets}")
    with tempfile.TemporaryDirectory(prefix="person-flags-") as folder:
        compiler = Compiler(shlex.split(ours[0]["command"])[:1], objdump, readelf, folder)
        base = compiler.in_force([])
        wanted = changed(compiler.in_force(wanted_flags), base)
        for entry in ours:
            words = shlex.split(entry["command"])
            compiler.command = words[:1]
            flags = flags_of(words)
            got = compiler.in_force(flags)
            for key, value in sorted(wanted.items()):
                if got.get(key, "unset") != value:
                    def asked(flags, key=key):
                        try:
                            return compiler.in_force(flags).get(key, "unset")
                        except Checked:
                            return None

                    by = undone_by(asked, flags, value)
                    needed = needed_for(asked, wanted_flags, value)
                    raise Checked(
                        f"{entry['file']} was compiled with {' '.join(by) or 'flags'} after"
                        f" {' '.join(needed) or 'the flags'} of the flags \"{given}\" that the build was"
                        f" configured with, which undoes it: the compiler leaves {key}"
                        f" {got.get(key, 'unset')}, where those flags alone make it {value}: {entry['command']}")
        linked = ""
        has = program_has(readelf, program, folder) if readelf else None
        if has is not None:
            probe_base = program_has(readelf, compiler.program([], []), folder)
            probe = program_has(readelf, compiler.program(wanted_flags, wanted_link), folder)
            asked = {key: value for key, value in changed(probe, probe_base).items() if key in has}
            for key, value in sorted(asked.items()):
                if has[key] != value:
                    # The compile's and the link's flags, each without one of its words.
                    # The builder's words without which a probe program lacks it, each
                    # taken out of both the compile's flags and the link's.
                    def linked_has(words, key=key):
                        try:
                            made = compiler.program([word for word in wanted_flags if word in words],
                                                    [word for word in wanted_link if word in words])
                            return program_has(readelf, made, folder).get(key)
                        except Checked:
                            return None

                    needed = needed_for(linked_has, list(dict.fromkeys(wanted_flags + wanted_link)), value)
                    raise Checked(f"{program} has {key} {has[key]}, where {' '.join(needed) or 'the flags'}"
                                  " of the flags that the build was configured with give a probe program"
                                  f" {key} {value}: \"{given}\" and \"{given_link}\"")
            linked = f"; the program file has what they give a program: {', '.join(sorted(asked)) or 'nothing of its own'}"
        elif os.path.exists(program):
            linked = "; the program file is no ELF one, which readelf reads"
    return (f"{len(ours)} objects compiled with \"{given}\" left in force, as the compiler says:"
            f" {len(wanted)} of its answers{linked}")


def main(words):
    parser = argparse.ArgumentParser(usage=__doc__)
    for name in ("commands", "targets", "flags", "link-flags", "program", "objdump", "readelf"):
        parser.add_argument(f"--{name}", required=True)
    arguments = parser.parse_args(words)
    os.environ["LC_ALL"] = "C.UTF-8"
    os.environ.pop("LANGUAGE", None)
    try:
        print(f"ok   {check(arguments)}", flush=True)
        return 0
    except Checked as failed:
        print(f"FAIL {failed}", flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
