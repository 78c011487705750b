// The signed-out window: the brand and one of the three forms (sign-in,
// registration, password reset).
import { h, replace } from '../dom.js';
import { getState, subscribe } from '../store.js';
import { brandMark } from '../titlebar.js';
import { renderRegister } from './register.js';
import { renderReset } from './reset.js';
import { renderSignIn } from './signin.js';

const kViews = { signin: renderSignIn, register: renderRegister, reset: renderReset };

export function renderSignedOut(container) {
  const brand = h('div', { class: 'auth-brand' });
  const body = h('div', { class: 'auth-body' });
  const footer = h('p', { class: 'auth-footer', id: 'signed-out-version' });
  const page = h('div', { class: 'auth-page' }, brand, body, footer);
  const drawVersion = () => {
    const { version } = getState();
    footer.textContent = version ? `版本 ${version}` : '';
  };
  drawVersion();
  replace(container, page);

  const drawBrand = (compact) => {
    const branding = getState().branding;
    brand.classList.toggle('auth-brand-compact', compact);
    replace(brand,
      brandMark(branding, compact ? 36 : 56),
      h('div', { class: 'auth-brand-text' },
        h('h1', { class: 'auth-title' }, branding?.productName || 'Tovik Pellacor'),
        h('p', { class: 'auth-tagline' }, branding?.tagline || '在线工具，一键打开')));
  };

  let current = 'signin';
  const show = (view, options = {}) => {
    current = view;
    drawBrand(view !== 'signin');
    replace(body, kViews[view]({ show, ...options }));
    const first = body.querySelector('[autofocus]') ?? body.querySelector('input');
    first?.focus();
  };
  const unsubscribe = subscribe((state, changed) => {
    if (changed.includes('branding')) drawBrand(current !== 'signin');
    if (changed.includes('version')) drawVersion();
  });
  show('signin', { notice: getState().signedOutNotice });
  return unsubscribe;
}
