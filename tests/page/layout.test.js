"use strict";
// Styles: the narrow-window rule, the light theme, one-line job cells and the contrast of every text
// (screenshots.js takes the screenshots of every view).

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser, DEFAULT_SETTINGS } = require("./harness");
const { estimate, job, completedJob } = require("./fixtures");

let browser;
before(async () => {
  browser = await Browser.launch();
});
after(async () => {
  await browser.close();
});

const ONE_COLUMN_PARTS = [".metrics", ".grid.three", ".grid.two", ".translation-brief", ".review-layout", ".health-grid", ".job-row"];

function columnCounts(view) {
  return view.page.evaluate((selectors) => {
    // Hidden views report their declared tracks, not laid-out ones: show them all while measuring.
    for (const node of document.querySelectorAll(".view")) node.classList.add("active");
    const columns = (node) => getComputedStyle(node).gridTemplateColumns.split(" ").length;
    const counts = { body: columns(document.body) };
    for (const selector of selectors) counts[selector] = columns(document.querySelector(selector));
    counts.h1 = getComputedStyle(document.querySelector("h1")).fontSize;
    const sidebar = document.querySelector(".sidebar").getBoundingClientRect();
    const main = document.querySelector(".main").getBoundingClientRect();
    counts.sidebarBesideMain = sidebar.right <= main.left;
    return counts;
  }, ONE_COLUMN_PARTS);
}

test("980 px and narrower is one column; 981 px keeps the sidebar beside the main area", async () => {
  const cases = [
    { width: 980, columns: 1, h1: "43.2px", beside: false },
    { width: 981, columns: null, h1: "64px", beside: true },
  ];
  for (const { width, columns, h1, beside } of cases) {
    const view = await browser.open({ width });
    await view.emit("batch-progress", [job("/docs/deck.pptx", "German", "queued")]);
    const counts = await columnCounts(view);
    assert.equal(counts.sidebarBesideMain, beside, `${width} px`);
    assert.equal(counts.h1, h1, `${width} px`);
    if (columns === 1) {
      for (const part of ["body", ...ONE_COLUMN_PARTS]) assert.equal(counts[part], 1, `${part} at ${width} px`);
    } else {
      assert.deepEqual(
        [counts.body, counts[".metrics"], counts[".grid.three"], counts[".grid.two"], counts[".translation-brief"],
          counts[".review-layout"], counts[".health-grid"], counts[".job-row"]],
        // The review layout holds the two previews; the warnings span the width below them.
        [2, 5, 3, 2, 2, 2, 5, 8],
      );
    }
    await view.close();
  }
});

test("the light theme changes backgrounds, panels, lines and text; the accents stay", async () => {
  const read = (view) =>
    view.page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const names = ["--bg", "--sidebar", "--panel", "--line", "--text", "--muted", "--cyan", "--lime", "--coral", "--amber"];
      const panel = getComputedStyle(document.querySelector(".panel"));
      return {
        variables: Object.fromEntries(names.map((name) => [name, body.getPropertyValue(name).trim()])),
        scheme: body.colorScheme,
        text: body.color,
        panel: [panel.backgroundColor, panel.borderTopColor],
        sidebar: getComputedStyle(document.querySelector(".sidebar")).backgroundColor,
      };
    });
  const dark = await browser.open();
  const light = await browser.open({ answers: { load_settings: { value: { ...DEFAULT_SETTINGS, theme: "light" } } } });
  const [d, l] = [await read(dark), await read(light)];
  assert.deepEqual(d.variables, {
    "--bg": "#0b0d10", "--sidebar": "#101318", "--panel": "rgba(255, 255, 255, 0.045)", "--line": "rgba(226, 232, 240, 0.16)",
    "--text": "#f8fafc", "--muted": "#a8b3c0", "--cyan": "#46d5c8", "--lime": "#f2b766", "--coral": "#ff6d7a", "--amber": "#d9c27d",
  });
  assert.deepEqual(l.variables, {
    ...d.variables,
    "--bg": "#f7fbf8", "--sidebar": "#edf6f2", "--panel": "rgba(255, 255, 255, 0.9)", "--line": "rgba(12, 40, 35, 0.16)",
    "--text": "#0a1815", "--muted": "#536861",
  });
  assert.deepEqual([d.scheme, l.scheme], ["dark", "light"]);
  assert.deepEqual([d.text, l.text], ["rgb(248, 250, 252)", "rgb(10, 24, 21)"]);
  assert.deepEqual(l.panel, ["rgba(255, 255, 255, 0.9)", "rgba(12, 40, 35, 0.16)"]);
  assert.equal(l.sidebar, "rgb(237, 246, 242)");
  await dark.close();
  await light.close();
});

test("a job row keeps one line per cell and cuts long names with an ellipsis", async () => {
  const view = await browser.open();
  const long = `/docs/${"Quarterly safety training for every regional warehouse team ".repeat(3)}.pptx`;
  const output = `/out/German/${"Quarterly safety training for every regional warehouse team ".repeat(3)} - German.pptx`;
  await view.emit("batch-progress", [completedJob(long, "German", { output }), completedJob("/docs/a.pptx", "German")]);
  const cells = await view.page.$$eval(".job-row", (rows) =>
    rows.map((row) => {
      const box = row.getBoundingClientRect();
      return {
        height: Math.round(box.height),
        cut: Array.from(row.children, (cell) => {
          const style = getComputedStyle(cell);
          return [style.whiteSpace, style.textOverflow, cell.scrollWidth > cell.clientWidth];
        }),
      };
    }),
  );
  assert.equal(cells[0].height, cells[1].height, "the long row is as high as a short one");
  assert.deepEqual(cells[0].cut[0], ["nowrap", "ellipsis", true]);
  assert.deepEqual(cells[0].cut[6], ["nowrap", "ellipsis", true]);
  await view.close();
});

// Every text the page shows, against what lies behind it: the element's own background and its
// ancestors', each gradient counted by its stops. Disabled controls are left out, as the
// contrast rule leaves them out.
function contrastFailures(view) {
  return view.page.evaluate(() => {
    for (const node of document.querySelectorAll(".view")) node.classList.add("active");
    const parse = (text) => {
      const match = /rgba?\(([^)]+)\)/.exec(text);
      if (!match) return null;
      const [r, g, b, a = 1] = match[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const channel = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const ratio = (x, y) => {
      const [light, dark] = [luminance(x), luminance(y)].sort((a, b) => b - a);
      return (light + 0.05) / (dark + 0.05);
    };
    const backdrops = (element) => {
      const chain = [];
      for (let node = element; node && node !== document.documentElement; node = node.parentElement) chain.unshift(node);
      let layers = [{ r: 255, g: 255, b: 255, a: 1 }];
      for (const node of chain) {
        const style = getComputedStyle(node);
        const color = parse(style.backgroundColor);
        if (color && color.a > 0) layers = layers.map((under) => over(color, under));
        const stops = (style.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse);
        if (stops.length) layers = layers.flatMap((under) => stops.map((stop) => over(stop, under)));
      }
      return layers;
    };
    const failures = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const element = text.parentElement;
      if (!text.data.trim() || seen.has(element) || element.closest("option, button:disabled")) continue;
      seen.add(element);
      if (element.getClientRects().length === 0) continue;
      const style = getComputedStyle(element);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const needed = large ? 3 : 4.5;
      const layers = backdrops(element);
      const color = parse(style.color);
      const worst = Math.min(...layers.map((under) => ratio(over(color, under), under)));
      if (worst < needed) failures.push(`${element.tagName.toLowerCase()}.${element.className} "${text.data.trim().slice(0, 30)}" ${worst.toFixed(2)}:1`);
    }
    // A field's placeholder is text too, drawn on the field's own background.
    for (const field of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
      if (field.getClientRects().length === 0) continue;
      const color = parse(getComputedStyle(field, "::placeholder").color);
      const worst = Math.min(...backdrops(field).map((under) => ratio(over(color, under), under)));
      if (worst < 4.5) failures.push(`placeholder of #${field.id} ${worst.toFixed(2)}:1`);
    }
    return failures;
  });
}

test("every text meets the contrast it needs in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    const view = await browser.open({
      answers: {
        load_settings: { value: { ...DEFAULT_SETTINGS, theme } },
        inspect_batch: { value: estimate() },
        start_batch: { pending: true },
      },
    });
    await view.prepareBatch(["/docs/deck.pptx", "/docs/memo.docx"]);
    await view.click("#inspect");
    await view.emit("batch-progress", [
      completedJob("/docs/deck.pptx", "French"),
      job("/docs/deck.pptx", "Spanish", "failed", { output: "Provider timed out", incremental_status: "" }),
      job("/docs/memo.docx", "French", "unchanged", { incremental_status: "unchanged", approval_status: "approved" }),
      job("/docs/memo.docx", "Spanish", "queued", { incremental_status: "modified", approval_status: "superseded" }),
    ]);
    await view.page.evaluate(() => {
      const status = document.getElementById("batchStatus");
      status.className = "status error";
      document.getElementById("cancelBatch").classList.remove("hidden");
      document.getElementById("cancelBatch").disabled = false;
    });
    assert.deepEqual(await contrastFailures(view), [], theme);
    await view.close();
  }
});
