// One tool's card: icon, name, version, running and health status, the
// launch's progress and its outcome.
import { h } from '../dom.js';
import { watchProgress, describeProgress } from './tool_progress.js';

const kPalette = ['#2f6bff', '#0e9f6e', '#d9730d', '#8b5cf6', '#e0407b', '#0891b2', '#65a30d', '#b45309'];

function letterIcon(tool) {
  let hash = 0;
  for (const ch of tool.moduleId) hash = (hash * 31 + ch.charCodeAt(0)) >>> 0;
  const el = h('span', { class: 'tool-icon tool-icon-letter', 'aria-hidden': 'true' }, [...tool.name][0] ?? '?');
  el.style.backgroundColor = kPalette[hash % kPalette.length];
  return el;
}

function toolIcon(tool) {
  if (!tool.iconUrl) return letterIcon(tool);
  const img = h('img', { class: 'tool-icon', src: tool.iconUrl, alt: '', loading: 'lazy', width: 44, height: 44 });
  img.addEventListener('error', () => img.replaceWith(letterIcon(tool)));
  return img;
}

function statusBadge(tool) {
  if (!tool.statusKnown) return '';
  if (tool.running && tool.healthy) return h('span', { class: 'status status-running', 'data-status': 'running' }, '运行中');
  if (tool.running) return h('span', { class: 'status status-unhealthy', 'data-status': 'unresponsive', title: '工具在运行，但最近没有响应' }, '无响应');
  return h('span', { class: 'status status-idle', 'data-status': 'idle' }, '未运行');
}

export function createToolCard(initialTool, { onLaunch }) {
  let tool = initialTool;
  const name = h('h3', { class: 'tool-name' });
  const version = h('span', { class: 'tool-version' });
  const status = h('span', { class: 'tool-status' });
  const description = h('p', { class: 'tool-desc' });
  const progressLabel = h('span', { class: 'progress-label' });
  const progressPercent = h('span', { class: 'progress-percent' });
  const progressFill = h('div', { class: 'progress-fill' });
  const progressDetail = h('p', { class: 'progress-detail' });
  const progress = h('div', { class: 'tool-progress', hidden: true },
    h('div', { class: 'progress-head' }, progressLabel, progressPercent),
    h('div', { class: 'progress-bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, progressFill),
    progressDetail);
  const noticeText = h('span', { class: 'notice-text' });
  const noticeActions = h('span', { class: 'notice-actions' });
  const notice = h('div', { class: 'tool-notice', role: 'status', hidden: true }, noticeText, noticeActions);
  const button = h('button', { type: 'button', class: 'button button-primary tool-launch', 'data-action': 'launch' }, '打开工具');
  const iconSlot = h('div', { class: 'tool-icon-slot' });
  const el = h('article', { class: 'tool-card', dataset: { moduleId: tool.moduleId } },
    h('div', { class: 'tool-head' }, iconSlot, h('div', { class: 'tool-titles' }, name, h('p', { class: 'tool-meta' }, version, status))),
    description,
    progress,
    notice,
    h('div', { class: 'tool-actions' }, button));
  button.addEventListener('click', () => onLaunch(card));

  let busy = false;
  // Only what changed is written, and the bar moves by a transform. Every
  // text written costs the page a rendering update of several
  // milliseconds, so under a running download the byte counts, the
  // percentage and the bar move together a few times a second, which is as
  // fast as anyone reads them; a new phase or label shows at once, and the
  // last event is always drawn once its turn comes.
  const kEveryMs = 250;
  const setText = (node, value) => {
    if (node.textContent !== value) node.textContent = value;
  };
  const setHidden = (node, value) => {
    if (node.hidden !== value) node.hidden = value;
  };
  let shownPercent = null;
  let shownPhase = '';
  let shownLabel = '';
  let writtenAt = -Infinity;
  let latest = null;
  let later = 0;
  const write = (payload, view) => {
    setHidden(progress, false);
    if (payload.phase !== shownPhase) {
      shownPhase = payload.phase;
      progress.dataset.phase = payload.phase;
    }
    shownLabel = view.label;
    setText(progressLabel, view.label);
    setText(progressDetail, view.detail);
    setHidden(progressDetail, view.detail === '');
    const bar = progressFill.parentElement;
    const percent = view.fraction === null ? null : Math.round(view.fraction * 1000) / 10;
    if (percent === shownPercent && bar.getAttribute('aria-label') === view.label) return;
    shownPercent = percent;
    if (percent === null) {
      progressFill.classList.add('progress-indeterminate');
      progressFill.style.transform = '';
      setText(progressPercent, '');
      bar.removeAttribute('aria-valuenow');
    } else {
      progressFill.classList.remove('progress-indeterminate');
      progressFill.style.transform = `scaleX(${percent / 100})`;
      const whole = String(Math.floor(percent));
      setText(progressPercent, `${whole}%`);
      if (bar.getAttribute('aria-valuenow') !== whole) bar.setAttribute('aria-valuenow', whole);
    }
    if (bar.getAttribute('aria-label') !== view.label) bar.setAttribute('aria-label', view.label);
  };
  const paintProgress = (payload) => {
    latest = payload;
    if (!payload) {
      clearTimeout(later);
      later = 0;
      setHidden(progress, true);
      shownPercent = null;
      shownPhase = '';
      shownLabel = '';
      writtenAt = -Infinity;
      return;
    }
    const view = describeProgress(payload);
    const now = performance.now();
    const news = payload.phase !== shownPhase || view.label !== shownLabel;
    if (!news && now - writtenAt < kEveryMs) {
      // The turn of what came in between: drawn in the frame after it.
      if (!later) {
        later = setTimeout(() => {
          later = 0;
          requestAnimationFrame(() => {
            if (latest) paintProgress(latest);
          });
        }, kEveryMs - (now - writtenAt));
      }
      return;
    }
    clearTimeout(later);
    later = 0;
    writtenAt = now;
    write(payload, view);
  };

  const card = {
    el,
    get tool() {
      return tool;
    },
    setTool(next) {
      const iconChanged = !card.iconDrawn || next.iconUrl !== tool.iconUrl || next.name !== tool.name;
      tool = next;
      name.textContent = tool.name;
      name.title = tool.name;
      version.textContent = tool.released ? (tool.version ? `v${tool.version}` : '') : '暂未发布';
      status.replaceChildren(statusBadge(tool));
      description.textContent = tool.description || '暂无介绍';
      description.title = tool.description;
      button.disabled = busy || !tool.released;
      button.title = tool.released ? '' : '这个工具还没有发布可用的版本';
      button.setAttribute('aria-label', `打开工具：${tool.name}`);
      if (iconChanged) {
        iconSlot.replaceChildren(toolIcon(tool));
        card.iconDrawn = true;
      }
    },
    setBusy(value) {
      busy = value;
      button.disabled = value || !tool.released;
      button.textContent = value ? '正在打开…' : '打开工具';
      el.classList.toggle('tool-card-busy', value);
    },
    // kind: 'success', 'error' or 'info'; actions: [{ label, onClick, id }].
    setNotice(kind, text, actions = []) {
      if (!text) {
        notice.hidden = true;
        return;
      }
      notice.hidden = false;
      notice.className = `tool-notice tool-notice-${kind}`;
      notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');
      noticeText.textContent = text;
      noticeActions.replaceChildren(...actions.map((action) =>
        h('button', { type: 'button', class: 'link', 'data-action': action.id, onclick: action.onClick }, action.label)));
    },
    unwatch: null,
  };
  card.setTool(tool);
  card.unwatch = watchProgress(tool.moduleId, paintProgress);
  return card;
}
