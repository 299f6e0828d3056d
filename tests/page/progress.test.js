"use strict";
// Large batches: rows kept between progress events and drawn once per frame, the last event
// beside the batch's answer, failed jobs' whole messages on demand, and each new batch's rows.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser } = require("./harness");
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

async function statusLine(view) {
  return [await view.text("#batchStatus"), await view.className("#batchStatus")];
}

// Marks every row's cells, then answers for each row now shown whether its cells are the marked
// ones (null for a row built again).
function markRows(view) {
  return view.page.$$eval(".job-row", (rows) => rows.forEach((row, index) => (row.firstElementChild.__mark = index)));
}

function rowMarks(view) {
  return view.page.$$eval(".job-row", (rows) =>
    rows.map((row) => (row.firstElementChild.__mark === undefined ? null : row.firstElementChild.__mark)),
  );
}

test("progress keeps each row element and builds again only the cells of rows whose job changed", async () => {
  const view = await browser.open();
  const jobs = [job(DECK, "French", "running"), job(DECK, "Spanish", "queued"), job(MEMO, "French", "queued")];
  await view.emit("batch-progress", jobs);
  await markRows(view);
  await view.page.$$eval(".job-row", (rows) => rows.forEach((row, index) => (row.__row = index)));

  await view.emit("batch-progress", [completedJob(DECK, "French"), jobs[1], jobs[2]]);
  assert.deepEqual(await rowMarks(view), [null, 1, 2]);
  assert.deepEqual(await view.page.$$eval(".job-row", (rows) => rows.map((row) => row.__row)), [0, 1, 2]);
  assert.equal((await view.jobRows())[0][3], "Completed");
  await markRows(view);
  await view.emit("batch-progress", [completedJob(DECK, "French"), jobs[1], jobs[2], job(MEMO, "Spanish", "queued")]);
  assert.deepEqual(await rowMarks(view), [0, 1, 2, null]);
  await view.emit("batch-progress", [completedJob(DECK, "French"), jobs[1]]);
  assert.deepEqual(await rowMarks(view), [0, 1]);
  assert.deepEqual((await view.jobRows()).map((row) => row[3]), ["Completed", "Queued"]);
  await view.close();
});

test("events faster than the page paints are drawn once, the last list winning, in their order", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  await view.prepareBatch([DECK]);
  await view.click("#translate");
  const drawn = await view.page.evaluate(() => {
    const table = document.getElementById("jobTable");
    let changes = 0;
    new MutationObserver(() => (changes += 1)).observe(table, { childList: true });
    for (let finished = 0; finished <= 50; finished += 1) {
      window.__fake.emit(
        "batch-progress",
        Array.from({ length: 50 }, (_, index) => ({
          file: `/docs/d${index}.pptx`,
          language: "German",
          status: index < finished ? "completed" : "queued",
          output: index < finished ? `/out/German/d${index} - German.pptx` : "",
        })),
      );
    }
    return new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(changes), 0)));
  });
  assert.ok(drawn <= 2, `${drawn} redraws of the table`);
  assert.deepEqual(await statusLine(view), ["50 of 50 document-language jobs complete.", "status"]);
  assert.equal((await view.jobRows()).length, 50);

  // A waiting event is drawn before what follows it: the cancel text and then the report win.
  await view.page.evaluate(([deck]) => {
    window.__fake.emit("batch-progress", [{ file: deck, language: "German", status: "running", output: "" }]);
    document.getElementById("cancelBatch").click();
  }, [DECK]);
  await view.settled();
  assert.deepEqual(await statusLine(view), ["Cancelling after the current document-language job finishes.", "status"]);
  assert.equal((await view.jobRows()).length, 1);
  await view.page.evaluate(([deck]) => {
    window.__fake.emit("batch-progress", [{ file: deck, language: "German", status: "completed", output: "/out/a.pptx" }]);
  }, [DECK]);
  await view.settle("start_batch", { value: report() });
  assert.deepEqual(await statusLine(view), ["Finished 2 translated files.", "status"]);
  assert.equal((await view.jobRows())[0][3], "Completed");
  await view.close();
});

// The runner's last progress event and the command's answer can reach the page in one task,
// before it paints: the answer's status line is the one that stays.
const LAST_EVENT_CASES = [
  { name: "the report", outcome: { value: report() }, status: ["Finished 2 translated files.", "status"] },
  { name: "a refusal", outcome: { error: "Permission denied: /out/German" }, status: ["Permission denied: /out/German", "status error"] },
];

for (const { name, outcome, status } of LAST_EVENT_CASES) {
  test(`the last progress event and ${name} in one frame: the status is the answer's, the rows the event's`, async () => {
    const view = await browser.open({ answers: { start_batch: { pending: true } } });
    await view.prepareBatch([DECK]);
    await view.chooseLanguages(["German"]);
    await view.click("#translate");
    await view.emit("batch-progress", [job(DECK, "German", "running")]);
    await view.page.evaluate(([last, answer]) => {
      window.__fake.emit("batch-progress", [last]);
      window.__fake.settle("start_batch", answer);
    }, [completedJob(DECK, "German"), outcome]);
    await view.settled();
    assert.deepEqual(await statusLine(view), status);
    assert.equal(await view.progressWidth(), "100%");
    assert.deepEqual((await view.jobRows()).map((row) => row[3]), ["Completed"]);
    await view.close();
  });
}

const MESSAGE_CASES = [
  {
    message: "OpenAI request failed: Timeout was reached (http://127.0.0.1:4310/v1/chat/completions)",
    shown: "OpenAI request failed: Timeout was reached (http://127.0.0.1:4310/v1/chat/completions)",
  },
  { message: "/docs/deck.pptx: No such file or directory", shown: "deck.pptx: No such file or directory" },
  { message: "C:\\Docs\\Plan.docx: Access is denied", shown: "Plan.docx: Access is denied" },
  { message: "/docs/deck.pptx: Could not open /tmp/x/part", shown: "deck.pptx: Could not open /tmp/x/part" },
  { message: "/docs/broken.pptx", shown: "broken.pptx" },
];

test("a failed job's message: the path rule only for messages that begin with a path, the whole text on a click", async () => {
  const view = await browser.open();
  const jobs = MESSAGE_CASES.map(({ message }, index) =>
    job(`/docs/d${index}.pptx`, "German", "failed", { output: message, incremental_status: "" }),
  );
  await view.emit("batch-progress", jobs);
  const cells = await view.page.$$eval(".job-row > :nth-child(7)", (nodes) => nodes.map((node) => [node.textContent, node.title]));
  assert.deepEqual(cells, MESSAGE_CASES.map(({ message, shown }) => [shown, message]));

  await view.click(".job-row:nth-child(2) .job-message");
  const opened = await view.page.$eval(".job-row:nth-child(2)", (row) => [
    row.className,
    row.children[6].textContent,
    row.children[6].getAttribute("aria-expanded"),
    getComputedStyle(row.children[6]).whiteSpace,
  ]);
  assert.deepEqual(opened, ["job-row expanded", MESSAGE_CASES[1].message, "true", "pre-wrap"]);
  // The row stays open while later events leave its job as it is; the same click closes it.
  await view.emit("batch-progress", jobs);
  assert.equal(await view.className(".job-row:nth-child(2)"), "job-row expanded");
  await view.page.focus(".job-row:nth-child(2) .job-message");
  await view.page.keyboard.press("Enter");
  await view.settled();
  assert.equal(await view.className(".job-row:nth-child(2)"), "job-row");
  assert.equal(await view.text(".job-row:nth-child(2) .job-message"), MESSAGE_CASES[1].shown);
  await view.close();
});

test("a new batch starts with every message closed; each view opens at its top", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  const failed = [job("/docs/deck.pptx", "German", "failed", { output: "Provider timed out", incremental_status: "" })];
  await view.emit("batch-progress", failed);
  await view.click(".job-row .job-message");
  assert.equal(await view.className(".job-row"), "job-row expanded");
  await view.prepareBatch(["/docs/deck.pptx"]);
  await view.click("#translate");
  await view.emit("batch-progress", failed);
  assert.equal(await view.className(".job-row"), "job-row");

  await view.page.evaluate(() => document.querySelector(".main").scrollTo(0, 1e6));
  assert.ok(await view.page.evaluate(() => document.querySelector(".main").scrollTop) > 0);
  await view.nav("review");
  assert.equal(await view.page.evaluate(() => document.querySelector(".main").scrollTop), 0);
  await view.close();
});

test("every row cell carries its whole text as a title; the file name its full path", async () => {
  const view = await browser.open();
  await view.emit("batch-progress", [completedJob(DECK, "German")]);
  const titles = await view.page.$eval(".job-row", (row) => Array.from(row.children, (cell) => cell.title));
  assert.deepEqual(titles, [
    DECK, "German", "Regenerated", "Completed", "Needs Review", "0 kept / 4 changed", "/out/German/deck - German.pptx", "",
  ]);
  assert.equal(await view.page.$eval(".download-output", (node) => node.title), "Save deck - German.pptx");
  await view.close();
});

// What the rows in the main area's window show, read in the frame that paints them (after the
// scroll has been handled): how many are shown, whether any shown row lacks its cells, and
// whether any two overlap.
function shownRows(view) {
  return view.page.evaluate(
    () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          const rows = Array.from(document.querySelectorAll(".job-row"));
          const shown = rows.filter((row) => {
            const box = row.getBoundingClientRect();
            return box.bottom > 0 && box.top < window.innerHeight;
          });
          let overlaps = 0;
          for (let index = 1; index < rows.length; index += 1) {
            if (rows[index].getBoundingClientRect().top < rows[index - 1].getBoundingClientRect().bottom - 0.5) overlaps += 1;
          }
          resolve({
            shown: shown.length,
            // A row with no cells, or whose cells the engine has not drawn yet.
            blank: shown.filter(
              (row) => row.children.length !== 8 || !row.firstElementChild.checkVisibility({ contentVisibilityAuto: true }),
            ).length,
            statuses: shown.map((row) => row.children[3].textContent),
            overlaps,
            filled: rows.filter((row) => row.children.length > 0).length,
          });
        }),
      ),
  );
}

test("3,000 rows while scrolling: every shown row holds its cells in the frame it shows, none overlaps", async () => {
  const view = await browser.open({ width: 1120, height: 760 });
  const jobs = Array.from({ length: 3000 }, (_, index) => completedJob(`/docs/d${index}.pptx`, "German"));
  await view.emit("batch-progress", jobs);
  // A job far below the shown part changes while it is out of sight.
  jobs[2900] = job("/docs/d2900.pptx", "German", "running");
  await view.emit("batch-progress", jobs);
  const table = await view.page.evaluate(() => {
    const main = document.querySelector(".main");
    return document.getElementById("jobTable").getBoundingClientRect().top - main.getBoundingClientRect().top + main.scrollTop;
  });
  for (const top of [table, table + 40000, table + 180000, 1e6, table + 90000, table + 500, table]) {
    await view.page.evaluate((to) => document.querySelector(".main").scrollTo(0, to), top);
    const rows = await shownRows(view);
    assert.ok(rows.shown >= 8, `${rows.shown} rows shown at ${top}`);
    assert.equal(rows.blank, 0, `blank rows at ${top}`);
    assert.equal(rows.overlaps, 0, `overlapping rows at ${top}`);
    // Only the rows near the shown part hold their cells.
    assert.ok(rows.filled < 200, `${rows.filled} rows hold their cells at ${top}`);
  }
  await view.page.evaluate(() => document.querySelector(".main").scrollTo(0, 0));
  await view.page.evaluate(() => document.querySelectorAll(".job-row")[2900].scrollIntoView());
  assert.ok((await shownRows(view)).statuses.includes("Running"));

  // Tab goes from one row's Save PPTX button to the next beyond the rows first filled.
  await view.page.evaluate(() => document.querySelector(".main").scrollTo(0, 0));
  await shownRows(view);
  await view.page.focus(".job-row .download-output");
  for (let presses = 0; presses < 150; presses += 1) await view.page.keyboard.press("Tab");
  const reached = await view.page.evaluate(() => {
    const rows = Array.from(document.querySelectorAll(".job-row"));
    return rows.findIndex((row) => row.contains(document.activeElement));
  });
  assert.equal(reached, 150);
  assert.deepEqual(view.errors, []);
  await view.close();
});
