// Sign-in state of the page: start-up, the change to and from the signed-in
// screens (with the window's size each time), the periodic session check.
import { call, breadcrumb, setSessionEndedHandler } from './commands.js';
import { toast } from './dialog.js';
import { readBranding } from './replies.js';
import { getState, update } from './store.js';
import { checkForUpdateSilently } from './update.js';

const kValidateEveryMs = 5 * 60 * 1000;
let validateTimer = null;
let validating = null;

export async function startUp() {
  call('desktop_version').then((version) => update({ version: String(version) }), () => {});
  call('platform_branding').then((reply) => update({ branding: readBranding(reply) }), () => {});
  await loadSession();
}

// Bootstrap decides the first screen; a failure gets a screen of its own
// with a way to try again, never a blank window.
export async function loadSession() {
  update({ phase: 'starting', startError: '' });
  let session;
  try {
    session = await call('bootstrap');
  } catch (error) {
    update({ phase: 'start-failed', startError: error.message });
    return;
  }
  const signedIn = session && session.authenticated === true && session.user !== null && session.user !== undefined;
  update({ session, previewEnabled: session?.preview_enabled === true });
  if (signedIn) await enterSignedIn(session.user);
  else await enterSignedOut();
}

// `fresh`: a sign-in or registration through the form. The session check
// brings the platform's diagnostics policy for the user, which `bootstrap`
// brought at the start; without it a tool opened now would record nothing
// until the first check five minutes later.
export async function enterSignedIn(user, { fresh = false } = {}) {
  breadcrumb('session', 'signed-in');
  update({ phase: 'signed-in', user, section: 'catalog', isReseller: false, unreadAnnouncements: 0 });
  if (fresh) checkSession();
  await setWindowMode(true);
  checkForUpdateSilently();
  startValidation();
  call('agent_status').then(
    (reply) => update({ isReseller: reply !== null && typeof reply === 'object' && reply.is_agent === true }),
    () => update({ isReseller: false }),
  );
}

// `notice` is shown on the sign-in screen (why the user is there).
export async function enterSignedOut(notice = '') {
  breadcrumb('session', 'signed-out');
  stopValidation();
  if (getState().phase === 'signed-in') {
    // The remembered accounts may have changed with the sign-in.
    try {
      const session = await call('bootstrap');
      update({ session, previewEnabled: session?.preview_enabled === true });
    } catch {
      // The sign-in form still works without the remembered accounts.
    }
  }
  update({ phase: 'signed-out', user: null, isReseller: false, signedOutNotice: notice });
  await setWindowMode(false);
  checkForUpdateSilently();
}

export async function signOut() {
  let failure = '';
  try {
    await call('logout');
  } catch (error) {
    // The session is gone from memory even then; only a file stayed.
    failure = `已退出登录，但本地登录信息没有清理干净：${error.message}`;
  }
  await enterSignedOut(failure);
}

async function setWindowMode(authenticated) {
  try {
    await call('set_window_mode', { authenticated });
  } catch (error) {
    toast(`无法调整窗口大小：${error.message}`, 'error');
  }
}

function startValidation() {
  stopValidation();
  validateTimer = setInterval(checkSession, kValidateEveryMs);
}

function stopValidation() {
  if (validateTimer !== null) clearInterval(validateTimer);
  validateTimer = null;
}

// Asks the program whether the platform still accepts the session; it
// signs out locally when the platform ended it.
export function checkSession() {
  if (getState().phase !== 'signed-in') return Promise.resolve();
  if (validating) return validating;
  validating = call('validate_session')
    .then((reply) => {
      if (reply && reply.valid === false && getState().phase === 'signed-in') {
        return enterSignedOut('登录已失效，请重新登录');
      }
      return undefined;
    })
    .catch(() => {})
    .finally(() => {
      validating = null;
    });
  return validating;
}

setSessionEndedHandler(() => {
  checkSession();
});
