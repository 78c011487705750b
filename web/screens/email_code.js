// The "send code" button of the forms that confirm an e-mail address:
// registration, password reset and the replacement of a device.
import { call } from '../commands.js';
import { h } from '../dom.js';

const kCooldownSeconds = 60;

// `getEmail()` gives the address; failures and the outcome go to `message`.
export function emailCodeButton({ getEmail, purpose, message, id }) {
  let timer = null;
  const button = h('button', { type: 'button', class: 'button button-secondary code-button', id }, '获取验证码');
  button.addEventListener('click', async () => {
    const email = getEmail().trim();
    if (!email) {
      message.error('请先填写邮箱');
      return;
    }
    message.clear();
    button.disabled = true;
    button.textContent = '发送中…';
    try {
      await call('send_email_code', { email, purpose });
    } catch (error) {
      message.error(error.message);
      button.disabled = false;
      button.textContent = '获取验证码';
      return;
    }
    message.success(`验证码已发送到 ${email}，请查收邮件`);
    let left = kCooldownSeconds;
    button.textContent = `重新发送（${left}）`;
    timer = setInterval(() => {
      left -= 1;
      if (left <= 0 || !button.isConnected) {
        clearInterval(timer);
        button.disabled = false;
        button.textContent = '重新发送';
        return;
      }
      button.textContent = `重新发送（${left}）`;
    }, 1000);
  });
  return button;
}
