"use strict";
// The glossary and memory editors and the connection test.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Browser } = require("./harness");

let browser;
before(async () => {
  browser = await Browser.launch();
});
after(async () => {
  await browser.close();
});

test("glossary and memory: save sends the editor text, import replaces it unsaved, export writes it", async () => {
  const view = await browser.open({ files: { "/imports/terms.csv": "Varno=Varno\nTarn 8=Tarn 8" } });
  await view.nav("glossary");
  await view.page.fill("textarea#glossary", "KTWD=KTWD");
  await view.click("#saveGlossary");
  assert.deepEqual((await view.invokes("save_glossary")).map((call) => call.args), [{ text: "KTWD=KTWD" }]);

  await view.queueDialog({ value: "/imports/terms.csv" });
  await view.click("#importGlossary");
  assert.equal(await view.page.inputValue("textarea#glossary"), "Varno=Varno\nTarn 8=Tarn 8");
  assert.equal((await view.invokes("save_glossary")).length, 1);

  await view.nav("memory");
  await view.page.fill("textarea#memory", "Welcome = Bienvenido");
  await view.queueDialog({ value: "/exports/memory.txt" });
  await view.click("#exportMemory");
  await view.click("#saveMemory");
  assert.deepEqual((await view.invokes("save_memory")).map((call) => call.args), [{ text: "Welcome = Bienvenido" }]);

  const shellCalls = (await view.calls()).filter(
    (call) => (call.kind === "dialog" || call.kind === "fs") && !String(call.args).endsWith("batch-state.json"),
  );
  assert.deepEqual(shellCalls, [
    { kind: "dialog", name: "open", args: { multiple: false, filters: [{ name: "Text", extensions: ["txt", "csv"] }] } },
    { kind: "fs", name: "readTextFile", args: "/imports/terms.csv" },
    {
      kind: "dialog",
      name: "save",
      args: { defaultPath: "quillmarch-memory.txt", filters: [{ name: "Text", extensions: ["txt"] }] },
    },
    { kind: "fs", name: "writeTextFile", args: { path: "/exports/memory.txt", text: "Welcome = Bienvenido" } },
  ]);

  // An unreadable import and a cancelled export dialog leave the editors alone and show nothing.
  await view.queueDialog({ value: "/imports/missing.txt" });
  await view.click("#importMemory");
  await view.nav("glossary");
  await view.click("#exportGlossary");
  assert.equal(await view.page.inputValue("textarea#memory"), "Welcome = Bienvenido");
  assert.equal((await view.calls()).filter((call) => call.name === "writeTextFile").length, 1);
  assert.deepEqual(view.errors, []);
  await view.close();
});

const CONNECTION_CASES = [
  {
    name: "a working key saves the marker",
    test: { value: { ok: true, message: "OpenAI connection successful." } },
    marker: { value: null },
    status: "OpenAI connection successful.",
    markerSaved: true,
  },
  {
    name: "a refused key shows the service's message",
    test: { value: { ok: false, message: "OpenAI rejected the key: 401 Unauthorized" } },
    status: "OpenAI rejected the key: 401 Unauthorized",
    markerSaved: false,
  },
  { name: "a rejected test", test: { error: "Enter an OpenAI API key first." }, status: "Enter an OpenAI API key first.", markerSaved: false },
  {
    name: "a rejected marker save",
    test: { value: { ok: true, message: "OpenAI connection successful." } },
    marker: { error: "Permission denied" },
    status: "Permission denied",
    markerSaved: true,
  },
];

for (const { name, test: answer, marker, status, markerSaved } of CONNECTION_CASES) {
  test(`connection test: ${name}`, async () => {
    const view = await browser.open({
      answers: { test_openai_connection: answer, ...(marker ? { save_secret_marker: marker } : {}) },
    });
    await view.nav("settings");
    await view.page.fill("#apiKey", "sk-test");
    await view.click("#testConnection");
    assert.deepEqual((await view.invokes("test_openai_connection")).map((call) => call.args), [{ apiKey: "sk-test" }]);
    assert.equal(await view.text("#connectionStatus"), status);
    assert.equal(await view.className("#connectionStatus"), "status");
    assert.equal((await view.invokes("save_secret_marker")).length, markerSaved ? 1 : 0);
    await view.close();
  });
}
