"""Helpers of the end-to-end tests for the virtual display: waits, xdotool, native windows, the
application's web processes."""

import glob
import os
import subprocess
import sys
import time

IDENTIFIER = "com.quillmarch.studio"


def wait_for(condition, timeout=10, step=0.05):
    """Polls `condition` until it answers something true or `timeout` seconds pass; answers its
    last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def xdotool(*args, check=True):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)
    if check and result.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(args)} failed: {result.stderr}")
    return result.stdout.split()


def visible_windows(name):
    return set(xdotool("search", "--onlyvisible", "--name", name, check=False))


def application_environment(home):
    """The environment of one run of the application with every folder of its own under `home`:
    a fresh data folder (`home`/data), configuration and cache, and no Wayland display."""
    env = dict(os.environ, QMX_WEBVIEW_AUTOMATION="1", GSETTINGS_BACKEND="memory",
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    env.pop("WAYLAND_DISPLAY", None)
    return env


def new_window(name, before, timeout=10):
    """The window named `name` that was not among `before` once it shows, else None."""
    appeared = wait_for(lambda: visible_windows(name) - before, timeout)
    if not appeared:
        return None
    window = sorted(appeared)[0]
    xdotool("windowfocus", "--sync", window)
    return window


def type_location(window, text, name, home_first=False, focus="ctrl+l", tries=3):
    """Types `text` into the location field of the file chooser `window` (named `name`) and
    confirms it; answers whether the chooser closed. The chooser takes a confirmation only once
    it has looked the typed path up, so Return is pressed again until it closes; on a busy
    machine a key can be lost, so the field is typed afresh up to `tries` times. A folder chooser
    that shows its recent files takes no typed folder: `home_first` opens the home folder first.
    `focus` is the key that puts the cursor into the field (None where it is there already, as
    in the name field of a save dialog)."""
    for _ in range(tries):
        if home_first:
            xdotool("key", "--window", window, "alt+Home", check=False)
        if focus:
            xdotool("key", "--window", window, focus, check=False)
        xdotool("key", "--window", window, "ctrl+a", check=False)
        xdotool("type", "--window", window, "--delay", "20", text, check=False)
        if confirm(window, name, attempts=10):
            return True
    return False


def confirm(window, name, attempts=20):
    """Presses Return in `window` (named `name`) until it closes; answers whether it did."""
    for _ in range(attempts):
        xdotool("key", "--window", window, "Return", check=False)
        if gone(window, name, timeout=0.5):
            return True
    return False


def gone(window, name, timeout=10):
    """Answers whether `window` (named `name`) has left the screen within `timeout` seconds."""
    return bool(wait_for(lambda: window not in visible_windows(name), timeout))


# The kernel's names of WebKit's processes, which hold 15 characters.
WEB_PROCESS_NAME = "WebKitWebProces"
NETWORK_PROCESS_NAME = "WebKitNetworkPr"
# The file of the records folder in which a test declares the deaths it causes itself.
DECLARED_DEATHS = "declared-deaths"


def child_processes(pid):
    """The processes whose parent is `pid`, as {pid: the kernel's name of the process}. Read from
    the children lists of the process's threads where the kernel keeps them (a few small files,
    cheap enough to read many times a second), else from every process's status."""
    lists = glob.glob(f"/proc/{pid}/task/*/children")
    if not lists:
        return {child: name for child, (name, parent) in process_table().items()
                if parent == pid}
    found = {}
    for path in lists:
        try:
            with open(path, encoding="utf-8") as f:
                children = [int(child) for child in f.read().split()]
        except (OSError, ValueError):
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/comm", encoding="utf-8", errors="replace") as f:
                    found[child] = f.read().rstrip("\n")
            except OSError:
                continue
    return found


def process_table():
    """Every process, as {pid: (the kernel's name of it, its parent's pid)}."""
    table = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat, encoding="utf-8", errors="replace") as f:
                # The name in parentheses may hold blanks: the parent follows the last ')'.
                name, rest = f.read().split(" (", 1)[1].rsplit(") ", 1)
            table[int(stat.split("/")[2])] = (name, int(rest.split()[1]))
        except (OSError, ValueError, IndexError):
            continue
    return table


def close_windows_of(pid):
    """Closes the first visible window of the process `pid` as a user closes it (the others go
    with it)."""
    for window in xdotool("search", "--onlyvisible", "--pid", str(pid), check=False)[:1]:
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "close_window.py"), window],
                       check=False, timeout=20)


def web_processes(app_pid):
    """The pids of the WebKit web processes whose parent is `app_pid`."""
    return {pid for pid, name in child_processes(app_pid).items() if name == WEB_PROCESS_NAME}


def declare_death(pid):
    """Tells run_e2e that the test itself is about to end the process `pid` (of the application
    or one of its web or network processes), so that its death fails nothing. Called once per
    kill, before it, with the pid that is killed."""
    records = os.environ.get("QMX_E2E_RECORDS")
    if records:
        with open(os.path.join(records, DECLARED_DEATHS), "a", encoding="utf-8") as f:
            f.write(f"{pid}\n")
