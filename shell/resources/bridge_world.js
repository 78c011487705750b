// The program's side of the bridge inside the page: runs in a script world
// of its own in the top frame of the program's origin only, where the
// program's message handler lives. The page's scripts cannot see this
// world's objects, and frames of other origins cannot reach the top
// document's events, so nothing but the page itself can send a call.
(() => {
  'use strict';
  if (window.top !== window || location.origin !== 'tovik://app') return;
  const handler = window.webkit.messageHandlers.tovik;
  const dispatch = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));

  // A call is the page's JSON text; the program answers with the reply's
  // JSON text, the call's id in it.
  document.addEventListener('tovik-bridge-invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    handler.postMessage(event.detail).then(
      (reply) => dispatch('tovik-bridge-reply', reply),
      () => {});
  });

  // Events arrive as the JSON text of [[name, payload], ...], in order.
  Object.defineProperty(window, 'tovikDeliverEvents', {
    value: (batch) => dispatch('tovik-bridge-events', batch),
  });
})();
