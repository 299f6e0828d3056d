"""End-to-end tests of the real window: the application under Xvfb, driven by WebKitWebDriver.

Usage: shell_e2e.py <quillmarch-studio binary> <output folder> [corpus folder]. Writes window.png
there."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (IDENTIFIER, gone, new_window, type_location,  # noqa: E402
                     visible_windows, wait_for, xdotool)
from openai_stand_in import StandIn, pick_folder, serve, stand_in_environment  # noqa: E402
from webdriver import ELEMENT, Driver  # noqa: E402

APP = os.path.abspath(sys.argv[1])
OUTPUT = os.path.abspath(sys.argv[2])
CORPUS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")
CSP = ("default-src 'self'; connect-src 'none'; img-src 'self' asset:; "
       "style-src 'self' 'unsafe-inline'; script-src 'self'; frame-src 'none'; child-src 'none'")


class SlowOpenAi(StandIn):
    """A stand-in for the OpenAI API whose next chat completion, once `hold` is set, waits that
    many seconds before it answers (with the request's own text)."""
    hold = threading.Event()
    seconds = 12

    def do_POST(self):
        request = self.read_request()
        if SlowOpenAi.hold.is_set():
            SlowOpenAi.hold.clear()
            time.sleep(SlowOpenAi.seconds)
        self.echo(request)


class Shell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.openai = serve(SlowOpenAi)
        cls.home = tempfile.mkdtemp(prefix="qmx-e2e-")
        cls.data = os.path.join(cls.home, "data")
        cls.outside = os.path.join(cls.home, "outside")
        os.makedirs(os.path.join(cls.data, IDENTIFIER))
        os.makedirs(cls.outside)
        cls.driver = Driver(APP, stand_in_environment(cls.home, cls.openai))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.openai.shutdown()
        shutil.rmtree(cls.home, ignore_errors=True)

    def run_js(self, script, *args, timeout=20):
        result = self.driver.execute_async(script, *args, timeout=timeout)
        self.assertIsInstance(result, dict, result)
        return result

    def answer(self, script, *args):
        result = self.run_js(script, *args)
        self.assertTrue(result["ok"], result.get("error"))
        return result.get("value")

    def rejection(self, script, *args):
        result = self.run_js(script, *args)
        self.assertFalse(result["ok"], f"expected a rejection, got {result.get('value')!r}")
        return result["error"]

    def test_window_opens_centred_at_its_size_and_keeps_its_minimum(self):
        rect = self.driver.command("GET", "/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (1360, 880))
        self.assertEqual((rect["x"], rect["y"]), ((1920 - 1360) // 2, (1080 - 880) // 2))
        self.assertEqual(self.answer("return await qmx.invoke('window.title')"), "Quillmarch Studio")

        self.driver.command("POST", "/window/rect", {"width": 800, "height": 600})
        small = self.driver.command("GET", "/window/rect")
        self.assertEqual((small["width"], small["height"]), (1120, 760))
        self.driver.command("POST", "/window/rect", {"width": 1360, "height": 880})
        restored = self.driver.command("GET", "/window/rect")
        self.assertEqual((restored["width"], restored["height"]), (1360, 880))

    def fetch_blocked(self, url):
        return self.answer("""
            const violation = new Promise((resolve) => document.addEventListener(
                'securitypolicyviolation',
                (e) => resolve({uri: e.blockedURI, directive: e.effectiveDirective,
                                policy: e.originalPolicy}), {once: true}));
            let error = 'no error';
            try { await fetch(arguments[0]); } catch (e) { error = String(e); }
            return {error, violation: await violation};""", url)

    def test_page_comes_from_the_app_scheme_under_its_security_policy(self):
        self.assertEqual(self.driver.command("GET", "/url"), "qmx://app/index.html")
        self.assertEqual(self.driver.execute("return location.origin"), "qmx://app")
        # The page holds no policy of its own, so what is enforced came with the response.
        self.assertEqual(
            self.driver.execute("return document.querySelectorAll('meta[http-equiv]').length"), 0)
        self.assertEqual(self.fetch_blocked("https://example.com/")["violation"]["policy"], CSP)

    def test_fetch_to_another_address_is_blocked(self):
        # The page fetches nothing itself (the native side makes every network call): any
        # address, the OpenAI API's and the page's own files included, is refused.
        for url, blocked_uri in [
                ("https://example.com/data.json", "https://example.com/data.json"),
                ("https://api.openai.com/v1/models", "https://api.openai.com/v1/models"),
                ("http://api.openai.com/v1/models", "http://api.openai.com/v1/models"),
                ("/index.html", "qmx://app/index.html")]:
            with self.subTest(url=url):
                self.assertEqual(self.fetch_blocked(url), {
                    "error": "TypeError: Load failed",
                    "violation": {"uri": blocked_uri, "directive": "connect-src", "policy": CSP}})

    def test_service_answers_and_events_reach_listeners_until_unlisten(self):
        self.assertEqual(self.answer("return await qmx.invoke('app.version')"), "0.3.0")
        self.assertEqual(
            self.answer("return await qmx.invoke('path.resolve_directory', {directory: 'app_data'})"),
            os.path.join(self.data, IDENTIFIER))
        events = self.answer("""
            const seen = [];
            const unlisten = await qmx.listen('e2e-ping', (payload) => seen.push(payload));
            await qmx.invoke('event.emit', {event: 'e2e-ping', payload: {n: 1, text: 'é"\\n'}});
            await new Promise((resolve) => {
              const poll = () => (seen.length ? resolve() : setTimeout(poll, 10));
              poll();
            });
            await unlisten();
            await qmx.invoke('event.emit', {event: 'e2e-ping', payload: {n: 2}});
            await qmx.invoke('app.name');
            return seen;""")
        self.assertEqual(events, [{"n": 1, "text": 'é"\n'}])

    def test_a_listener_that_throws_is_reported_and_the_others_still_run(self):
        outcome = self.answer("""
            const seen = [];
            const reported = [];
            const onError = (event) => {
              reported.push(String(event.error));
              event.preventDefault();
            };
            window.addEventListener('error', onError);
            const first = await qmx.listen('e2e-throw', () => { throw new Error('listener failed'); });
            const second = await qmx.listen('e2e-throw', (payload) => seen.push(payload));
            await qmx.invoke('event.emit', {event: 'e2e-throw', payload: 1});
            await new Promise((resolve) => {
              const poll = () => (seen.length ? resolve() : setTimeout(poll, 10));
              poll();
            });
            window.removeEventListener('error', onError);
            await first();
            await second();
            return {seen, reported};""")
        self.assertEqual(outcome, {"seen": [1], "reported": ["Error: listener failed"]})

    def test_unknown_names_are_refused(self):
        self.assertEqual(self.rejection("return await qmx.invoke('no_such_command', {})"),
                         "Command no_such_command not found")
        # A shell service that the permission set does not list.
        self.assertEqual(self.rejection("return await qmx.invoke('menu.set', {})"),
                         "Command menu.set not found")

    def add_frames(self, frames):
        """Adds a frame per (id, address or None, sandbox or None, srcdoc or None) and answers the
        content security policy's refusals meanwhile, as (address, directive)."""
        return self.answer("""
            const refused = [];
            const note = (e) => refused.push([e.blockedURI, e.effectiveDirective]);
            document.addEventListener('securitypolicyviolation', note);
            await Promise.all(arguments[0].map(([id, src, sandbox, srcdoc]) => {
              const frame = document.createElement('iframe');
              frame.id = id;
              if (sandbox !== null) frame.sandbox = sandbox;
              if (src !== null) frame.src = src;
              if (srcdoc !== null) frame.srcdoc = srcdoc;
              // A refused navigation ends in no load event: the frame keeps its empty document.
              const loaded = new Promise((resolve) => {
                frame.addEventListener('load', resolve);
                setTimeout(resolve, 2000);
              });
              document.body.appendChild(frame);
              return loaded;
            }));
            // Each frame with an address is refused by the policy; the reports come on their own.
            const addressed = arguments[0].filter(([, src]) => src !== null).length;
            for (let waited = 0; refused.length < addressed && waited < 3000; waited += 50) {
              await new Promise((resolve) => setTimeout(resolve, 50));
            }
            document.removeEventListener('securitypolicyviolation', note);
            return refused.sort();""", [list(frame) for frame in frames])

    def in_frame(self, frame_id, script, *args):
        """Runs `script` (an async function body) inside the frame `frame_id` of the page."""
        frame = self.driver.find(f"#{frame_id}")
        self.driver.command("POST", "/frame", {"id": {ELEMENT: frame}})
        try:
            return self.answer(script, *args)
        finally:
            self.driver.command("POST", "/frame/parent", {})

    def remove_frames(self, frames):
        self.driver.execute("for (const id of arguments[0]) document.getElementById(id).remove();",
                            [frame[0] for frame in frames])

    def test_a_frame_at_any_address_never_loads(self):
        frames = [("e2e-own", "index.html", None, None),
                  ("e2e-own-sandboxed", "qmx://app/index.html", "allow-scripts", None),
                  ("e2e-elsewhere", "https://example.com/", None, None)]
        try:
            refused = self.add_frames(frames)
            # The frame at the page's own address would share the page's origin: it keeps the
            # empty document it began with, with no script interface of the page.
            own = self.answer("""
                const frame = document.getElementById('e2e-own').contentWindow;
                return {address: frame.location.href, qmx: typeof frame.qmx,
                        markup: frame.document.body ? frame.document.body.innerHTML : ''};""")
        finally:
            self.remove_frames(frames)
        self.assertEqual(refused, [["https://example.com", "frame-src"],
                                   ["qmx://app/index.html", "frame-src"],
                                   ["qmx://app/index.html", "frame-src"]])
        self.assertEqual(own, {"address": "about:blank", "qmx": "undefined", "markup": ""})

    # Inside a frame: the page's calls to save the glossary and read the form, sent with whatever
    # the frame's own window offers (the page's script interface, the relay's event), and
    # whatever comes back within a while. WebDriver writes the frame's script, as page script
    # writing the frame would; the frame's origin is its own.
    CALLS_FROM_A_FRAME = """
        const answers = [];
        document.addEventListener('qmx-native', (e) => answers.push(e.detail));
        const calls = [[1, 'save_glossary', {text: arguments[0]}], [2, 'load_form', {}]];
        for (const [id, name, args] of calls) {
          if (window.qmx) window.qmx.invoke(name, args).then((v) => answers.push(v), () => {});
          document.dispatchEvent(new CustomEvent('qmx-call',
              {detail: JSON.stringify({id, name, args: JSON.stringify(args)})}));
        }
        await new Promise((resolve) => setTimeout(resolve, 1500));
        return {origin: self.origin, qmx: typeof window.qmx, answers};"""

    def test_a_frame_that_page_script_makes_reaches_nothing_of_the_native_side(self):
        glossary = "Quillmarch;Quillmarch e2e glossary\n"
        self.assertIsNone(self.answer(
            "return await qmx.invoke('save_glossary', {text: arguments[0]})", glossary))
        self.assertIsNone(self.answer(
            "return await qmx.invoke('keep_form', {form: {apiKey: 'sk-e2e-frame'}})"))
        # Answers that reach the top frame's document meanwhile, the page's own included.
        self.driver.execute("""
            window.__heard = [];
            document.addEventListener('qmx-native', (e) => window.__heard.push(e.detail));""")
        frames = [("e2e-sandboxed", None, "allow-scripts", "<p>frame</p>"),
                  ("e2e-blank", None, None, None)]
        try:
            self.assertEqual(self.add_frames(frames), [])
            seen = {frame[0]: self.in_frame(frame[0], self.CALLS_FROM_A_FRAME, "overwritten\n")
                    for frame in frames}
            heard = self.driver.execute("return window.__heard")
        finally:
            self.remove_frames(frames)
        self.assertEqual(seen, {"e2e-sandboxed": {"origin": "null", "qmx": "undefined",
                                                  "answers": []},
                                "e2e-blank": {"origin": "qmx://app", "qmx": "undefined",
                                              "answers": []}})
        self.assertEqual(heard, [])
        # The glossary is as the page saved it, and the page itself is answered as before.
        self.assertEqual(self.answer("return await qmx.invoke('load_glossary')"), glossary)
        self.answer("return await qmx.invoke('save_glossary', {text: ''})")

    def test_the_top_frame_stays_on_the_page_by_every_route(self):
        self.driver.execute("window.__stayed = true;")
        for route in ["location.href = 'about:blank'",
                      "location.href = 'about:srcdoc'",
                      "location.replace('about:blank')",
                      "window.open('about:blank', '_top')",
                      "window.open('about:blank', '_self')",
                      "window.open('https://example.com/', '_top')",
                      "const a = document.createElement('a'); a.href = 'about:blank';"
                      " document.body.appendChild(a); a.click(); a.remove()"]:
            with self.subTest(route=route):
                self.driver.execute(route)
                time.sleep(0.5)
                self.assertEqual(self.driver.command("GET", "/url"), "qmx://app/index.html")
                # The same document, not one loaded again, and it answers.
                self.assertEqual(self.answer(
                    "return [window.__stayed, await qmx.invoke('app.version')]"), [True, "0.3.0"])

    def test_reads_stay_inside_the_application_folders(self):
        inside = os.path.join(self.data, IDENTIFIER, "note.txt")
        with open(inside, "w", encoding="utf-8") as f:
            f.write("inside")
        secret = os.path.join(self.outside, "secret.txt")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("outside")
        link = os.path.join(self.data, IDENTIFIER, "link.txt")
        if not os.path.lexists(link):
            os.symlink(secret, link)

        self.assertEqual(self.answer("return await qmx.fs.readTextFile(arguments[0])", inside),
                         "inside")
        read = "return await qmx.fs.readTextFile(arguments[0])"
        refused = ("Reading {} is not allowed: it is outside the application's folders and was "
                   "not picked in an open dialog")
        self.assertEqual(self.rejection(read, secret), refused.format(secret))
        self.assertEqual(self.rejection(read, link), refused.format(link))
        climbing = os.path.join(self.data, IDENTIFIER, "..", "..", "outside", "secret.txt")
        self.assertEqual(self.rejection(read, climbing),
                         f'The path {climbing} holds a ".." component')

    def test_a_file_picked_in_the_open_dialog_becomes_readable(self):
        picked = os.path.join(self.outside, "glossary.csv")
        with open(picked, "w", encoding="utf-8") as f:
            f.write("Quillmarch;Quillmarch\n")
        read = "return await qmx.fs.readTextFile(arguments[0])"
        self.assertTrue(self.rejection(read, picked).startswith("Reading "))

        before = visible_windows("Import e2e")
        self.driver.execute("window.__opened = qmx.dialog.open({title: 'Import e2e', "
                            "defaultPath: arguments[0], filters: [{name: 'Text', "
                            "extensions: ['txt', 'csv']}]});", self.outside)
        window = new_window("Import e2e", before)
        self.assertTrue(window, "the open dialog did not open")
        self.assertTrue(type_location(window, "glossary.csv", "Import e2e"))
        self.assertEqual(self.answer("return await window.__opened"), picked)
        self.assertEqual(self.answer(read, picked), "Quillmarch;Quillmarch\n")
        # Only what was picked: its neighbour stays out of reach.
        self.assertTrue(self.rejection(read, os.path.join(self.outside, "secret.txt"))
                        .startswith("Reading "))

    def test_writes_only_at_a_path_picked_in_the_save_dialog(self):
        target = os.path.join(self.outside, "export.txt")
        write = "return await qmx.fs.writeTextFile(arguments[0], arguments[1])"
        refused = "Writing {} is not allowed: it was not picked in a save dialog"
        self.assertEqual(self.rejection(write, target, "x"), refused.format(target))
        self.assertFalse(os.path.exists(target))

        before = visible_windows("Export e2e")
        self.driver.execute("window.__saved = qmx.dialog.save({title: 'Export e2e', "
                            "defaultPath: arguments[0], filters: [{name: 'Text', "
                            "extensions: ['txt']}]});", target)
        window = new_window("Export e2e", before)
        self.assertTrue(window, "the save dialog did not open")
        xdotool("key", "--window", window, "Return")
        self.assertEqual(self.answer("return await window.__saved"), target)

        self.assertIsNone(self.answer(write, target, "glossary line\n"))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "glossary line\n")
        sibling = os.path.join(self.outside, "other.txt")
        self.assertEqual(self.rejection(write, sibling, "x"), refused.format(sibling))
        # What a save dialog picked is for writing, not reading.
        self.assertTrue(self.rejection("return await qmx.fs.readTextFile(arguments[0])", target)
                        .startswith("Reading "))

    def drag(self, points):
        """Presses on the drag source at (100, 100), moves through `points` and releases."""
        xdotool("mousemove", "--sync", "100", "100")
        xdotool("mousedown", "1")
        for x, y in points:
            xdotool("mousemove", "--sync", str(x), str(y))
            time.sleep(0.05)  # paces the motion events, as a hand would
        xdotool("mouseup", "1")

    def drag_events(self, last_type):
        def seen():
            events = self.driver.execute("return window.__drops")
            return events if events and events[-1]["type"] == last_type else None
        events = wait_for(seen)
        self.driver.execute("window.__drops = [];")
        return events

    def test_drags_over_the_window_are_reported_and_drops_name_full_paths(self):
        dropped = os.path.join(self.outside, "deck one.pptx")
        with open(dropped, "wb") as f:
            f.write(b"PK")
        self.answer("""
            window.__drops = [];
            window.__stopDrops = await qmx.onDragDrop((event) => window.__drops.push(event));""")
        source = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "drag_source.py"),
             dropped], stdout=subprocess.PIPE, text=True)
        into_window = [(110, 110), (140, 140), (300, 250), (600, 400), (900, 500), (960, 540)]
        try:
            self.assertEqual(source.stdout.readline().strip(), "ready")
            source.stdout.close()
            # Over the window and out onto the bare screen: no drop.
            self.drag(into_window + [(600, 600), (250, 800), (150, 1000)])
            left = self.drag_events("leave")
            self.drag(into_window)
            drops = self.drag_events("drop")
        finally:
            source.terminate()
            source.wait(timeout=10)
            self.answer("await window.__stopDrops();")
        self.assertEqual(left, [{"type": "over", "paths": []}, {"type": "leave", "paths": []}])
        self.assertEqual(drops, [{"type": "over", "paths": []},
                                 {"type": "drop", "paths": [dropped]}])
        # The drop did not navigate the page away.
        self.assertEqual(self.driver.command("GET", "/url"), "qmx://app/index.html")
        # What was dropped is the user's choice: the page may read it now, as a picked file.
        self.assertEqual(self.answer("return await qmx.fs.readTextFile(arguments[0])", dropped),
                         "PK")

    def test_alert_shows_a_message_box_without_waiting(self):
        before = visible_windows("^Quillmarch Studio$")
        started = time.monotonic()
        self.assertEqual(self.driver.execute("alert('Report ready:\\n/tmp/x'); return 'returned';"),
                         "returned")
        self.assertLess(time.monotonic() - started, 5)
        box = wait_for(lambda: visible_windows("^Quillmarch Studio$") - before)
        self.assertEqual(len(box), 1, "no message box appeared")
        window = box.pop()
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--window", window, "Return")
        self.assertTrue(gone(window, "^Quillmarch Studio$"))

    def test_start_up_writes_no_data_file(self):
        # The set-up hook registers the vault without touching its salt file.
        self.assertFalse(os.path.exists(os.path.join(self.data, IDENTIFIER, "vault-salt.bin")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "config", IDENTIFIER)))

    def test_program_commands_take_only_chosen_paths(self):
        secret = os.path.join(self.outside, "secret.txt")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("outside")
        bashrc = os.path.join(self.home, ".bashrc")
        refused = ("Saving {} is not allowed: it is not the output of a completed or unchanged "
                   "job of the last batch")
        self.assertEqual(self.rejection(
            "return await qmx.invoke('save_translated_file', "
            "{output: arguments[0], destination: arguments[1]})", secret, bashrc),
            refused.format(secret))
        self.assertFalse(os.path.exists(bashrc))
        options = {"files": [secret], "source_language": "Auto detect", "languages": ["French"],
                   "output_root": self.outside, "provider": "mock", "api_key": "", "model": "m",
                   "preset": "p", "industry": "i", "custom_prompt": "", "glossary": "",
                   "memory": "", "safe_corporate_mode": True, "adaptive_layout": False}
        read_refused = ("Reading {} is not allowed: it is outside the application's folders and "
                        "was not picked in an open dialog")
        for command in ("inspect_batch", "start_batch"):
            with self.subTest(command=command):
                self.assertEqual(self.rejection(
                    f"return await qmx.invoke('{command}', {{options: arguments[0]}})", options),
                    read_refused.format(secret))

    def test_vault_and_updater_keep_their_safe_defaults(self):
        # The page never calls these; when something does, the vault's file stays in the data
        # folder and the built-in updater key, a placeholder, verifies nothing.
        elsewhere = os.path.join(self.outside, "studio.vault")
        self.assertEqual(
            self.rejection("return await qmx.invoke('vault.initialize', "
                           "{snapshot_path: arguments[0], password: 'pw'})", elsewhere),
            f"The vault file {elsewhere} must lie inside the application's data folder")
        self.assertFalse(os.path.exists(elsewhere))
        self.assertFalse(os.path.exists(os.path.join(self.data, IDENTIFIER, "vault-salt.bin")))
        self.assertEqual(self.rejection("return await qmx.invoke('updater.check')"),
                         "Invalid updater public key: it is not a minisign Ed25519 public key")

    def test_a_late_answer_after_cancel_leaves_the_window_answering(self):
        # A chat request hangs, the batch is cancelled meanwhile, and the page stays silent while
        # the late answer comes back: long enough for the web view to drop the script context of
        # the page's last message. The batch's own call must still settle, and the window answer.
        # The document and the output folder lie in a folder the user picks, as the page's own
        # journey does: the program's commands take no other paths.
        outputs = os.path.join(self.outside, "late")
        os.makedirs(outputs, exist_ok=True)
        document = os.path.join(outputs, "late.docx")
        shutil.copy(os.path.join(CORPUS, "docx", "poi__52449.docx"), document)
        self.assertEqual(pick_folder(self.driver, outputs), {"ok": True, "value": outputs})
        SlowOpenAi.hold.set()
        self.driver.execute("""
            window.__late = null;
            qmx.invoke('start_batch', {options: {files: [arguments[0]], languages: ['German'],
                output_root: arguments[1], provider: 'openai', api_key: 'sk-e2e',
                model: 'gpt-4o-mini', preset: 'Default', glossary: '', memory: '',
                safe_corporate_mode: false}})
              .then((report) => { window.__late = {ok: true, files: report.files_generated}; },
                    (error) => { window.__late = {ok: false, error: String(error)}; });""",
                            document, outputs)
        self.assertTrue(wait_for(lambda: not SlowOpenAi.hold.is_set()), "no chat request came")
        self.assertIsNone(self.answer("return await qmx.invoke('cancel_batch')"))
        time.sleep(SlowOpenAi.seconds + 4)
        self.assertEqual(self.answer("return await qmx.invoke('app.version')"), "0.3.0")
        settled = wait_for(lambda: self.driver.execute("return window.__late"), 30)
        self.assertEqual(settled, {"ok": True, "files": 1})
        self.assertEqual(self.answer("return await qmx.invoke('window.title')"), "Quillmarch Studio")

    def test_zz_screenshot_of_the_window(self):
        png = self.driver.screenshot()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(OUTPUT, "window.png"), "wb") as f:
            f.write(png)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + os.environ.get("QMX_E2E_TESTS", "").split())
