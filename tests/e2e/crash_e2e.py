"""Starts the application, then kills it, or another of its processes, as a crash would: run_e2e
must fail the test with a line that names that death, and show the backtrace of its core dump.
- `app` (or none): the application, with SIGSEGV ("quillmarch-studio died of signal 11");
- `web`: the page's web process, with SIGSEGV ("a web process of quillmarch-studio died");
- `network`: the network process, with SIGABRT ("the network process of quillmarch-studio
  died");
- `missed`: the page's web process, with SIGKILL, after declaring a kill that misses (the pid
  of this script, which lives on): that death is still no declared one.

Usage: crash_e2e.py <quillmarch-studio binary> <output folder> [app | web | network | missed]"""

import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (NETWORK_PROCESS_NAME, application_environment,  # noqa: E402
                     child_processes, declare_death, web_processes)
from webdriver import Driver  # noqa: E402


home = tempfile.mkdtemp(prefix="qmx-crash-")
driver = Driver(os.path.abspath(sys.argv[1]), application_environment(home))
try:
    answer = driver.execute_async("return await qmx.invoke('app.version');")
    assert answer.get("ok"), answer
    pid = driver.app_pid()
    assert pid, "the application's pid was not recorded"
    target = sys.argv[3] if len(sys.argv) > 3 else "app"
    number = signal.SIGSEGV
    if target in ("web", "missed"):
        pid = min(web_processes(pid), default=None)
        assert pid, "the application has no web process"
    elif target == "network":
        pid = min((p for p, name in child_processes(pid).items() if name == NETWORK_PROCESS_NAME),
                  default=None)
        assert pid, "the application has no network process"
        number = signal.SIGABRT
    if target == "missed":
        # The kill the test declares misses its process; the web process dies meanwhile, with
        # no core dump (as under the sanitizers, which keep the application's processes from
        # writing one).
        declare_death(os.getpid())
        number = signal.SIGKILL
    # JavaScriptCore handles SIGSEGV itself: a signal that is none of its own faults puts the
    # default action back, so the next one ends the process as a real fault would.
    for _ in range(20):
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            break
        time.sleep(0.5)
finally:
    driver.quit()
    shutil.rmtree(home, ignore_errors=True)
