"""One batch from start to finish in the real window with the real page: documents and the output
folder picked in the native dialogs, inspection, a run with the mock provider into two languages,
approval, the report and a review pack, and one output saved through the save dialog.

Usage: page_e2e.py <quillmarch-studio binary> <output folder> <corpus folder>. The journey's stages
run in order in one window, each building on what the ones before it left, so they form one test
and a failure names its stage; screenshots of every view land in the output folder."""

import glob
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import zipfile
from xml.dom import minidom

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (IDENTIFIER, application_environment, confirm, new_window,  # noqa: E402
                     type_location, visible_windows, wait_for, xdotool)
from webdriver import Driver  # noqa: E402

APP = os.path.abspath(sys.argv[1])
OUTPUT = os.path.abspath(sys.argv[2])
CORPUS = os.path.abspath(sys.argv[3])
DOCX = os.path.join(CORPUS, "docx", "poi__61787.docx")
PPTX = os.path.join(CORPUS, "pptx", "pypptx__txt-text.pptx")
LANGUAGES = ["German", "Spanish"]
MESSAGE_BOX = "^Quillmarch Studio$"
VIEWS = ["dashboard", "batch", "review", "glossary", "memory", "settings"]


def output_of(root, document, language):
    stem, extension = os.path.splitext(os.path.basename(document))
    return os.path.join(root, language, f"{stem} - {language}{extension}")


def xml_parts(path):
    """The XML parts of the package at `path`, each parsed (a part that is not well-formed
    raises), by name."""
    with zipfile.ZipFile(path) as package:
        if package.testzip() is not None:
            raise AssertionError(f"{path} holds a damaged entry")
        return {name: minidom.parseString(package.read(name)) for name in package.namelist()
                if name.endswith((".xml", ".rels"))}


def run_texts(document, tag):
    return [node.firstChild.data for node in document.getElementsByTagName(tag)
            if node.firstChild is not None]


class Batch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qmx-page-e2e-")
        cls.data = os.path.join(cls.home, "data", IDENTIFIER)
        cls.outputs = os.path.join(cls.home, "translated")
        cls.saved = os.path.join(cls.home, "delivered", "deck.pptx")
        os.makedirs(cls.outputs)
        os.makedirs(os.path.dirname(cls.saved))
        cls.driver = Driver(APP, application_environment(cls.home))
        # The page has booted once its metrics show the default languages.
        ready = wait_for(lambda: cls.driver.execute(
            "return document.getElementById('languagesMetric').textContent") == "2", 60)
        if not ready:
            cls.driver.quit()
            raise AssertionError("the page did not finish starting")
        # Keeps what the page shows in message boxes; the native box still opens.
        cls.driver.execute("""
            window.__alerts = [];
            const shown = window.alert;
            window.alert = (text) => {
              window.__alerts.push(String(text));
              shown.call(window, text);
            };""")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.home, ignore_errors=True)

    def js(self, script, *args):
        return self.driver.execute(script, *args)

    def text(self, css):
        return self.js("return document.querySelector(arguments[0]).textContent", css)

    def show(self, view):
        self.driver.click(f'.nav[data-view="{view}"]')
        self.assertTrue(wait_for(lambda: self.js(
            "return document.querySelector('section.view.active').id") == view))

    def wait_text(self, css, expected, timeout=40):
        seen = wait_for(lambda: self.text(css) == expected, timeout)
        self.assertTrue(seen, f"{css} shows {self.text(css)!r}, not {expected!r}")

    def answer_dialog(self, title, button, path, folder=False):
        """Clicks `button`, waits for the native file dialog named `title` and picks `path` in
        its location field."""
        before = visible_windows(title)
        self.driver.click(button)
        window = new_window(title, before, timeout=30)
        self.assertTrue(window, f"the dialog {title!r} did not open")
        self.assertTrue(type_location(window, path, title, home_first=folder),
                        f"the dialog {title!r} stayed open")

    def message_box(self, button):
        """Clicks `button`, expects one native message box, closes it and answers the text the
        page showed in it."""
        before = visible_windows(MESSAGE_BOX)
        shown = len(self.js("return window.__alerts"))
        self.driver.click(button)
        box = wait_for(lambda: visible_windows(MESSAGE_BOX) - before, 30)
        self.assertEqual(len(box), 1, "no message box appeared")
        window = box.pop()
        xdotool("windowfocus", "--sync", window)
        self.assertTrue(confirm(window, MESSAGE_BOX), "the message box stayed open")
        alerts = self.js("return window.__alerts")
        self.assertEqual(len(alerts), shown + 1)
        return alerts[-1]

    def job_rows(self):
        return self.js("""return Array.from(document.querySelectorAll('#jobTable .job-row'),
                                            (row) => Array.from(row.children,
                                                                (cell) => cell.textContent));""")

    # The journey, in order: each stage works on what the stages before it left in the window,
    # the data folder and the output folder.
    STAGES = (
        "documents_and_output_folder_come_from_the_native_dialogs",
        "inspection_lists_every_document_language_job",
        "the_batch_runs_to_one_hundred_percent",
        "outputs_are_well_formed_packages_with_translated_runs",
        "the_latest_batch_is_approved",
        "report_and_review_pack_are_exported",
        "one_output_is_saved_through_the_save_dialog",
        "screenshots_of_every_view",
        "a_click_is_answered_at_once_during_a_run_of_a_thousand_jobs",
    )

    def test_one_batch_from_the_native_dialogs_to_a_run_of_a_thousand_jobs(self):
        for number, name in enumerate(self.STAGES, 1):
            title = f"stage {number} of {len(self.STAGES)}, {name.replace('_', ' ')}"
            print(f"\n{title}", file=sys.stderr, flush=True)
            try:
                getattr(self, name)()
            except Exception as error:
                raise AssertionError(f"{title}: {error}") from error

    def documents_and_output_folder_come_from_the_native_dialogs(self):
        self.show("settings")
        self.driver.click('#provider option[value="mock"]')
        self.assertEqual(self.js("return document.getElementById('provider').value"), "mock")

        self.show("batch")
        for language in ["French", "German"]:  # French off, German on: Spanish stays chosen
            self.driver.click(f'#languageList input[value="{language}"]')
        # The list shows the ticked defaults first; the chosen languages are what counts.
        self.assertEqual(sorted(self.js("""return Array.from(
            document.querySelectorAll('#languageList input:checked'), (box) => box.value)""")),
            LANGUAGES)

        self.answer_dialog("Open File", "#pickFiles", DOCX)
        self.wait_text("#dropZone strong", "1 files queued")
        self.answer_dialog("Open File", "#pickFiles", PPTX)
        self.wait_text("#dropZone strong", "2 files queued")
        self.assertEqual(self.text("#dropZone span"),
                         f"{os.path.basename(DOCX)}, {os.path.basename(PPTX)}")

        self.answer_dialog("Select Folder", "#pickOutput", self.outputs, folder=True)
        self.assertTrue(wait_for(lambda: self.js(
            "return document.getElementById('outputRoot').value") == self.outputs, 30))
        # Picking the folder saved the settings, with the provider chosen above.
        settings = os.path.join(self.data, "settings.json")
        self.assertTrue(wait_for(lambda: os.path.exists(settings), 30))
        with open(settings, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual((saved["output_root"], saved["provider"]), (self.outputs, "mock"))

    def inspection_lists_every_document_language_job(self):
        self.driver.click("#inspect")
        self.wait_text("#batchStatus", "2 documents x 2 languages ready.")
        rows = self.job_rows()
        self.assertEqual([(row[0], row[1], row[3]) for row in rows], [
            (os.path.basename(document), language, "Ready")
            for document in (DOCX, PPTX) for language in LANGUAGES])
        self.assertNotEqual(self.text("#costMetric"), "$0.0000")

    def the_batch_runs_to_one_hundred_percent(self):
        # Every width the progress bar takes, from the click on, and the finished jobs of every
        # progress event that reaches the page (it draws at most one per frame: a quick run may
        # show few).
        self.js("""
            const bar = document.getElementById('progressBar');
            window.__widths = [];
            window.__finished = [];
            new MutationObserver(() => window.__widths.push(bar.style.width))
                .observe(bar, {attributes: true, attributeFilter: ['style']});
            qmx.listen('batch-progress', (jobs) => window.__finished.push(
                jobs.filter((job) => ['completed', 'unchanged', 'failed'].includes(job.status)).length));""")
        self.driver.click("#translate")
        self.wait_text("#batchStatus", "Finished 4 translated files.", timeout=60)
        widths = self.js("return window.__widths")
        self.assertEqual(widths[-1], "100%", widths)
        percents = [float(width.rstrip("%")) for width in widths]
        # From the start through the jobs finishing one by one, never back.
        self.assertEqual(percents[0], 0, widths)
        self.assertEqual(percents, sorted(percents), widths)
        finished = self.js("return window.__finished")
        # A list that a newer one replaced before it reached the page is never delivered, so
        # counts may be skipped, but they run from none to all and never back.
        self.assertEqual((finished[0], finished[-1]), (0, 4), finished)
        self.assertEqual(finished, sorted(finished), finished)
        self.assertEqual(self.js("return document.getElementById('progressBar').style.width"),
                         "100%")
        rows = self.job_rows()
        self.assertEqual([(row[0], row[1], row[3], row[6], row[7]) for row in rows], [
            (os.path.basename(document), language, "Completed",
             os.path.basename(output_of(self.outputs, document, language)), "Save PPTX")
            for document in (DOCX, PPTX) for language in LANGUAGES])
        self.assertFalse(self.js("return document.getElementById('translate').disabled"))

    def outputs_are_well_formed_packages_with_translated_runs(self):
        for document in (DOCX, PPTX):
            original = xml_parts(document)
            for language in LANGUAGES:
                output = output_of(self.outputs, document, language)
                translated = xml_parts(output)
                self.assertEqual(sorted(translated), sorted(original), output)
                part, tag = (("word/document.xml", "w:t") if document == DOCX
                             else ("ppt/slides/slide1.xml", "a:t"))
                texts = run_texts(translated[part], tag)
                self.assertTrue(texts, f"{output} has no text runs")
                self.assertTrue(any(t.startswith(f"[{language}] ") for t in texts),
                                f"{output}: {texts}")

    def the_latest_batch_is_approved(self):
        self.show("review")
        self.driver.click("#approveBatch")
        self.wait_text("#approvalStatus", "4 approved baseline versions saved.")

    def report_and_review_pack_are_exported(self):
        self.show("batch")
        report = os.path.join(self.data, "completion-report.json")
        self.assertEqual(self.message_box("#exportReport"), f"Report ready:\n{report}")
        with open(report, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["files_generated"], 4)

        self.show("review")
        shown = self.message_box("#exportReviewPack")
        packs = glob.glob(os.path.join(self.data, "review-packs", "review-pack-*",
                                       "review-pack-summary.txt"))
        self.assertEqual(len(packs), 1, packs)
        self.assertEqual(shown, f"Review pack ready:\n{packs[0]}")

    def one_output_is_saved_through_the_save_dialog(self):
        self.show("batch")
        output = output_of(self.outputs, PPTX, "Spanish")
        rows = self.job_rows()
        index = rows.index(next(row for row in rows if row[6] == os.path.basename(output)))
        button = f"#jobTable .job-row:nth-child({index + 1}) .download-output"
        # Rows out of sight are not laid out, and WebKit's automation does not bring them in
        # itself: the row is scrolled to first, as a user would.
        self.js("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", button)
        before = visible_windows("Save File")
        self.driver.click(button)
        window = new_window("Save File", before, timeout=30)
        self.assertTrue(window, "the save dialog did not open")
        # The name field holds the suggested name: a full path replaces it.
        self.assertTrue(type_location(window, self.saved, "Save File", focus=None),
                        "the save dialog stayed open")
        self.wait_text("#batchStatus", f"Saved translated file to {self.saved}.")
        with open(self.saved, "rb") as copy, open(output, "rb") as original:
            self.assertEqual(copy.read(), original.read())

    def screenshots_of_every_view(self):
        for theme in ("dark", "light"):
            self.js("document.body.classList.toggle('light', arguments[0] === 'light')", theme)
            for view in VIEWS:
                self.show(view)
                self.save_screenshot(f"page-{view}-{theme}.png")
            # The progress bar and the job rows, further down the documents view.
            self.show("batch")
            self.js("document.getElementById('progressBar').scrollIntoView({block: 'start'})")
            self.save_screenshot(f"page-batch-jobs-{theme}.png")
            self.js("window.scrollTo(0, 0)")

    # Each progress event of a 1,000-job run costs the web process about 20 ms before the page
    # sees it (a script of about 1 MB, then its JSON parsed) while the runner sends them faster:
    # the shell keeps at most one progress event in flight, the newest waiting behind it, and the
    # page draws once per frame, so clicks are answered during the run.
    def a_click_is_answered_at_once_during_a_run_of_a_thousand_jobs(self):
        # 50 copies of the deck into 20 languages: 1,000 jobs, two progress events each, every
        # event carrying the whole job list.
        folder = os.path.join(self.home, "many")
        os.makedirs(folder)
        copies = []
        for index in range(50):
            copies.append(os.path.join(folder, f"deck {index:02d}.pptx"))
            shutil.copyfile(PPTX, copies[-1])
        # The copies become readable as a folder picked in the native dialog.
        before = visible_windows("Pick the copies")
        self.js("window.__picked = qmx.dialog.open({title: 'Pick the copies', directory: true});")
        window = new_window("Pick the copies", before, timeout=30)
        self.assertTrue(window, "the folder dialog did not open")
        self.assertTrue(type_location(window, folder, "Pick the copies", home_first=True))
        self.assertEqual(self.driver.execute_async("return await window.__picked"),
                         {"ok": True, "value": folder})
        self.show("batch")
        self.js("""
            for (const box of document.querySelectorAll('#languageList input')) box.checked = false;
            for (const box of Array.from(document.querySelectorAll('#languageList input')).slice(0, 20))
              box.checked = true;
            state.files = [];
            addFiles(arguments[0]);""", copies)
        self.driver.click("#translate")
        # Well into the run: the table holds every job and some have finished.
        self.assertTrue(wait_for(lambda: self.js("""
            return document.querySelectorAll('#jobTable .job-row').length === 1000 &&
                   /^Working on .* ([1-9]\\d*) of 1000 jobs complete\\.$/.test(
                       document.getElementById('batchStatus').textContent)"""), 120),
                        self.text("#batchStatus"))
        # From the click's own time stamp to the first frame drawn after its handler ran, and
        # whether the run was still going then. How fast is the benchmark's to say (bench/
        # page_bench.js); a time bound here would only measure how loaded the machine is. A page
        # that drew every event answered the click only once the run had ended.
        self.js("""
            window.__answered = null;
            document.querySelector('.nav[data-view="dashboard"]').addEventListener('click', (event) => {
              const stamp = event.timeStamp;
              requestAnimationFrame(() => {
                window.__during_run = document.getElementById('translate').disabled;
                window.__answered = performance.now() - stamp;
              });
            }, {once: true});""")
        issued = time.monotonic()
        self.driver.click('.nav[data-view="dashboard"]')
        self.assertTrue(wait_for(lambda: self.js(
            "return document.querySelector('section.view.active').id") == "dashboard", 60))
        seen = time.monotonic() - issued
        answered = wait_for(lambda: self.js("return window.__answered"), 10)
        print(f"\na click during the run: answered in {answered:.0f} ms "
              f"({seen * 1000:.0f} ms through WebDriver)", file=sys.stderr)
        self.assertTrue(self.js("return window.__during_run"),
                        "the click was answered only after the run had ended")
        self.show("batch")
        self.driver.click("#cancelBatch")
        self.assertTrue(wait_for(lambda: not self.js(
            "return document.getElementById('translate').disabled"), 120))

    def save_screenshot(self, name):
        # Two frames on, the page is painted: the screenshot shows it, not what came before.
        self.driver.execute_async("await new Promise((painted) => requestAnimationFrame("
                                  "() => requestAnimationFrame(painted)));")
        png = self.driver.screenshot()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(OUTPUT, name), "wb") as f:
            f.write(png)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"], failfast=True)
