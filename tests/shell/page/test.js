// The test page: the bridge module in reach of the tests, and a record of
// what reaches the page.
import { appWindow, invoke, listen } from './bridge.js';

window.bridge = { invoke, listen, appWindow };
window.received = {};
window.record = (event) => {
  window.received[event] = [];
  return listen(event, (payload) => window.received[event].push(payload));
};
window.record('desktop-close-requested');

window.violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.violations.push({ blocked: event.blockedURI, directive: event.effectiveDirective });
});

// What frames tell the page.
window.frameMessages = [];
window.addEventListener('message', (event) => window.frameMessages.push({ origin: event.origin, data: event.data }));

document.getElementById('minimize').addEventListener('click', () => appWindow.minimize());
document.getElementById('maximize').addEventListener('click', () => appWindow.toggleMaximize());
document.getElementById('close').addEventListener('click', () => appWindow.requestClose());
document.getElementById('drag').addEventListener('mousedown', (event) => {
  if (event.button === 0) appWindow.startDragging();
});

// Where an element is on the screen, for clicks from outside.
window.centreOf = (selector) => {
  const box = document.querySelector(selector).getBoundingClientRect();
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
};

window.testReady = true;
