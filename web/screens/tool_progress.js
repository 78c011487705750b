// Progress of tool launches from `tool-download-progress`. Events may come
// thousands a second; only the latest per tool is kept, and cards are
// painted once per frame, so a fast download never stalls the page.
import { listen } from '../bridge.js';
import { formatBytes, formatDuration, formatSpeed } from '../format.js';

const pending = new Map();
const current = new Map();
const painters = new Map();
let frameRequested = false;

export function startProgressListener() {
  listen('tool-download-progress', (payload) => {
    if (!payload || typeof payload !== 'object' || typeof payload.module_id !== 'string') return;
    pending.set(payload.module_id, payload);
    if (!frameRequested) {
      frameRequested = true;
      requestAnimationFrame(flush);
    }
  });
}

function flush() {
  frameRequested = false;
  const batch = [...pending];
  pending.clear();
  for (const [moduleId, payload] of batch) {
    // "complete" and "failed" end what the card shows.
    const shown = payload.phase === 'complete' || payload.phase === 'failed' ? null : payload;
    if (shown) current.set(moduleId, shown);
    else current.delete(moduleId);
    for (const paint of painters.get(moduleId) ?? []) paint(shown);
  }
}

// `paint(payload or null)` now and at every change; returns the unwatch.
export function watchProgress(moduleId, paint) {
  if (!painters.has(moduleId)) painters.set(moduleId, new Set());
  painters.get(moduleId).add(paint);
  paint(current.get(moduleId) ?? null);
  return () => painters.get(moduleId)?.delete(paint);
}

const num = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

// What a card shows: a label, a detail line, and the bar's fraction (null:
// no measurable amount, the bar runs without one).
export function describeProgress(p) {
  const component = p.resource_type === 'component';
  const what = component
    ? `组件 ${p.resource_name || ''}${num(p.resource_total) ? `（${num(p.resource_index)}/${num(p.resource_total)}）` : ''}`
    : '工具';
  const downloaded = num(p.downloaded);
  const total = num(p.total);
  switch (p.phase) {
    case 'queued': {
      const position = num(p.queue_position);
      return { label: position > 0 ? `排队中，前面还有 ${position} 个工具` : '准备开始…', detail: '', fraction: null };
    }
    case 'download': {
      const parts = [total ? `${formatBytes(downloaded)} / ${formatBytes(total)}` : formatBytes(downloaded)];
      if (num(p.bytes_per_second)) parts.push(formatSpeed(p.bytes_per_second));
      if (num(p.eta_seconds)) parts.push(`剩余 ${formatDuration(p.eta_seconds)}`);
      return { label: `正在下载${what}`, detail: parts.join(' · '), fraction: total ? Math.min(1, downloaded / total) : null };
    }
    case 'verify':
      return { label: `正在校验${what}`, detail: total ? formatBytes(total) : '', fraction: null };
    case 'install':
      return { label: `正在安装${what}`, detail: total ? formatBytes(total) : '', fraction: null };
    case 'launch':
      return { label: '正在启动工具…', detail: '', fraction: null };
    default:
      return { label: '正在准备…', detail: '', fraction: null };
  }
}
