"use strict";
// The page from the keyboard and in the smallest window: hidden views out of the Tab order, the
// warnings list scrolled by keys to its last warning, a focus ring that shows and is never cut,
// nothing cut at 1120 x 760 but the job cells' ellipsis, the focus at a batch's end, and every
// row's control reached by Tab in order.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser, DEFAULT_SETTINGS } = require("./harness");
const { warning, estimate, health, job, completedJob, report } = require("./fixtures");

let browser;
before(async () => {
  browser = await Browser.launch();
});
after(async () => {
  await browser.close();
});

const VIEWS = ["dashboard", "batch", "review", "glossary", "memory", "settings"];
const SMALLEST = { width: 1120, height: 760 };

function documents(count) {
  return Array.from({ length: count }, (_, index) => `/docs/Quarterly review ${String(index).padStart(3, "0")}.pptx`);
}

// A finished batch of `jobs` jobs (one Save PPTX button each) and its report with `warnings`
// warnings.
async function finishedBatch(view, jobs, warnings = 2) {
  const files = documents(Math.ceil(jobs / 2));
  await view.prepareBatch(files);
  await view.click("#translate");
  const list = [];
  for (const file of files) for (const language of ["French", "Spanish"]) list.push(completedJob(file, language));
  await view.emit("batch-progress", list.slice(0, jobs));
  const items = Array.from({ length: warnings }, (_, index) =>
    warning({ file: files[index % files.length], location: `Slide ${index + 1} title`, language: "Spanish" }),
  );
  await view.settle("start_batch", { value: report({ warnings: items, files_generated: jobs }) });
}

// Presses Tab from `from` until `to` has the focus; answers the stops on the way (the last one
// is `to`), each with whether it could be seen.
async function tabStops(view, from, to) {
  await view.page.focus(from);
  const stops = [];
  for (let presses = 0; presses < 2000; presses += 1) {
    await view.page.keyboard.press("Tab");
    const stop = await view.page.evaluate((target) => {
      const node = document.activeElement;
      const box = node.getBoundingClientRect();
      const main = document.querySelector(".main").getBoundingClientRect();
      const inView = !node.closest(".view") || node.closest(".view").classList.contains("active");
      return {
        name: node.id || node.getAttribute("aria-label") || node.textContent.trim().slice(0, 30),
        seen: inView && box.width > 0 && box.height > 0 && box.bottom > main.top,
        reached: node.matches(target),
      };
    }, to);
    stops.push(stop);
    if (stop.reached) return stops;
  }
  throw new Error(`${to} not reached in 2000 Tabs`);
}

test("Tab walks the shown view only: the same stops from QA Review to the approval for 2 and 500 jobs", async () => {
  const walks = [];
  for (const jobs of [2, 500]) {
    const view = await browser.open({ answers: { start_batch: { pending: true } } });
    await finishedBatch(view, jobs);
    assert.equal(await view.page.locator(".job-row").count(), jobs);
    await view.nav("review");
    const stops = await tabStops(view, '.nav[data-view="review"]', "#approveBatch");
    assert.deepEqual(stops.filter((stop) => !stop.seen), [], `${jobs} jobs: every stop can be seen`);
    walks.push(stops.map((stop) => stop.name));
    // Every view but the shown one is inert, whichever is shown.
    for (const name of ["batch", "settings"]) {
      await view.nav(name);
      const inert = await view.page.$$eval(".view", (nodes) => nodes.filter((node) => node.inert).map((node) => node.id));
      assert.deepEqual(inert, VIEWS.filter((other) => other !== name), `${name} shown`);
    }
    await view.close();
  }
  assert.deepEqual(walks[1], walks[0]);
  assert.deepEqual(walks[0], [
    "AaGlossary", "MMemory", "SSettings", "warningList", "approvalBy", "Regenerate selected", "Manual edit", "approveBatch",
  ]);
});

// The warnings list's position once a (smooth) scroll from `from` has come to rest.
async function scrolled(view, from) {
  return view.page.evaluate(async (start) => {
    const list = document.getElementById("warningList");
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    let last = start;
    for (let quiet = 0, frames = 0; quiet < 6 && frames < 600; frames += 1) {
      await frame();
      quiet = list.scrollTop === last ? quiet + 1 : 0;
      last = list.scrollTop;
    }
    return last;
  }, from);
}

test("the warnings list takes the focus, shows it and scrolls by keys to its last warning while the main area stays", async () => {
  for (const warnings of [40, 3000]) {
    const view = await browser.open({ ...SMALLEST, answers: { start_batch: { pending: true } } });
    await finishedBatch(view, 4, warnings);
    await view.nav("review");
    await tabStops(view, '.nav[data-view="settings"]', "#warningList");
    const read = () =>
      view.page.evaluate(() => {
        const list = document.getElementById("warningList");
        const style = getComputedStyle(list);
        const box = list.getBoundingClientRect();
        const items = Array.from(list.querySelectorAll(".warning-item"));
        const last = items[items.length - 1].getBoundingClientRect();
        return {
          list: list.scrollTop,
          main: document.querySelector(".main").scrollTop,
          room: list.scrollHeight - list.clientHeight,
          ring: list.matches(":focus-visible") && [style.outlineStyle, style.outlineWidth],
          items: items.length,
          // The part in sight shows warnings, never the room kept for those not drawn yet.
          filled: items.some((item) => item.getBoundingClientRect().top > box.bottom) || last.bottom >= box.bottom - 1,
          last: [items[items.length - 1].querySelector("strong").textContent, last.bottom <= box.bottom + 1],
        };
      });
    const start = await read();
    assert.ok(start.room > 1000, `${warnings}: the list scrolls: ${JSON.stringify(start)}`);
    assert.deepEqual(start.ring, ["solid", "3px"]);
    if (warnings > 40) assert.ok(start.items < 200, `${warnings}: ${start.items} drawn at first`);
    // A drag of the scroll bar to the middle shows the warnings there.
    const jump = (to) => view.page.evaluate((share) => {
      const list = document.getElementById("warningList");
      list.scrollTop = share * list.scrollHeight;
    }, to);
    await jump(0.5);
    await view.settled();
    assert.equal((await read()).filled, true, `${warnings}: the middle`);
    await jump(0);
    await view.settled();
    const main = start.main;
    let previous = start.list;
    for (const key of ["ArrowDown", "PageDown", "Space", "End"]) {
      await view.page.keyboard.press(key);
      const now = await scrolled(view, previous);
      assert.ok(now > previous, `${warnings}: ${key} scrolls the list`);
      const seen = await read();
      assert.equal(seen.main, main, `${warnings}: ${key} leaves the main area`);
      assert.equal(seen.filled, true, `${warnings}: after ${key}`);
      previous = now;
    }
    const end = await read();
    assert.ok(end.list >= end.room - 1, `${warnings}: End reaches the end`);
    assert.deepEqual(end.last, [`Slide ${warnings} title`, true], `${warnings}: the last warning shows`);
    await view.page.keyboard.press("Home");
    assert.equal(await scrolled(view, previous), 0);
    await view.close();
  }
});

// Walks the shown view and the sidebar by Tab, from the first navigation button until the focus
// comes back to a control already seen, and answers each stop's ring: how it is drawn, and the
// ancestor that cuts it, if any.
async function focusRings(view) {
  await view.page.focus(".nav");
  // Back and forth, so that the first stop too has its focus from the keyboard.
  await view.page.keyboard.press("Tab");
  await view.page.keyboard.press("Shift+Tab");
  const rings = [];
  for (let presses = 0; presses < 300; presses += 1) {
    const ring = await view.page.evaluate(() => {
      const node = document.activeElement;
      if (!node || node === document.body) return null;
      if (node.dataset.ringSeen) return { again: true };
      node.dataset.ringSeen = "1";
      const clipping = (style) =>
        [style.overflowX, style.overflowY].some((value) => value !== "visible") ||
        /paint|content|strict/.test(style.contain) ||
        style.contentVisibility === "auto";
      const style = getComputedStyle(node);
      const reach = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
      const box = node.getBoundingClientRect();
      const ring = { left: box.left - reach, right: box.right + reach, top: box.top - reach, bottom: box.bottom + reach };
      let cut = "";
      for (let parent = node.parentElement; parent && parent !== document.body && !cut; parent = parent.parentElement) {
        const parentStyle = getComputedStyle(parent);
        if (!clipping(parentStyle)) continue;
        const edge = parent.getBoundingClientRect();
        const inner = {
          left: edge.left + parent.clientLeft,
          top: edge.top + parent.clientTop,
          right: edge.left + parent.clientLeft + parent.clientWidth,
          bottom: edge.top + parent.clientTop + parent.clientHeight,
        };
        // A box that scrolls up and down clips there only what it can scroll into sight.
        const scrollsY = parent.scrollHeight > parent.clientHeight && parentStyle.overflowY !== "hidden";
        const out =
          ring.left < inner.left - 0.5 || ring.right > inner.right + 0.5 ||
          (!scrollsY && (ring.top < inner.top - 0.5 || ring.bottom > inner.bottom + 0.5));
        if (out) cut = `${parent.tagName.toLowerCase()}.${parent.className || parent.id}`;
      }
      return {
        name: node.id || node.getAttribute("aria-label") || node.value || node.textContent.trim().slice(0, 24),
        style: [style.outlineStyle, style.outlineWidth],
        visible: node.matches(":focus-visible"),
        color: style.outlineColor,
        cut,
      };
    });
    if (ring && ring.again) break;
    if (ring) rings.push(ring);
    await view.page.keyboard.press("Tab");
  }
  await view.page.evaluate(() => document.querySelectorAll("[data-ring-seen]").forEach((node) => delete node.dataset.ringSeen));
  return rings;
}

// Fills every view as a user sees it at the end of a long run, with long names and large figures.
async function fullPage(view) {
  const long = "/docs/Quarterly safety training for every regional warehouse team and contractor.pptx";
  await view.prepareBatch([long, "/docs/memo.docx"]);
  await view.click("#inspect");
  await view.click("#translate");
  await view.emit("batch-progress", [
    completedJob(long, "French"),
    job(long, "Spanish", "running"),
    job("/docs/memo.docx", "French", "failed", { output: "/docs/memo.docx: Permission denied", incremental_status: "" }),
    job("/docs/memo.docx", "Spanish", "queued", { incremental_status: "unchanged", approval_status: "approved" }),
  ]);
  await view.page.evaluate(() => document.getElementById("cancelBatch").classList.remove("hidden"));
}

function contrast(first, second) {
  const parse = (text) => /rgba?\(([^)]+)\)/.exec(text)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  const luminance = (text) => {
    const [r, g, b] = parse(text).map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

const HUGE_COST = { ...estimate(), estimated_cost_usd: 123456.789 };
// Health cards whose first value is the longest label.
const NEEDS_REVIEW = [health("/docs/deck.pptx", "French", 60)];

for (const theme of ["dark", "light"]) {
  test(`${theme} theme: every control shows a plain ring that no box cuts, at 1120 and at 1360 px`, async () => {
    for (const width of [1120, 1360]) {
      const view = await browser.open({
        width,
        height: 760,
        answers: {
          load_settings: { value: { ...DEFAULT_SETTINGS, theme, output_root: "/out" } },
          inspect_batch: { value: estimate() },
          start_batch: { pending: true },
        },
      });
      await fullPage(view);
      const page = await view.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const reached = [];
      for (const name of VIEWS) {
        await view.nav(name);
        const rings = await focusRings(view);
        reached.push(...rings.map((ring) => ring.name));
        for (const ring of rings) {
          assert.equal(ring.visible, true, `${name}: ${ring.name} at ${width} px`);
          assert.deepEqual(ring.style, ["solid", "3px"], `${name}: ${ring.name} at ${width} px`);
          assert.equal(ring.cut, "", `${name}: the ring of ${ring.name} is cut at ${width} px`);
          assert.ok(contrast(ring.color, page) >= 3, `${name}: ring of ${ring.name} ${ring.color} on ${page}`);
        }
      }
      // The controls whose rings a clipping box could cut were among them.
      for (const name of ["Save PPTX", "memo.docx: Permission de", "French", "Turkish", "warningList", "Remove memo.docx"]) {
        assert.ok(reached.includes(name), `${name} reached at ${width} px: ${reached.join(", ")}`);
      }
      await view.close();
    }
  });

  test(`${theme} theme at 1120 x 760: no button, figure, select or placeholder is cut; job cells end in an ellipsis`, async () => {
    const view = await browser.open({
      ...SMALLEST,
      answers: {
        load_settings: { value: { ...DEFAULT_SETTINGS, theme, output_root: "/out" } },
        inspect_batch: { value: { ...HUGE_COST, health_scores: NEEDS_REVIEW } },
        start_batch: { pending: true },
      },
    });
    await fullPage(view);
    const measure = () =>
      view.page.evaluate(() => {
        const canvas = document.createElement("canvas").getContext("2d");
        const textWidth = (node, text) => {
          const style = getComputedStyle(node);
          canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          return canvas.measureText(text).width;
        };
        const room = (node) => {
          const style = getComputedStyle(node);
          return node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        };
        const label = (node) => `${node.tagName.toLowerCase()}#${node.id || node.className} "${(node.textContent || "").trim().slice(0, 30)}"`;
        const view = document.querySelector(".view.active");
        const cut = [];
        const boxes = view.querySelectorAll(
          "button, select, .metric strong, .health-card strong, .chip, .status-pill:not(.job-row > *), .head-actions, h2",
        );
        for (const node of [...document.querySelectorAll(".sidebar button"), ...boxes]) {
          if (node.getClientRects().length === 0) continue;
          if (node.scrollWidth > node.clientWidth) cut.push(`${label(node)} ${node.scrollWidth} > ${node.clientWidth}`);
          // A figure stays inside its card.
          const card = node.closest(".metric, .health-card");
          if (card && node.getBoundingClientRect().right > card.getBoundingClientRect().right) cut.push(`${label(node)} leaves its card`);
        }
        // A select's choice and a field's placeholder: whole, or ended in an ellipsis.
        for (const node of view.querySelectorAll("select, input[placeholder]")) {
          if (node.getClientRects().length === 0) continue;
          const text = node.tagName === "SELECT" ? node.selectedOptions[0].textContent : node.placeholder;
          const width = textWidth(node, text);
          const ellipsis = getComputedStyle(node).textOverflow === "ellipsis";
          if (width > room(node) + 0.5 && !ellipsis) cut.push(`${label(node)} "${text}" ${width.toFixed(0)} > ${room(node)}`);
        }
        // The heading of the Documents view keeps a readable measure.
        const heading = view.querySelector(".view-head h2");
        if (heading) {
          const lines = Math.round(heading.getBoundingClientRect().height / parseFloat(getComputedStyle(heading).lineHeight));
          if (lines > 2) cut.push(`the heading takes ${lines} lines`);
        }
        return cut;
      });
    for (const name of VIEWS) {
      await view.nav(name);
      assert.deepEqual(await measure(), [], `${name} view`);
    }
    // The choices shown at start fit whole; a longer one ends in an ellipsis (checked above).
    await view.nav("batch");
    const fits = await view.page.evaluate(() => {
      const canvas = document.createElement("canvas").getContext("2d");
      return ["sourceLanguage", "preset", "model", "industry"].map((id) => {
        const node = document.getElementById(id);
        const style = getComputedStyle(node);
        canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const room = node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return [id, canvas.measureText(node.selectedOptions[0].textContent).width <= room];
      });
    });
    assert.deepEqual(fits, [["sourceLanguage", true], ["preset", true], ["model", true], ["industry", true]]);
    assert.equal(await view.text("#costMetric"), "$123456.7890");

    // The job cells are the one place where text is cut, and it ends in an ellipsis there.
    const cells = await view.page.$$eval(".job-row:first-child > :not(.job-action)", (nodes) =>
      nodes.map((node) => [getComputedStyle(node).textOverflow, node.scrollWidth > node.clientWidth]),
    );
    assert.deepEqual(cells[0], ["ellipsis", true]);
    assert.ok(cells.every(([overflow]) => overflow === "ellipsis"));
    assert.deepEqual(view.errors, []);
    await view.close();
  });
}

// The focus as a name: the control's id, a navigation button's view, or the element's tag.
function focusName(view) {
  return view.page.evaluate(() => {
    const node = document.activeElement;
    return node.id || (node.dataset.view ? `nav ${node.dataset.view}` : node.tagName.toLowerCase());
  });
}

const CANCELLED = "Batch cancelled. Finished files were kept, and Resume will continue the remaining queued jobs.";
const BATCH_ENDS = [
  { name: "a report", starter: "#translate", end: { value: report() }, focus: "nav review" },
  { name: "a cancel", starter: "#translate", cancel: true, end: { error: CANCELLED }, focus: "resumeBatch" },
  { name: "a refused start", starter: "#translate", end: { error: "Output folder is not writable" }, focus: "translate" },
  { name: "a refused resume", starter: "#resumeBatch", end: { error: "No batch to resume" }, focus: "resumeBatch" },
  { name: "a report, the user elsewhere", starter: "#translate", away: true, end: { value: report() }, focus: "glossary" },
];

test("a batch's end puts a focus that fell to the body on the control most likely wanted next", async () => {
  const view = await browser.open({
    answers: { start_batch: { pending: true }, resume_batch: { pending: true }, cancel_batch: { value: null } },
  });
  await view.prepareBatch(documents(2));
  for (const { name, starter, cancel, away, end, focus } of BATCH_ENDS) {
    await view.nav("batch");
    await view.page.focus(starter);
    await view.page.keyboard.press("Enter");
    await view.settled();
    assert.equal(await focusName(view), "body", `${name}: the disabled button lost the focus`);
    if (cancel) {
      await view.page.keyboard.press("Tab");
      assert.equal(await focusName(view), "cancelBatch", name);
      await view.page.keyboard.press("Enter");
      await view.settled();
    }
    if (away) {
      await view.nav("glossary");
      await view.page.focus("textarea#glossary");
    }
    await view.settle(starter === "#translate" ? "start_batch" : "resume_batch", end);
    assert.equal(await focusName(view), focus, name);
    assert.equal(await view.page.evaluate(() => document.activeElement.matches(":focus-visible")), true, name);
    if (focus === "nav review") {
      // QA Review is one key away.
      await view.page.keyboard.press("Enter");
      await view.settled();
      assert.equal(await view.className("section#review"), "view active", name);
    }
  }
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("Tab reaches every row's control in order, also rows paged past during a run that hold no cells", async () => {
  const view = await browser.open({ answers: { start_batch: { pending: true } } });
  const files = documents(143);
  await view.prepareBatch(files);
  await view.click("#translate");
  // 285 jobs: the first 240 finished (one of them failed), one running, the rest queued.
  const jobs = [];
  for (const file of files) for (const language of ["French", "Spanish"]) jobs.push(completedJob(file, language));
  jobs.length = 285;
  jobs[30] = job(jobs[30].file, "French", "failed", { output: "/out/French/locked.pptx: Permission denied" });
  jobs[240] = job(jobs[240].file, jobs[240].language, "running");
  for (let index = 241; index < 285; index += 1) jobs[index] = job(jobs[index].file, jobs[index].language, "queued");
  await view.emit("batch-progress", jobs);
  // Every control the focus stops at, in order.
  await view.page.evaluate(() => {
    window.__stops = [];
    document.addEventListener("focusin", (event) => {
      const rows = Array.from(document.querySelectorAll("#jobTable .job-row"));
      const row = rows.findIndex((each) => each.contains(event.target));
      if (row >= 0 && rows[row] !== event.target) window.__stops.push(`row ${row} ${event.target.className}`);
    });
  });
  const control = (index) => `row ${index} ${index === 30 ? "job-message" : "mini download-output"}`;
  const empty = () => view.page.$$eval(".job-row", (rows) => rows.filter((row) => !row.firstElementChild).length);

  await view.click("#exportReport");
  for (const key of ["PageDown", "PageDown", "End"]) await view.page.keyboard.press(key);
  await view.settled();
  assert.ok((await empty()) > 100, "the rows paged past hold no cells");
  for (let presses = 0; presses < 40; presses += 1) await view.page.keyboard.press("Tab");
  assert.deepEqual(await view.page.evaluate(() => window.__stops), Array.from({ length: 40 }, (_, index) => control(index)));

  // Backwards too: from the last control, once the table's top is in sight again.
  await view.page.evaluate(() => document.querySelectorAll(".job-row")[239].scrollIntoView());
  await view.settled();
  await view.page.evaluate(() => document.querySelectorAll(".job-row")[239].querySelector("button").focus());
  await view.page.evaluate(() => document.querySelector(".main").scrollTo(0, 0));
  await view.settled();
  assert.ok((await empty()) > 100, "the rows below hold no cells");
  await view.page.evaluate(() => (window.__stops = []));
  for (let presses = 0; presses < 3; presses += 1) await view.page.keyboard.press("Shift+Tab");
  assert.deepEqual(await view.page.evaluate(() => window.__stops), [control(238), control(237), control(236)]);
  assert.deepEqual(view.errors, []);
  await view.close();
});
