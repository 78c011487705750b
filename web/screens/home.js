// The signed-in window: the side menu and the screen it selects. The
// catalogue stays alive while signed in (launches run on in it); the other
// screens load afresh each time they are opened.
import { breadcrumb, call } from '../commands.js';
import { h, replace } from '../dom.js';
import { svgIcon } from '../icons.js';
import { readAnnouncements } from '../replies.js';
import { getState, subscribe, update } from '../store.js';
import { renderAnnouncements } from './announcements.js';
import { renderCatalog } from './catalog.js';
import { renderCommunity } from './community.js';
import { renderContent } from './content.js';
import { renderFeedback } from './feedback.js';
import { renderPoints } from './points.js';
import { renderReseller } from './reseller.js';

const kSections = [
  { id: 'catalog', label: '工具', icon: 'grid', render: renderCatalog, keep: true },
  { id: 'announcements', label: '公告', icon: 'megaphone', render: renderAnnouncements },
  { id: 'community', label: '社区', icon: 'people', render: renderCommunity },
  { id: 'content', label: '帮助中心', icon: 'book', render: renderContent },
  { id: 'feedback', label: '意见反馈', icon: 'message', render: renderFeedback },
  { id: 'points', label: '我的积分', icon: 'coin', render: renderPoints },
  { id: 'reseller', label: '代理中心', icon: 'briefcase', render: renderReseller, shown: (s) => s.isReseller },
];

export function renderSignedIn(container) {
  const nav = h('ul', { class: 'nav-list' });
  const keptHost = h('div', { class: 'section-host', id: 'section-catalog' });
  const host = h('div', { class: 'section-host', id: 'section-other', hidden: true });
  const main = h('div', { class: 'content' }, keptHost, host);
  replace(container, h('div', { class: 'home' },
    h('nav', { class: 'sidebar', 'aria-label': '主菜单' }, nav),
    main));

  const kept = renderCatalog(keptHost);
  let other = null;

  const drawNav = () => {
    const state = getState();
    replace(nav, kSections.filter((s) => !s.shown || s.shown(state)).map((section) => {
      const badge = section.id === 'announcements' && state.unreadAnnouncements > 0
        ? h('span', { class: 'nav-badge', 'aria-label': `${state.unreadAnnouncements} 条未读` }, String(state.unreadAnnouncements))
        : null;
      return h('li', null, h('button', {
        type: 'button',
        class: 'nav-item',
        id: `nav-${section.id}`,
        'aria-current': section.id === state.section ? 'page' : 'false',
        onclick: () => update({ section: section.id }),
      }, svgIcon(section.icon), h('span', { class: 'nav-label' }, section.label), badge));
    }));
  };

  const showSection = () => {
    const { section } = getState();
    const entry = kSections.find((s) => s.id === section) ?? kSections[0];
    breadcrumb('screen', entry.id);
    other?.destroy?.();
    other = null;
    if (entry.keep) {
      host.hidden = true;
      host.replaceChildren();
      keptHost.hidden = false;
      kept.onShow?.();
    } else {
      keptHost.hidden = true;
      host.hidden = false;
      other = entry.render(host) ?? null;
    }
    main.scrollTop = 0;
  };

  const unsubscribe = subscribe((state, changed) => {
    if (changed.includes('section')) {
      showSection();
      drawNav();
    } else if (changed.some((key) => key === 'isReseller' || key === 'unreadAnnouncements')) {
      // A reseller screen that the platform no longer offers is left.
      if (!state.isReseller && state.section === 'reseller') update({ section: 'catalog' });
      drawNav();
    }
  });
  drawNav();
  showSection();

  call('announcements').then(
    (reply) => update({ unreadAnnouncements: readAnnouncements(reply).filter((a) => !a.read).length }),
    () => {},
  );

  return () => {
    unsubscribe();
    other?.destroy?.();
    kept.destroy();
  };
}
