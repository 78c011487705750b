// What the page shows for a failed command. A command fails with one text:
// a message of the program, or the platform's error reply as compact JSON,
// whose `message` member is what the user should read.

export const kAgentUnreachable = '连接授权代理';
export const kUnresponsivePrefix = 'TOOL_UNRESPONSIVE:';
export const kSignedOutText = '请先登录Tovik Pellacor';
const kSessionEndedCodes = ['INVALID_REFRESH_TOKEN', 'SESSION_REVOKED', 'INVALID_TOKEN', 'NOT_AUTHENTICATED'];

export class CommandError extends Error {
  constructor(command, raw) {
    super(displayText(raw));
    this.name = 'CommandError';
    this.command = command;
    this.raw = raw;
  }
}

// The outer text of a rejection: the bridge rejects with a string; anything
// else is a fault of the page and is shown as its own message.
export function rawText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason instanceof CommandError) return reason.raw;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function displayText(raw) {
  const text = rawText(raw);
  const trimmed = text.trim();
  if (!trimmed.startsWith('{') && !trimmed.startsWith('"') && trimmed !== 'null') return text || '操作失败';
  let value;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return text;
  }
  if (typeof value === 'string') return value || '操作失败';
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    if (typeof value.message === 'string' && value.message !== '') return value.message;
    if (typeof value.error === 'string' && value.error !== '') return value.error;
  }
  if (value === null) return '服务器返回了错误，但没有说明原因，请稍后重试';
  return text;
}

export function hasCode(reason, code) {
  return rawText(reason).includes(code);
}

export function isSessionEnded(reason) {
  const text = rawText(reason);
  return text.includes(kSignedOutText) || kSessionEndedCodes.some((code) => text.includes(code));
}

export function isAgentUnreachable(reason) {
  return rawText(reason).includes(kAgentUnreachable);
}

// The detail after "TOOL_UNRESPONSIVE:", or null when the text is not one.
export function unresponsiveDetail(reason) {
  const text = rawText(reason);
  return text.startsWith(kUnresponsivePrefix) ? text.slice(kUnresponsivePrefix.length) : null;
}
