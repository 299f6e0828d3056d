"use strict";
// A page loaded again in a window whose page process ended: the window's batch (running or
// ended), the answers the old page never got, the form as the user left it with the view and
// the scroll place, and a second window whose data folder another window's batch holds.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser, DATA_FOLDER } = require("./harness");
const { job, completedJob, report, estimate } = require("./fixtures");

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
  return { running: false, cancel_requested: false, jobs: null, outcome: null, other_window: false, answers: [], ...overrides };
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
  defaultModel: "gpt-5.4",
  theme: "light",
  maxCost: "40",
  approvalBy: "Reviewer Ana",
  safeMode: false,
  adaptiveLayout: false,
  layoutCheck: false,
  overflowCheck: true,
  glossary: "Safety Week=Semana de Seguridad\nNot saved yet=Aún no guardado",
  memory: "Typed = not saved",
  view: "settings",
  scroll: { main: 0, page: 0 },
  shownReviewPack: "",
};
const KEPT_CONTROLS = Object.keys(KEPT_FORM).filter((key) => !["files", "languages", "view", "scroll", "shownReviewPack"].includes(key));

function shownControls(view) {
  return view.page.evaluate((ids) => {
    const shown = {};
    for (const id of ids) {
      const node = document.querySelector(`input[id="${id}"], select[id="${id}"], textarea[id="${id}"]`);
      shown[id] = node.type === "checkbox" ? node.checked : node.value;
    }
    return shown;
  }, KEPT_CONTROLS);
}

function shownView(view) {
  return view.page.evaluate(() => ({
    nav: document.querySelector(".nav.active").dataset.view,
    view: document.querySelector("section.view.active").id,
    inert: Array.from(document.querySelectorAll("section.view"), (node) => node.inert),
  }));
}

async function lastKeptForm(view) {
  return (await view.invokes("keep_form")).pop().args.form;
}

test("a page loaded again comes back with everything typed, saved or not, in the view it showed", async () => {
  const view = await browser.open({ answers: { load_form: { value: KEPT_FORM } } });
  // Filling in the kept form sends nothing back.
  assert.deepEqual(await view.invokes("keep_form"), []);
  const controls = await shownControls(view);
  for (const key of KEPT_CONTROLS) assert.equal(controls[key], KEPT_FORM[key], key);
  assert.deepEqual(await shownView(view), { nav: "settings", view: "settings", inert: [true, true, true, true, true, false] });
  // A theme chosen and not saved shows only after a save, as before the reload.
  assert.equal(await view.page.evaluate(() => document.body.classList.contains("light")), false);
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
  // Nothing is saved by the reload: the typed text is still only typed.
  for (const save of ["save_settings", "save_glossary", "save_memory"]) assert.deepEqual(await view.invokes(save), [], save);

  await view.page.fill("#maxCost", "55");
  await view.waitFor(() => window.__fake.calls.some((call) => call.name === "keep_form" && call.args.form.maxCost === "55"));
  await view.nav("memory");
  await view.page.fill("textarea#memory", "Typed = not saved\nMore = más");
  await view.nav("batch");
  await view.page.fill("#customPrompt", "Keep product names. Formal tone.");
  await view.page.click("#languageList input[value='French']");
  await view.waitFor(() => window.__fake.calls.some((call) => call.name === "keep_form" && call.args.form.languages.includes("French")));
  assert.deepEqual(await lastKeptForm(view), {
    ...KEPT_FORM,
    maxCost: "55",
    memory: "Typed = not saved\nMore = más",
    customPrompt: "Keep product names. Formal tone.",
    languages: ["French", "German", "Japanese"],
    view: "batch",
  });
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("a page loaded again comes back where its job table was scrolled to, and keeps a new place", async () => {
  const jobs = Array.from({ length: 240 }, (_, index) => job(`/docs/deck ${index}.pptx`, "French", index === 0 ? "running" : "queued"));
  const view = await browser.open({
    answers: {
      load_form: { value: { ...KEPT_FORM, view: "batch", scroll: { main: 3000, page: 0 } } },
      batch_session: { value: session({ running: true, jobs }) },
      await_batch: { pending: true },
    },
  });
  const place = () =>
    view.page.evaluate(() => {
      const main = document.querySelector(".main");
      const seen = Array.from(document.querySelectorAll("#jobTable .job-row")).filter((row) => {
        const box = row.getBoundingClientRect();
        return box.bottom > 0 && box.top < window.innerHeight;
      });
      return { top: main.scrollTop, seen: seen.length, blank: seen.filter((row) => !row.firstElementChild).length };
    });
  const shown = await place();
  assert.equal(shown.top, 3000);
  assert.ok(shown.seen > 0, JSON.stringify(shown));
  assert.equal(shown.blank, 0, "every row in sight holds its cells");
  assert.deepEqual(await controls(view), RUNNING);

  await view.page.evaluate(() => document.querySelector(".main").scrollTo(0, 1200));
  await view.waitFor(() => window.__fake.calls.some((call) => call.name === "keep_form" && call.args.form.scroll.main === 1200));
  assert.deepEqual(view.errors, []);
  await view.close();
});

const RECORDS = Array.from({ length: 54 }, (_, index) => ({ id: `approval-${index}`, approved_by: "Reviewer Ana", status: "approved" }));
const PACK = `${DATA_FOLDER}/review-packs/review-pack-1/review-summary.txt`;
const INSPECTED = { options: { files: [DECK, MEMO], languages: ["Spanish", "French"] } };
const kept = (command, args, outcome, beforeBatch = false) => ({ command, args, before_batch: beforeBatch, ...outcome });
const APPROVAL_STATUS = "54 approved baseline versions saved.";
const NOT_YET = "Approval baseline not created yet.";
const ESTIMATE_STATUS = ["2 documents x 2 languages ready.", "status"];

// What the window kept of calls whose answers the page may never have got, and what the page
// loaded again shows of them. No call is made again by the reload.
const ANSWER_CASES = [
  {
    name: "an approval shows its records saved and who approved",
    answers: [kept("approve_latest_batch", { approvedBy: "Reviewer Ana" }, { value: RECORDS })],
    approval: APPROVAL_STATUS,
  },
  {
    name: "a refused approval shows nothing, as before",
    answers: [kept("approve_latest_batch", { approvedBy: "Reviewer Ana" }, { error: "No batch has completed yet." })],
    approval: NOT_YET,
  },
  {
    name: "a review pack not told of yet is told of once",
    answers: [kept("export_review_pack", {}, { value: PACK })],
    alerts: [`Review pack ready:\n${PACK}`],
    shownReviewPack: PACK,
  },
  {
    name: "a review pack told of already is not told of again",
    form: { shownReviewPack: PACK },
    answers: [kept("export_review_pack", {}, { value: PACK })],
  },
  {
    name: "an inspection shows its estimate, warnings, scores and rows",
    answers: [kept("inspect_batch", INSPECTED, { value: estimate() })],
    status: ESTIMATE_STATUS,
    metrics: { qa: "2", health: "93", cost: "$0.0063" },
    rows: ["Ready", "Ready", "Unchanged", "Unchanged"],
  },
  {
    name: "an inspection refused shows the refusal, naming the document",
    answers: [kept("inspect_batch", INSPECTED, { error: "Not a zip archive" })],
    inspect: { sequence: [{ value: {} }, { error: "Not a zip archive" }] },
    status: ["memo.docx: Not a zip archive", "status error"],
    probes: [[DECK], [MEMO]],
  },
  {
    name: "an inspection before the window's batch is under the batch's end, its cost kept",
    session: { jobs: [completedJob(DECK, "French")], outcome: { report: report({ files_generated: 1 }) } },
    answers: [kept("inspect_batch", INSPECTED, { value: estimate() }, true)],
    status: ["Finished 1 translated files.", "status"],
    metrics: { qa: "1", health: "66", cost: "$0.0063" },
    rows: ["Completed"],
  },
  {
    name: "an inspection after the window's batch ended is over it",
    session: { jobs: [completedJob(DECK, "French")], outcome: { report: report({ files_generated: 1 }) } },
    answers: [kept("inspect_batch", INSPECTED, { value: estimate() })],
    status: ESTIMATE_STATUS,
    metrics: { qa: "2", health: "66", cost: "$0.0063" },
    rows: ["Ready", "Ready", "Unchanged", "Unchanged"],
  },
];

for (const c of ANSWER_CASES) {
  test(`a page loaded again before an answer reached it: ${c.name}`, async () => {
    const view = await browser.open({
      answers: {
        load_form: { value: { ...KEPT_FORM, view: "review", ...(c.form || {}) } },
        batch_session: { value: session({ ...(c.session || {}), answers: c.answers }) },
        inspect_batch: c.inspect || { error: "not asked for" },
      },
    });
    assert.equal(await view.text("#approvalStatus"), c.approval || NOT_YET);
    assert.equal(await view.page.inputValue("#approvalBy"), "Reviewer Ana");
    assert.deepEqual(await view.alerts(), c.alerts || []);
    if (c.status) assert.deepEqual(await statusLine(view), c.status);
    if (c.metrics) {
      const metrics = { qa: await view.text("#qaMetric"), health: await view.text("#healthMetric"), cost: await view.text("#costMetric") };
      assert.deepEqual(metrics, c.metrics);
    }
    if (c.rows) assert.deepEqual((await view.jobRows()).map((row) => row[3]), c.rows);
    const probes = await view.invokes("inspect_batch");
    assert.deepEqual(probes.map((call) => call.args.options.files), c.probes || []);
    // The inspections that only name a document leave the window's kept answer alone.
    for (const probe of probes) assert.equal(probe.args.keep_answer, false);
    for (const command of ["approve_latest_batch", "export_review_pack", "start_batch", "resume_batch"]) {
      assert.deepEqual(await view.invokes(command), [], command);
    }
    if (c.shownReviewPack) assert.equal((await lastKeptForm(view)).shownReviewPack, c.shownReviewPack);
    // The view the user was in stays: answers shown in another view do not move the page.
    assert.equal((await shownView(view)).view, "review");
    assert.deepEqual(view.errors, []);
    await view.close();
  });
}

test("an approval and a review pack of this page go with the form at once", async () => {
  const view = await browser.open({
    answers: { approve_latest_batch: { value: RECORDS }, export_review_pack: { value: PACK } },
  });
  await view.nav("review");
  await view.page.fill("#approvalBy", "Reviewer Ana");
  await view.click("#approveBatch");
  const calls = await view.invokes();
  // Who approves is kept before the approval is asked for.
  const approval = calls.findIndex((call) => call.name === "approve_latest_batch");
  const keptBefore = calls.slice(0, approval).filter((call) => call.name === "keep_form").pop();
  assert.equal(keptBefore.args.form.approvalBy, "Reviewer Ana");
  await view.click("#exportReviewPack");
  assert.deepEqual(await view.alerts(), [`Review pack ready:\n${PACK}`]);
  assert.equal((await lastKeptForm(view)).shownReviewPack, PACK);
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


