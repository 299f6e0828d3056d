// Runs in the shell's own script world, in every frame: the page cannot see or change it. It
// carries the page's calls to the native side, stamped with the frame's real origin, and hands
// answers and events back to the page as DOM events.
(() => {
  'use strict';
  const deliver = (detail) => document.dispatchEvent(new CustomEvent('qmx-native', {detail}));
  window.__qmxDeliver = deliver;
  document.addEventListener('qmx-call', (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (typeof call !== 'object' || call === null || typeof call.id !== 'number') return;
    const message = JSON.stringify({origin: location.origin, name: String(call.name), args: call.args});
    const answer = (ok, value) => deliver(JSON.stringify(ok ? {kind: 'reply', id: call.id, ok, value} : {kind: 'reply', id: call.id, ok, error: value}));
    window.webkit.messageHandlers.qmx.postMessage(message).then(
        (text) => {
          // A reply that cannot be read still settles the page's call.
          let reply;
          try {
            reply = JSON.parse(text);
          } catch (error) {
            answer(false, `The answer to ${String(call.name)} is not valid JSON: ${error.message}`);
            return;
          }
          if (typeof reply !== 'object' || reply === null) {
            answer(false, `The answer to ${String(call.name)} is not valid JSON: not a map`);
            return;
          }
          answer(reply.ok === true, reply.ok === true ? reply.value : reply.error);
        },
        (error) => answer(false, String(error && error.message ? error.message : error)));
  }, true);
})();
