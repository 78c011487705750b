// Uncaught faults of the page go to the program's diagnostics. Only what
// the page itself knows is sent: the fault, where the user was, and which
// commands ran (names only). The program redacts it once more.
import { invoke } from './bridge.js';
import { recentBreadcrumbs } from './commands.js';
import { getState } from './store.js';

const kPerMinute = 10;
let sentThisMinute = 0;
let minuteStarted = 0;

export function recordFault(kind, error, detail = '') {
  const now = Date.now();
  if (now - minuteStarted > 60000) {
    minuteStarted = now;
    sentThisMinute = 0;
  }
  // A storm of faults (one in a render loop) is cut short.
  if (sentThisMinute >= kPerMinute) return;
  sentThisMinute += 1;
  const state = getState();
  const message = error instanceof Error ? error.message : String(error ?? '');
  const event = {
    category: 'web',
    stage: state.phase === 'signed-in' ? `signed-in/${state.section}` : state.phase,
    exception_type: error instanceof Error ? error.name : kind,
    summary: `${kind}: ${message}`.slice(0, 300),
    message: detail ? `${message}\n${detail}` : message,
    stack: error instanceof Error && error.stack ? error.stack : '',
    severity: 'error',
    occurred_at: new Date(now).toISOString(),
    breadcrumbs: recentBreadcrumbs(),
  };
  invoke('record_desktop_diagnostic', { event }).catch(() => {});
}

export function installFaultHandlers() {
  window.addEventListener('error', (event) => {
    recordFault('error', event.error ?? event.message, event.filename ? `${event.filename}:${event.lineno}:${event.colno}` : '');
  });
  window.addEventListener('unhandledrejection', (event) => {
    recordFault('unhandledrejection', event.reason);
  });
}
