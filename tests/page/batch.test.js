"use strict";
// Documents, validation, the batch options and inspection (batch_runs.test.js runs the batches).

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser } = require("./harness");
const { estimate } = require("./fixtures");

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

const VALIDATION_CASES = [
  { name: "nothing given", files: null, languages: [], output: "", alert: "Add at least one PPTX or DOCX file." },
  { name: "no language", files: [DECK], languages: [], output: "/out", alert: "Choose at least one target language." },
  { name: "no output folder", files: [DECK], languages: ["German"], output: "", alert: "Choose an output folder." },
];

for (const { name, files, languages, output, alert } of VALIDATION_CASES) {
  test(`validation: ${name} shows one alert and calls nothing`, async () => {
    const view = await browser.open();
    if (files) await view.prepareBatch(files, output);
    await view.chooseLanguages(languages);
    for (const button of ["#inspect", "#translate"]) await view.click(button);
    assert.deepEqual(await view.alerts(), [alert, alert]);
    assert.deepEqual(await batchCalls(view), []);
    await view.close();
  });
}

test("adding files keeps each path once, by dialog or drop, and shows the count and names", async () => {
  const view = await browser.open();
  const zone = async () => view.page.$eval("#dropZone", (node) => Array.from(node.children, (child) => child.textContent));

  await view.click("#pickFiles");
  const [dialog] = (await view.calls()).filter((call) => call.kind === "dialog");
  assert.deepEqual(dialog.args, { multiple: true, filters: [{ name: "Office documents", extensions: ["pptx", "docx"] }] });
  assert.deepEqual(await zone(), ["0 files queued", ""]);

  await view.queueDialog({ value: [DECK, "C:\\Decks\\Board.pptx", DECK] }, { value: MEMO });
  await view.click("#pickFiles");
  await view.click("#pickFiles");
  await view.drag({ type: "over", paths: [] });
  assert.equal(await view.className("#dropZone"), "drop-zone dragging");
  await view.drag({ type: "leave", paths: [] });
  assert.equal(await view.className("#dropZone"), "drop-zone");
  await view.drag({ type: "over", paths: [] });
  await view.drag({ type: "drop", paths: ["/in/notes.txt", "/in/Q3.PPTX", MEMO, "/in/pptx", "/in/brief.Docx"] });
  assert.equal(await view.className("#dropZone"), "drop-zone");

  assert.deepEqual(await zone(), ["5 files queued", "deck.pptx, Board.pptx, memo.docx, Q3.PPTX, brief.Docx"]);
  assert.equal(await view.text("#filesMetric"), "5");
  await view.close();
});

test("batch options follow the form, with the settings' output folder and the adaptive preset", async () => {
  const view = await browser.open({ answers: { inspect_batch: { value: estimate() } } });
  await view.prepareBatch([DECK], "/exports");
  await view.chooseLanguages(["Turkish", "Arabic"]);
  await view.page.selectOption("#sourceLanguage", "English");
  await view.page.selectOption("#preset", "Adaptive Layout Translation");
  await view.page.selectOption("#model", "gpt-5.5");
  await view.page.uncheck("#adaptiveLayout");
  await view.page.fill("#customPrompt", "Formal tone.");
  await view.nav("glossary");
  await view.page.fill("textarea#glossary", "Tarn 8=Tarn 8");
  await view.nav("settings");
  await view.page.selectOption("#provider", "mock");
  await view.page.selectOption("#defaultModel", "gpt-5.4");
  await view.page.fill("#apiKey", "sk-live");
  await view.nav("batch");
  await view.click("#inspect");

  const [call] = await batchCalls(view);
  assert.equal(call.name, "inspect_batch");
  const options = call.args.options;
  assert.deepEqual(Object.keys(options), [
    "files", "source_language", "languages", "output_root", "provider", "api_key", "model", "preset", "industry",
    "custom_prompt", "glossary", "memory", "safe_corporate_mode", "adaptive_layout",
  ]);
  assert.deepEqual(options, {
    files: [DECK],
    source_language: "English",
    languages: ["Arabic", "Turkish"],
    output_root: "/exports",
    provider: "mock",
    api_key: "sk-live",
    model: "gpt-5.5",
    preset: "Adaptive Layout Translation",
    industry: "General business",
    custom_prompt: "Formal tone.",
    glossary: "Tarn 8=Tarn 8",
    memory: "",
    safe_corporate_mode: true,
    adaptive_layout: true,
  });
  await view.close();
});

test("inspection draws predicted rows, metrics, warnings, health and the reuse summary", async () => {
  const view = await browser.open({ answers: { inspect_batch: { pending: true } } });
  await view.prepareBatch([DECK, MEMO]);
  await view.click("#inspect");
  assert.deepEqual(await statusLine(view), ["Inspecting 2 documents x 2 languages.", "status"]);
  await view.settle("inspect_batch", { value: estimate() });

  assert.deepEqual(await statusLine(view), ["2 documents x 2 languages ready.", "status"]);
  assert.deepEqual(await view.jobRows(), [
    ["deck.pptx", "French", "Modified", "Ready", "Draft", "0 kept / 4 changed", "", ""],
    ["deck.pptx", "Spanish", "Modified", "Ready", "Draft", "0 kept / 4 changed", "", ""],
    ["memo.docx", "French", "Unchanged", "Unchanged", "Approved", "6 kept / 0 changed", "", ""],
    ["memo.docx", "Spanish", "Unchanged", "Unchanged", "Approved", "6 kept / 0 changed", "", ""],
  ]);
  const pills = await view.page.$$eval(".job-row .status-pill", (nodes) => nodes.map((node) => node.className));
  assert.deepEqual(pills.slice(0, 2), ["status-pill status-modified", "status-pill approval-draft"]);
  assert.deepEqual(pills.slice(4, 6), ["status-pill status-unchanged", "status-pill approval-approved"]);

  const metrics = await view.page.$$eval(".metric strong", (nodes) => nodes.map((node) => node.textContent));
  assert.deepEqual(metrics, ["2", "2", "$0.0063", "2", "93"]);
  assert.equal(await view.text("#incrementalSummary"), "6 unchanged blocks ready to reuse4 changed blocks to regenerate");

  const cards = await view.page.$$eval("#healthGrid > *", (nodes) =>
    nodes.map((node) => [node.children[0].textContent, node.children[0].className, node.children[1].textContent]),
  );
  assert.deepEqual(cards, [
    ["Excellent", "health-excellent", "93/100 overall"],
    ["80", "", "Formatting"],
    ["70", "", "Overflow"],
    ["95", "", "Consistency"],
    ["100", "", "Protected terms"],
  ]);

  const items = await view.page.$$eval("#warningList .warning-item", (nodes) =>
    nodes.map((node) => [node.children[0].className, ...Array.from(node.children, (child) => child.textContent)]),
  );
  assert.deepEqual(items, [
    ["status-pill status-critical", "Critical", "Slide 2 title", "deck.pptx", "title / Spanish / risk 91", "Text may overflow its box."],
    ["status-pill status-warning", "Warning", "Document", "deck.pptx", "title / French / risk 91", "Text may overflow its box."],
  ]);
  await view.close();
});

const PLAN_CASES = [
  { name: "no plan", plan: null, row: ["Needs Review", "Ready", "Draft", ""] },
  { name: "no baseline", plan: { previous_document_hash: "", changed_blocks: 0, unchanged_blocks: 0 }, row: ["Modified", "Ready", "Draft", ""] },
  { name: "changed blocks to review", plan: { previous_document_hash: "h", changed_blocks: 3, unchanged_blocks: 2, needs_review_blocks: 1 }, row: ["Needs Review", "Ready", "Draft", "2 kept / 3 changed"] },
  { name: "review count alone shows the summary", plan: { needs_review_blocks: 2 }, row: ["Needs Review", "Ready", "Draft", "0 kept / 0 changed"] },
  { name: "approved and unchanged", plan: { previous_document_hash: "h", changed_blocks: 0, unchanged_blocks: 5 }, row: ["Unchanged", "Unchanged", "Approved", "5 kept / 0 changed"] },
];

test("predicted rows take each file's own plan", async () => {
  for (const { name, plan, row } of PLAN_CASES) {
    const incremental = plan ? [{ file: "/docs/other.pptx", previous_document_hash: "x", changed_blocks: 0 }, { file: DECK, ...plan }] : [];
    const view = await browser.open({ answers: { inspect_batch: { value: { incremental, quality: [], health_scores: [] } } } });
    await view.prepareBatch([DECK]);
    await view.chooseLanguages(["German"]);
    await view.click("#inspect");
    assert.deepEqual(await view.jobRows(), [["deck.pptx", "German", ...row.slice(0, 3), row[3], "", ""]], name);
    await view.close();
  }
});

test("a rejected inspection shows its message in the error tone", async () => {
  const view = await browser.open({ answers: { inspect_batch: { error: "deck.pptx is larger than 50 MiB." } } });
  await view.prepareBatch([DECK]);
  await view.click("#inspect");
  assert.deepEqual(await statusLine(view), ["deck.pptx is larger than 50 MiB.", "status error"]);
  await view.close();
});
