"use strict";
// Start order, navigation, settings, the output folder and the page's content policy
// (editors_and_connection.test.js tests the glossary and memory editors and the connection test).

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser, DEFAULT_SETTINGS } = require("./harness");

let browser;
before(async () => {
  browser = await Browser.launch();
});
after(async () => {
  await browser.close();
});

const SETTINGS_KEYS = Object.keys(DEFAULT_SETTINGS);

async function savedSettings(view) {
  const saves = await view.invokes("save_settings");
  assert.ok(saves.length > 0, "settings were saved");
  return saves[saves.length - 1].args.settings;
}

test("start loads the stores in order, then subscribes, and shows the Documents view", async () => {
  const view = await browser.open();
  const calls = (await view.calls()).map((call) => `${call.kind}:${call.name}`);
  assert.deepEqual(calls, [
    "onDragDrop:onDragDrop",
    "invoke:load_settings",
    "invoke:load_glossary",
    "invoke:load_memory",
    "listen:batch-progress",
    "invoke:load_form",
    "invoke:batch_session",
    "invoke:path.resolve_directory",
    "fs:readTextFile",
  ]);
  assert.equal(await view.page.inputValue("textarea#glossary"), "Quillmarch=Quillmarch\nSafety Week=Safety Week");
  assert.equal(await view.page.inputValue("textarea#memory"), "");

  const languages = await view.page.$$eval("#languageList label.check", (labels) =>
    labels.map((label) => [label.textContent, label.querySelector("input").value, label.querySelector("input").checked]),
  );
  assert.equal(languages.length, 23);
  // The ticked defaults lead the list, so they are in sight; the rest follow in their order.
  assert.deepEqual(languages.slice(0, 3), [[" French", "French", true], [" Spanish", "Spanish", true], [" Arabic", "Arabic", false]]);
  assert.deepEqual(
    languages.filter(([, , checked]) => checked).map(([, value]) => value),
    ["French", "Spanish"],
  );
  assert.equal(await view.text("#languagesMetric"), "2");
  assert.equal(await view.text("#healthMetric"), "--");

  assert.deepEqual(await view.page.$$eval(".view.active", (views) => views.map((node) => node.id)), ["batch"]);
  assert.deepEqual(await view.page.$$eval(".nav.active", (navs) => navs.map((node) => node.dataset.view)), ["batch"]);
  assert.equal(await view.page.isVisible("#cancelBatch"), false);
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("rejected loads at start leave a usable page that still listens for progress", async () => {
  const view = await browser.open({
    answers: {
      load_settings: { error: "settings.json: unexpected end of input" },
      load_glossary: { error: "denied" },
      load_memory: { error: "denied" },
    },
  });
  assert.ok((await view.calls()).some((call) => call.kind === "listen" && call.name === "batch-progress"));
  assert.equal(await view.page.inputValue("#model"), "gpt-5.4-mini");
  assert.equal(await view.page.inputValue("#preset"), "Corporate Professional");
  assert.equal(await view.text("#batchStatus"), "Choose documents, languages, and an output folder.");

  await view.queueDialog({ value: "/exports" });
  await view.click("#pickOutput");
  const settings = await savedSettings(view);
  assert.deepEqual(Object.keys(settings), SETTINGS_KEYS);
  assert.equal(settings.output_root, "/exports");
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("each navigation button shows its own view alone", async () => {
  const view = await browser.open();
  for (const name of ["dashboard", "review", "glossary", "memory", "settings", "batch"]) {
    await view.nav(name);
    assert.deepEqual(await view.page.$$eval(".view.active", (views) => views.map((node) => node.id)), [name]);
    assert.deepEqual(await view.page.$$eval(".nav.active", (navs) => navs.map((node) => node.dataset.view)), [name]);
    assert.equal(await view.page.isVisible(`#${name}`), true);
  }
  await view.close();
});

const APPLY_CASES = [
  {
    name: "stored choices",
    settings: {
      model: "gpt-5.5", provider: "openai", source_language: "German", output_root: "/exports", theme: "light",
      default_preset: "Safety & Training", default_industry: "Healthcare", custom_prompt: "Be brief.",
      safe_corporate_mode: false, max_estimated_cost_usd: 12.5, adaptive_layout: false,
    },
    form: {
      model: "gpt-5.5", defaultModel: "gpt-5.5", provider: "openai", sourceLanguage: "German", preset: "Safety & Training",
      industry: "Healthcare", customPrompt: "Be brief.", outputRoot: "/exports", theme: "light", maxCost: "12.5",
      safeMode: false, adaptiveLayout: false, light: true,
    },
  },
  {
    name: "empty texts and a zero cost limit take their defaults",
    settings: { ...DEFAULT_SETTINGS, provider: "", source_language: "", default_industry: "", theme: "", max_estimated_cost_usd: 0 },
    form: {
      model: "gpt-5.4-mini", defaultModel: "gpt-5.4-mini", provider: "auto", sourceLanguage: "Auto detect",
      preset: "Corporate Professional", industry: "General business", customPrompt: "", outputRoot: "", theme: "dark",
      maxCost: "25", safeMode: true, adaptiveLayout: true, light: false,
    },
  },
  {
    name: "an unknown model and preset leave their selects without a choice",
    settings: { ...DEFAULT_SETTINGS, model: "gpt-4", default_preset: "Pirate" },
    form: {
      model: "", defaultModel: "", provider: "auto", sourceLanguage: "Auto detect", preset: "", industry: "General business",
      customPrompt: "", outputRoot: "", theme: "dark", maxCost: "25", safeMode: true, adaptiveLayout: true, light: false,
    },
  },
];

for (const { name, settings, form } of APPLY_CASES) {
  test(`loaded settings fill the form: ${name}`, async () => {
    const view = await browser.open({ answers: { load_settings: { value: settings } } });
    const shown = await view.page.evaluate(() => {
      const value = (id) => document.getElementById(id).value;
      const checked = (id) => document.getElementById(id).checked;
      return {
        model: value("model"), defaultModel: value("defaultModel"), provider: value("provider"),
        sourceLanguage: value("sourceLanguage"), preset: value("preset"), industry: value("industry"),
        customPrompt: value("customPrompt"), outputRoot: value("outputRoot"), theme: value("theme"),
        maxCost: value("maxCost"), safeMode: checked("safeMode"), adaptiveLayout: checked("adaptiveLayout"),
        light: document.body.classList.contains("light"),
      };
    });
    assert.deepEqual(shown, form);
    await view.close();
  });
}

test("saving copies the form into the loaded settings, keeping zero limits and unknown models as shown", async () => {
  const view = await browser.open({
    answers: { load_settings: { value: { ...DEFAULT_SETTINGS, model: "gpt-4", max_estimated_cost_usd: 0 } } },
  });
  await view.page.selectOption("#preset", "Executive Summary");
  await view.page.selectOption("#industry", "Insurance");
  await view.page.fill("#customPrompt", "Keep it short.");
  await view.page.uncheck("#safeMode");
  await view.nav("settings");
  await view.page.selectOption("#theme", "light");
  assert.equal(await view.page.evaluate(() => document.body.classList.contains("light")), false);
  await view.click("#saveSettings");

  assert.deepEqual(await savedSettings(view), {
    model: "",
    provider: "auto",
    source_language: "Auto detect",
    output_root: "",
    theme: "light",
    default_preset: "Executive Summary",
    default_industry: "Insurance",
    custom_prompt: "Keep it short.",
    safe_corporate_mode: false,
    max_estimated_cost_usd: 25,
    adaptive_layout: true,
  });
  assert.equal(await view.page.evaluate(() => document.body.classList.contains("light")), true);

  await view.page.fill("#maxCost", "");
  await view.page.selectOption("#defaultModel", "gpt-5.4");
  await view.click("#saveSettings");
  const settings = await savedSettings(view);
  assert.equal(settings.max_estimated_cost_usd, 25);
  assert.equal(settings.model, "gpt-5.4");
  await view.close();
});

test("a rejected settings save shows nothing", async () => {
  const view = await browser.open({ answers: { save_settings: { error: "disk full" } } });
  await view.nav("settings");
  await view.click("#saveSettings");
  assert.equal(await view.text("#batchStatus"), "Choose documents, languages, and an output folder.");
  assert.equal(await view.text("#connectionStatus"), "Not tested.");
  assert.deepEqual(await view.alerts(), []);
  assert.deepEqual(view.errors, []);
  await view.close();
});

test("picking an output folder saves it; cancelling the folder dialog changes nothing", async () => {
  const view = await browser.open();
  await view.click("#pickOutput");
  assert.equal((await view.invokes("save_settings")).length, 0);

  await view.queueDialog({ value: "/home/staff/Translations" });
  await view.click("#pickOutput");
  const dialogs = (await view.calls()).filter((call) => call.kind === "dialog");
  assert.deepEqual(dialogs.map((call) => call.args), [
    { directory: true, multiple: false },
    { directory: true, multiple: false },
  ]);
  assert.equal(await view.page.inputValue("#outputRoot"), "/home/staff/Translations");
  assert.equal((await savedSettings(view)).output_root, "/home/staff/Translations");
  await view.close();
});

test("the page runs under a policy that refuses inline script and any fetch", async () => {
  const view = await browser.open();
  const fetched = await view.page.evaluate(async () => {
    window.__violations = new Set();
    document.addEventListener("securitypolicyviolation", (event) => window.__violations.add(event.effectiveDirective));
    window.__planted = false;
    window.__imageFailed = false;
    // Markup that slipped in from outside: its handler must never run.
    document.body.insertAdjacentHTML("beforeend", '<img src="/no-such-image.png" onerror="window.__planted = true">');
    // Listeners run in the order they were added, so once this one has run the planted handler
    // would have run before it.
    document.body.lastElementChild.addEventListener("error", () => (window.__imageFailed = true));
    try {
      await fetch("/index.html");
      return "no error";
    } catch (error) {
      return error.name;
    }
  });
  const seen = () =>
    view.page.evaluate(() => ({
      planted: window.__planted,
      imageFailed: window.__imageFailed,
      violations: [...window.__violations].sort(),
    }));
  try {
    await view.waitFor(() => window.__imageFailed && window.__violations.size >= 2);
  } catch (error) {
    assert.fail(`the image's error and two policy reports did not come: ${JSON.stringify(await seen())} (${error.message})`);
  }
  assert.deepEqual(
    { fetched, ...(await seen()) },
    { fetched: "TypeError", planted: false, imageFailed: true, violations: ["connect-src", "script-src-attr"] },
  );
  // The page itself still works: its own script answered the start calls.
  assert.ok((await view.invokes("load_settings")).length > 0);
  await view.close();
});
