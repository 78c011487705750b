// The window's own title bar: brand, the update and account buttons, and
// minimise, maximise/restore and close. Dragging starts on a mousedown
// anywhere that is not a control.
import { appWindow } from './bridge.js';
import { toggleAccountMenu } from './account_menu.js';
import { h, replace } from './dom.js';
import { svgIcon } from './icons.js';
import { getState, subscribe } from './store.js';
import { offerInstall } from './update.js';

let maximized = false;

export function mountTitlebar(root) {
  root.setAttribute('role', 'banner');
  root.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button, input, a, [data-no-drag]')) return;
    if (event.detail >= 2) return;
    appWindow.startDragging();
  });
  root.addEventListener('dblclick', (event) => {
    if (event.target.closest('button, input, a, [data-no-drag]')) return;
    if (getState().phase === 'signed-in') toggleMaximize();
  });
  render(root);
  subscribe((state, changed) => {
    if (changed.some((key) => ['phase', 'user', 'branding', 'update', 'updateInstalling'].includes(key))) render(root);
  });
}

function toggleMaximize() {
  appWindow.toggleMaximize();
  maximized = !maximized;
  const button = document.getElementById('titlebar-maximize');
  if (button) setMaximizeLook(button);
}

function setMaximizeLook(button) {
  const label = maximized ? '还原' : '最大化';
  button.setAttribute('aria-label', label);
  button.title = label;
  button.replaceChildren(svgIcon(maximized ? 'restore' : 'maximize'));
}

function render(root) {
  const state = getState();
  const signedIn = state.phase === 'signed-in';
  if (!signedIn) maximized = false;
  const branding = state.branding;
  const name = branding?.productName || 'Tovik Pellacor';

  const controls = [];
  const info = state.update;
  if (state.updateInstalling) {
    controls.push(h('span', { class: 'titlebar-pill titlebar-pill-quiet', id: 'titlebar-update', role: 'status' },
      svgIcon('download', 14), h('span', null, '正在安装更新')));
  } else if (info && info.phase === 'downloading') {
    const percent = info.total > 0 ? ` ${Math.min(100, Math.floor((info.downloaded / info.total) * 100))}%` : '';
    const mandatory = info.status?.mandatory === true;
    controls.push(h('span', {
      class: `titlebar-pill titlebar-pill-quiet${mandatory ? ' titlebar-pill-warning' : ''}`,
      id: 'titlebar-update-download',
      role: 'status',
      title: `新版本 ${info.status?.version ?? ''}${mandatory ? '（必须更新）' : ''}，下载完成后会提示安装`,
    }, svgIcon('download', 14), h('span', null, `${mandatory ? '必须更新，' : ''}正在下载更新${percent}`)));
  } else if (info && info.phase === 'ready') {
    controls.push(h('button', {
      type: 'button',
      class: 'titlebar-pill',
      id: 'titlebar-update',
      onclick: () => offerInstall(true),
      title: `新版本 ${info.status?.version ?? ''} 已准备好`,
    }, svgIcon('download', 14), h('span', null, '安装更新')));
  }
  if (signedIn) {
    const email = typeof state.user?.email === 'string' ? state.user.email : '账号';
    controls.push(h('button', {
      type: 'button',
      class: 'titlebar-account',
      id: 'account-button',
      'aria-haspopup': 'menu',
      'aria-expanded': 'false',
      'aria-label': `账号菜单：${email}`,
      onclick: (event) => toggleAccountMenu(event.currentTarget),
    }, h('span', { class: 'avatar', 'aria-hidden': 'true' }, email.slice(0, 1).toUpperCase()), h('span', { class: 'titlebar-email' }, email), svgIcon('chevron', 14)));
  }

  const windowButtons = [
    h('button', { type: 'button', class: 'window-button', id: 'titlebar-minimize', 'aria-label': '最小化', title: '最小化', onclick: () => appWindow.minimize() }, svgIcon('minimize')),
  ];
  // The signed-out window has one fixed size.
  if (signedIn) {
    const maximize = h('button', { type: 'button', class: 'window-button', id: 'titlebar-maximize', onclick: toggleMaximize });
    setMaximizeLook(maximize);
    windowButtons.push(maximize);
  }
  windowButtons.push(h('button', { type: 'button', class: 'window-button window-close', id: 'titlebar-close', 'aria-label': '关闭', title: '关闭', onclick: () => appWindow.requestClose() }, svgIcon('close')));

  replace(root,
    h('div', { class: 'titlebar-brand' }, brandMark(branding, 20), h('span', { class: 'titlebar-name' }, name)),
    h('div', { class: 'titlebar-space' }),
    h('div', { class: 'titlebar-controls' }, controls),
    h('div', { class: 'window-buttons' }, windowButtons));
}

// The platform's icon when it loads, else the drawn mark.
export function brandMark(branding, size) {
  const mark = h('span', { class: 'brand-mark', 'aria-hidden': 'true' }, 'T');
  mark.style.width = mark.style.height = `${size}px`;
  mark.style.fontSize = `${Math.round(size * 0.6)}px`;
  if (!branding?.iconUrl) return mark;
  const img = h('img', { class: 'brand-icon', src: branding.iconUrl, alt: '', width: size, height: size });
  img.addEventListener('error', () => img.replaceWith(mark));
  return img;
}
