"use strict";
// The shell's relay script, run as the shell runs it: one copy per document, each in a world of
// its own that shares the document's events with the page. What it sends to the native side and
// which answers it hands back to the page.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const RELAY = fs.readFileSync(path.resolve(__dirname, "../../native/src/shell/relay.js"), "utf8");

// One document with the relay installed: `origin` is the document's own (self.origin), `address`
// the origin of its location, which differ for a sandboxed document.
function relayDocument({ origin = "qmx://app", address = "qmx://app" } = {}) {
  const document = new EventTarget();
  const sent = [];
  const delivered = [];
  document.addEventListener("qmx-native", (event) => delivered.push(JSON.parse(event.detail)));
  const world = {
    document,
    CustomEvent,
    location: { origin: address, href: `${address}/index.html` },
    webkit: { messageHandlers: { qmx: { postMessage: (text) => sent.push(text) } } },
  };
  world.self = { origin };
  world.window = world;
  vm.runInNewContext(RELAY, world);
  return {
    sent,
    delivered,
    // Sends a call as the page's script interface does; answers the message the relay sent.
    call(id, name) {
      document.dispatchEvent(new CustomEvent("qmx-call", { detail: JSON.stringify({ id, name, args: "{}" }) }));
      const text = sent.at(-1);
      const space = text.indexOf(" ");
      return { key: text.slice(0, space), call: JSON.parse(text.slice(space + 1)) };
    },
    reply: (key, text) => world.__qmxReply(key, text),
  };
}

test("each call is stamped with its document's own origin, not its location's", () => {
  for (const [name, document, origin] of [
    ["the page", { origin: "qmx://app", address: "qmx://app" }, "qmx://app"],
    ["a sandboxed document at the page's address", { origin: "null", address: "qmx://app" }, "null"],
  ]) {
    assert.deepEqual(relayDocument(document).call(1, "load_form").call, { origin, name: "load_form", args: "{}" }, name);
  }
});

test("an answer keyed for an earlier document of the page reaches no call of the next", () => {
  const first = relayDocument();
  const earlier = first.call(1, "load_form");
  const second = relayDocument();
  const current = second.call(1, "load_form");
  assert.notEqual(earlier.key, current.key);

  second.reply(earlier.key, JSON.stringify({ ok: true, value: { apiKey: "sk-first" } }));
  assert.deepEqual(second.delivered, []);
  second.reply(current.key, JSON.stringify({ ok: true, value: { apiKey: "sk-second" } }));
  // Each call is answered once: a second answer under the same key finds nothing.
  second.reply(current.key, JSON.stringify({ ok: true, value: { apiKey: "sk-again" } }));
  assert.deepEqual(second.delivered, [{ kind: "reply", id: 1, ok: true, value: { apiKey: "sk-second" } }]);
  first.reply(earlier.key, JSON.stringify({ ok: false, error: "Command load_form not found" }));
  assert.deepEqual(first.delivered, [{ kind: "reply", id: 1, ok: false, error: "Command load_form not found" }]);
});
