#!/usr/bin/python3
"""Reads the records that tests/e2e/launch_app left for one end-to-end script and tells whether
the application and its web processes ended cleanly. Prints what went wrong and exits 1 if
anything did (the records are then kept), else removes them and exits 0.

Usage: check_runs.py <records folder> <quillmarch-studio binary>

A run fails the script when the application died by a signal, ended with a non-zero status,
left no record of its end, reported a sanitizer's error, or when a web process of it died: by
the shell's own line "the page's web process crashed" (or "ran out of memory") while the
application lived, or by a signal after it (see launch_app). A script that causes web-process
deaths itself declares how many: it writes the count, a decimal number, into the file
`expected-web-process-deaths` of its records folder ($QMX_E2E_RECORDS) before it causes them;
only the deaths beyond that count, over all of the script's runs, fail it. Each core dump found
gets the backtrace of every thread, printed and kept beside it as `{core}.backtrace.txt`, and
is named as the application's or a web process's by the program that wrote it."""

import json
import os
import re
import shutil
import subprocess
import sys
import time

SANITIZER = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:")
WEB_PROCESS_LINE = re.compile(r"quillmarch-studio: the page's web process (crashed|ran out of memory).*")
EXPECTED = "expected-web-process-deaths"
WEB_PROCESS_NAME = "WebKitWebProces"  # the kernel's process names hold 15 characters
END_SECONDS = 90
PRINTED_LINES = 150


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def expected_deaths(records):
    text = read(os.path.join(records, EXPECTED)).strip()
    if not text:
        return 0
    if not text.isdigit():
        print(f"run_e2e: {EXPECTED} holds {text!r}, not a count")
        return 0
    return int(text)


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


def check_run(run, app):
    """Answers (faults, web-process deaths) of one run of the application."""
    faults = []
    deaths = []
    stderr = read(os.path.join(run, "stderr.log"), "rb").decode("utf-8", "replace")
    end = wait_for_end(run)
    if end is None:
        faults.append(f"run_e2e: how the application of {run} ended was not recorded "
                      "(its launcher was killed)")
    elif "signal" in end:
        faults.append(f"quillmarch-studio died of signal {end['signal']}")
    elif end.get("exit") != 0:
        faults.append(f"quillmarch-studio ended with exit status {end.get('exit')}")
    if SANITIZER.search(stderr):
        faults.append(f"quillmarch-studio: a sanitizer reported an error ({run}/stderr.log)")
    deaths += [f"while the application ran: {m.group(0)}" for m in WEB_PROCESS_LINE.finditer(stderr)]
    for orphan in (end or {}).get("orphans", []):
        if orphan.get("killed"):
            faults.append(f"{orphan['name']} ({orphan['pid']}) did not end within 60 s of the "
                          "application")
        elif "signal" in orphan:
            what = (f"{orphan['name']} ({orphan['pid']}) died of signal {orphan['signal']}"
                    f"{' with a core dump' if orphan.get('core') else ''} after the application")
            if orphan["name"] == WEB_PROCESS_NAME:
                deaths.append(what)
            else:
                faults.append(f"a process that quillmarch-studio left behind: {what}")
    return faults, deaths


def main():
    records, app = sys.argv[1], os.path.abspath(sys.argv[2])
    runs = sorted(os.path.join(records, name) for name in os.listdir(records)
                  if name.startswith("run-"))
    faults = []
    deaths = []
    troubled = []
    for run in runs:
        run_faults, run_deaths = check_run(run, app)
        faults += run_faults
        deaths += [f"{run}: {death}" for death in run_deaths]
        if run_faults or run_deaths:
            troubled.append(run)
    expected = expected_deaths(records)
    for death in deaths:
        print(f"run_e2e: a web process of quillmarch-studio died: {death}")
    if deaths or expected:
        print(f"run_e2e: {len(deaths)} web-process deaths, {expected} declared by the test, "
              f"{max(0, len(deaths) - expected)} undeclared")
    if len(deaths) > expected:
        faults.append("run_e2e: a web process of quillmarch-studio died")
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
