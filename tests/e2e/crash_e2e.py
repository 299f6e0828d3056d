"""Starts the application, then kills it, or with `web` its page's web process, with SIGSEGV as a
crash would: run_e2e must report "quillmarch-studio died of signal 11", or "a web process of
quillmarch-studio died", with the backtrace of the core dump.

Usage: crash_e2e.py <quillmarch-studio binary> <output folder> [web]"""

import glob
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import application_environment, wait_for, web_processes  # noqa: E402
from webdriver import Driver  # noqa: E402


home = tempfile.mkdtemp(prefix="qmx-crash-")
driver = Driver(os.path.abspath(sys.argv[1]), application_environment(home))
try:
    answer = driver.execute_async("return await qmx.invoke('app.version');")
    assert answer.get("ok"), answer
    pid_files = wait_for(lambda: glob.glob(os.path.join(os.environ["QMX_E2E_RECORDS"], "run-*", "pid")))
    assert len(pid_files) == 1, pid_files
    with open(pid_files[0], encoding="utf-8") as f:
        pid = int(f.read())
    if sys.argv[3:] == ["web"]:
        pid = min(web_processes(pid), default=None)
        assert pid, "the application has no web process"
    # JavaScriptCore handles SIGSEGV itself: a signal that is none of its own faults puts the
    # default action back, so the next one ends the process as a real fault would.
    for _ in range(20):
        try:
            os.kill(pid, signal.SIGSEGV)
        except ProcessLookupError:
            break
        time.sleep(0.5)
finally:
    driver.quit()
    shutil.rmtree(home, ignore_errors=True)
