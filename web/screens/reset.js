// The two-step password reset: the e-mail code proves the address and
// gives a reset token, then the new password is set with it.
import { call } from '../commands.js';
import { busy, field, h, messageLine, replace } from '../dom.js';
import { getState } from '../store.js';
import { emailCodeButton } from './email_code.js';

export function renderReset({ show, email: presetEmail = '' }) {
  const container = h('div', { class: 'auth-form-host' });
  replace(container, stepOne({ show, container, presetEmail }));
  return container;
}

function stepOne({ show, container, presetEmail }) {
  const message = messageLine();
  const email = h('input', { type: 'email', id: 'reset-email', autocomplete: 'username', spellcheck: 'false', value: presetEmail, placeholder: 'name@example.com' });
  const code = h('input', { type: 'text', id: 'reset-code', inputmode: 'numeric', autocomplete: 'one-time-code' });
  const submit = h('button', { type: 'submit', class: 'button button-primary button-block', id: 'reset-verify' }, '下一步');
  const form = h('form', { class: 'auth-form', id: 'reset-form', novalidate: true },
    h('h2', { class: 'auth-heading' }, '找回密码'),
    h('p', { class: 'auth-step' }, '第 1 步，共 2 步：验证邮箱'),
    field('邮箱', email),
    h('div', { class: 'code-row' }, field('邮箱验证码', code),
      emailCodeButton({ getEmail: () => email.value, purpose: 'reset_password', message, id: 'reset-send-code' })),
    message.el,
    submit,
    backLink(show));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    if (!email.value.trim() || !code.value.trim()) {
      message.error(email.value.trim() ? '请填写邮箱验证码' : '请填写邮箱');
      (email.value.trim() ? code : email).focus();
      return;
    }
    const address = email.value.trim();
    await busy(submit, '正在验证…', async () => {
      try {
        const reply = await call('verify_password_reset', { email: address, code: code.value.trim() });
        const token = reply && typeof reply === 'object' ? reply.reset_token : undefined;
        if (typeof token !== 'string' || token === '') {
          message.error('服务器没有返回重置凭证，请重新获取验证码后再试');
          return;
        }
        replace(container, stepTwo({ show, email: address, token }));
        container.querySelector('input')?.focus();
      } catch (error) {
        message.error(error.message);
      }
    });
  });
  return form;
}

function stepTwo({ show, email, token }) {
  const message = messageLine();
  const password = h('input', { type: 'password', id: 'reset-password', autocomplete: 'new-password' });
  const again = h('input', { type: 'password', id: 'reset-password-again', autocomplete: 'new-password' });
  const submit = h('button', { type: 'submit', class: 'button button-primary button-block', id: 'reset-confirm' }, '重置密码');
  const form = h('form', { class: 'auth-form', id: 'reset-form-2', novalidate: true },
    h('h2', { class: 'auth-heading' }, '找回密码'),
    h('p', { class: 'auth-step' }, `第 2 步，共 2 步：为 ${email} 设置新密码`),
    field('新密码', password),
    field('确认新密码', again),
    message.el,
    submit,
    backLink(show));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    if (!password.value) {
      message.error('请设置新密码');
      password.focus();
      return;
    }
    if (password.value !== again.value) {
      message.error('两次输入的密码不一致');
      again.focus();
      return;
    }
    const rememberCredentials = getState().session?.remember_credentials !== false;
    await busy(submit, '正在重置…', async () => {
      try {
        await call('confirm_password_reset', { resetToken: token, email, newPassword: password.value, rememberCredentials });
        show('signin', { notice: '密码已重置，请使用新密码登录', email, password: password.value });
      } catch (error) {
        message.error(error.message);
      }
    });
  });
  return form;
}

function backLink(show) {
  return h('div', { class: 'auth-links' },
    h('button', { type: 'button', class: 'link', id: 'reset-back', onclick: () => show('signin') }, '返回登录'));
}
