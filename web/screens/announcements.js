// Announcements: the list with unread marks and the one opened; opening an
// unread one marks it read on the platform.
import { call } from '../commands.js';
import { h, replace } from '../dom.js';
import { formatTime } from '../format.js';
import { readAnnouncements } from '../replies.js';
import { update } from '../store.js';
import { emptyBlock, errorBlock, pageFrame } from './page.js';

export function renderAnnouncements(container) {
  const frame = pageFrame({ id: 'announcements', title: '公告' });
  replace(container, frame.page);
  let items = [];
  let selected = null;
  const list = h('ul', { class: 'ann-list', 'aria-label': '公告列表' });
  const detail = h('article', { class: 'ann-detail', id: 'announcement-detail', 'aria-live': 'polite' });

  const countUnread = () => update({ unreadAnnouncements: items.filter((a) => !a.read).length });

  const drawList = () => {
    replace(list, items.map((item) => h('li', null, h('button', {
      type: 'button',
      class: `ann-item${item.read ? '' : ' ann-unread'}`,
      'aria-current': item === selected ? 'true' : 'false',
      dataset: { id: String(item.id), read: String(item.read) },
      onclick: () => open(item),
    },
    h('span', { class: 'ann-dot', 'aria-hidden': 'true' }),
    h('span', { class: 'ann-item-text' },
      h('span', { class: 'ann-title', title: item.title }, item.title),
      h('span', { class: 'ann-time' }, `${formatTime(item.publishedAt)}${item.read ? '' : ' · 未读'}`))))));
  };

  const open = async (item) => {
    selected = item;
    drawList();
    const status = h('div', { class: 'ann-status' });
    replace(detail,
      h('h2', { class: 'ann-detail-title' }, item.title),
      h('p', { class: 'ann-detail-time' }, formatTime(item.publishedAt)),
      h('div', { class: 'ann-detail-body' }, item.content || '（无正文）'),
      status);
    if (item.read) return;
    if (!Number.isSafeInteger(item.id)) {
      replace(status, errorBlock('这条公告的编号无效，无法标记为已读'));
      return;
    }
    try {
      await call('mark_announcement_read', { id: item.id });
      item.read = true;
      drawList();
      countUnread();
    } catch (error) {
      replace(status, errorBlock(`没有标记为已读：${error.message}`, () => open(item)));
    }
  };

  const load = async () => {
    frame.loading();
    try {
      items = readAnnouncements(await call('announcements'));
    } catch (error) {
      frame.failed(`公告加载失败：${error.message}`, load);
      return;
    }
    countUnread();
    if (items.length === 0) {
      frame.show(emptyBlock('暂时没有公告'));
      return;
    }
    replace(detail, h('p', { class: 'empty' }, '选择一条公告查看内容'));
    drawList();
    frame.show(h('div', { class: 'split' }, h('div', { class: 'split-list' }, list), detail));
  };
  load();
}
