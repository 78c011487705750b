// Feedback: a new one sent to the platform, and the user's earlier ones
// with the platform's replies.
import { call } from '../commands.js';
import { busy, field, h, messageLine, replace } from '../dom.js';
import { formatTime } from '../format.js';
import { isObject, listOf, text } from '../replies.js';
import { emptyBlock, pageFrame, panel } from './page.js';

const kMaxLength = 2000;
const kCategories = [['bug', '问题反馈'], ['suggestion', '功能建议'], ['other', '其他']];
const kStatus = { pending: '待处理', processing: '处理中', replied: '已回复', resolved: '已解决', closed: '已关闭' };

export function renderFeedback(container) {
  const frame = pageFrame({ id: 'feedback', title: '意见反馈' });
  replace(container, frame.page);
  const history = panel({ title: '我的反馈', id: 'feedback-history' });
  frame.show(h('div', { class: 'stack' }, feedbackForm(() => loadHistory()), history.el));

  const loadHistory = async () => {
    history.loading();
    let items;
    try {
      items = listOf(await call('my_feedback')).filter(isObject);
    } catch (error) {
      history.failed(`反馈记录加载失败：${error.message}`, loadHistory);
      return;
    }
    if (items.length === 0) {
      history.show(emptyBlock('还没有提交过反馈'));
      return;
    }
    history.show(h('ul', { class: 'feedback-list' }, items.map((item) => {
      const category = kCategories.find(([id]) => id === item.category)?.[1] ?? text(item.category, '反馈');
      const status = kStatus[item.status] ?? text(item.status);
      return h('li', { class: 'feedback-item' },
        h('div', { class: 'feedback-head' },
          h('span', { class: 'badge' }, category),
          status ? h('span', { class: `badge badge-status badge-${text(item.status)}` }, status) : null,
          h('span', { class: 'feedback-time' }, formatTime(item.created_at))),
        h('p', { class: 'feedback-content' }, text(item.content)),
        text(item.reply) ? h('p', { class: 'feedback-reply' }, h('strong', null, '回复：'), text(item.reply)) : null);
    })));
  };
  loadHistory();
}

function feedbackForm(onSent) {
  const message = messageLine();
  const category = h('select', { id: 'feedback-category' }, kCategories.map(([id, label]) => h('option', { value: id }, label)));
  const content = h('textarea', { id: 'feedback-content', rows: 5, maxlength: String(kMaxLength), placeholder: '请描述遇到的问题或建议，越详细越好' });
  const counter = h('span', { class: 'field-hint counter', 'aria-live': 'polite' }, `0 / ${kMaxLength}`);
  const contact = h('input', { type: 'text', id: 'feedback-contact', placeholder: '邮箱、电话或其他方式（选填）' });
  const submit = h('button', { type: 'submit', class: 'button button-primary', id: 'feedback-submit' }, '提交反馈');
  content.addEventListener('input', () => { counter.textContent = `${content.value.length} / ${kMaxLength}`; });
  const form = h('form', { class: 'panel form-panel', id: 'feedback-form', novalidate: true, 'aria-label': '提交反馈' },
    h('h2', { class: 'panel-title' }, '提交反馈'),
    h('div', { class: 'form-row' }, field('类型', category), field('联系方式（选填）', contact)),
    field('内容', content),
    counter,
    message.el,
    h('div', { class: 'form-actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    message.clear();
    if (!content.value.trim()) {
      message.error('请填写反馈内容');
      content.focus();
      return;
    }
    const payload = { category: category.value, content: content.value.trim(), contact: contact.value.trim() };
    await busy(submit, '正在提交…', async () => {
      try {
        await call('submit_feedback', { payload });
      } catch (error) {
        message.error(`反馈没有提交：${error.message}`);
        return;
      }
      content.value = '';
      counter.textContent = `0 / ${kMaxLength}`;
      message.success('感谢反馈，我们会尽快处理');
      onSent();
    });
  });
  return form;
}
