// The reseller centre: overview, customers, commissions, withdrawals, the
// payout profile and the reseller's own installer and download address.
// Its requests load together when the screen opens.
import { call } from '../commands.js';
import { h, replace } from '../dom.js';
import { formatPoints, formatTime } from '../format.js';
import { svgIcon } from '../icons.js';
import { isObject, listOf, text } from '../replies.js';
import { copyButton } from './copy.js';
import { emptyBlock, errorBlock, pageFrame, table } from './page.js';
import { payoutForm, withdrawalForm } from './reseller_forms.js';

const kCommissionStatus = { pending: '待结算', settled: '已结算', cancelled: '已取消' };
const kWithdrawalStatus = { pending: '待审核', approved: '已通过', paid: '已打款', rejected: '已拒绝' };

const kTabs = [
  ['overview', '概览'],
  ['customers', '我的客户'],
  ['commissions', '佣金记录'],
  ['withdrawals', '提现'],
  ['payout', '收款信息'],
  ['promotion', '推广'],
];

export function renderReseller(container) {
  const frame = pageFrame({ id: 'reseller', title: '代理中心' });
  replace(container, frame.page);
  const tabs = h('div', { class: 'chips', role: 'tablist', 'aria-label': '代理中心' });
  const panelHost = h('div', { class: 'tab-panel', role: 'tabpanel', id: 'reseller-panel' });
  frame.show(tabs, panelHost);

  // One promise per request; a tab shows its own failure with a retry.
  const requests = {};
  const fetch = (name) => {
    requests[name] = call(name);
    requests[name].catch(() => {});
    return requests[name];
  };
  for (const name of ['agent_summary', 'agent_wallet', 'agent_customers', 'agent_commissions', 'agent_withdrawals', 'agent_payout_profile']) fetch(name);

  let active = 'overview';
  const drawTabs = () => replace(tabs, kTabs.map(([id, label]) => h('button', {
    type: 'button',
    role: 'tab',
    class: 'chip',
    id: `reseller-tab-${id}`,
    'aria-selected': String(id === active),
    'aria-controls': 'reseller-panel',
    tabindex: id === active ? '0' : '-1',
    onclick: () => select(id),
  }, label)));
  tabs.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    const index = kTabs.findIndex(([id]) => id === active);
    const next = kTabs[(index + (event.key === 'ArrowRight' ? 1 : kTabs.length - 1)) % kTabs.length][0];
    select(next);
    tabs.querySelector(`#reseller-tab-${next}`)?.focus();
  });

  let generation = 0;
  const select = (id) => {
    active = id;
    generation += 1;
    drawTabs();
    panelHost.setAttribute('aria-labelledby', `reseller-tab-${id}`);
    kPanels[id](panelHost, { requests, fetch, generation, current: () => generation, reload: () => select(id) });
  };
  select('overview');
}

// Shows the result of the named requests in `host` once all have answered,
// unless another tab was chosen meanwhile.
async function whenLoaded(host, ctx, names, draw) {
  replace(host, h('p', { class: 'loading', role: 'status' }, h('span', { class: 'spinner spinner-small', 'aria-hidden': 'true' }), '正在加载…'));
  const mine = ctx.generation;
  const results = await Promise.allSettled(names.map((name) => ctx.requests[name] ?? ctx.fetch(name)));
  if (ctx.current() !== mine) return;
  const failed = results.findIndex((r) => r.status === 'rejected');
  if (failed >= 0) {
    replace(host, errorBlock(results[failed].reason.message, () => {
      for (const name of names) ctx.fetch(name);
      ctx.reload();
    }, 'reseller-error'));
    return;
  }
  replace(host, draw(...results.map((r) => r.value)));
}

const stat = (label, value, id) => h('div', { class: 'stat' }, h('span', { class: 'stat-label' }, label), h('span', { class: 'stat-value', id }, value));

const kPanels = {
  overview(host, ctx) {
    whenLoaded(host, ctx, ['agent_summary', 'agent_wallet'], (summary, wallet) => {
      const s = isObject(summary) ? summary : {};
      const w = isObject(wallet) ? wallet : {};
      return h('div', { class: 'stat-grid' },
        stat('可提现积分', formatPoints(w.balance_points), 'wallet-balance'),
        stat('冻结中积分', formatPoints(w.frozen_points), 'wallet-frozen'),
        stat('客户数量', formatPoints(s.customer_count), 'summary-customers'),
        stat('累计佣金', formatPoints(s.commission_points), 'summary-commission'),
        stat('本月佣金', formatPoints(s.month_commission_points), 'summary-month'),
        stat('已提现积分', formatPoints(s.withdrawn_points), 'summary-withdrawn'));
    });
  },
  customers(host, ctx) {
    whenLoaded(host, ctx, ['agent_customers'], (reply) => table(listOf(reply).filter(isObject), [
      ['客户邮箱', (r) => text(r.email)],
      ['注册时间', (r) => formatTime(r.registered_at)],
    ], { empty: '还没有客户', label: '我的客户' }));
  },
  commissions(host, ctx) {
    whenLoaded(host, ctx, ['agent_commissions'], (reply) => table(listOf(reply).filter(isObject), [
      ['时间', (r) => formatTime(r.created_at)],
      ['客户', (r) => text(r.customer_email)],
      ['积分', (r) => formatPoints(r.points)],
      ['状态', (r) => kCommissionStatus[r.status] ?? text(r.status)],
    ], { empty: '还没有佣金记录', label: '佣金记录' }));
  },
  withdrawals(host, ctx) {
    whenLoaded(host, ctx, ['agent_wallet', 'agent_withdrawals'], (wallet, reply) => {
      const balance = isObject(wallet) ? Number(wallet.balance_points) || 0 : 0;
      const form = withdrawalForm({
        balance,
        onCreated: async () => {
          const walletNow = ctx.fetch('agent_wallet');
          const withdrawals = ctx.fetch('agent_withdrawals');
          ctx.fetch('agent_summary');
          try {
            const next = withdrawalList(await withdrawals);
            list.replaceWith(next);
            list = next;
          } catch {
            // The old list stays; the next visit loads it again.
          }
          try {
            const w = await walletNow;
            return isObject(w) ? Number(w.balance_points) || 0 : undefined;
          } catch {
            return undefined;
          }
        },
      });
      let list = withdrawalList(reply);
      return h('div', { class: 'stack' }, form, list);
    });
  },
  payout(host, ctx) {
    whenLoaded(host, ctx, ['agent_payout_profile'], (profile) => payoutForm({
      profile: isObject(profile) ? profile : {},
      onSaved: () => ctx.fetch('agent_payout_profile'),
    }));
  },
  promotion(host, ctx) {
    whenLoaded(host, ctx, ['agent_installer', 'agent_download_address'], (installer, address) => {
      const i = isObject(installer) ? installer : {};
      const a = isObject(address) ? address : {};
      return h('div', { class: 'stack' },
        linkPanel('专属安装包', text(i.file_name) || '安装包', text(i.url), i.version ? `版本 ${text(i.version)}` : '', 'installer'),
        linkPanel('专属下载地址', '把这个地址发给客户，客户通过它下载安装后会自动成为你的客户。', text(a.url), '', 'download-address'));
    });
  },
};

function withdrawalList(reply) {
  return h('section', { class: 'panel', id: 'withdrawal-list', 'aria-label': '提现记录' },
    h('h2', { class: 'panel-title' }, '提现记录'),
    table(listOf(reply).filter(isObject), [
      ['申请时间', (r) => formatTime(r.created_at)],
      ['积分', (r) => formatPoints(r.points)],
      ['状态', (r) => kWithdrawalStatus[r.status] ?? text(r.status)],
      ['备注', (r) => text(r.note)],
    ], { empty: '还没有提现记录', label: '提现记录' }));
}

function linkPanel(title, description, url, extra, id) {
  const message = h('p', { class: 'message', role: 'alert', hidden: true });
  const open = h('button', { type: 'button', class: 'button button-secondary', 'data-action': 'open', disabled: !url }, svgIcon('external', 14), h('span', null, '打开'));
  open.addEventListener('click', async () => {
    message.hidden = true;
    try {
      await call('open_external', { url });
    } catch (error) {
      message.className = 'message message-error';
      message.textContent = error.message;
      message.hidden = false;
    }
  });
  return h('section', { class: 'panel', id: `reseller-${id}`, 'aria-label': title },
    h('h2', { class: 'panel-title' }, title),
    h('p', { class: 'panel-text' }, description),
    url ? h('div', { class: 'link-row' },
      h('input', { type: 'text', class: 'link-value', value: url, readOnly: true, 'aria-label': `${title}地址` }),
      copyButton(url, `复制${title}地址`), open) : emptyBlock('平台暂未提供'),
    extra ? h('p', { class: 'field-hint' }, extra) : null,
    message);
}
