// Closing the window asks first; while an update installs, it only says
// why the window stays.
import { listen } from './bridge.js';
import { call } from './commands.js';
import { openDialog } from './dialog.js';
import { h } from './dom.js';
import { getState } from './store.js';

let current = null;

export function startCloseGuard() {
  listen('desktop-close-requested', () => onCloseRequested());
}

export function onCloseRequested() {
  if (current && !current.closed) {
    current.focus();
    return;
  }
  if (getState().updateInstalling) {
    current = openDialog({
      title: '正在安装更新',
      body: [h('p', null, '更新安装完成后Tovik Pellacor会自动重新启动，请不要关闭。')],
      actions: [{ id: 'ok', label: '知道了', kind: 'primary', onClick: (d) => d.close() }],
      id: 'close-dialog',
    });
    return;
  }
  current = openDialog({
    title: '退出Tovik Pellacor',
    body: [h('p', null, '确定要退出吗？已经打开的工具会继续运行。')],
    actions: [
      { id: 'exit', label: '退出', kind: 'danger', onClick: exit },
      { id: 'cancel', label: '取消', onClick: (d) => d.close() },
    ],
    id: 'close-dialog',
  });
}

async function exit(dialog) {
  for (const button of dialog.buttons) button.disabled = true;
  try {
    await call('exit_desktop_app');
  } catch (error) {
    dialog.message.error(`无法退出：${error.message}`);
    for (const button of dialog.buttons) button.disabled = false;
  }
}
