// Registration: the e-mail code, the password twice, an optional
// invitation code; success signs the new account in.
import { call } from '../commands.js';
import { busy, checkbox, field, h, messageLine } from '../dom.js';
import { enterSignedIn } from '../session.js';
import { getState } from '../store.js';
import { emailCodeButton } from './email_code.js';

export function renderRegister({ show }) {
  const session = getState().session ?? {};
  const message = messageLine();
  const email = h('input', { type: 'email', id: 'register-email', autocomplete: 'username', spellcheck: 'false', placeholder: 'name@example.com' });
  const code = h('input', { type: 'text', id: 'register-code', inputmode: 'numeric', autocomplete: 'one-time-code' });
  const password = h('input', { type: 'password', id: 'register-password', autocomplete: 'new-password' });
  const again = h('input', { type: 'password', id: 'register-password-again', autocomplete: 'new-password' });
  const invitation = h('input', { type: 'text', id: 'register-invitation', spellcheck: 'false' });
  const remember = checkbox('记住密码', session.remember_credentials !== false, 'register-remember');
  const auto = checkbox('自动登录', session.auto_login !== false, 'register-auto');
  const submit = h('button', { type: 'submit', class: 'button button-primary button-block', id: 'register-submit' }, '注册并登录');

  const form = h('form', { class: 'auth-form', id: 'register-form', novalidate: true },
    h('h2', { class: 'auth-heading' }, '注册账号'),
    field('邮箱', email),
    h('div', { class: 'code-row' }, field('邮箱验证码', code),
      emailCodeButton({ getEmail: () => email.value, purpose: 'register', message, id: 'register-send-code' })),
    field('密码', password),
    field('确认密码', again),
    field('邀请码（选填）', invitation),
    h('div', { class: 'check-row' }, remember.label, auto.label),
    message.el,
    submit,
    h('div', { class: 'auth-links' },
      h('span', null, '已有账号？'),
      h('button', { type: 'button', class: 'link', id: 'register-back', onclick: () => show('signin') }, '返回登录')));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    const missing = [[email, '请填写邮箱'], [code, '请填写邮箱验证码'], [password, '请设置密码']].find(([input]) => !input.value.trim());
    if (missing) {
      message.error(missing[1]);
      missing[0].focus();
      return;
    }
    if (password.value !== again.value) {
      message.error('两次输入的密码不一致');
      again.focus();
      return;
    }
    const args = {
      email: email.value.trim(),
      password: password.value,
      code: code.value.trim(),
      rememberCredentials: remember.input.checked,
      autoLogin: auto.input.checked,
    };
    if (invitation.value.trim()) args.invitationCode = invitation.value.trim();
    await busy(submit, '正在注册…', async () => {
      try {
        const user = await call('register', args);
        await enterSignedIn(user, { fresh: true });
      } catch (error) {
        message.error(error.message);
      }
    });
  });
  return form;
}
