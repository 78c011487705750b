// Points: the balance, its records and the invitation code, and the
// account password, all through the platform's points requests.
import { call } from '../commands.js';
import { busy, field, h, messageLine } from '../dom.js';
import { formatPoints, formatTime } from '../format.js';
import { isObject, listOf, text } from '../replies.js';
import { copyButton } from './copy.js';
import { pageFrame, panel, table } from './page.js';

const points = (path, payload) => call('points_request', payload === undefined ? { path } : { path, payload });

export function renderPoints(container) {
  const frame = pageFrame({ id: 'points', title: '我的积分' });
  container.replaceChildren(frame.page);
  const balance = panel({ title: '积分余额', id: 'points-balance', className: 'panel-stat' });
  const invitation = panel({ title: '我的邀请码', id: 'points-invitation', className: 'panel-stat' });
  const records = panel({ title: '积分记录', id: 'points-records' });
  frame.show(h('div', { class: 'stack' },
    h('div', { class: 'stat-row' }, balance.el, invitation.el),
    records.el,
    passwordForm()));

  const loadBalance = () => {
    balance.loading();
    points('/api/v1/points/summary').then(
      (reply) => balance.show(h('p', { class: 'stat-value', id: 'points-balance-value' }, formatPoints(isObject(reply) ? reply.balance : 0))),
      (error) => balance.failed(error.message, loadBalance));
  };
  const loadInvitation = () => {
    invitation.loading();
    points('/api/v1/points/invitation-code').then((reply) => {
      const code = isObject(reply) ? text(reply.code) : '';
      invitation.show(code
        ? h('div', { class: 'stat-line' }, h('span', { class: 'stat-value stat-code', id: 'invitation-code' }, code), copyButton(code, '复制邀请码'))
        : h('p', { class: 'empty' }, '暂无邀请码'));
    }, (error) => invitation.failed(error.message, loadInvitation));
  };
  const loadRecords = () => {
    records.loading();
    points('/api/v1/points/records').then((reply) => {
      const rows = listOf(reply).filter(isObject);
      records.show(table(rows, [
        ['时间', (r) => formatTime(r.created_at)],
        ['说明', (r) => text(r.reason)],
        ['积分', (r) => {
          const n = Number(r.amount);
          return h('span', { class: n < 0 ? 'amount-out' : 'amount-in' }, `${n > 0 ? '+' : ''}${formatPoints(r.amount)}`);
        }],
      ], { empty: '暂无积分记录', label: '积分记录' }));
    }, (error) => records.failed(error.message, loadRecords));
  };
  loadBalance();
  loadInvitation();
  loadRecords();
}

function passwordForm() {
  const message = messageLine();
  const old = h('input', { type: 'password', id: 'password-old', autocomplete: 'current-password' });
  const next = h('input', { type: 'password', id: 'password-new', autocomplete: 'new-password' });
  const again = h('input', { type: 'password', id: 'password-again', autocomplete: 'new-password' });
  const submit = h('button', { type: 'submit', class: 'button button-primary', id: 'password-submit' }, '修改密码');
  const form = h('form', { class: 'panel form-panel', id: 'password-form', novalidate: true, 'aria-label': '修改登录密码' },
    h('h2', { class: 'panel-title' }, '修改登录密码'),
    h('div', { class: 'form-row form-row-3' }, field('当前密码', old), field('新密码', next), field('确认新密码', again)),
    message.el,
    h('div', { class: 'form-actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    if (!old.value || !next.value) {
      message.error(old.value ? '请填写新密码' : '请填写当前密码');
      (old.value ? next : old).focus();
      return;
    }
    if (next.value !== again.value) {
      message.error('两次输入的新密码不一致');
      again.focus();
      return;
    }
    await busy(submit, '正在保存…', async () => {
      try {
        await points('/api/v1/points/password', { old_password: old.value, new_password: next.value });
      } catch (error) {
        message.error(`密码没有修改：${error.message}`);
        return;
      }
      old.value = next.value = again.value = '';
      message.success('密码已修改，下次登录请使用新密码');
    });
  });
  return form;
}
