// The page's entry: fault reporting, the title bar, the listeners of the
// program's events, then start-up and the screen of the sign-in state.
import { startCloseGuard } from './close_guard.js';
import { closeAccountMenu } from './account_menu.js';
import { closeDialogs } from './dialog.js';
import { installFaultHandlers } from './diagnostics.js';
import { h, replace } from './dom.js';
import { startUp, loadSession } from './session.js';
import { getState, subscribe } from './store.js';
import { mountTitlebar } from './titlebar.js';
import { startUpdateListeners } from './update.js';
import { startProgressListener } from './screens/tool_progress.js';
import { renderSignedIn } from './screens/home.js';
import { renderSignedOut } from './screens/signed_out.js';

installFaultHandlers();
startProgressListener();
startUpdateListeners();
startCloseGuard();

const screen = document.getElementById('screen');
mountTitlebar(document.getElementById('titlebar'));

let unmount = null;
let shownPhase = '';

function renderScreen() {
  const { phase } = getState();
  if (phase === shownPhase) return;
  shownPhase = phase;
  unmount?.();
  unmount = null;
  closeAccountMenu();
  // Dialogs of the other phase (an update prompt stays: it concerns both).
  closeDialogs((dialog) => dialog.el.id === 'update-dialog' || dialog.el.id === 'close-dialog');
  document.body.dataset.phase = phase;
  if (phase === 'starting') {
    replace(screen, h('div', { class: 'splash', role: 'status' }, h('div', { class: 'spinner', 'aria-hidden': 'true' }), h('p', null, '正在启动…')));
  } else if (phase === 'start-failed') {
    const retry = h('button', { type: 'button', class: 'button button-primary', id: 'start-retry', onclick: () => loadSession() }, '重试');
    replace(screen, h('div', { class: 'splash' },
      h('p', { class: 'message message-error', role: 'alert', id: 'start-error' }, `无法读取登录状态：${getState().startError}`),
      retry));
    retry.focus();
  } else if (phase === 'signed-out') {
    unmount = renderSignedOut(screen);
  } else if (phase === 'signed-in') {
    unmount = renderSignedIn(screen);
  }
  // Keyboard focus follows the new screen instead of staying on a removed
  // button; a form's first field has already taken it.
  if (!screen.contains(document.activeElement)) screen.focus();
}

subscribe((state, changed) => {
  if (changed.includes('phase')) renderScreen();
});
renderScreen();
startUp();
