"use strict";
// Screenshots of every view in the middle of a run, wide, in the smallest window and narrow, for
// one theme: each theme's test file (screenshots_dark.test.js, screenshots_light.test.js) calls
// `screenshotTests`, so the two themes run side by side.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser, DEFAULT_SETTINGS } = require("./harness");
const { estimate, job, completedJob } = require("./fixtures");

const VIEWS = ["dashboard", "batch", "review", "glossary", "memory", "settings"];
const SIZES = [
  { width: 1360, height: 880, label: "1360x880", fullPage: false },
  // The smallest size of the application's window.
  { width: 1120, height: 760, label: "1120x760", fullPage: false },
  { width: 980, height: 880, label: "980", fullPage: true },
];

// Fills every view the way a user sees it in the middle of a run, then photographs each one.
async function screenshotEveryView(view, suffix, fullPage) {
  for (const name of VIEWS) {
    await view.nav(name);
    await view.page.evaluate(() => document.querySelector(".main").scrollTo(0, 0));
    await view.screenshot(`${name}-${suffix}`, { fullPage });
  }
  // The end of the Documents view as well, scrolled to as a user would (the wide window scrolls
  // inside the main area, the narrow one as a whole). A full-page picture leaves out the job
  // rows below the first screen: rows out of sight are not drawn until they come into view.
  await view.nav("batch");
  await view.page.evaluate(() => {
    document.querySelector(".main").scrollTo(0, 1e6);
    window.scrollTo(0, 1e6);
  });
  await view.screenshot(`batch-${suffix}-end`);
}

function screenshotTests(theme) {
  let browser;
  before(async () => {
    browser = await Browser.launch();
  });
  after(async () => {
    await browser.close();
  });

  const deck = "/docs/Quarterly safety training for every regional warehouse team.pptx";
  const memo = "/docs/memo.docx";
  for (const { width, height, label, fullPage } of SIZES) {
    test(`screenshots of every view: ${theme} theme, ${label}`, async () => {
      const view = await browser.open({
        width,
        height,
        answers: {
          load_settings: { value: { ...DEFAULT_SETTINGS, theme, output_root: "/home/staff/Translations" } },
          inspect_batch: { value: { ...estimate(), incremental: [{ file: deck, previous_document_hash: null, changed_blocks: 4 }] } },
          start_batch: { pending: true },
          test_openai_connection: { value: { ok: true, message: "OpenAI connection successful." } },
        },
      });
      await view.prepareBatch([deck, memo], "");
      await view.click("#inspect");
      await view.click("#translate");
      await view.emit("batch-progress", [
        completedJob(deck, "French", { output: "/home/staff/Translations/French/Quarterly safety training for every regional warehouse team - French.pptx" }),
        job(deck, "Spanish", "running"),
        job(memo, "French", "failed", { output: "/docs/memo.docx: Permission denied", incremental_status: "" }),
        job(memo, "Spanish", "queued", { incremental_status: "unchanged", approval_status: "approved", unchanged_blocks: 6 }),
      ]);
      await view.nav("settings");
      await view.click("#testConnection");
      await screenshotEveryView(view, `${theme}-${label}`, fullPage);
      assert.deepEqual(view.errors, []);
      await view.close();
    });
  }
}

module.exports = { screenshotTests };
