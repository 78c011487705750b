// The catalogue: the platform's tools as cards, by category or search,
// and the launch of a tool with everything that can come of it.
import { call } from '../commands.js';
import { openDialog } from '../dialog.js';
import { h, replace } from '../dom.js';
import { isAgentUnreachable, unresponsiveDetail } from '../errors.js';
import { svgIcon } from '../icons.js';
import { readCatalog, readContent } from '../replies.js';
import { getState, subscribe } from '../store.js';
import { createToolCard } from './tool_card.js';

const kAgentUnreachableText = '无法连接后台授权代理，工具暂时打不开。请稍后重试；仍然不行时，请退出并重新打开Tovik Pellacor。';

export function renderCatalog(container) {
  const cards = new Map();
  let catalog = { tools: [], categories: [], featured: [] };
  let filter = 'all';
  let disclaimer = null; // null: not known yet
  let disclaimerAccepted = false;

  const count = h('span', { class: 'page-subtitle', id: 'catalog-count' });
  const previewBadge = h('span', { class: 'badge badge-preview', id: 'preview-badge', hidden: true }, '预览版本');
  const search = h('input', { type: 'search', id: 'catalog-search', class: 'search-input', placeholder: '搜索工具', 'aria-label': '搜索工具', spellcheck: 'false' });
  const refresh = h('button', { type: 'button', class: 'icon-button', id: 'catalog-refresh', 'aria-label': '刷新工具列表', title: '刷新' }, svgIcon('refresh'));
  const tabs = h('div', { class: 'chips', role: 'group', 'aria-label': '工具分类' });
  const grid = h('div', { class: 'tool-grid', id: 'tool-grid' });
  const state = h('div', { class: 'page-state' });
  const page = h('section', { class: 'page page-catalog', id: 'catalog', 'aria-labelledby': 'catalog-title', dataset: { state: 'loading' } },
    h('div', { class: 'page-head' },
      h('div', { class: 'page-titles' }, h('h1', { class: 'page-title', id: 'catalog-title' }, '工具'), count, previewBadge),
      h('div', { class: 'page-tools' }, h('span', { class: 'search-box' }, svgIcon('search', 14), search), refresh)),
    tabs,
    state,
    grid);
  replace(container, page);

  const showState = (kind, nodes) => {
    page.dataset.state = kind;
    replace(state, nodes);
  };

  const visible = (tool) => {
    const q = search.value.trim().toLowerCase();
    if (filter === 'featured' && !catalog.featured.includes(tool.moduleId)) return false;
    if (filter !== 'all' && filter !== 'featured' && tool.category !== filter) return false;
    if (!q) return true;
    return tool.name.toLowerCase().includes(q) || tool.description.toLowerCase().includes(q) || tool.moduleId.toLowerCase().includes(q);
  };

  const applyFilter = () => {
    let shown = 0;
    for (const card of cards.values()) {
      const show = visible(card.tool);
      card.el.hidden = !show;
      if (show) shown += 1;
    }
    const total = catalog.tools.length;
    count.textContent = shown === total ? `共 ${total} 个` : `找到 ${shown} 个，共 ${total} 个`;
    if (total > 0 && shown === 0) showState('empty-filter', h('p', { class: 'empty' }, '没有找到符合条件的工具'));
    else if (page.dataset.state === 'empty-filter') showState('ready', []);
  };

  const drawTabs = () => {
    const entries = [['all', '全部']];
    if (catalog.featured.length > 0) entries.push(['featured', '推荐']);
    for (const c of catalog.categories) entries.push([c.id, c.name]);
    if (!entries.some(([id]) => id === filter)) filter = 'all';
    replace(tabs, entries.map(([id, label]) =>
      h('button', { type: 'button', class: 'chip', 'aria-pressed': String(id === filter), dataset: { category: id }, onclick: () => { filter = id; drawTabs(); applyFilter(); } }, label)));
    tabs.hidden = entries.length <= 1;
  };

  const draw = () => {
    const ids = catalog.tools.map((t) => t.moduleId);
    const same = ids.length === cards.size && ids.every((id) => cards.has(id));
    if (same) {
      for (const tool of catalog.tools) cards.get(tool.moduleId).setTool(tool);
    } else {
      for (const card of cards.values()) card.unwatch();
      cards.clear();
      const fragment = document.createDocumentFragment();
      for (const tool of catalog.tools) {
        const card = createToolCard(tool, { onLaunch: (c) => launch(c, 'install_and_launch') });
        cards.set(tool.moduleId, card);
        fragment.append(card.el);
      }
      grid.replaceChildren(fragment);
    }
    drawTabs();
    if (catalog.tools.length === 0) showState('empty', h('p', { class: 'empty' }, '暂时还没有可用的工具'));
    else showState('ready', []);
    applyFilter();
    // When the first catalogue of this page stood (the benchmark reads it).
    if (performance.getEntriesByName('tovik-catalog-drawn').length === 0) performance.mark('tovik-catalog-drawn');
  };

  let loading = null;
  let loadAgain = false;
  // `fresh`: what a load still running brings may be out of date (another
  // channel); it is loaded once more after that one.
  const load = ({ quiet = false, fresh = false } = {}) => {
    if (loading) {
      if (fresh) loadAgain = true;
      return loading;
    }
    if (!quiet) {
      refresh.disabled = true;
      if (cards.size === 0) showState('loading', h('p', { class: 'loading', role: 'status' }, h('span', { class: 'spinner spinner-small', 'aria-hidden': 'true' }), '正在加载工具…'));
    }
    loading = call('catalog')
      .then((reply) => {
        catalog = readCatalog(reply);
        draw();
      })
      .catch((error) => {
        // A quiet refresh after a launch keeps what is shown.
        if (quiet && cards.size > 0) return;
        grid.replaceChildren();
        cards.clear();
        showState('error', h('div', { class: 'load-error', role: 'alert' },
          h('p', { class: 'message message-error', id: 'catalog-error' }, `工具列表加载失败：${error.message}`),
          h('button', { type: 'button', class: 'button button-secondary', id: 'catalog-retry', onclick: () => load() }, '重试')));
      })
      .finally(() => {
        loading = null;
        refresh.disabled = false;
        if (loadAgain) {
          loadAgain = false;
          load();
        }
      });
    return loading;
  };

  // The platform's disclaimer is shown once before the first launch.
  const loadDisclaimer = () =>
    call('platform_content').then(
      (reply) => { disclaimer = readContent(reply).disclaimer; },
      () => { disclaimer = disclaimer ?? ''; },
    );

  const confirmDisclaimer = async () => {
    if (disclaimerAccepted) return true;
    if (disclaimer === null) await loadDisclaimer();
    if (!disclaimer) return true;
    return new Promise((resolve) => {
      openDialog({
        title: '使用须知',
        body: [h('div', { class: 'dialog-text', tabindex: '0' }, disclaimer)],
        actions: [
          { id: 'accept', label: '同意并打开', kind: 'primary', onClick: (d) => { disclaimerAccepted = true; d.close(); resolve(true); } },
          { id: 'decline', label: '取消', onClick: (d) => { d.close(); resolve(false); } },
        ],
        onDismiss: () => resolve(false),
        id: 'disclaimer-dialog',
      });
    });
  };

  const launching = new Set();
  const launch = async (card, command) => {
    const { moduleId, name } = card.tool;
    if (launching.has(moduleId)) return;
    if (!(await confirmDisclaimer())) return;
    launching.add(moduleId);
    card.setBusy(true);
    card.setNotice('info', '');
    try {
      const result = await call(command, { moduleId });
      card.setNotice('success', result === 'activated' ? '已切换到已经打开的工具' : '工具已启动');
      load({ quiet: true });
    } catch (error) {
      const detail = unresponsiveDetail(error.raw);
      if (isAgentUnreachable(error.raw)) {
        card.setNotice('error', kAgentUnreachableText, [{ id: 'retry', label: '重试', onClick: () => launch(card, 'install_and_launch') }]);
      } else if (detail !== null) {
        card.setNotice('error', `${name} 没有响应`, [{ id: 'restart', label: '结束并重新打开', onClick: () => offerRestart(card, detail) }]);
        offerRestart(card, detail);
      } else {
        card.setNotice('error', error.message);
      }
    } finally {
      launching.delete(moduleId);
      card.setBusy(false);
    }
  };

  const offerRestart = (card, detail) => {
    openDialog({
      title: `${card.tool.name} 没有响应`,
      body: [
        detail ? h('p', { class: 'dialog-detail' }, detail) : null,
        h('p', null, '可以结束这个工具并重新打开它。工具中没有保存的内容可能会丢失。'),
      ],
      actions: [
        { id: 'restart', label: '结束并重新打开', kind: 'danger', onClick: (d) => { d.close(); launch(card, 'restart_unresponsive_tool'); } },
        { id: 'cancel', label: '取消', onClick: (d) => d.close() },
      ],
      id: 'unresponsive-dialog',
    });
  };

  search.addEventListener('input', applyFilter);
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && search.value) {
      search.value = '';
      applyFilter();
    }
  });
  refresh.addEventListener('click', () => load());
  const drawPreview = () => { previewBadge.hidden = !getState().previewEnabled; };
  const unsubscribe = subscribe((s, changed) => {
    if (changed.includes('previewEnabled')) {
      drawPreview();
      load({ fresh: true });
    }
  });
  drawPreview();
  load();
  loadDisclaimer();

  return {
    onShow() {
      if (page.dataset.state === 'error') load();
    },
    destroy() {
      unsubscribe();
      for (const card of cards.values()) card.unwatch();
    },
  };
}
