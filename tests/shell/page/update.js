// The update as the interface runs it: check, wait for the background
// download's "ready", then install. Each step is written on the page and
// told to the test through the page's title.
import { invoke, listen } from './bridge.js';

const steps = document.getElementById('steps');
function say(text) {
  document.getElementById('state').textContent = text;
  const item = document.createElement('li');
  item.textContent = text;
  steps.append(item);
}

async function install() {
  try {
    await invoke('install_desktop_update');
    say('install answered');
  } catch (error) {
    say(`install failed: ${error}`);
  }
}

listen('desktop-update-state', (payload) => {
  if (payload.phase === 'downloading') say(`downloading ${payload.downloaded}/${payload.total}`);
  if (payload.phase === 'ready') {
    say(`ready ${payload.update.version}`);
    install();
  }
  if (payload.phase === 'failed') say(`download failed: ${payload.message}`);
});
listen('desktop-update-progress', (payload) => say(`installing ${payload.total} bytes`));

const status = await invoke('check_desktop_update');
if (status === null) {
  say('up to date');
} else if (status.ready) {
  say(`ready ${status.version}`);
  install();
} else {
  say(`offered ${status.version}, downloading`);
}
