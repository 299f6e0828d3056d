"""A small WebDriver client (standard library only) for the end-to-end tests."""

import base64
import glob
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

from desktop import close_windows_of, wait_for


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launch_app")


class Driver:
    """Starts WebKitWebDriver and one session of the application. With QMX_E2E_RECORDS in `env`
    (run_e2e sets it), the application starts through the launcher that records how it ended."""

    def __init__(self, app, env, timeout=90):
        self.records = env.get("QMX_E2E_RECORDS")
        self.run = None
        if self.records:
            env = dict(env, QMX_E2E_APP=os.path.abspath(app))
            app = LAUNCHER
            earlier = set(glob.glob(os.path.join(self.records, "run-*")))
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._request("GET", "/status", timeout=2)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.process.kill()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": []}}}}
        self.session = self._request("POST", "/session", caps, timeout=timeout)["sessionId"]
        if self.records:
            runs = set(glob.glob(os.path.join(self.records, "run-*"))) - earlier
            self.run = runs.pop() if len(runs) == 1 else None

    def app_pid(self):
        """The pid of the application this session started through the launcher, else None."""
        try:
            with open(os.path.join(self.run, "pid"), encoding="utf-8") as f:
                return int(f.read())
        except (TypeError, OSError, ValueError):
            return None

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            payload = json.loads(error.read() or b"{}").get("value", {})
            raise WebDriverError(f"{error.code} {payload.get('error')}: {payload.get('message')}")

    def command(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=20):
        """Runs `script` as an async function body: its resolved value comes back."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async (...args) => {" + script + "})(...Array.from(arguments).slice(0, -1))"
                   ".then((value) => done({ok: true, value}),"
                   " (error) => done({ok: false, error: String(error && error.message !== undefined"
                   " ? error.message : error)}));")
        self.command("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.command("POST", "/execute/async", {"script": wrapped, "args": list(args)},
                            timeout=timeout + 10)

    def find(self, css):
        """The reference of the first element matching the selector `css`."""
        return self.command("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        """Clicks the first element matching `css` as a user would (it must be visible)."""
        self.command("POST", f"/element/{self.find(css)}/click", {})

    def screenshot(self):
        """The window's content as PNG bytes."""
        return base64.b64decode(self.command("GET", "/screenshot"))

    def quit(self):
        try:
            self._request("DELETE", f"/session/{self.session}", timeout=10)
        except (OSError, WebDriverError):
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        # The display must outlive the application: a web process that it starts meanwhile and
        # that finds no display takes the application down with it. A session that the page's
        # death ended leaves the application running: its window is closed as a user closes it.
        if self.run:
            ended = lambda: os.path.exists(os.path.join(self.run, "end.json"))  # noqa: E731
            if not wait_for(ended, 5) and self.app_pid():
                close_windows_of(self.app_pid())
            wait_for(ended, 90)
