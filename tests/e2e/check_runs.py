#!/usr/bin/python3
"""Reads the records that tests/e2e/launch_app left for one end-to-end script and tells whether
the application and its processes ended cleanly. Prints what went wrong and exits 1 if anything
did (the records are then kept), else removes them and exits 0.

Usage: check_runs.py <records folder> <quillmarch-studio binary>

A run fails the script when the application died by a signal, ended with a non-zero status,
left no record of its end, or reported a sanitizer's error, and when a process of it died: a
web process (the shell's own line "the page's web process crashed", or "ran out of memory",
while the application lived, or a signal after it), the network process (ended while the
application lived, or by a signal after it), or any process whose core dump lies in the run's
folder. Each death is named by its pid; a script that causes deaths itself declares the pid of
each process it ends, before it ends it (desktop.declare_death, a line per pid in the file
`declared-deaths` of its records folder), and only the deaths of other pids fail it. A shell
line counts as the death of a web process that ended while the application lived, a declared
one first. Each core dump of a failed run gets the backtrace of every thread, printed and kept
beside it as `{core}.backtrace.txt`, and is named as the application's or a web process's by
the program that wrote it."""

import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import DECLARED_DEATHS, NETWORK_PROCESS_NAME, WEB_PROCESS_NAME  # noqa: E402

SANITIZER = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")
WEB_PROCESS_LINE = re.compile(r"quillmarch-studio: the page's web process (crashed|ran out of memory).*")
APP_NAME = "quillmarch-stud"
END_SECONDS = 90
PRINTED_LINES = 150


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def declared_deaths(records):
    """The pids that the script declared it would end itself."""
    declared = set()
    for line in read(os.path.join(records, DECLARED_DEATHS)).split():
        if line.isdigit():
            declared.add(int(line))
        else:
            print(f"run_e2e: {DECLARED_DEATHS} holds {line!r}, not a pid")
    return declared


def wait_for_end(run):
    """The application and what it left behind may still be on their way out."""
    path = os.path.join(run, "end.json")
    deadline = time.monotonic() + END_SECONDS
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.1)
    try:
        return json.loads(read(path))
    except ValueError:
        return None


def core_program(core, app):
    """The program that wrote `core`, as the core itself names it."""
    described = subprocess.run(["file", "-b", core], capture_output=True, text=True,
                               timeout=60).stdout
    found = re.search(r"execfn: '([^']*)'", described) or re.search(r"from '([^' ]*)", described)
    program = found.group(1) if found else ""
    if os.path.basename(program) == os.path.basename(app):
        return app
    return program


def backtrace(core, app):
    program = core_program(core, app)
    if program == app:
        whose = "quillmarch-studio"
    elif os.path.basename(program) == "WebKitWebProcess":
        whose = "the web process"
    elif os.path.basename(program) == "WebKitNetworkProcess":
        whose = "the network process"
    else:
        whose = f"another program ({program or 'unknown'})"
    command = ["gdb", "-q", "-nx", "-batch", "-iex", "set auto-load safe-path /",
               "-ex", "thread apply all bt"]
    if program and os.path.exists(program):
        command.append(program)
    try:
        traced = subprocess.run([*command, core], capture_output=True, text=True, timeout=600)
        text = traced.stdout + traced.stderr
    except (OSError, subprocess.TimeoutExpired) as error:
        text = f"gdb could not read it: {error}\n"
    with open(core + ".backtrace.txt", "w", encoding="utf-8") as f:
        f.write(text)
    lines = text.splitlines()
    shown = "\n".join(lines[:PRINTED_LINES])
    more = f"\n... ({len(lines) - PRINTED_LINES} more lines in {core}.backtrace.txt)" \
        if len(lines) > PRINTED_LINES else ""
    return f"core dump of {whose}: {core}\n{shown}{more}"


def kind_of(name):
    if name == WEB_PROCESS_NAME:
        return "a web process"
    if name == NETWORK_PROCESS_NAME:
        return "the network process"
    if name == APP_NAME:
        return "the application"
    return f"a process ({name})"


def check_run(run, app, declared):
    """Answers (faults, deaths) of one run of the application; each death is (pid, whose, what)."""
    faults = []
    deaths = []
    stderr = read(os.path.join(run, "stderr.log"), "rb").decode("utf-8", "replace")
    end = wait_for_end(run)
    if end is None:
        faults.append(f"run_e2e: how the application of {run} ended was not recorded "
                      "(its launcher was killed)")
        end = {}
    elif "signal" in end:
        if end["pid"] in declared:
            deaths.append((end["pid"], "the application",
                           f"quillmarch-studio ({end['pid']}) died of signal {end['signal']}"))
        else:
            faults.append(f"quillmarch-studio died of signal {end['signal']}")
    elif end.get("exit") != 0:
        faults.append(f"quillmarch-studio ended with exit status {end.get('exit')}")
    if SANITIZER.search(stderr):
        faults.append(f"quillmarch-studio: a sanitizer reported an error ({run}/stderr.log)")

    ended = end.get("ended_while_running", [])
    # The shell's lines tell that a web process died, not which: each is the death of one that
    # ended while the application ran, a declared one first.
    web = sorted((p["pid"] for p in ended if p["name"] == WEB_PROCESS_NAME),
                 key=lambda pid: pid not in declared)
    for line in WEB_PROCESS_LINE.finditer(stderr):
        pid = web.pop(0) if web else None
        deaths.append((pid, "a web process", f"{WEB_PROCESS_NAME} ({pid or 'its pid not seen'}) "
                                             f"while the application ran: {line.group(0)}"))
    for process in ended:
        if process["name"] == NETWORK_PROCESS_NAME:
            deaths.append((process["pid"], "the network process",
                           f"{NETWORK_PROCESS_NAME} ({process['pid']}) ended while the "
                           "application ran"))
    for orphan in end.get("orphans", []):
        if orphan.get("killed"):
            faults.append(f"{orphan['name']} ({orphan['pid']}) did not end within 60 s of the "
                          "application")
        elif "signal" in orphan:
            what = (f"{orphan['name']} ({orphan['pid']}) died of signal {orphan['signal']}"
                    f"{' with a core dump' if orphan.get('core') else ''} after the application")
            if orphan["name"] in (WEB_PROCESS_NAME, NETWORK_PROCESS_NAME) or \
                    orphan["pid"] in declared:
                deaths.append((orphan["pid"], kind_of(orphan["name"]), what))
            else:
                faults.append(f"a process that quillmarch-studio left behind: {what}")
    # A core dump is a death of its own unless one above names its pid already.
    named = {pid for pid, _, _ in deaths} | {end.get("pid")}
    for core in end.get("cores", []):
        pid = core.get("pid")
        if pid in named and pid is not None:
            continue
        deaths.append((pid, kind_of(core.get("name", "?")),
                       f"{core.get('name', '?')} ({pid}) died of signal {core.get('signal', '?')}"
                       f" with a core dump, {run}/{core['file']}"))
    return faults, deaths


def main():
    records, app = sys.argv[1], os.path.abspath(sys.argv[2])
    runs = sorted(os.path.join(records, name) for name in os.listdir(records)
                  if name.startswith("run-"))
    declared = declared_deaths(records)
    faults = []
    undeclared = 0
    total = 0
    troubled = []
    for run in runs:
        run_faults, deaths = check_run(run, app, declared)
        faults += run_faults
        for pid, whose, what in deaths:
            total += 1
            if pid in declared:
                print(f"run_e2e: a death that the test declared: {run}: {what}")
                continue
            undeclared += 1
            print(f"run_e2e: {whose} of quillmarch-studio died: {run}: {what}")
        if run_faults or any(pid not in declared for pid, _, _ in deaths):
            troubled.append(run)
    if total or declared:
        print(f"run_e2e: {total} deaths of processes of quillmarch-studio, "
              f"{total - undeclared} declared by the test, {undeclared} undeclared")
    if undeclared:
        faults.append("run_e2e: a process of quillmarch-studio died that the test did not "
                      "declare")
    if not faults:
        shutil.rmtree(records, ignore_errors=True)
        return 0
    for fault in faults:
        print(fault)
    for run in troubled:
        cores = sorted(name for name in os.listdir(run)
                       if re.fullmatch(r"core(\.[\w-]+)?", name))
        for core in cores:
            print(backtrace(os.path.join(run, core), app))
        if not cores:
            print(f"no core dump in {run} (the kernel's core pattern is "
                  f"{read('/proc/sys/kernel/core_pattern').strip()!r})")
        print(f"its error stream ({run}/stderr.log):")
        print("\n".join(read(os.path.join(run, "stderr.log"), "rb")
                        .decode("utf-8", "replace").splitlines()[-40:]))
    print(f"run_e2e: the records are kept in {records}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
