// The page's side of the bridge to the desktop program.
//
//   invoke(name, args = {})  -> Promise: the command's JSON value; rejects
//                               with the error's text
//   listen(event, handler)   -> a function that removes the listener;
//                               handler(payload) with the event's JSON
//                               payload, in the order the events were sent
//   appWindow.minimize(), .toggleMaximize(), .requestClose(),
//   .startDragging()         -> Promise, settled once the window has the
//                               request (startDragging: from a mousedown)
//
// The program answers only this page (the top frame of its own origin). The
// calls travel as DOM events to a script of the program's own that runs
// beside the page's and that no other frame can reach.

const INVOKE = 'tovik-bridge-invoke';
const REPLY = 'tovik-bridge-reply';
const EVENTS = 'tovik-bridge-events';

// Ids stay apart when this module is loaded more than once.
const tag = Math.random().toString(36).slice(2);
let next = 0;
const pending = new Map();
const listeners = new Map();

document.addEventListener(REPLY, (event) => {
  let reply;
  try {
    reply = JSON.parse(event.detail);
  } catch {
    return;
  }
  const call = pending.get(reply.id);
  if (!call) return;
  pending.delete(reply.id);
  if (Object.hasOwn(reply, 'error')) call.reject(String(reply.error));
  else call.resolve(reply.ok);
});

document.addEventListener(EVENTS, (event) => {
  let batch;
  try {
    batch = JSON.parse(event.detail);
  } catch {
    return;
  }
  for (const [name, payload] of batch) {
    const handlers = listeners.get(name);
    if (!handlers) continue;
    // A handler removed or added by another handler takes effect from the
    // next event on.
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        reportError(error);
      }
    }
  }
});

function send(message) {
  return new Promise((resolve, reject) => {
    const id = `${tag}-${++next}`;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent(INVOKE, { detail: JSON.stringify({ id, ...message }) }));
  });
}

export function invoke(name, args = {}) {
  return send({ name: String(name), args });
}

export function listen(event, handler) {
  const name = String(event);
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  // Each call registers once, even for a handler already listening.
  const entry = (payload) => handler(payload);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
    if (handlers.size === 0 && listeners.get(name) === handlers) listeners.delete(name);
  };
}

export const appWindow = Object.freeze({
  minimize: () => send({ window: 'minimize' }),
  toggleMaximize: () => send({ window: 'toggle-maximize' }),
  requestClose: () => send({ window: 'request-close' }),
  startDragging: () => send({ window: 'start-dragging' }),
});
