// Sign-in: remembered accounts, the two remember switches, and the
// replacement of the device when the platform asks for it.
import { call } from '../commands.js';
import { busy, checkbox, field, h, messageLine } from '../dom.js';
import { hasCode } from '../errors.js';
import { svgIcon } from '../icons.js';
import { enterSignedIn } from '../session.js';
import { getState } from '../store.js';
import { emailCodeButton } from './email_code.js';

const sameEmail = (a, b) => a.trim().toLowerCase() === b.trim().toLowerCase();

export function renderSignIn({ show, notice, email: presetEmail, password: presetPassword }) {
  const session = getState().session ?? {};
  const saved = Array.isArray(session.saved_accounts) ? session.saved_accounts.filter((e) => typeof e === 'string') : [];
  const message = messageLine();

  const email = h('input', { type: 'email', id: 'signin-email', name: 'email', autocomplete: 'username', required: true, spellcheck: 'false', placeholder: 'name@example.com' });
  const password = h('input', { type: 'password', id: 'signin-password', name: 'password', autocomplete: 'current-password', required: true });
  // The password in the field came from a remembered account, not the user.
  let filledFor = '';
  if (presetEmail) {
    email.value = presetEmail;
    password.value = presetPassword ?? '';
  } else if (typeof session.remembered_email === 'string' && session.remembered_email) {
    email.value = session.remembered_email;
    password.value = typeof session.remembered_password === 'string' ? session.remembered_password : '';
    if (password.value) filledFor = email.value;
  }
  const remember = checkbox('记住密码', session.remember_credentials !== false, 'signin-remember');
  const auto = checkbox('自动登录', session.auto_login !== false, 'signin-auto');

  const fillFromSaved = async (address) => {
    try {
      const account = await call('saved_account', { email: address });
      email.value = typeof account?.email === 'string' ? account.email : address;
      password.value = typeof account?.password === 'string' ? account.password : '';
      filledFor = email.value;
      message.clear();
    } catch (error) {
      password.value = '';
      filledFor = '';
      message.error(error.message);
    }
  };


  email.addEventListener('change', () => {
    const match = saved.find((address) => sameEmail(address, email.value));
    if (match && password.value === '') fillFromSaved(match);
  });

  const emailRow = h('div', { class: 'input-with-button' }, email);
  if (saved.length > 0) {
    const list = h('ul', { class: 'account-list', role: 'listbox', id: 'saved-accounts', 'aria-label': '已保存的账号', hidden: true },
      saved.map((address) => h('li', { role: 'option', tabindex: '-1', class: 'account-option', dataset: { email: address } }, address)));
    const toggle = h('button', { type: 'button', class: 'input-addon', id: 'saved-accounts-button', 'aria-label': '选择已保存的账号', title: '选择已保存的账号', 'aria-haspopup': 'listbox', 'aria-expanded': 'false', 'aria-controls': 'saved-accounts' }, svgIcon('chevron'));
    const setOpen = (open) => {
      list.hidden = !open;
      toggle.setAttribute('aria-expanded', String(open));
      if (open) list.querySelector('li')?.focus();
    };
    toggle.addEventListener('click', () => setOpen(list.hidden));
    const pick = (li) => {
      setOpen(false);
      fillFromSaved(li.dataset.email);
      password.focus();
    };
    list.addEventListener('click', (event) => {
      const li = event.target.closest('li');
      if (li) pick(li);
    });
    list.addEventListener('keydown', (event) => {
      const li = event.target.closest('li');
      if (!li) return;
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        pick(li);
      } else if (event.key === 'ArrowDown') {
        event.preventDefault();
        li.nextElementSibling?.focus();
      } else if (event.key === 'ArrowUp') {
        event.preventDefault();
        (li.previousElementSibling ?? toggle).focus();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        setOpen(false);
        toggle.focus();
      }
    });
    list.addEventListener('focusout', (event) => {
      if (!list.contains(event.relatedTarget) && event.relatedTarget !== toggle) setOpen(false);
    });
    emailRow.append(toggle, list);
  }

  // Shown when the platform wants this device to replace another one.
  const replacementCode = h('input', { type: 'text', id: 'replacement-code', name: 'replacement-code', inputmode: 'numeric', autocomplete: 'one-time-code' });
  const replacement = h('div', { class: 'replacement', id: 'replacement', hidden: true },
    h('p', { class: 'notice notice-warning', id: 'replacement-notice' }, ''),
    h('div', { class: 'code-row' }, field('邮箱验证码', replacementCode),
      emailCodeButton({ getEmail: () => email.value, purpose: 'device_replacement', message, id: 'replacement-send-code' })));

  const submit = h('button', { type: 'submit', class: 'button button-primary button-block', id: 'signin-submit' }, '登录');
  email.addEventListener('input', () => {
    if (filledFor && !sameEmail(email.value, filledFor)) {
      password.value = '';
      filledFor = '';
    }
    // A replacement code belongs to the address it was asked for.
    if (!replacement.hidden) {
      replacement.hidden = true;
      replacementCode.value = '';
      submit.textContent = '登录';
    }
  });

  const form = h('form', { class: 'auth-form', id: 'signin-form', novalidate: true },
    notice ? h('p', { class: 'notice notice-info', id: 'signin-notice' }, notice) : null,
    field('邮箱', emailRow, { labels: email }),
    field('密码', password),
    h('div', { class: 'check-row' }, remember.label, auto.label),
    replacement,
    message.el,
    submit,
    h('div', { class: 'auth-links' },
      h('button', { type: 'button', class: 'link', id: 'go-register', onclick: () => show('register') }, '注册账号'),
      h('span', { class: 'dot', 'aria-hidden': 'true' }, '·'),
      h('button', { type: 'button', class: 'link', id: 'go-reset', onclick: () => show('reset', { email: email.value.trim() }) }, '忘记密码')));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    if (!email.value.trim() || !password.value) {
      message.error('请填写邮箱和密码');
      (email.value.trim() ? password : email).focus();
      return;
    }
    const args = { email: email.value.trim(), password: password.value, rememberCredentials: remember.input.checked, autoLogin: auto.input.checked };
    const replacing = !replacement.hidden;
    if (replacing) {
      if (!replacementCode.value.trim()) {
        message.error('请填写邮箱收到的验证码');
        replacementCode.focus();
        return;
      }
      args.replacementCode = replacementCode.value.trim();
    }
    await busy(submit, '正在登录…', async () => {
      try {
        const user = await call('login', args);
        await enterSignedIn(user, { fresh: true });
      } catch (error) {
        if (hasCode(error.raw, 'DEVICE_REPLACEMENT_REQUIRED') && !replacing) {
          replacement.hidden = false;
          replacement.querySelector('#replacement-notice').textContent =
            `这个账号已绑定在另一台电脑上。向 ${args.email} 发送验证码，验证后这台电脑将替换原来的设备。`;
          replacementCode.focus();
          return;
        }
        message.error(error.message);
      }
    });
    if (!replacement.hidden) submit.textContent = '验证并登录';
  });
  return form;
}
