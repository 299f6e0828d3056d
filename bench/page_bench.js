"use strict";
// The page on large batches: replays "batch-progress" events of a run of 100, 1,000 and 3,000
// jobs (two events per job, as the runner sends them: the job running, then finished) and prints
// the script plus layout time each event costs, median and 95th percentile, and how long a click
// on another view queued behind the events waits to be answered.
//
//   node bench/page_bench.js                      Chromium, through the page tests' fake shell
//   xvfb-run -a node bench/page_bench.js --webkit build/release/quillmarch-studio
//                                                 the same in the real WebKitGTK window, driven
//                                                 through WebKitWebDriver (the events enter the
//                                                 page as the shell delivers them)
// Options: --sizes 100,1000,3000  --events 40 (measured events per size)  --pace 4 (ms between
// the runner's events in the click measurement)  --warnings 3416 (the report's warnings in the QA
// Review measurement; 0 leaves it out)  --src DIR (Chromium: the page's files from DIR in place of
// src/, to compare two versions of the page).
//
// Each measured event is delivered, the page's own animation-frame work is timed with a forced
// layout, and the next event waits for two frames: the figures are per event, not per burst.
// Then a finished batch's report with thousands of distinct warnings is shown, and a click on QA
// Review is timed until the frame that shows the view has been drawn, first and median of several.

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");

function options() {
  const args = process.argv.slice(2);
  const take = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
  };
  return {
    webkit: take("--webkit", ""),
    sizes: take("--sizes", "100,1000,3000").split(",").map(Number).filter((size) => size > 0),
    events: Number(take("--events", "40")),
    pace: Number(take("--pace", "4")),
    warnings: Number(take("--warnings", "3416")),
    src: take("--src", ""),
  };
}

// Runs inside the page. `deliver(text)` hands one event's JSON text to the page the way its shell
// does. Answers the timings of `events` consecutive events from the middle of a run of `jobs`.
async function replayInPage({ jobs, events, pace, deliverName }) {
  const deliver = window[deliverName];
  const nativeFrame = window.__benchFrame || window.requestAnimationFrame.bind(window);
  window.__benchFrame = nativeFrame;
  let frameWork = 0;
  if (!window.__benchWrapped) {
    window.__benchWrapped = true;
    // The page's own frame callbacks, timed with the layout they cause.
    window.requestAnimationFrame = (callback) =>
      nativeFrame((stamp) => {
        const start = performance.now();
        callback(stamp);
        void document.body.offsetHeight;
        window.__benchFrameWork = (window.__benchFrameWork || 0) + performance.now() - start;
      });
  }
  const frame = () => new Promise((resolve) => nativeFrame(resolve));
  const list = Array.from({ length: jobs }, (_, index) => ({
    file: `/home/staff/Batches/Deck ${String(Math.floor(index / 2)).padStart(4, "0")} quarterly review.pptx`,
    language: index % 2 ? "Spanish" : "French",
    status: "queued",
    output: "",
    warnings: [],
    incremental_status: "needs_review",
    changed_blocks: 0,
    unchanged_blocks: 0,
    needs_review_blocks: 0,
    approval_status: "draft",
    health_label: "",
    risk_score: 0,
  }));
  // Event 2k: job k running; event 2k+1: job k completed.
  const advance = (event) => {
    const job = list[event >> 1];
    if (event % 2 === 0) {
      job.status = "running";
    } else {
      const name = job.file.split("/").pop().replace(/\.pptx$/, "");
      Object.assign(job, {
        status: "completed",
        output: `/home/staff/Translated/${job.language}/${name} - ${job.language}.pptx`,
        incremental_status: "regenerated",
        approval_status: "needs_review",
        changed_blocks: 12,
        risk_score: 20,
      });
    }
    return JSON.stringify(list);
  };
  const total = jobs * 2;
  const first = Math.max(0, Math.floor(total / 2) - Math.floor(events / 2));
  for (let event = 0; event < first - 1; event += 1) advance(event);
  // The table as it stands mid-run, drawn once before the measured events.
  deliver(advance(Math.max(0, first - 1)));
  await frame();
  await frame();

  const times = [];
  const parses = [];
  for (let event = first; event < Math.min(total, first + events); event += 1) {
    const text = advance(event);
    window.__benchFrameWork = 0;
    const start = performance.now();
    deliver(text);
    void document.body.offsetHeight;
    const direct = performance.now() - start;
    await frame();
    await frame();
    frameWork = window.__benchFrameWork || 0;
    times.push(direct + frameWork);
    // The shell's share: parsing the event's JSON before the page's listener runs.
    const parseStart = performance.now();
    JSON.parse(text);
    parses.push(performance.now() - parseStart);
  }

  // A click on Dashboard 300 ms into a stretch of events that the runner sends every `pace` ms.
  // Each event is its own task, as each is when the shell delivers it, and tasks run in arrival
  // order: the click is answered only after every event that arrived before it.
  const clickAfter = 300;
  const before = Math.floor(clickAfter / pace);
  const channel = new MessageChannel();
  const tasks = [];
  channel.port1.onmessage = () => tasks.shift()();
  const post = (task) => {
    tasks.push(task);
    channel.port2.postMessage(null);
  };
  const dashboard = document.querySelector('.nav[data-view="dashboard"]');
  const documents = document.querySelector('.nav[data-view="batch"]');
  // The runner's side: the texts are made before the clock starts.
  const texts = [];
  for (let event = first + events; event < Math.min(total, first + events + before); event += 1) texts.push(advance(event));
  const started = performance.now();
  const clickAt = started + clickAfter;
  const clickDone = await new Promise((resolve) => {
    for (const text of texts) post(() => deliver(text));
    const click = () => {
      dashboard.click();
      nativeFrame(() => {
        const answered = performance.now() - clickAt;
        documents.click();
        resolve(answered);
      });
    };
    post(() => {
      const early = clickAt - performance.now();
      if (early > 0) setTimeout(click, early);
      else click();
    });
  });
  return { times, parses, click: clickDone, rows: document.querySelectorAll("#jobTable .job-row").length };
}

// Runs inside the page: shows a report with `warnings` distinct warnings as a finished batch does,
// then times clicks on QA Review, each from the Documents view, until the frame that shows the
// view has been drawn (the task after that frame's callbacks). Answers the report's drawing time
// and the clicks' times, the first one first.
async function reviewInPage({ warnings, clicks }) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const afterFrame = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      }),
    );
  const messages = [
    "Translated text may overflow in one or more text containers.",
    "Language expansion is high enough to threaten the current layout.",
    "Table cells may overflow or force unwanted wrapping.",
    "Chart labels or titles may overlap nearby chart elements. The legend and the axis titles sit " +
      "close to the plot area, and the translated labels are longer than the space between them.",
  ];
  const languages = ["French", "Spanish", "German", "Italian"];
  const list = Array.from({ length: warnings }, (_, index) => ({
    file: `/home/staff/Batches/Deck ${String(Math.floor(index / 24)).padStart(4, "0")} quarterly review.pptx`,
    language: languages[index % languages.length],
    location: `Slide ${(index % 24) + 1} shape ${index % 7}`,
    severity: index % 5 === 0 ? "critical" : "warning",
    message: messages[index % messages.length],
    element_type: ["title", "body", "table", "chart"][index % 4],
    risk_score: 40 + (index % 60),
    source_characters: 80,
    estimated_translated_characters: 104,
    health_area: "formatting",
  }));
  const documents = document.querySelector('.nav[data-view="batch"]');
  const review = document.querySelector('.nav[data-view="review"]');
  documents.click();
  await afterFrame();
  const drawStart = performance.now();
  renderReport({ warnings: list, quality: [], health_scores: [], unchanged_items: 0, regenerated_items: warnings });
  void document.body.offsetHeight;
  const draw = performance.now() - drawStart;
  await afterFrame();
  const times = [];
  for (let click = 0; click < clicks; click += 1) {
    const start = performance.now();
    review.click();
    await afterFrame();
    times.push(performance.now() - start);
    documents.click();
    await afterFrame();
    await frame();
  }
  return { draw, times, items: document.querySelectorAll("#warningList .warning-item").length };
}

const REVIEW_CLICKS = 7;

function printReview(engine, warnings, result) {
  console.log(
    `${engine.padEnd(9)} QA Review with ${warnings} warnings  report drawn in ${result.draw.toFixed(0)} ms` +
      `  click shown after ${result.times[0].toFixed(0)} ms (first), ${summary(result.times).median.toFixed(0)} ms` +
      ` (median of ${result.times.length})  (${result.items} items in the list)`,
  );
}

function summary(times) {
  const sorted = times.slice().sort((a, b) => a - b);
  const at = (share) => sorted[Math.min(sorted.length - 1, Math.ceil(share * sorted.length) - 1)];
  return { median: at(0.5), p95: at(0.95) };
}

function print(engine, jobs, result) {
  const { median, p95 } = summary(result.times);
  const click = typeof result.click === "number" ? `${result.click.toFixed(0)} ms` : "not reached";
  console.log(
    `${engine.padEnd(9)} ${String(jobs).padStart(5)} jobs  per event median ${median.toFixed(1).padStart(7)} ms` +
      `  p95 ${p95.toFixed(1).padStart(7)} ms  (of which JSON.parse ${summary(result.parses).median.toFixed(1)} ms;` +
      ` ${result.times.length} events, ${result.rows} rows)` +
      `  queued click answered after ${click}`,
  );
}

async function chromiumBench(config) {
  if (config.src) process.env.QMX_PAGE_SOURCE = path.resolve(config.src);
  const { Browser } = require("../tests/page/harness");
  const browser = await Browser.launch();
  try {
    for (const jobs of config.sizes) {
      const view = await browser.open();
      view.page.setDefaultTimeout(0);
      await view.page.evaluate(() => {
        // The shell hands the page each event as JSON text that it parses.
        window.__benchDeliver = (text) => window.__fake.emit("batch-progress", JSON.parse(text));
      });
      const result = await view.page.evaluate(replayInPage, {
        jobs,
        events: config.events,
        pace: config.pace,
        deliverName: "__benchDeliver",
      });
      print("chromium", jobs, result);
      await view.close();
    }
    if (config.warnings > 0) {
      const view = await browser.open();
      view.page.setDefaultTimeout(0);
      const result = await view.page.evaluate(reviewInPage, { warnings: config.warnings, clicks: REVIEW_CLICKS });
      printReview("chromium", config.warnings, result);
      await view.close();
    }
  } finally {
    await browser.close();
  }
}

// A minimal WebDriver client for WebKitWebDriver.
class WebDriver {
  static async start(app, home) {
    const port = 40000 + Math.floor(Math.random() * 20000);
    const env = {
      ...process.env,
      QMX_WEBVIEW_AUTOMATION: "1",
      GSETTINGS_BACKEND: "memory",
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
    };
    delete env.WAYLAND_DISPLAY;
    const driver = new WebDriver();
    driver.process = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
    driver.base = `http://127.0.0.1:${port}`;
    for (let tries = 0; ; tries += 1) {
      try {
        await driver.request("GET", "/status");
        break;
      } catch (error) {
        if (tries > 100) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    const caps = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: path.resolve(app), args: [] } } } };
    driver.session = (await driver.request("POST", "/session", caps)).sessionId;
    return driver;
  }

  async request(method, where, body) {
    const response = await fetch(this.base + where, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${answer.value && answer.value.error}: ${answer.value && answer.value.message}`);
    return answer.value;
  }

  execute(script, args = []) {
    return this.request("POST", `/session/${this.session}/execute/sync`, { script, args });
  }

  async executeAsync(fn, arg) {
    await this.request("POST", `/session/${this.session}/timeouts`, { script: 3600000 });
    const script =
      "const done = arguments[arguments.length - 1];" +
      `(${fn.toString()})(arguments[0]).then((value) => done({ ok: true, value }),` +
      " (error) => done({ ok: false, error: String(error && error.stack || error) }));";
    const answer = await this.request("POST", `/session/${this.session}/execute/async`, { script, args: [arg] });
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  }

  async quit() {
    try {
      await this.request("DELETE", `/session/${this.session}`);
    } catch {
      // the window may be gone already
    }
    const exited = new Promise((resolve) => this.process.once("exit", resolve));
    this.process.kill();
    await exited;
  }
}

// Starts the application in a data folder of its own, waits for its page to be ready and runs
// `measure` with the driver; the window and its folder are gone afterwards.
async function inWindow(config, measure) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "qmx-page-bench-"));
  const driver = await WebDriver.start(config.webkit, home);
  try {
    for (let tries = 0; tries < 600; tries += 1) {
      const ready = await driver.execute("return document.getElementById('languagesMetric').textContent");
      if (ready === "2") break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await measure(driver);
  } finally {
    await driver.quit();
    // The window's processes may still be writing their caches for a moment.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    try {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (error) {
      console.error(`left ${home}: ${error.message}`);
    }
  }
}

async function webkitBench(config) {
  for (const jobs of config.sizes) {
    await inWindow(config, async (driver) => {
      // Events enter the page as the shell sends them: a document event holding the JSON text,
      // which the shell's script parses and hands to the page's listener.
      await driver.execute(`window.__benchDeliver = (text) => document.dispatchEvent(new CustomEvent("qmx-native",
        { detail: '{"kind":"event","event":"batch-progress","payload":' + text + '}' }));`);
      const result = await driver.executeAsync(replayInPage, {
        jobs,
        events: config.events,
        pace: config.pace,
        deliverName: "__benchDeliver",
      });
      print("webkitgtk", jobs, result);
    });
  }
  if (config.warnings > 0) {
    await inWindow(config, async (driver) => {
      const result = await driver.executeAsync(reviewInPage, { warnings: config.warnings, clicks: REVIEW_CLICKS });
      printReview("webkitgtk", config.warnings, result);
    });
  }
}

async function main() {
  const config = options();
  if (config.webkit) await webkitBench(config);
  else await chromiumBench(config);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
