"""The page's own process killed through its parent's pid at the moments a user meets, in the real
window: four times in a row while a batch runs, where the window stops loading the page by
itself and offers to load it again, and the page taken back shows the batch with its Cancel;
then during an approval and during the export of a review pack, whose answers the dying page
never got: the page loaded again shows the approval done and by whom, and tells of the pack, and
neither is made a second time.

Usage: reload_answers_e2e.py <quillmarch-studio binary> <output folder> [corpus folder]"""

import glob
import json
import os
import shutil
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import reload_e2e  # noqa: E402
from desktop import (IDENTIFIER, confirm, declare_death, visible_windows,  # noqa: E402
                     wait_for, web_processes, xdotool)
from openai_stand_in import pick_folder  # noqa: E402
from page_process_e2e import started  # noqa: E402

MESSAGE_BOX = reload_e2e.MESSAGE_BOX
LANGUAGES = reload_e2e.LANGUAGES
# A click once the script has answered WebDriver, after which the page's script thread is held
# busy: the answer of the call that the click made stays on its way into the page until the
# page's process is killed.
CLICK_AND_HOLD = """
    setTimeout(() => {
      document.getElementById(arguments[0]).click();
      for (const end = Date.now() + 60000; Date.now() < end;);
    }, 200);"""


class Answers(reload_e2e.Reload):
    """The reload test's application (through its OpenAI stand-in that takes its time) and its
    helpers, with a journey of its own."""

    # The reload test's own journey runs in its own script.
    test_the_page_keeps_its_batch_and_its_form_through_three_deaths_of_its_process = None

    @property
    def data(self):
        return os.path.join(self.home, "data", IDENTIFIER)

    def page_process(self):
        """The page's web process once it has started up: one ended before that takes the
        application down inside WebKit."""
        app = self.application()
        found = wait_for(lambda: [pid for pid in web_processes(app) if started(pid)], 30)
        self.assertEqual(len(found), 1, f"started web processes of the application: {found}")
        return found[0]

    def kill_page(self):
        """Kills the page's web process as the system would, declared to run_e2e first; answers
        the message boxes shown before."""
        pid = self.page_process()
        before = visible_windows(MESSAGE_BOX)
        declare_death(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: pid not in web_processes(self.application()), 30))
        return before

    def close_boxes(self, before, count):
        """Closes the first `count` message boxes that show after `before`, as they show."""
        closed = set()
        while len(closed) < count:
            shown = wait_for(lambda: visible_windows(MESSAGE_BOX) - before - closed, 30)
            self.assertTrue(shown, f"{len(closed)} of {count} message boxes showed")
            for window in sorted(shown):
                xdotool("windowfocus", "--sync", window)
                self.assertTrue(confirm(window, MESSAGE_BOX), "a message box stayed open")
                closed.add(window)

    def back(self, what):
        self.assertTrue(wait_for(self.driver.open_session, 60, step=0.5),
                        f"{what}: no new session reached the window")
        self.assertTrue(self.booted(), f"{what}: the page did not start again")

    def set_form(self, files, languages, **fields):
        self.js("""
            for (const box of document.querySelectorAll('#languageList input')) {
              box.checked = arguments[1].includes(box.value);
              box.dispatchEvent(new Event('change', {bubbles: true}));
            }
            for (const [id, value] of Object.entries(arguments[2])) {
              const field = document.getElementById(id);
              field.value = value;
              field.dispatchEvent(new Event('change', {bubbles: true}));
            }
            state.files = [];
            addFiles(arguments[0]);""", files, languages, fields)

    def approvals(self):
        with open(os.path.join(self.data, "approval-baselines.json"), encoding="utf-8") as f:
            return json.load(f)["approvals"]

    def packs(self):
        return sorted(glob.glob(os.path.join(self.data, "review-packs", "*",
                                             "review-pack-summary.txt")))

    def test_four_deaths_the_way_back_and_the_answers_the_page_never_got(self):
        self.assertTrue(self.booted(), "the page did not finish starting")
        folder = os.path.join(self.home, "answers")
        os.makedirs(folder)
        documents = []
        for index in range(4):
            documents.append(os.path.join(folder, f"deck {index}.pptx"))
            shutil.copyfile(reload_e2e.DOCUMENT, documents[-1])
        self.assertEqual(pick_folder(self.driver, folder), {"ok": True, "value": folder})
        self.set_form(documents, LANGUAGES, provider="openai", apiKey="sk-e2e-reload",
                      outputRoot=folder)
        self.driver.click("#translate")
        batch = self.running_controls
        self.assertTrue(wait_for(lambda: batch()["status"].startswith("Working on"), 60), batch())

        # Three deaths in a row are loaded again by the window itself; the fourth is not.
        for _ in range(3):
            self.close_boxes(self.kill_page(), 1)
        before = self.kill_page()
        shown = wait_for(lambda: visible_windows(MESSAGE_BOX) - before, 30)
        self.assertEqual(len(shown), 1, "no message box told that the page stopped")
        self.assertFalse(wait_for(lambda: web_processes(self.application()), 3),
                         "the window loaded the page again by itself")
        # The way back: the message's button.
        self.close_boxes(before, 1)
        self.back("the way back")
        total = len(documents) * len(LANGUAGES)
        running = wait_for(lambda: (lambda b: b["rows"] == total and b["cancel"] and b["translate"]
                                    and b["status"].startswith("Working on"))(batch()), 30)
        self.assertTrue(running, batch())
        self.driver.click("#cancelBatch")
        self.assertTrue(wait_for(lambda: not batch()["translate"], 60), batch())
        status = batch()["status"]
        self.assertTrue(status in reload_e2e.CANCELLED or status.startswith("Finished "), status)

        # A batch to approve, made by the mock provider at once.
        self.set_form(documents[:2], LANGUAGES[:1], provider="mock", approvalBy="Reviewer Ana")
        self.driver.click("#translate")
        self.assertTrue(wait_for(lambda: batch()["status"].startswith("Finished 2 "), 60), batch())

        self.js(CLICK_AND_HOLD, "approveBatch")
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(
            self.data, "approval-baselines.json")), 30), "the approval wrote no records")
        # The window may have given up after the deaths above: either message brings it back.
        self.close_boxes(self.kill_page(), 1)
        self.back("the approval")
        shown = self.js("return [document.getElementById('approvalStatus').textContent, "
                        "document.getElementById('approvalBy').value]")
        self.assertEqual(shown, ["2 approved baseline versions saved.", "Reviewer Ana"])
        self.assertEqual([record["approved_by"] for record in self.approvals()],
                         ["Reviewer Ana"] * 2)

        self.js(CLICK_AND_HOLD, "exportReviewPack")
        self.assertTrue(wait_for(self.packs, 30), "the review pack was not written")
        # The message about the page, then the one about the pack that the page loaded again
        # tells of.
        self.close_boxes(self.kill_page(), 2)
        self.back("the review pack")
        self.assertEqual(self.js("return state.shownReviewPack"), self.packs()[0])
        self.assertEqual(len(self.packs()), 1)
        self.assertEqual(len(self.approvals()), 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"], failfast=True)
