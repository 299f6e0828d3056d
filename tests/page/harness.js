"use strict";
// Serves src/ from a loopback HTTP server and opens the page in Debian's Chromium with a fake
// `qmx` shell interface that records every call and answers it as the test says.

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { chromium } = requirePlaywright();

function requirePlaywright() {
  try {
    return require("playwright-core");
  } catch (error) {
    throw new Error(`playwright-core is not installed (scripts/setup runs npm ci): ${error.message}`);
  }
}

// QMX_PAGE_SOURCE serves another copy of the page (the page benchmark compares two).
const SOURCE_DIR = path.resolve(process.env.QMX_PAGE_SOURCE || path.resolve(__dirname, "../../src"));
const CHROMIUM = process.env.QMX_CHROMIUM || "/usr/bin/chromium";
const SCREENSHOT_DIR =
  process.env.QMX_PAGE_SCREENSHOTS || path.resolve(__dirname, "../../build/page-screenshots");

// The policy the shell sends with the page (native/shell.json), less the asset: images that a
// loopback server has no use for. Changes to the one belong in the other.
const CONTENT_SECURITY_POLICY =
  "default-src 'self'; connect-src 'none'; img-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; " +
  "frame-src 'none'; child-src 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

function startServer() {
  const server = http.createServer((request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    if (urlPath === "/favicon.ico") {
      response.writeHead(204).end(); // the browser asks for it on its own; the page names no such file
      return;
    }
    const relative = urlPath === "/" ? "index.html" : urlPath.slice(1);
    const file = path.resolve(SOURCE_DIR, relative);
    if (!file.startsWith(SOURCE_DIR + path.sep) || !fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] || "application/octet-stream",
      "Content-Security-Policy": CONTENT_SECURITY_POLICY,
      "Cache-Control": "no-store",
    });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// Runs in the page before app.js. `config.answers` maps a command name to {value}, {error} or
// {pending: true}; a pending call waits until the test settles it. {sequence: [...]} answers the
// calls in turn with the outcomes listed, the last one for every later call.
function installFakeShell(config) {
  const fake = {
    calls: [],
    answers: config.answers || {},
    pending: {},
    dialogAnswers: config.dialogAnswers || [],
    files: config.files || {},
    written: {},
    alerts: [],
    listeners: {},
    dragHandler: null,
    record(kind, name, args) {
      fake.calls.push({ kind, name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    },
    emit(event, payload) {
      for (const handler of fake.listeners[event] || []) handler(payload);
    },
    drag(drop) {
      if (fake.dragHandler) fake.dragHandler(drop);
    },
    settle(name, outcome) {
      const waiting = fake.pending[name] || [];
      const call = waiting.shift();
      if (!call) throw new Error(`no pending call of ${name}`);
      if ("error" in outcome) call.reject(outcome.error);
      else call.resolve(outcome.value);
    },
  };
  const answer = (outcome) => {
    if (!outcome) return Promise.resolve(null);
    if ("error" in outcome) return Promise.reject(outcome.error);
    return Promise.resolve(outcome.value === undefined ? null : outcome.value);
  };
  const nextDialog = () => answer(fake.dialogAnswers.length ? fake.dialogAnswers.shift() : { value: null });
  window.__fake = fake;
  window.alert = (text) => {
    fake.record("alert", "alert", String(text));
    fake.alerts.push(String(text));
  };
  window.qmx = {
    invoke(name, args) {
      fake.record("invoke", name, args);
      let outcome = fake.answers[name];
      if (outcome && outcome.sequence) {
        outcome = outcome.sequence.length > 1 ? outcome.sequence.shift() : outcome.sequence[0];
      }
      if (outcome && outcome.pending) {
        return new Promise((resolve, reject) => {
          (fake.pending[name] = fake.pending[name] || []).push({ resolve, reject });
        });
      }
      return answer(outcome || { error: `Command ${name} not found` });
    },
    listen(event, handler) {
      fake.record("listen", event, null);
      (fake.listeners[event] = fake.listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    onDragDrop(handler) {
      fake.record("onDragDrop", "onDragDrop", null);
      fake.dragHandler = handler;
      return Promise.resolve(() => {});
    },
    dialog: {
      open(options) {
        fake.record("dialog", "open", options);
        return nextDialog();
      },
      save(options) {
        fake.record("dialog", "save", options);
        return nextDialog();
      },
      message(text) {
        fake.record("dialog", "message", text);
        return Promise.resolve();
      },
    },
    fs: {
      readTextFile(path) {
        fake.record("fs", "readTextFile", path);
        return path in fake.files ? Promise.resolve(fake.files[path]) : Promise.reject(`cannot read ${path}`);
      },
      writeTextFile(path, text) {
        fake.record("fs", "writeTextFile", { path, text });
        fake.written[path] = text;
        return Promise.resolve();
      },
    },
  };
}

const DATA_FOLDER = "/home/staff/.local/share/com.quillmarch.studio";

const DEFAULT_SETTINGS = {
  model: "gpt-5.4-mini",
  provider: "auto",
  source_language: "Auto detect",
  output_root: "",
  theme: "dark",
  default_preset: "Corporate Professional",
  default_industry: "General business",
  custom_prompt: "",
  safe_corporate_mode: true,
  max_estimated_cost_usd: 25.0,
  adaptive_layout: true,
};

const NO_SESSION = { running: false, cancel_requested: false, jobs: null, outcome: null, other_window: false };

// The answers of a fresh installation: default settings and stores, every command a success.
function defaultAnswers() {
  return {
    load_settings: { value: DEFAULT_SETTINGS },
    load_glossary: { value: "Quillmarch=Quillmarch\nSafety Week=Safety Week" },
    load_memory: { value: "" },
    save_settings: { value: null },
    save_glossary: { value: null },
    save_memory: { value: null },
    save_secret_marker: { value: null },
    cancel_batch: { value: null },
    "path.resolve_directory": { value: DATA_FOLDER },
    // A window that runs no batch and has kept no form: the first start of the program.
    load_form: { value: null },
    keep_form: { value: null },
    batch_session: { value: NO_SESSION },
  };
}

class Browser {
  static async launch() {
    const browser = new Browser();
    browser.server = await startServer();
    browser.url = `http://127.0.0.1:${browser.server.address().port}/index.html`;
    browser.chromium = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    return browser;
  }

  // Opens the page with the fake shell. `answers` are merged over the defaults.
  async open({ answers = {}, dialogAnswers = [], files = {}, width = 1360, height = 880 } = {}) {
    const context = await this.chromium.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    await page.addInitScript(installFakeShell, {
      answers: { ...defaultAnswers(), ...answers },
      dialogAnswers,
      files,
    });
    await page.goto(this.url);
    const view = new PageView(context, page, errors);
    await view.waitFor(() => window.__fake.calls.some((call) => call.kind === "listen"));
    await view.settled();
    return view;
  }

  async close() {
    await this.chromium.close();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

class PageView {
  constructor(context, page, errors) {
    this.context = context;
    this.page = page;
    this.errors = errors;
  }

  waitFor(predicate, arg) {
    return this.page.waitForFunction(predicate, arg, { timeout: 10000 });
  }

  // Lets every promise the page has pending run to its end, and the page draw what waits for the
  // next frame (progress events are drawn once per frame).
  settled() {
    return this.page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))),
    );
  }

  calls() {
    return this.page.evaluate(() => window.__fake.calls);
  }

  async invokes(name) {
    return (await this.calls()).filter((call) => call.kind === "invoke" && (!name || call.name === name));
  }

  alerts() {
    return this.page.evaluate(() => window.__fake.alerts);
  }

  setAnswer(name, outcome) {
    return this.page.evaluate(([command, value]) => (window.__fake.answers[command] = value), [name, outcome]);
  }

  queueDialog(...outcomes) {
    return this.page.evaluate((list) => window.__fake.dialogAnswers.push(...list), outcomes);
  }

  async emit(event, payload) {
    await this.page.evaluate(([name, value]) => window.__fake.emit(name, value), [event, payload]);
    await this.settled();
  }

  async drag(drop) {
    await this.page.evaluate((value) => window.__fake.drag(value), drop);
    await this.settled();
  }

  async settle(name, outcome) {
    await this.page.evaluate(([command, value]) => window.__fake.settle(command, value), [name, outcome]);
    await this.settled();
  }

  async click(selector) {
    await this.page.click(selector);
    await this.settled();
  }

  // A click through the DOM, also on a hidden or disabled control (which then does nothing).
  async press(selector) {
    await this.page.$eval(selector, (node) => node.click());
    await this.settled();
  }

  text(selector) {
    return this.page.textContent(selector);
  }

  className(selector) {
    return this.page.getAttribute(selector, "class");
  }

  async nav(view) {
    await this.click(`.nav[data-view="${view}"]`);
  }

  // Checks exactly the given target languages.
  async chooseLanguages(languages) {
    await this.page.evaluate((wanted) => {
      for (const box of document.querySelectorAll("#languageList input")) box.checked = wanted.includes(box.value);
    }, languages);
  }

  // Queues documents through the "Add files" dialog and picks an output folder.
  async prepareBatch(files, outputRoot = "/out") {
    await this.queueDialog({ value: files });
    await this.click("#pickFiles");
    if (outputRoot) {
      await this.queueDialog({ value: outputRoot });
      await this.click("#pickOutput");
    }
  }

  // Text of every cell of every job row.
  jobRows() {
    return this.page.$$eval(".job-row", (rows) =>
      rows.map((row) => Array.from(row.children, (cell) => cell.textContent)),
    );
  }

  progressWidth() {
    return this.page.$eval("#progressBar", (bar) => bar.style.width);
  }

  async screenshot(name, options = {}) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await this.page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
    await this.page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), ...options });
  }

  close() {
    return this.context.close();
  }
}

module.exports = { Browser, DEFAULT_SETTINGS, DATA_FOLDER };
