"use strict";
// A page loaded again in a window whose page process ended: the window's batch (running or
// ended), the form as the user left it, and a second window whose data folder another window's
// batch holds.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser, DATA_FOLDER } = require("./harness");
const { job, completedJob, report } = require("./fixtures");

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
const CANCEL_TEXT = "Cancelling after the current document-language job finishes.";
const CANCELLED =
  "Batch cancelled. Finished files were kept, and Resume will continue the remaining queued jobs.";

function session(overrides = {}) {
  return { running: false, cancel_requested: false, jobs: null, outcome: null, other_window: false, ...overrides };
}

const RUNNING_JOBS = [completedJob(DECK, "French"), job(DECK, "Spanish", "running"), job(MEMO, "French", "queued")];

async function statusLine(view) {
  return [await view.text("#batchStatus"), await view.className("#batchStatus")];
}

async function controls(view) {
  return view.page.evaluate(() => ({
    translate: document.getElementById("translate").disabled,
    resume: document.getElementById("resumeBatch").disabled,
    inspect: document.getElementById("inspect").disabled,
    cancelShown: !document.getElementById("cancelBatch").classList.contains("hidden"),
    cancelDisabled: document.getElementById("cancelBatch").disabled,
  }));
}

const RUNNING = { translate: true, resume: true, inspect: true, cancelShown: true, cancelDisabled: false };
const IDLE = { translate: false, resume: false, inspect: false, cancelShown: false, cancelDisabled: true };

test("a page loaded again while its batch runs shows it running, cancels it and shows its end", async () => {
  const view = await browser.open({
    answers: { batch_session: { value: session({ running: true, jobs: RUNNING_JOBS }) }, await_batch: { pending: true } },
  });
  assert.deepEqual(await controls(view), RUNNING);
  assert.deepEqual(await statusLine(view), ["Working on deck.pptx for Spanish. 1 of 3 jobs complete.", "status"]);
  assert.deepEqual((await view.jobRows()).map((row) => row[3]), ["Completed", "Running", "Queued"]);
  assert.equal(await view.progressWidth(), "33%");
  // The state file is the window's own batch: it is not read as an interrupted one.
  assert.equal((await view.calls()).filter((call) => call.name === "readTextFile").length, 0);

  await view.emit("batch-progress", [RUNNING_JOBS[0], completedJob(DECK, "Spanish"), job(MEMO, "French", "running")]);
  assert.deepEqual(await statusLine(view), ["Working on memo.docx for French. 2 of 3 jobs complete.", "status"]);
  await view.click("#cancelBatch");
  assert.equal((await view.invokes("cancel_batch")).length, 1);
  assert.deepEqual(await statusLine(view), [CANCEL_TEXT, "status"]);

  await view.settle("await_batch", { error: CANCELLED });
  assert.deepEqual(await statusLine(view), [CANCELLED, "status"]);
  assert.deepEqual(await controls(view), IDLE);
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("a batch that ends after the page was loaded again shows its report as if the page had started it", async () => {
  const view = await browser.open({
    answers: { batch_session: { value: session({ running: true, jobs: RUNNING_JOBS }) }, await_batch: { pending: true } },
  });
  await view.settle("await_batch", { value: report({ files_generated: 3 }) });
  assert.deepEqual(await statusLine(view), ["Finished 3 translated files.", "status"]);
  assert.deepEqual(await controls(view), IDLE);
  assert.equal(await view.text("#qaMetric"), "1");
  assert.equal(await view.text("#healthMetric"), "66");
  assert.match(await view.text("#warningList"), /2 jobs regenerated/);
  assert.match(await view.text("#incrementalSummary"), /3 unchanged blocks ready to reuse/);
  assert.deepEqual(view.errors, []);
  await view.close();
});

// What the window's session holds when the page loads, and what the page then shows.
const SESSION_CASES = [
  {
    name: "a cancel asked for before the reload keeps Cancel disabled and its text",
    session: session({ running: true, cancel_requested: true, jobs: RUNNING_JOBS }),
    status: [CANCEL_TEXT, "status"],
    controls: { ...RUNNING, cancelDisabled: true },
    rows: ["Completed", "Running", "Queued"],
  },
  {
    name: "a batch that has not sent its first list yet",
    session: session({ running: true }),
    status: ["The batch is starting.", "status"],
    controls: RUNNING,
    rows: [],
  },
  {
    name: "a batch that ended before the reload shows its report",
    session: session({ jobs: [completedJob(DECK, "French")], outcome: { report: report({ files_generated: 1 }) } }),
    status: ["Finished 1 translated files.", "status"],
    controls: IDLE,
    rows: ["Completed"],
  },
  {
    name: "a batch that failed before the reload shows its message in the error tone",
    session: session({ outcome: { error: "Could not create /out: Permission denied" } }),
    status: ["Could not create /out: Permission denied", "status error"],
    controls: IDLE,
    rows: [],
  },
  {
    name: "a batch cancelled before the reload shows the cancel in the plain tone",
    session: session({ cancel_requested: true, jobs: RUNNING_JOBS, outcome: { error: CANCELLED } }),
    status: [CANCELLED, "status"],
    controls: IDLE,
    rows: ["Completed", "Running", "Queued"],
  },
];

for (const c of SESSION_CASES) {
  test(`a page loaded again: ${c.name}`, async () => {
    const view = await browser.open({ answers: { batch_session: { value: c.session }, await_batch: { pending: true } } });
    assert.deepEqual(await statusLine(view), c.status);
    assert.deepEqual(await controls(view), c.controls);
    assert.deepEqual((await view.jobRows()).map((row) => row[3]), c.rows);
    assert.deepEqual(view.errors, []);
    await view.close();
  });
}

const KEPT_FORM = {
  files: [DECK, MEMO],
  languages: ["German", "Japanese"],
  sourceLanguage: "English",
  outputRoot: "/exports",
  model: "gpt-5.4",
  provider: "mock",
  preset: "Adaptive Layout Translation",
  industry: "Healthcare",
  customPrompt: "Keep product names.",
  apiKey: "sk-kept-in-memory",
  safeMode: false,
  adaptiveLayout: false,
};

test("a page loaded again comes back with the form as the user left it, and keeps what changes", async () => {
  const view = await browser.open({ answers: { load_form: { value: KEPT_FORM } } });
  // Filling in the kept form sends nothing back.
  assert.deepEqual(await view.invokes("keep_form"), []);
  const form = await view.page.evaluate((fields) => {
    const read = (id) => document.getElementById(id);
    const shown = {};
    for (const id of fields) shown[id] = read(id).type === "checkbox" ? read(id).checked : read(id).value;
    return shown;
  }, Object.keys(KEPT_FORM).filter((key) => key !== "files" && key !== "languages"));
  for (const [key, value] of Object.entries(form)) assert.equal(value, KEPT_FORM[key], key);
  assert.match(await view.text("#dropZone"), /2 files queued\s*deck\.pptx, memo\.docx/);
  const ticked = await view.page.$$eval("#languageList input", (boxes) => boxes.filter((box) => box.checked).map((box) => box.value));
  assert.deepEqual(ticked, ["German", "Japanese"]);
  // The restored choices lead the list, so they are in sight.
  assert.deepEqual(
    await view.page.$$eval("#languageList input", (boxes) => boxes.slice(0, 2).map((box) => box.value)),
    ["German", "Japanese"],
  );
  assert.equal(await view.text("#filesMetric"), "2");
  assert.equal(await view.text("#languagesMetric"), "2");

  await view.page.fill("#customPrompt", "Keep product names. Formal tone.");
  await view.page.click("#languageList input[value='French']");
  await view.waitFor(() => window.__fake.calls.some((call) => call.name === "keep_form" && call.args.form.languages.includes("French")));
  const kept = (await view.invokes("keep_form")).pop().args.form;
  assert.deepEqual(kept, {
    ...KEPT_FORM,
    customPrompt: "Keep product names. Formal tone.",
    languages: ["French", "German", "Japanese"],
  });
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("a second window whose data folder another window's batch holds says so, and the refusal is shown", async () => {
  const saved = { id: "batch-1", options: {}, jobs: [completedJob(DECK, "French"), job(DECK, "Spanish", "running"), job(MEMO, "French", "queued"), job(MEMO, "Spanish", "queued")] };
  const refusal =
    "Another window is running a batch with this data folder. Wait for it to finish, or cancel it in that window, before starting or resuming a batch.";
  const view = await browser.open({
    answers: { batch_session: { value: session({ other_window: true }) }, start_batch: { error: refusal }, resume_batch: { error: refusal } },
    files: { [STATE_FILE]: JSON.stringify(saved) },
  });
  assert.deepEqual(await statusLine(view), [
    "Another window is running a batch with this data folder (1 of 4 jobs complete when this window opened). Its progress shows in that window, where it can be cancelled.",
    "status",
  ]);
  assert.deepEqual((await view.jobRows()).map((row) => row[3]), ["Completed", "Running", "Queued", "Queued"]);
  assert.deepEqual(await controls(view), IDLE);

  await view.click("#resumeBatch");
  assert.deepEqual(await statusLine(view), [refusal, "status error"]);
  await view.prepareBatch([DECK]);
  await view.click("#translate");
  assert.deepEqual(await statusLine(view), [refusal, "status error"]);
  // Refused before any progress: the bar is the rows' again, not an empty start.
  assert.equal(await view.progressWidth(), "25%");
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("a second window says so even when the batch's state file cannot be read", async () => {
  const view = await browser.open({ answers: { batch_session: { value: session({ other_window: true }) } } });
  assert.deepEqual(await statusLine(view), [
    "Another window is running a batch with this data folder. Its progress shows in that window, where it can be cancelled.",
    "status",
  ]);
  assert.deepEqual(view.errors, []);
  await view.close();
});


