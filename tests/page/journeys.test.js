"use strict";
// What a user meets on the way: warnings by document, refused documents, the safe-mode card, the
// cost limit, an interrupted batch after a restart and a run where every job failed.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser, DEFAULT_SETTINGS, DATA_FOLDER } = require("./harness");
const { warning, job, completedJob, report } = require("./fixtures");

let browser;
before(async () => {
  browser = await Browser.launch();
});
after(async () => {
  await browser.close();
});

const DECK = "/docs/deck.pptx";
const MEMO = "/docs/memo.docx";
const STATE_FILE = `${DATA_FOLDER}/batch-state.json`;

async function statusLine(view) {
  return [await view.text("#batchStatus"), await view.className("#batchStatus")];
}

test("warnings name their document and language and fold exact repeats into one item with a count", async () => {
  const repeat = warning({ file: DECK, language: "Spanish" });
  const view = await browser.open({
    answers: {
      start_batch: {
        value: report({
          warnings: [repeat, repeat, warning({ file: DECK, language: "French" }), repeat, warning({ file: MEMO, language: "Spanish" })],
        }),
      },
    },
  });
  await view.prepareBatch([DECK, MEMO]);
  await view.click("#translate");
  const items = await view.page.$$eval("#warningList .warning-item", (nodes) =>
    nodes.map((node) => [
      node.querySelector(".warning-file").textContent,
      node.querySelector(".warning-file").title,
      node.querySelector(".warning-detail").textContent,
      (node.querySelector(".warning-count") || { textContent: "" }).textContent,
    ]),
  );
  assert.deepEqual(items, [
    ["deck.pptx", DECK, "title / Spanish / risk 91", "3 times"],
    ["deck.pptx", DECK, "title / French / risk 91", ""],
    ["memo.docx", MEMO, "title / Spanish / risk 91", ""],
  ]);
  assert.equal(await view.text("#qaMetric"), "5");

  // The list shows several warnings at once.
  await view.nav("review");
  const heights = await view.page.evaluate(() => ({
    list: document.getElementById("warningList").getBoundingClientRect().height,
    item: document.querySelector(".warning-item").getBoundingClientRect().height,
  }));
  assert.ok(heights.list >= 3 * heights.item, JSON.stringify(heights));
  await view.close();
});

test("a refused document is named in the message and can be taken off the queue", async () => {
  const estimateOk = { value: { incremental: [], quality: [], health_scores: [] } };
  const view = await browser.open({
    answers: {
      inspect_batch: { sequence: [{ error: "Not a zip archive" }, estimateOk, { error: "Not a zip archive" }, estimateOk] },
    },
  });
  await view.prepareBatch([DECK, MEMO]);
  await view.click("#inspect");
  assert.deepEqual(await statusLine(view), ["memo.docx: Not a zip archive", "status error"]);
  const probes = (await view.invokes("inspect_batch")).slice(1).map((call) => [call.args.options.files, call.args.options.languages]);
  assert.deepEqual(probes, [[[DECK], ["French"]], [[MEMO], ["French"]]]);

  assert.deepEqual(
    await view.page.$$eval("#dropZone .remove-file", (nodes) => nodes.map((node) => node.getAttribute("aria-label"))),
    ["Remove deck.pptx", "Remove memo.docx"],
  );
  await view.click('#dropZone .remove-file[aria-label="Remove memo.docx"]');
  assert.deepEqual(await view.page.$$eval("#dropZone > *", (nodes) => nodes.map((node) => node.textContent)), ["1 files queued", "deck.pptx"]);
  assert.equal(await view.text("#filesMetric"), "1");
  await view.click("#inspect");
  assert.deepEqual((await view.invokes("inspect_batch")).pop().args.options.files, [DECK]);
  assert.deepEqual(await statusLine(view), ["1 documents x 2 languages ready.", "status"]);
  await view.close();
});

test("a refused start names the document; a refusal that is not a document's stays as it is", async () => {
  const view = await browser.open({
    answers: {
      start_batch: { error: "Unsupported file extension: txt" },
      // The whole queue, then each document alone.
      inspect_batch: {
        sequence: [{ error: "Unsupported file extension: txt" }, { value: {} }, { error: "Unsupported file extension: txt" }],
      },
    },
  });
  await view.prepareBatch([DECK, "/docs/notes.txt"]);
  await view.click("#translate");
  assert.deepEqual(await statusLine(view), ["notes.txt: Unsupported file extension: txt", "status error"]);
  await view.setAnswer("start_batch", { error: "Permission denied: /out/German" });
  await view.setAnswer("inspect_batch", { value: {} });
  const inspections = (await view.invokes("inspect_batch")).length;
  await view.click("#translate");
  assert.deepEqual(await statusLine(view), ["Permission denied: /out/German", "status error"]);
  assert.equal((await view.invokes("inspect_batch")).length, inspections + 1, "one inspection of the whole queue");
  await view.close();
});

test("the safe-mode card states the saved setting", async () => {
  const view = await browser.open({ answers: { load_settings: { value: { ...DEFAULT_SETTINGS, safe_corporate_mode: false } } } });
  assert.equal(await view.text("#safeModeState"), "Disabled");
  await view.page.check("#safeMode");
  assert.equal(await view.text("#safeModeState"), "Disabled", "not saved yet");
  await view.nav("settings");
  await view.click("#saveSettings");
  assert.equal(await view.text("#safeModeState"), "Enabled");
  await view.setAnswer("save_settings", { error: "disk full" });
  await view.nav("batch");
  await view.page.uncheck("#safeMode");
  await view.nav("settings");
  await view.click("#saveSettings");
  assert.equal(await view.text("#safeModeState"), "Enabled", "a refused save changed nothing");
  await view.close();
});

const COST_CASES = [
  { typed: "-5", saved: null },
  { typed: "--5", saved: null },
  { typed: "1e", saved: null },
  { typed: "12.5", saved: 12.5 },
  { typed: "0", saved: 0 },
  { typed: "", saved: 25 },
];

test("max estimated cost: invalid values are refused with a message and nothing is saved", async () => {
  const view = await browser.open();
  await view.nav("settings");
  for (const { typed, saved } of COST_CASES) {
    const before = (await view.invokes("save_settings")).length;
    const alerts = (await view.alerts()).length;
    await view.page.fill("#maxCost", "");
    if (typed) await view.page.type("#maxCost", typed);
    await view.click("#saveSettings");
    const saves = await view.invokes("save_settings");
    if (saved === null) {
      assert.equal(saves.length, before, typed);
      assert.deepEqual((await view.alerts()).slice(alerts), ["Max estimated cost must be a number of 0 or more."], typed);
    } else {
      assert.equal(saves.pop().args.settings.max_estimated_cost_usd, saved, typed);
      assert.equal((await view.alerts()).length, alerts, typed);
    }
  }
  await view.close();
});

const INTERRUPTED_CASES = [
  {
    name: "queued and running jobs are shown, with what Resume does",
    file: { jobs: [completedJob(DECK, "French"), job(DECK, "Spanish", "running"), job(MEMO, "French", "queued")] },
    rows: ["Completed", "Queued", "Queued"],
    status: "The last batch has 2 of 3 jobs left. Resume continues them.",
    width: "33%",
  },
  {
    name: "jobs planned unchanged that the runner had not reached are left too",
    file: { jobs: [completedJob(MEMO, "French"), job(MEMO, "Spanish", "unchanged"), job(MEMO, "German", "unchanged")] },
    rows: ["Completed", "Unchanged", "Unchanged"],
    status: "The last batch has 2 of 3 jobs left. Resume continues them.",
    width: "33%",
  },
  {
    name: "a finished batch shows nothing",
    file: { jobs: [completedJob(DECK, "French"), job(DECK, "Spanish", "failed", { output: "boom" })] },
    rows: [],
    status: "Choose documents, languages, and an output folder.",
    width: "",
  },
  { name: "a damaged file shows nothing", file: "{\"jobs\": [", rows: [], status: "Choose documents, languages, and an output folder.", width: "" },
];

for (const { name, file, rows, status, width } of INTERRUPTED_CASES) {
  test(`at start, the state file of an interrupted batch: ${name}`, async () => {
    const text = typeof file === "string" ? file : JSON.stringify({ id: "batch-1", options: {}, ...file });
    const view = await browser.open({ files: { [STATE_FILE]: text } });
    await view.settled();
    assert.deepEqual((await view.jobRows()).map((row) => row[3]), rows);
    assert.deepEqual(await statusLine(view), [status, "status"]);
    assert.equal(await view.progressWidth(), width);
    assert.deepEqual(view.errors, []);
    await view.close();
  });
}

const FINISH_CASES = [
  { generated: 0, failed: 3, status: ["Finished 0 translated files. 3 jobs failed.", "status error"] },
  { generated: 1, failed: 1, status: ["Finished 1 translated files. 1 job failed.", "status"] },
  { generated: 2, failed: 0, status: ["Finished 2 translated files.", "status"] },
];

test("the end of a run says how many jobs failed, in the error tone when every job failed", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  await view.prepareBatch([DECK]);
  for (const { generated, failed, status } of FINISH_CASES) {
    await view.click("#translate");
    const failedItems = Array.from({ length: failed }, () => job(DECK, "French", "failed", { output: "boom" }));
    await view.settle("start_batch", { value: report({ files_generated: generated, failed_items: failedItems }) });
    assert.deepEqual(await statusLine(view), status, `${generated} written, ${failed} failed`);
  }
  await view.close();
});
