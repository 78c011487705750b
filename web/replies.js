// How the page reads the platform's replies. The program hands them over
// unchanged; these are the members the screens use:
//
//   catalog             { categories: [{id, name}] or [name], featured_module_ids: [id],
//                         tools: [{ module_id, name, description, category, icon_url,
//                                   release: { version }, runtime_status: { running, healthy } }] }
//   platform_branding   { product_name, tagline, software_icon_url }
//   platform_content    { disclaimer, pages: [{ key, title, body }] }
//   announcements       { items: [{ id, title, content, published_at, read }] }
//   community           { items: [{ title, description, url }] }
//   my_feedback         { items: [{ id, category, content, status, reply, created_at }] }
//   points              /api/v1/points/summary { balance }, /api/v1/points/records { items:
//                       [{ amount, reason, created_at }] }, /api/v1/points/invitation-code { code },
//                       /api/v1/points/password (POST { old_password, new_password })
//   agent_status        { is_agent }
//   agent_summary       { customer_count, commission_points, month_commission_points, withdrawn_points }
//   agent_wallet        { balance_points, frozen_points }
//   agent_customers     { items: [{ email, registered_at }] }
//   agent_commissions   { items: [{ customer_email, points, status, created_at }] }
//   agent_withdrawals   { items: [{ id, points, status, created_at, note }] }
//   agent_payout_profile { alipay_account, has_qr_image }
//   agent_installer     { url, file_name, version }
//   agent_download_address { url }
//
// A list may also come as a bare array. Texts are shown as text, never as
// markup.

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function listOf(reply, key = 'items') {
  if (Array.isArray(reply)) return reply;
  if (isObject(reply) && Array.isArray(reply[key])) return reply[key];
  if (isObject(reply) && Array.isArray(reply.items)) return reply.items;
  return [];
}

export function text(value, fallback = '') {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return fallback;
}

export function readCatalog(reply) {
  const tools = listOf(reply, 'tools')
    .filter(isObject)
    .filter((tool) => typeof tool.module_id === 'string' && tool.module_id !== '')
    .map(readTool);
  const categories = (isObject(reply) && Array.isArray(reply.categories) ? reply.categories : [])
    .map((c) => (isObject(c) ? { id: text(c.id), name: text(c.name, text(c.id)) } : { id: text(c), name: text(c) }))
    .filter((c) => c.id !== '');
  const featured = isObject(reply) && Array.isArray(reply.featured_module_ids) ? reply.featured_module_ids.map((id) => text(id)) : [];
  return { tools, categories, featured };
}

function readTool(tool) {
  const status = isObject(tool.runtime_status) ? tool.runtime_status : null;
  const release = isObject(tool.release) ? tool.release : null;
  return {
    moduleId: tool.module_id,
    name: text(tool.name) || tool.module_id,
    description: text(tool.description),
    category: text(tool.category),
    iconUrl: text(tool.icon_url),
    version: release ? text(release.version) : '',
    released: release !== null,
    // Without the agent's word the page knows nothing of running tools.
    statusKnown: status !== null,
    running: status !== null && status.running === true,
    healthy: status !== null && status.healthy === true,
  };
}

export function readBranding(reply) {
  if (!isObject(reply)) return { productName: '', tagline: '', iconUrl: '' };
  return {
    productName: text(reply.product_name),
    tagline: text(reply.tagline),
    iconUrl: text(reply.software_icon_url),
  };
}

export function readContent(reply) {
  if (!isObject(reply)) return { disclaimer: '', pages: [] };
  const pages = listOf(reply, 'pages')
    .filter(isObject)
    .map((page, index) => ({ key: text(page.key, String(index)), title: text(page.title, '未命名'), body: text(page.body) }));
  return { disclaimer: text(reply.disclaimer), pages };
}

export function readAnnouncements(reply) {
  return listOf(reply).filter(isObject).map((item) => ({
    id: item.id,
    title: text(item.title, '公告'),
    content: text(item.content),
    publishedAt: item.published_at,
    read: item.read === true,
  }));
}
