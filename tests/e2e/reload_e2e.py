"""The page's own process killed three times during a batch in the real window: each time the
shell loads the page again, and the page comes back with the running batch (its rows, its
progress and its Cancel) and with the form as the user left it; Cancel then stops the batch, or
the batch ends, with its own status line. The batch runs through a local OpenAI stand-in that
takes 300 to 800 ms a call.

Usage: reload_e2e.py <quillmarch-studio binary> <output folder> [corpus folder]"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop import (IDENTIFIER, child_processes, close_windows_of, confirm,  # noqa: E402
                     declare_death, visible_windows, wait_for, web_processes, xdotool)
from openai_stand_in import StandIn, pick_folder, serve, stand_in_environment  # noqa: E402
from webdriver import LAUNCHER, Driver, WebDriverError, free_port  # noqa: E402

APP = os.path.abspath(sys.argv[1])
OUTPUT = os.path.abspath(sys.argv[2])
CORPUS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")
DOCUMENT = os.path.join(CORPUS, "pptx", "pypptx__txt-text.pptx")
LANGUAGES = ["German", "Italian", "Japanese"]
MESSAGE_BOX = "^Quillmarch Studio$"
KILLS = 3
CANCELLED = ("Batch cancelled. Finished files were kept, and Resume will continue the remaining "
             "queued jobs.", "Batch cancelled before starting the next file.")


class SlowOpenAi(StandIn):
    """Echoes each chat request's text after 300 to 800 ms."""

    def do_POST(self):
        request = self.read_request()
        time.sleep(random.uniform(0.3, 0.8))
        self.echo(request)


class AttachedDriver(Driver):
    """WebDriver sessions of an application that this test starts itself. WebKitWebDriver ends
    its session when the page's process dies, and a driver that started the application would end
    it with the session; this one reaches the application through WebKit's remote inspector
    (WEBKIT_INSPECTOR_SERVER) instead, so that a new session can be opened on the same window
    after each death of the page's process."""

    def __init__(self, app, env, timeout=90):
        inspector = f"127.0.0.1:{free_port()}"
        env = dict(env, WEBKIT_INSPECTOR_SERVER=inspector)
        command = [app]
        if env.get("QMX_E2E_RECORDS"):
            env["QMX_E2E_APP"] = app
            command = [LAUNCHER]
        self.application = subprocess.Popen(command, env=env)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", f"--target={inspector}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.timeout = timeout
        self.session = None
        # The application's end is waited for by quit(), through its process.
        self.run = None
        if not wait_for(self.open_session, timeout, step=0.5):
            self.quit()
            raise WebDriverError("no WebDriver session reached the application")

    def open_session(self):
        """Opens a new session on the running application unless the current one still
        answers; answers whether there is one. The driver lets go of a session that the page's
        death ended only once it is asked for it."""
        if self.session is not None:
            try:
                self.command("GET", "/title", timeout=10)
                return True
            except (OSError, WebDriverError):
                self.session = None
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {}}}}
        try:
            self.session = self._request("POST", "/session", caps, timeout=self.timeout)["sessionId"]
            return True
        except (OSError, WebDriverError, TypeError, KeyError):
            return False

    def app_pid(self):
        """The application's process: the launcher's child, or the process started itself."""
        pending = [self.application.pid]
        while pending:
            pid = pending.pop()
            if executable(pid) == os.path.realpath(APP):
                return pid
            pending.extend(child_processes(pid))
        return None

    def quit(self):
        # A session of a driver that did not start the application leaves it running: its
        # window is closed as a user closes it, and the application ends with it.
        pid = self.app_pid()
        super().quit()
        if pid is not None:
            close_windows_of(pid)
        try:
            self.application.wait(timeout=30)
            return
        except subprocess.TimeoutExpired:
            pass
        self.application.terminate()
        try:
            self.application.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.application.kill()


def executable(pid):
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return ""


class Reload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.openai = serve(SlowOpenAi)
        cls.home = tempfile.mkdtemp(prefix="qmx-reload-")
        os.makedirs(os.path.join(cls.home, "data", IDENTIFIER))
        env = stand_in_environment(cls.home, cls.openai)
        cls.driver = AttachedDriver(APP, env)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.openai.shutdown()
        shutil.rmtree(cls.home, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def booted(self, timeout=60):
        return wait_for(lambda: self.js("return document.readyState === 'complete' && "
                                        "document.getElementById('languagesMetric').textContent "
                                        "!== '0'"), timeout)

    def application(self):
        pid = self.driver.app_pid()
        self.assertIsNotNone(pid, "the application's process was not found")
        return pid

    def web_process(self):
        """The page's process: the application's one web process."""
        found = web_processes(self.application())
        self.assertEqual(len(found), 1, f"web processes of the application: {found}")
        return found.pop()

    def form(self):
        return self.js("""
            const value = (id) => document.getElementById(id).value;
            return {files: state.files.slice(), languages: selectedLanguages(),
                    apiKey: value('apiKey'), provider: value('provider'),
                    outputRoot: value('outputRoot'), customPrompt: value('customPrompt'),
                    safeMode: document.getElementById('safeMode').checked};""")

    def running_controls(self):
        return self.js("""
            const cancel = document.getElementById('cancelBatch');
            return {translate: document.getElementById('translate').disabled,
                    cancel: !cancel.classList.contains('hidden') && !cancel.disabled,
                    rows: document.querySelectorAll('#jobTable .job-row').length,
                    status: document.getElementById('batchStatus').textContent};""")

    def close_message_box(self, before):
        box = wait_for(lambda: visible_windows(MESSAGE_BOX) - before, 30)
        self.assertEqual(len(box), 1, "no message box told that the page was loaded again")
        window = box.pop()
        xdotool("windowfocus", "--sync", window)
        self.assertTrue(confirm(window, MESSAGE_BOX), "the message box stayed open")

    def test_the_page_keeps_its_batch_and_its_form_through_three_deaths_of_its_process(self):
        self.assertTrue(self.booted(), "the page did not finish starting")
        folder = os.path.join(self.home, "work")
        os.makedirs(folder)
        documents = []
        for index in range(4):
            documents.append(os.path.join(folder, f"deck {index}.pptx"))
            shutil.copyfile(DOCUMENT, documents[-1])
        # The folder becomes the page's through the native dialog, as a pick by the user.
        self.assertEqual(pick_folder(self.driver, folder), {"ok": True, "value": folder})

        # The form as a user fills it in; each change reaches the page's handlers.
        self.js("""
            const set = (id, value) => {
              const field = document.getElementById(id);
              if (field.type === 'checkbox') field.checked = value; else field.value = value;
              field.dispatchEvent(new Event('change', {bubbles: true}));
            };
            for (const box of document.querySelectorAll('#languageList input')) {
              box.checked = arguments[1].includes(box.value);
              box.dispatchEvent(new Event('change', {bubbles: true}));
            }
            set('provider', 'openai');
            set('apiKey', 'sk-e2e-reload');
            set('outputRoot', arguments[2]);
            set('customPrompt', 'Keep product names.');
            set('safeMode', false);
            addFiles(arguments[0]);""", documents, LANGUAGES, folder)
        form = self.form()
        self.assertEqual(form["files"], documents)
        self.driver.click("#translate")
        self.assertTrue(wait_for(lambda: self.running_controls()["status"].startswith(
            "Working on"), 60), self.running_controls())

        total = len(documents) * len(LANGUAGES)
        for kill in range(1, KILLS + 1):
            web = self.web_process()
            before = visible_windows(MESSAGE_BOX)
            # The deaths this test causes itself are no crash.
            declare_death(web)
            os.kill(web, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: web not in child_processes(self.application()), 30))
            self.close_message_box(before)
            self.assertTrue(wait_for(self.driver.open_session, 60, step=0.5),
                            f"kill {kill}: no new session reached the window")
            self.assertTrue(self.booted(), f"kill {kill}: the page did not start again")
            # The page loaded again shows the batch running, with its rows and its Cancel.
            shown = wait_for(lambda: (lambda c: c["rows"] == total and c["cancel"] and c["translate"]
                                      and c["status"].startswith("Working on"))(
                                          self.running_controls()), 30)
            self.assertTrue(shown, f"kill {kill}: {self.running_controls()}")
            self.assertEqual(self.form(), form, f"kill {kill}")
            self.js("document.getElementById('progressBar').scrollIntoView({block: 'center'})")
            self.save_screenshot(f"reload-{kill}.png")
            time.sleep(1.5)

        self.driver.click("#cancelBatch")
        ended = wait_for(lambda: not self.running_controls()["translate"], 60)
        self.assertTrue(ended, f"the batch did not end: {self.running_controls()}")
        status = self.running_controls()["status"]
        print(f"\nthe batch ended: {status}", file=sys.stderr)
        self.assertTrue(status in CANCELLED or status.startswith("Finished "), status)
        self.assertFalse(self.running_controls()["cancel"])
        self.assertEqual(self.form(), form)
        self.js("document.getElementById('progressBar').scrollIntoView({block: 'center'})")
        self.save_screenshot("reload-ended.png")

    def save_screenshot(self, name):
        self.driver.execute_async("await new Promise((painted) => requestAnimationFrame("
                                  "() => requestAnimationFrame(painted)));")
        with open(os.path.join(OUTPUT, name), "wb") as f:
            f.write(self.driver.screenshot())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"], failfast=True)
