// The page's one state store: a plain object, changed through `update`,
// with subscribers told which keys changed.

const state = {
  // 'starting' until bootstrap answers, then 'signed-out' or 'signed-in'.
  phase: 'starting',
  session: null, // the bootstrap answer (remembered accounts, preferences)
  user: null, // the signed-in user as the platform gave it
  version: '',
  branding: null,
  section: 'catalog', // the signed-in screen shown
  isReseller: false,
  unreadAnnouncements: 0,
  previewEnabled: false,
  update: null, // { status, phase, downloaded, total, message }
  updateInstalling: false,
  updatePrompted: false,
};

const subscribers = new Set();

export function getState() {
  return state;
}

export function update(patch) {
  const changed = [];
  for (const [key, value] of Object.entries(patch)) {
    if (state[key] !== value) {
      state[key] = value;
      changed.push(key);
    }
  }
  if (changed.length === 0) return;
  for (const fn of [...subscribers]) fn(state, changed);
}

// `fn(state, changedKeys)`; returns the unsubscribe function.
export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function isAdmin() {
  return state.user !== null && typeof state.user === 'object' && state.user.is_admin === true;
}
