// Community: the platform's links, opened in the system's browser.
import { call } from '../commands.js';
import { h, messageLine, replace } from '../dom.js';
import { svgIcon } from '../icons.js';
import { isObject, listOf, text } from '../replies.js';
import { emptyBlock, pageFrame } from './page.js';

export function renderCommunity(container) {
  const frame = pageFrame({ id: 'community', title: '社区' });
  replace(container, frame.page);
  const load = async () => {
    frame.loading();
    let entries;
    try {
      entries = listOf(await call('community')).filter(isObject);
    } catch (error) {
      frame.failed(`社区内容加载失败：${error.message}`, load);
      return;
    }
    if (entries.length === 0) {
      frame.show(emptyBlock('暂时没有社区内容'));
      return;
    }
    frame.show(h('div', { class: 'card-grid' }, entries.map(entryCard)));
  };
  load();
}

function entryCard(entry) {
  const title = text(entry.title, '社区');
  const url = text(entry.url);
  const message = messageLine();
  const button = h('button', { type: 'button', class: 'button button-secondary', 'data-action': 'open', 'aria-label': `打开：${title}`, disabled: !url },
    svgIcon('external', 14), h('span', null, '打开'));
  button.addEventListener('click', async () => {
    message.clear();
    try {
      await call('open_external', { url });
    } catch (error) {
      message.error(error.message);
    }
  });
  return h('article', { class: 'info-card' },
    h('h2', { class: 'info-card-title', title }, title),
    h('p', { class: 'info-card-text' }, text(entry.description, '')),
    message.el,
    h('div', { class: 'info-card-actions' }, button));
}
