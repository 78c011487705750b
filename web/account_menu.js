// The account menu of the title bar: who is signed in, the program's
// version, the preview channel for administrators, the update check and
// sign-out.
import { call } from './commands.js';
import { checkbox, h, messageLine } from './dom.js';
import { svgIcon } from './icons.js';
import { signOut } from './session.js';
import { getState, isAdmin, update } from './store.js';
import { checkForUpdateNow } from './update.js';

let menu = null;

export function toggleAccountMenu(anchor) {
  if (menu) {
    closeAccountMenu();
    return;
  }
  const state = getState();
  const email = typeof state.user?.email === 'string' ? state.user.email : '';
  const message = messageLine();
  const items = [
    h('div', { class: 'menu-header' },
      h('span', { class: 'avatar avatar-large', 'aria-hidden': 'true' }, (email || '?').slice(0, 1).toUpperCase()),
      h('div', { class: 'menu-who' },
        h('span', { class: 'menu-email', title: email }, email || '已登录'),
        h('span', { class: 'menu-role' }, isAdmin() ? '管理员' : '普通用户'))),
    h('div', { class: 'menu-line', id: 'desktop-version' }, `版本 ${state.version || '—'}`),
  ];
  if (isAdmin()) {
    const preview = checkbox('使用预览版本', state.previewEnabled, 'preview-switch');
    preview.input.setAttribute('role', 'switch');
    preview.input.addEventListener('change', () => setPreview(preview.input, message));
    items.push(h('div', { class: 'menu-line menu-switch' }, preview.label));
  }
  items.push(
    message.el,
    h('div', { class: 'menu-separator', role: 'separator' }),
    h('button', { type: 'button', role: 'menuitem', class: 'menu-item', id: 'menu-check-update', onclick: () => { closeAccountMenu(); checkForUpdateNow(); } }, svgIcon('download'), h('span', null, '检查更新')),
    h('button', { type: 'button', role: 'menuitem', class: 'menu-item', id: 'menu-sign-out', onclick: (event) => doSignOut(event.currentTarget) }, svgIcon('logout'), h('span', null, '退出登录')),
  );
  menu = h('div', { class: 'menu', role: 'menu', id: 'account-menu', 'aria-label': '账号菜单' }, items);
  menu.anchor = anchor;
  document.body.append(menu);
  const box = anchor.getBoundingClientRect();
  menu.style.top = `${box.bottom + 4}px`;
  menu.style.right = `${Math.max(8, window.innerWidth - box.right)}px`;
  anchor.setAttribute('aria-expanded', 'true');
  menu.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      closeAccountMenu();
      anchor.focus();
    }
  });
  setTimeout(() => document.addEventListener('mousedown', outside), 0);
  (menu.querySelector('input, button') ?? menu).focus();
}

function outside(event) {
  if (menu && !menu.contains(event.target) && !menu.anchor.contains(event.target)) closeAccountMenu();
}

export function closeAccountMenu() {
  if (!menu) return;
  menu.anchor.setAttribute('aria-expanded', 'false');
  menu.remove();
  menu = null;
  document.removeEventListener('mousedown', outside);
}

async function setPreview(input, message) {
  const enabled = input.checked;
  message.clear();
  input.disabled = true;
  try {
    await call('set_preview_mode', { enabled });
    update({ previewEnabled: enabled });
  } catch (error) {
    input.checked = !enabled;
    message.error(error.message);
  } finally {
    input.disabled = false;
  }
}

async function doSignOut(button) {
  button.disabled = true;
  closeAccountMenu();
  await signOut();
}
