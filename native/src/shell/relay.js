// Runs in the shell's own script world, in every frame: the page cannot see or change it. It
// carries the page's calls to the native side, stamped with the frame's real origin, and hands
// answers and events back to the page as DOM events.
//
// A call goes out as one text: the call's key, a space, and {"origin", "name", "args"} whose
// args is the JSON text the page made, passed on unread. Its answer comes back through
// window.__qmxReply(key, text), evaluated in the top frame; a frame's calls are answered there
// too, so an answer whose key is not the top frame's own travels down to the frames below.
(() => {
  'use strict';
  const deliver = (detail) => document.dispatchEvent(new CustomEvent('qmx-native', {detail}));
  // Keys tell apart the calls of this frame from those of every other frame.
  const frameKey = `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
  const open = new Map();
  let nextKey = 1;

  const passDown = (key, text) => {
    for (let i = 0; i < window.frames.length; ++i) {
      window.frames[i].postMessage({qmxReply: [key, text]}, '*');
    }
  };

  const settle = (key, text) => {
    const call = open.get(key);
    if (!call) {
      passDown(key, text);
      return;
    }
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
  window.addEventListener('message', (event) => {
    const reply = event.data && event.data.qmxReply;
    if (event.source !== window.parent || window.parent === window || !Array.isArray(reply)) return;
    if (typeof reply[0] === 'string' && typeof reply[1] === 'string') settle(reply[0], reply[1]);
  });

  document.addEventListener('qmx-call', (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (typeof call !== 'object' || call === null || typeof call.id !== 'number') return;
    const key = `${frameKey}-${nextKey++}`;
    const name = String(call.name);
    open.set(key, {id: call.id, name});
    const args = typeof call.args === 'string' ? call.args : '{}';
    window.webkit.messageHandlers.qmx.postMessage(`${key} ${JSON.stringify({origin: location.origin, name, args})}`);
  }, true);
})();
