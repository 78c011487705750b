// Building the page's DOM. Text always goes in as text nodes, never as
// markup: every string the platform sends is shown, not interpreted.

// Set as properties: their attribute forms only give the initial state.
const kProperties = new Set(['checked', 'disabled', 'value', 'hidden', 'selected', 'readOnly', 'multiple']);

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (kProperties.has(key)) el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

export function replace(el, ...children) {
  el.replaceChildren();
  return append(el, children);
}

let nextId = 0;
export function uid(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

// A labelled form field: the label names the control for assistive tools
// (`labels` when the control is a group holding the input).
export function field(labelText, control, { hint, labels } = {}) {
  const target = labels ?? control;
  if (!target.id) target.id = uid('field');
  const children = [h('label', { for: target.id, class: 'field-label' }, labelText), control];
  if (hint) children.push(h('p', { class: 'field-hint' }, hint));
  return h('div', { class: 'field' }, children);
}

export function checkbox(labelText, checked, id) {
  const input = h('input', { type: 'checkbox', checked, id: id ?? uid('check') });
  const label = h('label', { class: 'check', for: input.id }, input, h('span', null, labelText));
  return { input, label };
}

// A line where a command's failure or outcome is shown in place.
export function messageLine() {
  const el = h('p', { class: 'message', role: 'alert', hidden: true });
  return {
    el,
    error(text) {
      el.className = 'message message-error';
      el.textContent = text;
      el.hidden = false;
    },
    info(text) {
      el.className = 'message message-info';
      el.textContent = text;
      el.hidden = false;
    },
    success(text) {
      el.className = 'message message-success';
      el.textContent = text;
      el.hidden = false;
    },
    clear() {
      el.hidden = true;
      el.textContent = '';
    },
  };
}

// Runs `work` with the button disabled and showing `busyText`, so a second
// click cannot send the command twice.
export async function busy(button, busyText, work) {
  const text = button.textContent;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  if (busyText) button.textContent = busyText;
  try {
    return await work();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = text;
  }
}

// An icon drawn with CSS (no image files, no outside fonts).
export function icon(name) {
  return h('span', { class: `icon icon-${name}`, 'aria-hidden': 'true' });
}
