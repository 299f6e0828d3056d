"use strict";
// Batch runs with progress, cancel and resume, job rows, saving outputs, the report, health
// scores, approvals and exports.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser } = require("./harness");
const { warning, health, estimate, job, completedJob, outputOf, report } = require("./fixtures");

let browser;
before(async () => {
  browser = await Browser.launch();
});
after(async () => {
  await browser.close();
});

const DECK = "/docs/deck.pptx";
const MEMO = "/docs/memo.docx";
const BATCH_COMMANDS = ["inspect_batch", "start_batch", "resume_batch"];

async function batchCalls(view) {
  return (await view.invokes()).filter((call) => BATCH_COMMANDS.includes(call.name));
}

async function statusLine(view) {
  return [await view.text("#batchStatus"), await view.className("#batchStatus")];
}

async function runningControls(view) {
  return view.page.evaluate(() => ({
    translate: document.getElementById("translate").disabled,
    resume: document.getElementById("resumeBatch").disabled,
    inspect: document.getElementById("inspect").disabled,
    cancelShown: !document.getElementById("cancelBatch").classList.contains("hidden"),
    cancelDisabled: document.getElementById("cancelBatch").disabled,
    bodyRunning: document.body.classList.contains("batch-running"),
  }));
}

const IDLE = { translate: false, resume: false, inspect: false, cancelShown: false, cancelDisabled: true, bodyRunning: false };
const RUNNING = { translate: true, resume: true, inspect: true, cancelShown: true, cancelDisabled: false, bodyRunning: true };

test("a batch run: one start for quick clicks, progress per event, the report at the end", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  await view.prepareBatch([DECK]);
  await view.page.evaluate(() => {
    document.getElementById("progressBar").style.width = "50%";
    document.getElementById("translate").click();
    document.getElementById("translate").click();
  });
  await view.settled();
  assert.equal((await batchCalls(view)).length, 1);
  assert.deepEqual(await statusLine(view), ["Translating 1 documents x 2 languages.", "status"]);
  assert.equal(await view.progressWidth(), "0%");
  assert.deepEqual(await runningControls(view), RUNNING);
  await view.press("#inspect");
  await view.press("#resumeBatch");
  assert.equal((await batchCalls(view)).length, 1);

  await view.emit("batch-progress", [job(DECK, "French", "running"), job(DECK, "Spanish", "queued")]);
  assert.deepEqual(await statusLine(view), ["Working on deck.pptx for French. 0 of 2 jobs complete.", "status"]);
  await view.emit("batch-progress", [completedJob(DECK, "French"), job(DECK, "Spanish", "queued")]);
  assert.deepEqual(await statusLine(view), ["1 of 2 document-language jobs complete.", "status"]);
  assert.equal(await view.progressWidth(), "50%");
  await view.emit("batch-progress", [completedJob(DECK, "French"), completedJob(DECK, "Spanish")]);
  assert.deepEqual(await view.jobRows(), [
    ["deck.pptx", "French", "Regenerated", "Completed", "Needs Review", "0 kept / 4 changed", "deck - French.pptx", "Save PPTX"],
    ["deck.pptx", "Spanish", "Regenerated", "Completed", "Needs Review", "0 kept / 4 changed", "deck - Spanish.pptx", "Save PPTX"],
  ]);

  await view.settle("start_batch", { value: report() });
  assert.deepEqual(await statusLine(view), ["Finished 2 translated files.", "status"]);
  assert.deepEqual(await runningControls(view), IDLE);
  assert.equal(await view.progressWidth(), "100%");
  assert.equal(await view.text("#incrementalSummary"), "3 unchanged blocks ready to reuse8 changed blocks to regenerate");
  const summary = await view.page.$eval("#warningList > p", (node) => [node.textContent, Array.from(node.querySelectorAll("strong"), (b) => b.textContent)]);
  assert.deepEqual(summary, [
    "0 unchanged jobs reused. 2 jobs regenerated. Use the Save PPTX button beside completed files or collect them from the output folder.",
    ["0", "2"],
  ]);
  assert.equal(await view.page.$$eval("#warningList .warning-item", (nodes) => nodes.length), 1);
  const metrics = await view.page.$$eval(".metric strong", (nodes) => nodes.map((node) => node.textContent));
  assert.deepEqual(metrics, ["1", "2", "$0.0000", "1", "66"]);
  assert.equal(await view.page.$eval("#healthGrid strong", (node) => [node.textContent, node.className].join(" ")), "Needs Review health-needs-review");
  await view.close();
});

const PERCENT_CASES = [
  { finished: 3, total: 8, percent: "38%" },
  { finished: 1, total: 8, percent: "13%" },
  { finished: 0, total: 0, percent: "0%" },
  { finished: 2, total: 3, percent: "67%" },
];

test("progress rounds the finished share, counting completed and failed jobs; queued and unchanged ones are to do", async () => {
  const view = await browser.open();
  const finishedStatuses = ["completed", "failed"];
  const waitingStatuses = ["unchanged", "queued"];
  for (const { finished, total, percent } of PERCENT_CASES) {
    const jobs = Array.from({ length: total }, (_, index) =>
      job(`/docs/d${index}.pptx`, "German", index < finished ? finishedStatuses[index % 2] : waitingStatuses[index % 2]),
    );
    await view.emit("batch-progress", jobs);
    assert.equal(await view.progressWidth(), percent, `${finished} of ${total}`);
    assert.deepEqual(await statusLine(view), [`${finished} of ${total} document-language jobs complete.`, "status"]);
  }
  await view.close();
});

// The runner's events for a batch whose documents were approved and left alone: every job is
// planned "unchanged", goes to its work without a "running" mark, and is translated and written
// again; one event when the run starts and one after each job.
test("a batch planned unchanged: the bar, the counter and the Save buttons move job by job", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  await view.prepareBatch([DECK, MEMO]);
  await view.click("#translate");
  const planned = [DECK, MEMO].flatMap((file) =>
    ["French", "Spanish"].map((language) =>
      job(file, language, "unchanged", {
        output: outputOf(file, language),
        incremental_status: "unchanged",
        approval_status: "approved",
        unchanged_blocks: 6,
      }),
    ),
  );
  const seen = [];
  for (let done = 0; done <= planned.length; done += 1) {
    const jobs = planned.map((item, index) =>
      index < done ? { ...item, status: "completed", incremental_status: "regenerated" } : item,
    );
    await view.emit("batch-progress", jobs);
    const rows = await view.jobRows();
    seen.push([await view.progressWidth(), await view.text("#batchStatus"), rows.map((row) => `${row[3]}:${row[7]}`).join(",")]);
  }
  assert.deepEqual(seen, [
    ["0%", "0 of 4 document-language jobs complete.", "Unchanged:,Unchanged:,Unchanged:,Unchanged:"],
    ["25%", "1 of 4 document-language jobs complete.", "Completed:Save PPTX,Unchanged:,Unchanged:,Unchanged:"],
    ["50%", "2 of 4 document-language jobs complete.", "Completed:Save PPTX,Completed:Save PPTX,Unchanged:,Unchanged:"],
    ["75%", "3 of 4 document-language jobs complete.", "Completed:Save PPTX,Completed:Save PPTX,Completed:Save PPTX,Unchanged:"],
    ["100%", "4 of 4 document-language jobs complete.", "Completed:Save PPTX,Completed:Save PPTX,Completed:Save PPTX,Completed:Save PPTX"],
  ]);
  assert.deepEqual(await runningControls(view), RUNNING);
  await view.settle("start_batch", { value: report({ files_generated: 4, regenerated_items: 4 }) });
  assert.deepEqual(await statusLine(view), ["Finished 4 translated files.", "status"]);
  await view.close();
});

test("a cancel freezes the status while the bar and rows move, and its rejection ends in the plain tone", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  await view.prepareBatch([DECK, MEMO]);
  await view.click("#translate");
  await view.click("#cancelBatch");
  const cancelText = "Cancelling after the current document-language job finishes.";
  assert.deepEqual(await statusLine(view), [cancelText, "status"]);
  assert.equal((await runningControls(view)).cancelDisabled, true);
  await view.press("#cancelBatch");
  assert.equal((await view.invokes("cancel_batch")).length, 1);

  await view.emit("batch-progress", [completedJob(DECK, "French"), job(DECK, "Spanish", "running"), job(MEMO, "French", "queued"), job(MEMO, "Spanish", "queued")]);
  assert.deepEqual(await statusLine(view), [cancelText, "status"]);
  assert.equal(await view.progressWidth(), "25%");
  assert.equal((await view.jobRows()).length, 4);

  const message = "Batch cancelled. Finished files were kept, and Resume will continue the remaining queued jobs.";
  await view.settle("start_batch", { error: message });
  assert.deepEqual(await statusLine(view), [message, "status"]);
  assert.deepEqual(await runningControls(view), IDLE);
  await view.close();
});

test("a cancel during the last job still ends with the report; a rejected cancel shows in the error tone", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true }, cancel_batch: { error: "no runtime" } } });
  await view.prepareBatch([DECK]);
  await view.click("#translate");
  await view.click("#cancelBatch");
  assert.deepEqual(await statusLine(view), ["no runtime", "status error"]);
  await view.settle("start_batch", { value: report({ files_generated: 2 }) });
  assert.deepEqual(await statusLine(view), ["Finished 2 translated files.", "status"]);

  await view.setAnswer("start_batch", { error: "Permission denied: /out/German" });
  await view.click("#translate");
  assert.deepEqual(await statusLine(view), ["Permission denied: /out/German", "status error"]);
  await view.press("#cancelBatch");
  assert.equal((await view.invokes("cancel_batch")).length, 1, "no cancel outside a run");
  await view.close();
});

test("resume sends the key field, keeps the bar, and needs no form", async () => {
  const view = await browser.open({ answers: { resume_batch: { pending: true } } });
  await view.page.evaluate(() => (document.getElementById("progressBar").style.width = "40%"));
  await view.click("#resumeBatch");
  assert.deepEqual(await view.alerts(), []);
  assert.deepEqual((await batchCalls(view)).map((call) => [call.name, call.args]), [["resume_batch", { apiKey: "" }]]);
  assert.deepEqual(await statusLine(view), ["Resuming the latest batch.", "status"]);
  assert.equal(await view.progressWidth(), "40%");
  assert.deepEqual(await runningControls(view), RUNNING);
  await view.settle("resume_batch", { error: "No batch state exists yet." });
  assert.deepEqual(await statusLine(view), ["No batch state exists yet.", "status error"]);
  assert.deepEqual(await runningControls(view), IDLE);
  await view.close();
});

test("job rows: failed jobs show the message tail and no button; completed outputs carry their path", async () => {
  const view = await browser.open();
  const odd = "/out/Ri&d <b>%41</b>/deck \"x\" - German.pptx";
  await view.emit("batch-progress", [
    job(DECK, "German", "failed", { output: "/docs/deck.pptx: No such file or directory", incremental_status: "" }),
    job("C:\\Docs\\Plan.docx", "Czech", "failed", { output: "Provider timed out", incremental_status: "", approval_status: "" }),
    job(DECK, "French", "unchanged", { output: outputOf(DECK, "French"), incremental_status: "", approval_status: "approved" }),
    completedJob(DECK, "Greek", { output: odd }),
    job(DECK, "Hindi", "queued", { output: outputOf(DECK, "Hindi"), incremental_status: "", approval_status: "superseded" }),
  ]);
  assert.deepEqual(await view.jobRows(), [
    ["deck.pptx", "German", "Needs Review", "Failed", "Draft", "", "deck.pptx: No such file or directory", ""],
    ["Plan.docx", "Czech", "Needs Review", "Failed", "Draft", "", "Provider timed out", ""],
    ["deck.pptx", "French", "Unchanged", "Unchanged", "Approved", "", "deck - French.pptx", ""],
    ["deck.pptx", "Greek", "Regenerated", "Completed", "Needs Review", "0 kept / 4 changed", 'deck "x" - German.pptx', "Save PPTX"],
    ["deck.pptx", "Hindi", "Needs Review", "Queued", "Superseded", "", "deck - Hindi.pptx", ""],
  ]);
  assert.equal(await view.progressWidth(), "60%");
  const buttons = await view.page.$$eval(".download-output", (nodes) => nodes.map((node) => [node.className, node.getAttribute("data-output")]));
  assert.deepEqual(buttons, [["mini download-output", encodeURIComponent(odd)]]);
  assert.equal(await view.page.$$eval(".job-row b", (nodes) => nodes.length), 0);
  await view.close();
});

const SAVE_CASES = [
  { output: "/out/German/deck - German.pptx", filter: { name: "PPTX", extensions: ["pptx"] } },
  { output: "/out/German/memo - German.docx", filter: { name: "DOCX", extensions: ["docx"] } },
  { output: "/out/German/notes.", filter: { name: "PPTX", extensions: ["pptx"] } },
  { output: "/out/German/README", filter: { name: "README", extensions: ["README"] } },
];

test("Save PPTX asks where to save with the output's own extension and copies it there", async () => {
  const view = await browser.open({ answers: { save_translated_file: { value: "/home/staff/copy.pptx" } } });
  for (const { output, filter } of SAVE_CASES) {
    await view.emit("batch-progress", [completedJob(DECK, "German", { output })]);
    await view.queueDialog({ value: "/home/staff/copy.pptx" });
    await view.click(".download-output");
    const dialogs = (await view.calls()).filter((call) => call.name === "save");
    assert.deepEqual(dialogs.pop().args, { defaultPath: output, filters: [filter] });
    assert.deepEqual((await view.invokes("save_translated_file")).pop().args, { output, destination: "/home/staff/copy.pptx" });
  }
  assert.deepEqual(await statusLine(view), ["Saved translated file to /home/staff/copy.pptx.", "status"]);

  // A cancelled dialog does nothing; a click beside the button does nothing; a refusal shows in the error tone.
  await view.click(".download-output");
  await view.click(".job-row strong");
  assert.equal((await view.invokes("save_translated_file")).length, SAVE_CASES.length);
  await view.setAnswer("save_translated_file", { error: "Output file no longer exists." });
  await view.queueDialog({ value: "/home/staff/copy.pptx" });
  await view.click(".download-output");
  assert.deepEqual(await statusLine(view), ["Output file no longer exists.", "status error"]);
  await view.close();
});

const HEALTH_CASES = [
  { overall: [89, 90], label: "Excellent", className: "health-excellent", caption: "90/100 overall" },
  { overall: [75], label: "Good", className: "health-good", caption: "75/100 overall" },
  { overall: [74, 75], label: "Good", className: "health-good", caption: "75/100 overall" },
  { overall: [55], label: "Needs Review", className: "health-needs-review", caption: "55/100 overall" },
  { overall: [54], label: "High Risk", className: "health-high-risk", caption: "54/100 overall" },
  { overall: [0], label: "High Risk", className: "health-high-risk", caption: "0/100 overall" },
];

test("health cards show the rounded means with their labels", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  await view.prepareBatch([DECK]);
  for (const { overall, label, className, caption } of HEALTH_CASES) {
    const scores = overall.map((score, index) =>
      health(DECK, "German", score, { formatting_preservation_score: 60 + index, overflow_risk_score: undefined }),
    );
    await view.click("#translate");
    await view.settle("start_batch", { value: report({ health_scores: scores, warnings: [] }) });
    const cards = await view.page.$$eval("#healthGrid > *", (nodes) =>
      nodes.map((node) => [node.children[0].textContent, node.children[0].className, node.children[1].textContent]),
    );
    assert.deepEqual(cards[0], [label, className, caption]);
    assert.deepEqual(cards.slice(1).map((card) => card[0]), [overall.length === 2 ? "61" : "60", "0", "95", "100"]);
    const expected = Math.floor(overall.reduce((a, b) => a + b, 0) / overall.length + 0.5);
    assert.equal(await view.text("#healthMetric"), expected === 0 ? "--" : String(expected));
  }
  await view.close();
});

test("a report without health scores shows -- even after an inspection had scores, and no warnings as Safe", async () => {
  const view = await browser.open({ answers: { inspect_batch: { value: estimate() }, start_batch: { value: report({ health_scores: [], warnings: [] }) } } });
  await view.prepareBatch([DECK, MEMO]);
  await view.click("#inspect");
  assert.equal(await view.text("#healthMetric"), "93");
  await view.click("#translate");
  assert.equal(await view.text("#healthMetric"), "--");
  assert.equal(await view.text("#costMetric"), "$0.0063");
  assert.deepEqual(await view.page.$$eval("#healthGrid strong", (nodes) => nodes.map((node) => node.textContent)), ["--", "--", "--", "--", "--"]);
  const paragraphs = await view.page.$$eval("#warningList > p", (nodes) => nodes.map((node) => node.textContent));
  assert.equal(paragraphs[1], "Safe No warnings detected.");
  assert.equal(await view.page.$eval("#warningList .status-pill", (node) => node.className), "status-pill status-safe");
  await view.close();
});

test("markup in file names, messages and answers is shown as text", async () => {
  const hostile = '<img src=x onerror="window.__hit=1">';
  const view = await browser.open({
    answers: {
      inspect_batch: { value: { ...estimate(), quality: [{ layout_warnings: [warning({ message: `<b>${hostile}</b>`, location: hostile, severity: "<i>" })], terminology_warnings: [] }] } },
      export_report: { value: `/data/${hostile}.json` },
    },
  });
  const file = `/docs/${hostile}.pptx`;
  await view.prepareBatch([file]);
  await view.click("#inspect");
  await view.emit("batch-progress", [job(file, hostile, "running")]);
  await view.click("#exportReport");
  await view.settled();

  const zoneNames = await view.page.$eval("#dropZone span", (node) => node.textContent);
  assert.equal(zoneNames, `${hostile}.pptx`);
  assert.equal(await view.page.$eval("#warningList .warning-item p", (node) => node.textContent), `<b>${hostile}</b>`);
  assert.equal(await view.page.$eval("#warningList .warning-item strong", (node) => node.textContent), hostile);
  assert.equal((await view.jobRows())[0][0], `${hostile}.pptx`);
  assert.equal(await view.text("#batchStatus"), `Working on ${hostile}.pptx for ${hostile}. 0 of 1 jobs complete.`);
  assert.deepEqual(await view.alerts(), [`Report ready:\n/data/${hostile}.json`]);
  assert.equal(await view.page.$$eval("img", (nodes) => nodes.length), 1, "only the brand icon");
  assert.equal(await view.page.evaluate(() => window.__hit), undefined);
  await view.close();
});

test("approval, review pack and report export", async () => {
  const view = await browser.open({
    answers: {
      approve_latest_batch: { value: [{ id: "a1" }, { id: "a2" }] },
      export_review_pack: { value: "/data/review-packs/batch-1/review-summary.json" },
      export_report: { error: "No completion report exists yet." },
    },
  });
  await view.nav("review");
  await view.page.fill("#approvalBy", "");
  await view.click("#approveBatch");
  await view.page.fill("#approvalBy", "Dana Reviewer");
  await view.click("#approveBatch");
  assert.deepEqual((await view.invokes("approve_latest_batch")).map((call) => call.args), [
    { approvedBy: "Local reviewer" },
    { approvedBy: "Dana Reviewer" },
  ]);
  assert.equal(await view.text("#approvalStatus"), "2 approved baseline versions saved.");
  await view.click("#exportReviewPack");
  assert.deepEqual(await view.alerts(), ["Review pack ready:\n/data/review-packs/batch-1/review-summary.json"]);

  // Refusals of approval and review pack show nothing; a refused report export shows in the batch status.
  await view.setAnswer("approve_latest_batch", { error: "No batch state exists yet." });
  await view.setAnswer("export_review_pack", { error: "No completion report exists yet." });
  await view.click("#approveBatch");
  await view.click("#exportReviewPack");
  assert.equal(await view.text("#approvalStatus"), "2 approved baseline versions saved.");
  assert.equal((await view.alerts()).length, 1);
  await view.nav("batch");
  await view.click("#exportReport");
  assert.deepEqual(await statusLine(view), ["No completion report exists yet.", "status error"]);
  assert.deepEqual(view.errors, []);
  await view.close();
});
