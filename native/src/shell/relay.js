// Runs in the shell's own script world, in the top frame only: the page cannot see or change
// it, and frames inside the page have no relay at all. It carries the page's calls to the
// native side, stamped with the origin of the page's document (`self.origin`, which is "null"
// for an opaque origin such as a sandboxed document's, whatever its address), and hands answers
// and events back to the page as DOM events.
//
// A call goes out as one text: the call's key, a space, and {"origin", "name", "args"} whose
// args is the JSON text the page made, passed on unread. Its answer comes back through
// window.__qmxReply(key, text), evaluated in the top frame, the only one that calls.
(() => {
  'use strict';
  const deliver = (detail) => document.dispatchEvent(new CustomEvent('qmx-native', {detail}));
  // Keys tell this document's calls from those of a document before it: an answer to a call
  // of the page as it was before a reload finds no call here.
  const documentKey = `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
  const open = new Map();
  let nextKey = 1;

  const settle = (key, text) => {
    const call = open.get(key);
    if (!call) return;
    open.delete(key);
    const answer = (ok, value) =>
      deliver(JSON.stringify(ok ? {kind: 'reply', id: call.id, ok, value} : {kind: 'reply', id: call.id, ok, error: value}));
    // A reply that cannot be read still settles the page's call.
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (error) {
      answer(false, `The answer to ${call.name} is not valid JSON: ${error.message}`);
      return;
    }
    if (typeof reply !== 'object' || reply === null) {
      answer(false, `The answer to ${call.name} is not valid JSON: not a map`);
      return;
    }
    answer(reply.ok === true, reply.ok === true ? reply.value : reply.error);
  };

  window.__qmxDeliver = deliver;
  window.__qmxReply = settle;
  document.addEventListener('qmx-call', (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (typeof call !== 'object' || call === null || typeof call.id !== 'number') return;
    const key = `${documentKey}-${nextKey++}`;
    const name = String(call.name);
    open.set(key, {id: call.id, name});
    const args = typeof call.args === 'string' ? call.args : '{}';
    window.webkit.messageHandlers.qmx.postMessage(`${key} ${JSON.stringify({origin: self.origin, name, args})}`);
  }, true);
})();
