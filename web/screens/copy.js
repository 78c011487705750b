// A button that copies a text; where the clipboard is refused, the text is
// selected in a field for the user to copy by hand.
import { h } from '../dom.js';
import { svgIcon } from '../icons.js';

export function copyButton(value, label = '复制') {
  const button = h('button', { type: 'button', class: 'icon-button', 'aria-label': label, title: label, 'data-action': 'copy' }, svgIcon('copy', 14));
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(value);
      button.title = '已复制';
      button.classList.add('icon-button-done');
      setTimeout(() => {
        button.title = label;
        button.classList.remove('icon-button-done');
      }, 1500);
    } catch {
      const input = h('input', { type: 'text', class: 'copy-fallback', value, readOnly: true, 'aria-label': label });
      button.replaceWith(input);
      input.select();
    }
  });
  return button;
}
