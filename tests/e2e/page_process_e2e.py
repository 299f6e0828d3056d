"""The page's web process dying at every load: the shell loads the page again three times within
the minute, then stops with one message box, which offers to load the page again.
The test kills the web process itself and declares each death to run_e2e.

Usage: page_process_e2e.py <quillmarch-studio binary> <output folder>"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (application_environment, declare_death, visible_windows,  # noqa: E402
                     wait_for, web_processes)
from webdriver import Driver  # noqa: E402

APP = os.path.abspath(sys.argv[1])
RECORDS = os.environ.get("QMX_E2E_RECORDS", "")
DEATHS = 4
RELOADED = "quillmarch-studio: the page's web process crashed; loading the page again"
GIVEN_UP = ("quillmarch-studio: the page's web process crashed; it was loaded again 3 times "
            "within a minute, so it is not loaded again")


def started(pid):
    """Whether the web process `pid` has started its event dispatching thread."""
    for comm in glob.glob(f"/proc/{pid}/task/*/comm"):
        try:
            with open(comm, encoding="utf-8") as f:
                if f.read().strip() == "EventDispatcher":
                    return True
        except OSError:
            continue
    return False


@unittest.skipUnless(RECORDS, "needs the launcher's records (run it through run_e2e)")
class PageProcessDeaths(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qmx-page-process-")
        self.driver = Driver(APP, application_environment(self.home))

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_reloads_are_limited_and_the_last_death_is_told_once(self):
        self.assertEqual(self.driver.execute_async("return await qmx.invoke('app.version')"),
                         {"ok": True, "value": "0.3.0"})
        run = self.driver.run
        app_pid = self.driver.app_pid()
        main_window = visible_windows("^Quillmarch Studio$")
        self.assertEqual(len(main_window), 1, main_window)
        killed = set()
        for death in range(DEATHS):
            # Each new process is ended once it has started up: one that dies before it has told
            # WebKit its own id takes the application down with it, inside WebKit.
            current = wait_for(lambda: {pid for pid in web_processes(app_pid) - killed
                                        if started(pid)}, timeout=30)
            self.assertTrue(current, f"no web process to end before death {death + 1}")
            for pid in current:
                declare_death(pid)
                os.kill(pid, signal.SIGKILL)
            killed |= current
        # The last death loads nothing again.
        self.assertFalse(wait_for(lambda: web_processes(app_pid) - killed, timeout=5))
        boxes = wait_for(lambda: len(visible_windows("^Quillmarch Studio$") - main_window) == DEATHS,
                         timeout=10)
        self.assertTrue(boxes, visible_windows("^Quillmarch Studio$"))

        with open(os.path.join(run, "stderr.log"), encoding="utf-8", errors="replace") as f:
            lines = [line.strip() for line in f if "web process" in line]
        self.assertEqual(lines, [RELOADED] * 3 + [GIVEN_UP])
        # The window still closes as the user closes it.
        subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(__file__),
                                                         "close_window.py"), *main_window],
                       check=True, timeout=20)
        self.assertTrue(wait_for(lambda: not os.path.exists(f"/proc/{app_pid}"), timeout=30),
                        "the application did not end when its window was closed")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
