"""A batch of the real window through a failing OpenAI stand-in: its chat requests are answered
in turn with 429, 500, a body that is not JSON and one that hangs for HANG_SECONDS (40 by
default), during which the batch is cancelled. Each failing job shows its message, the cancel
is answered at once, the batch's call settles, and the window goes on answering.

Usage: provider_e2e.py <quillmarch-studio binary> <output folder> [corpus folder]"""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import IDENTIFIER, wait_for  # noqa: E402
from openai_stand_in import StandIn, pick_folder, serve, stand_in_environment  # noqa: E402
from webdriver import Driver  # noqa: E402

APP = os.path.abspath(sys.argv[1])
OUTPUT = os.path.abspath(sys.argv[2])
CORPUS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "corpus")
HANG_SECONDS = float(os.environ.get("QMX_HANG_SECONDS", "40"))
LANGUAGES = ["German", "French", "Spanish", "Italian"]


class FailingOpenAi(StandIn):
    """Answers its chat requests in turn: 429, 500, garbage, then one that hangs; any later one
    echoes the request's text."""
    served = 0
    hanging = threading.Event()
    lock = threading.Lock()

    def do_POST(self):
        request = self.read_request()
        with FailingOpenAi.lock:
            turn = FailingOpenAi.served
            FailingOpenAi.served += 1
        if turn == 0:
            return self.answer(429, b'{"error":{"message":"Rate limit reached"}}')
        if turn == 1:
            return self.answer(500, b'{"error":{"message":"The server had an error"}}')
        if turn == 2:
            return self.answer(200, b"<html>not json", "text/html")
        if turn == 3:
            FailingOpenAi.hanging.set()
            time.sleep(HANG_SECONDS)
        self.echo(request)


class Provider(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.openai = serve(FailingOpenAi)
        cls.home = tempfile.mkdtemp(prefix="qmx-provider-")
        os.makedirs(os.path.join(cls.home, "data", IDENTIFIER))
        cls.driver = Driver(APP, stand_in_environment(cls.home, cls.openai))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.openai.shutdown()
        shutil.rmtree(cls.home, ignore_errors=True)

    def answer(self, script, *args, timeout=20):
        result = self.driver.execute_async(script, *args, timeout=timeout)
        self.assertTrue(result.get("ok"), result)
        return result.get("value")

    def test_failures_and_a_hang_with_cancel_leave_the_window_answering(self):
        outputs = os.path.join(self.home, "outside")
        os.makedirs(outputs)
        document = os.path.join(outputs, "failing.docx")
        shutil.copy(os.path.join(CORPUS, "docx", "poi__52449.docx"), document)
        self.assertEqual(pick_folder(self.driver, outputs), {"ok": True, "value": outputs})

        self.driver.execute("""
            window.__jobs = null;
            window.__settled = null;
            qmx.listen('batch-progress', (jobs) => { window.__jobs = jobs; });
            qmx.invoke('start_batch', {options: {files: [arguments[0]], languages: arguments[2],
                output_root: arguments[1], provider: 'openai', api_key: 'sk-e2e',
                model: 'gpt-4o-mini', preset: 'Default', glossary: '', memory: '',
                safe_corporate_mode: false}})
              .then((report) => { window.__settled = {ok: true, report}; },
                    (error) => { window.__settled = {ok: false, error: String(error)}; });""",
                            document, outputs, LANGUAGES)
        self.assertTrue(FailingOpenAi.hanging.wait(60), "the fourth chat request never came")
        jobs = self.driver.execute("return window.__jobs")
        self.assertEqual([job["status"] for job in jobs[:3]], ["failed"] * 3, jobs)
        # A failed job's output is its failure message.
        self.assertTrue(all("OpenAI" in job["output"] or "JSON" in job["output"] for job in jobs[:3]),
                        jobs)
        started = time.monotonic()
        self.assertIsNone(self.answer("return await qmx.invoke('cancel_batch')"))
        self.assertLess(time.monotonic() - started, 10, "the cancel waited for the hung request")
        # The window answers while the request still hangs, and once the batch's call settled.
        self.assertEqual(self.answer("return await qmx.invoke('app.version')"), "0.3.0")
        settled = wait_for(lambda: self.driver.execute("return window.__settled"), HANG_SECONDS + 60)
        self.assertTrue(settled, "the batch's call never settled")
        time.sleep(4)
        self.assertEqual(self.answer("return await qmx.invoke('window.title')"), "Quillmarch Studio")
        png = self.driver.screenshot()
        with open(os.path.join(OUTPUT, "provider.png"), "wb") as f:
            f.write(png)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
