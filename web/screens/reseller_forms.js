// The reseller's two forms that need the account password: a withdrawal
// and the payout profile.
import { call } from '../commands.js';
import { busy, field, h, messageLine } from '../dom.js';
import { formatPoints, formatBytes } from '../format.js';
import { text } from '../replies.js';

const kMaxQrBytes = 2 * 1024 * 1024;

// `onCreated()` may answer the wallet's new balance.
export function withdrawalForm({ balance: initialBalance, onCreated }) {
  let balance = initialBalance;
  const message = messageLine();
  const amount = h('input', { type: 'text', id: 'withdraw-points', inputmode: 'numeric', placeholder: `最多 ${formatPoints(balance)}` });
  const available = h('p', { class: 'panel-text', id: 'withdraw-available' }, `可提现积分：${formatPoints(balance)}`);
  const password = h('input', { type: 'password', id: 'withdraw-password', autocomplete: 'current-password' });
  const submit = h('button', { type: 'submit', class: 'button button-primary', id: 'withdraw-submit' }, '申请提现');
  const form = h('form', { class: 'panel form-panel', id: 'withdraw-form', novalidate: true, 'aria-label': '申请提现' },
    h('h2', { class: 'panel-title' }, '申请提现'),
    available,
    h('div', { class: 'form-row' }, field('提现积分', amount), field('登录密码', password)),
    message.el,
    h('div', { class: 'form-actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    const value = amount.value.trim();
    const points = /^\d+$/.test(value) ? Number(value) : NaN;
    if (!Number.isSafeInteger(points) || points <= 0) {
      message.error('请填写大于 0 的整数积分');
      amount.focus();
      return;
    }
    if (points > balance) {
      message.error(`可提现积分只有 ${formatPoints(balance)}`);
      amount.focus();
      return;
    }
    if (!password.value) {
      message.error('请填写登录密码');
      password.focus();
      return;
    }
    await busy(submit, '正在提交…', async () => {
      try {
        await call('agent_create_withdrawal', { points, password: password.value });
      } catch (error) {
        message.error(`提现没有提交：${error.message}`);
        return;
      }
      amount.value = '';
      password.value = '';
      message.success(`已申请提现 ${formatPoints(points)} 积分，请等待审核`);
      const next = await onCreated();
      if (typeof next === 'number') {
        balance = next;
        available.textContent = `可提现积分：${formatPoints(balance)}`;
        amount.placeholder = `最多 ${formatPoints(balance)}`;
      }
    });
  });
  return form;
}

export function payoutForm({ profile, onSaved }) {
  const message = messageLine();
  const account = h('input', { type: 'text', id: 'payout-account', value: text(profile.alipay_account), spellcheck: 'false' });
  // The system's file control speaks English; ours opens it.
  const file = h('input', { type: 'file', id: 'payout-qr', accept: 'image/png,image/jpeg', class: 'visually-hidden', tabindex: '-1', 'aria-hidden': 'true' });
  const fileName = h('span', { class: 'file-name', id: 'payout-qr-name' }, '未选择图片');
  const choose = h('button', { type: 'button', class: 'button button-secondary', id: 'payout-qr-choose', onclick: () => file.click() }, '选择图片');
  const preview = h('img', { class: 'qr-preview', alt: '收款码预览', hidden: true });
  const password = h('input', { type: 'password', id: 'payout-password', autocomplete: 'current-password' });
  const submit = h('button', { type: 'submit', class: 'button button-primary', id: 'payout-submit' }, '保存收款信息');
  let qrBase64 = null;
  file.addEventListener('change', () => {
    message.clear();
    qrBase64 = null;
    preview.hidden = true;
    const chosen = file.files?.[0];
    fileName.textContent = chosen ? chosen.name : '未选择图片';
    fileName.title = chosen ? chosen.name : '';
    if (!chosen) return;
    if (chosen.size > kMaxQrBytes) {
      message.error(`收款码图片不能超过 ${formatBytes(kMaxQrBytes)}`);
      file.value = '';
      fileName.textContent = '未选择图片';
      return;
    }
    const reader = new FileReader();
    reader.addEventListener('load', () => {
      const url = String(reader.result);
      qrBase64 = url.slice(url.indexOf(',') + 1);
      preview.src = url;
      preview.hidden = false;
    });
    reader.addEventListener('error', () => message.error('无法读取所选图片'));
    reader.readAsDataURL(chosen);
  });
  const form = h('form', { class: 'panel form-panel', id: 'payout-form', novalidate: true, 'aria-label': '收款信息' },
    h('h2', { class: 'panel-title' }, '收款信息'),
    h('p', { class: 'panel-text' }, profile.has_qr_image === true ? '已上传收款码；重新选择图片会替换它。' : '尚未上传收款码。'),
    field('支付宝账号', account),
    field('收款码图片（选填）', h('div', { class: 'file-row' }, choose, fileName, file), { hint: 'PNG 或 JPG，不超过 2 MB', labels: choose }),
    preview,
    field('登录密码', password),
    message.el,
    h('div', { class: 'form-actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    if (!account.value.trim()) {
      message.error('请填写支付宝账号');
      account.focus();
      return;
    }
    if (!password.value) {
      message.error('请填写登录密码');
      password.focus();
      return;
    }
    const args = { alipayAccount: account.value.trim(), password: password.value };
    if (qrBase64) args.qrImageBase64 = qrBase64;
    await busy(submit, '正在保存…', async () => {
      try {
        await call('agent_update_payout_profile', args);
      } catch (error) {
        message.error(`收款信息没有保存：${error.message}`);
        return;
      }
      password.value = '';
      message.success('收款信息已保存');
      onSaved();
    });
  });
  return form;
}
