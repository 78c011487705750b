// The launcher's own update: a silent check after each sign-in and
// sign-out, the background download's state, the install prompt and the
// install's progress.
import { listen } from './bridge.js';
import { call } from './commands.js';
import { openDialog, toast } from './dialog.js';
import { h } from './dom.js';
import { formatBytes } from './format.js';
import { getState, update } from './store.js';

let prompt = null;
let promptedVersion = '';

export function startUpdateListeners() {
  listen('desktop-update-state', (payload) => {
    if (!payload || typeof payload !== 'object') return;
    const status = payload.update ?? getState().update?.status ?? null;
    if (payload.phase === 'downloading') {
      update({ update: { status, phase: 'downloading', downloaded: payload.downloaded ?? 0, total: payload.total ?? 0 } });
    } else if (payload.phase === 'ready') {
      update({ update: { status: { ...status, ready: true, downloading: false }, phase: 'ready' } });
      offerInstall();
    } else if (payload.phase === 'failed') {
      update({ update: { status, phase: 'failed', message: String(payload.message ?? '') } });
    }
  });
  listen('desktop-update-progress', (payload) => {
    if (!payload || typeof payload !== 'object') return;
    update({ updateInstalling: true, installProgress: payload });
    prompt?.showProgress(payload);
  });
}

export async function checkForUpdateSilently() {
  try {
    applyStatus(await call('check_desktop_update'));
  } catch {
    // Silent: the next sign-in or sign-out checks again.
  }
}

// The check the user asked for says what it found.
export async function checkForUpdateNow() {
  let status;
  try {
    status = await call('check_desktop_update');
  } catch (error) {
    toast(`检查更新失败：${error.message}`, 'error');
    return;
  }
  if (status === null || status === undefined) {
    toast(`当前已是最新版本${getState().version ? ` ${getState().version}` : ''}`, 'success');
    return;
  }
  applyStatus(status, true);
  if (!status.ready) toast(`发现新版本 ${status.version}，正在后台下载，完成后会提示安装`);
}

function applyStatus(status, force = false) {
  if (status === null || status === undefined || typeof status !== 'object') return;
  const current = getState().update;
  // A running download's progress is kept; a ready installer stays ready.
  if (status.ready === true) {
    update({ update: { status, phase: 'ready' } });
    offerInstall(force);
  } else if (!current || current.phase !== 'ready' || current.status?.version !== status.version) {
    update({ update: { status, phase: 'downloading', downloaded: current?.downloaded ?? 0, total: current?.total ?? status.size ?? 0 } });
  }
}

// The install prompt; once per version unless the user asks again.
export function offerInstall(force = false) {
  const info = getState().update;
  if (!info || info.phase !== 'ready' || !info.status) return;
  const status = info.status;
  if (prompt && !prompt.closed) {
    prompt.focus();
    return;
  }
  if (!force && !status.mandatory && promptedVersion === status.version) return;
  promptedVersion = status.version;
  const notes = typeof status.notes === 'string' && status.notes.trim() !== '' ? status.notes : '本次更新包含稳定性改进与问题修复。';
  const progress = h('div', { class: 'update-progress', hidden: true },
    h('div', { class: 'progress-bar' }, h('div', { class: 'progress-fill progress-indeterminate' })),
    h('p', { class: 'progress-text', 'data-role': 'install-text' }, '正在安装更新…'));
  const body = [
    h('p', { class: 'update-version' }, `新版本 ${status.version}${getState().version ? `（当前 ${getState().version}）` : ''}`),
    status.mandatory ? h('p', { class: 'notice notice-warning', 'data-role': 'mandatory' }, '这是必须安装的更新，安装后才能继续使用Tovik Pellacor。') : null,
    h('div', { class: 'update-notes', tabindex: '0', 'aria-label': '更新说明' }, notes),
    h('p', { class: 'field-hint' }, '安装时已打开的工具会被关闭，安装完成后Tovik Pellacor会自动重新启动。'),
    progress,
  ];
  const actions = [{ id: 'install', label: '立即安装', kind: 'primary', onClick: (d) => install(d, progress) }];
  if (!status.mandatory) actions.push({ id: 'later', label: '稍后', onClick: (d) => d.close() });
  prompt = openDialog({ title: '发现新版本', body, actions, dismissible: !status.mandatory, id: 'update-dialog' });
  prompt.showProgress = (payload) => {
    progress.hidden = false;
    const text = progress.querySelector('[data-role="install-text"]');
    text.textContent = payload.total ? `正在安装更新（${formatBytes(payload.total)}）…` : '正在安装更新…';
  };
}

async function install(dialog, progress) {
  if (getState().updateInstalling) return;
  dialog.message.clear();
  for (const button of dialog.buttons) button.disabled = true;
  update({ updateInstalling: true });
  progress.hidden = false;
  try {
    // On success the program restarts and this never answers.
    await call('install_desktop_update');
  } catch (error) {
    update({ updateInstalling: false });
    progress.hidden = true;
    dialog.message.error(`更新没有安装：${error.message}`);
    for (const button of dialog.buttons) button.disabled = false;
  }
}
