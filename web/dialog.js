// Modal dialogs and short notices. A dialog keeps the keyboard inside
// itself, Escape dismisses it when it may be dismissed, and focus returns
// to where it was when it closes.
import { h, messageLine } from './dom.js';

const overlay = () => document.getElementById('overlay');
const open = [];

export function openDialog({ title, body = [], actions = [], dismissible = true, onDismiss, className = '', id }) {
  const previous = document.activeElement;
  const titleId = `dialog-title-${open.length + 1}-${Date.now()}`;
  const message = messageLine();
  const buttons = actions.map((action) =>
    h('button', {
      type: 'button',
      class: `button ${action.kind === 'primary' ? 'button-primary' : action.kind === 'danger' ? 'button-danger' : 'button-secondary'}`,
      dataset: action.id ? { action: action.id } : undefined,
      onclick: () => action.onClick?.(handle),
    }, action.label),
  );
  const box = h('section', {
    class: `dialog ${className}`,
    role: 'dialog',
    'aria-modal': 'true',
    'aria-labelledby': titleId,
    id,
  },
  h('h2', { class: 'dialog-title', id: titleId }, title),
  h('div', { class: 'dialog-body' }, body),
  message.el,
  buttons.length ? h('div', { class: 'dialog-actions' }, buttons) : null);
  const backdrop = h('div', { class: 'backdrop' }, box);

  const handle = {
    el: box,
    message,
    buttons,
    closed: false,
    close() {
      if (handle.closed) return;
      handle.closed = true;
      backdrop.remove();
      const index = open.indexOf(handle);
      if (index >= 0) open.splice(index, 1);
      if (open.length === 0) {
        overlay().hidden = true;
        document.body.classList.remove('modal-open');
      }
      if (previous && document.contains(previous)) previous.focus();
    },
    dismiss() {
      if (!dismissible) return;
      handle.close();
      onDismiss?.();
    },
    focus() {
      const target = box.querySelector('[autofocus]') ?? box.querySelector('input, textarea, select') ?? buttons[0] ?? box;
      target.focus();
    },
  };

  box.tabIndex = -1;
  box.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      handle.dismiss();
    } else if (event.key === 'Tab') {
      trapTab(event, box);
    }
  });
  overlay().append(backdrop);
  overlay().hidden = false;
  document.body.classList.add('modal-open');
  open.push(handle);
  handle.focus();
  return handle;
}

function trapTab(event, box) {
  const focusable = [...box.querySelectorAll('button, input, textarea, select, a[href], [tabindex="0"]')].filter(
    (el) => !el.disabled && el.offsetParent !== null,
  );
  if (focusable.length === 0) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

export function topDialog() {
  return open[open.length - 1] ?? null;
}

// Closes every open dialog but those `keep` holds on to.
export function closeDialogs(keep = () => false) {
  for (const handle of [...open]) if (!keep(handle)) handle.close();
}

// A short notice that goes away by itself.
export function toast(text, kind = 'info') {
  const el = h('div', { class: `toast toast-${kind}` }, text);
  document.getElementById('toasts').append(el);
  setTimeout(() => el.remove(), kind === 'error' ? 7000 : 4000);
  return el;
}
