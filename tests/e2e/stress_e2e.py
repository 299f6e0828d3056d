"""The real window under a storm of hostile calls from page script: every command and shell
service with argument shapes it does not expect, lone surrogates and text that is not valid, one
call with a 64 MiB argument and arguments nested 1,000 / 20,000 / 200,000 deep (in the first
round), and 1,000 calls at once, round after round for QMX_STRESS_SECONDS (25 by default), then
an idle pause. Every call
must be answered, and the application must still answer afterwards (run_e2e fails the test when
it died).

Usage: stress_e2e.py <quillmarch-studio binary> <output folder> [corpus folder]"""

import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import IDENTIFIER, application_environment  # noqa: E402
from webdriver import Driver  # noqa: E402

APP = os.path.abspath(sys.argv[1])
SECONDS = float(os.environ.get("QMX_STRESS_SECONDS", "25"))
# Long enough for WebKit to let go of the script context it keeps for messages once idle.
IDLE_SECONDS = 12
TOO_DEEP = "The page sent a call that is not valid JSON: recursion limit exceeded"

# Every name the page may call and some it may not; dialogs and the developer tools are left
# out, since a well-formed call of theirs opens a window.
NAMES = [
    "load_settings", "save_settings", "load_glossary", "save_glossary", "load_memory",
    "save_memory", "save_secret_marker", "load_approvals", "approve_latest_batch",
    "rollback_approval", "inspect_batch", "cancel_batch", "export_report", "save_translated_file",
    "export_review_pack", "start_batch", "resume_batch", "test_openai_connection",
    "fs.read_text_file", "fs.write_text_file", "fs.exists", "fs.read_dir", "event.listen",
    "event.unlisten", "event.emit", "app.version", "app.name", "window.title",
    "window.inner_size", "window.current_monitor", "window.theme", "webview.size", "path.join",
    "Load_Settings", "no_such_command", "menu.set", "vault.save", "updater.check",
]

# One round, in the page: answers what was settled, and how.
ROUND = """
const names = arguments[0];
const tooDeep = arguments[1];
// The heavy calls go in the first round only, so that the rounds after it come quickly.
const first = arguments[2];
const lone = '\\ud800';
const shapes = [
  null, 1, 'text', [], {}, {extra: 1, more: [1, {}]}, {text: 5}, {text: null}, {text: [lone]},
  {settings: 'x'}, {settings: {model: 7}}, {options: {files: 7}}, {options: {files: ['/etc/passwd'],
  targetLanguages: 'de'}}, {apiKey: null}, {apiKey: 1}, {approvalId: {}}, {approvedBy: []},
  {output: [], destination: 1}, {path: 7}, {path: 'a\\u0000b'}, {path: lone}, {event: {}},
  {text: lone + 'x' + '\\udc00'}, {[lone]: lone}, {text: '\\uffff\\ufffe'},
];
const calls = [];
for (const name of names) {
  for (const args of shapes) calls.push(qmx.invoke(name, args));
  calls.push(qmx.invoke(name + lone, {}));
}
// Undefined and cyclic arguments are the page's own mistakes; they are refused too.
const cyclic = {};
cyclic.self = cyclic;
calls.push(qmx.invoke('load_settings', cyclic));
calls.push(qmx.invoke('load_settings', undefined));
if (first) calls.push(qmx.invoke('load_settings', {pad: 'x'.repeat(64 << 20)}));
const deep = [];
for (const depth of first ? [1000, 20000, 200000] : [1000]) {
  let nested = [];
  for (let i = 0; i < depth; ++i) nested = [nested];
  deep.push(qmx.invoke('save_glossary', {text: nested}).then(
      () => `depth ${depth} was accepted`,
      (error) => error === tooDeep ? '' : `depth ${depth}: ${error}`));
}
const together = [];
for (let i = 0; i < 1000; ++i) {
  together.push(qmx.invoke(['load_settings', 'app.version', 'load_glossary', 'window.title'][i % 4]));
}
const settled = await Promise.allSettled([...calls, ...together]);
const deepFaults = (await Promise.all(deep)).filter(Boolean);
const together_ok = (await Promise.allSettled(together)).filter((r) => r.status === 'fulfilled').length;
const nonText = settled.filter((r) => r.status === 'rejected' && typeof r.reason !== 'string').length;
return {settled: settled.length + deep.length, expected: calls.length + together.length + deep.length,
        deepFaults, together_ok, nonText};
"""


class Stress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qmx-stress-")
        os.makedirs(os.path.join(cls.home, "data", IDENTIFIER))
        env = application_environment(cls.home)
        # A connection test or batch that a call gets going fails at once instead of going out.
        env["QMX_OPENAI_BASE_URL"] = "http://127.0.0.1:9"
        cls.driver = Driver(APP, env)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_hostile_calls_are_all_answered_and_the_window_lives_on(self):
        ready = self.driver.execute_async("return await qmx.invoke('app.version');")
        self.assertTrue(ready.get("ok"), ready)
        # Every round runs whatever the one before found, so that a fault found early does not
        # cut short the storm that a crash needs; what was found is told at the end.
        rounds = 0
        faults = []
        deadline = time.monotonic() + SECONDS
        while rounds == 0 or time.monotonic() < deadline:
            outcome = self.driver.execute_async(ROUND, NAMES, TOO_DEEP, rounds == 0, timeout=240)
            rounds += 1
            if not outcome.get("ok"):
                faults.append(f"round {rounds}: {outcome}")
                continue
            value = outcome["value"]
            if value["settled"] != value["expected"]:
                faults.append(f"round {rounds}: {value['settled']} of {value['expected']} settled")
            faults += [f"round {rounds}: {fault}" for fault in value["deepFaults"]]
            if value["together_ok"] != 1000:
                faults.append(f"round {rounds}: {value['together_ok']} of 1000 calls at once answered")
            if value["nonText"]:
                faults.append(f"round {rounds}: {value['nonText']} refusals were no message text")
        print(f"stress: {rounds} rounds in {SECONDS:.0f} s, then {IDLE_SECONDS} s idle")
        time.sleep(IDLE_SECONDS)
        after = self.driver.execute_async("return await qmx.invoke('load_settings');")
        self.assertTrue(after.get("ok"), after)
        self.assertEqual(faults, [])

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
