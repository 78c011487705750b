// The platform's content pages (guides, terms, the disclaimer), one shown
// at a time.
import { call } from '../commands.js';
import { h, replace } from '../dom.js';
import { readContent } from '../replies.js';
import { emptyBlock, pageFrame } from './page.js';

export function renderContent(container) {
  const frame = pageFrame({ id: 'content', title: '帮助中心' });
  replace(container, frame.page);
  const load = async () => {
    frame.loading();
    let content;
    try {
      content = readContent(await call('platform_content'));
    } catch (error) {
      frame.failed(`内容加载失败：${error.message}`, load);
      return;
    }
    const pages = [...content.pages];
    if (content.disclaimer) pages.push({ key: 'disclaimer', title: '使用须知', body: content.disclaimer });
    if (pages.length === 0) {
      frame.show(emptyBlock('暂时没有内容'));
      return;
    }
    const tabs = h('ul', { class: 'ann-list', 'aria-label': '内容目录' });
    const body = h('article', { class: 'ann-detail', id: 'content-page' });
    const select = (page) => {
      replace(tabs, pages.map((p) => h('li', null, h('button', {
        type: 'button',
        class: 'ann-item',
        'aria-current': p === page ? 'true' : 'false',
        dataset: { key: p.key },
        onclick: () => select(p),
      }, h('span', { class: 'ann-title', title: p.title }, p.title)))));
      replace(body, h('h2', { class: 'ann-detail-title' }, page.title), h('div', { class: 'ann-detail-body' }, page.body || '（无正文）'));
    };
    select(pages[0]);
    frame.show(h('div', { class: 'split' }, h('div', { class: 'split-list' }, tabs), body));
  };
  load();
}
