// Every command goes through `call`: failures become CommandError (with the
// text to show), and each call leaves a breadcrumb for diagnostics: the
// command's name only, never its arguments (they hold passwords).
import { invoke } from './bridge.js';
import { CommandError, isSessionEnded } from './errors.js';

const kBreadcrumbs = 30;
const breadcrumbs = [];
let onSessionEnded = null;

export function breadcrumb(kind, name) {
  breadcrumbs.push({ kind, name, at: new Date().toISOString() });
  if (breadcrumbs.length > kBreadcrumbs) breadcrumbs.shift();
}

export function recentBreadcrumbs() {
  return breadcrumbs.slice();
}

// Told when a signed-in command fails because the session has ended.
export function setSessionEndedHandler(fn) {
  onSessionEnded = fn;
}

export async function call(name, args) {
  breadcrumb('command', name);
  try {
    return await invoke(name, args ?? {});
  } catch (reason) {
    const error = new CommandError(name, reason);
    breadcrumb('failed', name);
    if (onSessionEnded && isSessionEnded(error.raw)) onSessionEnded(name);
    throw error;
  }
}
