// The frame shared by the signed-in screens: a heading, and a body that
// shows loading, the failure with a way to retry, or the content.
import { h, replace } from '../dom.js';

export function pageFrame({ id, title, subtitle, tools = [] }) {
  const titleId = `${id}-title`;
  const body = h('div', { class: 'page-body' });
  const page = h('section', { class: `page page-${id}`, id, 'aria-labelledby': titleId, dataset: { state: 'loading' } },
    h('div', { class: 'page-head' },
      h('div', { class: 'page-titles' }, h('h1', { class: 'page-title', id: titleId }, title),
        subtitle ? h('span', { class: 'page-subtitle' }, subtitle) : null),
      tools.length ? h('div', { class: 'page-tools' }, tools) : null),
    body);
  return {
    page,
    body,
    loading(text = '正在加载…') {
      page.dataset.state = 'loading';
      replace(body, h('p', { class: 'loading', role: 'status' }, h('span', { class: 'spinner spinner-small', 'aria-hidden': 'true' }), text));
    },
    failed(text, retry) {
      page.dataset.state = 'error';
      replace(body, errorBlock(text, retry, `${id}-error`));
    },
    show(...nodes) {
      page.dataset.state = 'ready';
      replace(body, ...nodes);
    },
  };
}

export function errorBlock(text, retry, id) {
  return h('div', { class: 'load-error', role: 'alert' },
    h('p', { class: 'message message-error', id }, text),
    retry ? h('button', { type: 'button', class: 'button button-secondary', 'data-action': 'retry', onclick: retry }, '重试') : null);
}

export function emptyBlock(text) {
  return h('p', { class: 'empty' }, text);
}

// A section inside a screen that loads on its own (several load at once).
export function panel({ title, id, className = '' }) {
  const body = h('div', { class: 'panel-body' });
  const el = h('section', { class: `panel ${className}`, id, 'aria-label': title, dataset: { state: 'loading' } },
    title ? h('h2', { class: 'panel-title' }, title) : null, body);
  return {
    el,
    body,
    loading() {
      el.dataset.state = 'loading';
      replace(body, h('p', { class: 'loading', role: 'status' }, h('span', { class: 'spinner spinner-small', 'aria-hidden': 'true' }), '正在加载…'));
    },
    failed(text, retry) {
      el.dataset.state = 'error';
      replace(body, errorBlock(text, retry));
    },
    show(...nodes) {
      el.dataset.state = 'ready';
      replace(body, ...nodes);
    },
  };
}

// A small table; `columns` are [header, value(row)] pairs.
export function table(rows, columns, { empty = '暂无记录', label } = {}) {
  if (rows.length === 0) return emptyBlock(empty);
  return h('div', { class: 'table-wrap' }, h('table', { class: 'table', 'aria-label': label },
    h('thead', null, h('tr', null, columns.map(([header]) => h('th', { scope: 'col' }, header)))),
    h('tbody', null, rows.map((row) => h('tr', null, columns.map(([, value]) => {
      const cell = value(row);
      return h('td', { title: typeof cell === 'string' ? cell : undefined }, cell);
    }))))));
}
