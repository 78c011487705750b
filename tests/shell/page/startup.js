// The page of the start-up's tests, in a program the test only sees from
// outside: it asks `bootstrap` at once, signs in through `login` with what
// was typed into its fields, loads the catalogue, shows every answer and
// reports them to the platform's journal as the e-mail of a
// send_email_code with the purpose "report". Its exit button ends the
// program through exit_desktop_app.
import { invoke } from './bridge.js';

const shown = document.getElementById('results');
const results = {};

const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error: String(error) }));

async function report(step) {
  shown.textContent = JSON.stringify(results, null, 1);
  await settle(invoke('send_email_code', { email: JSON.stringify({ step, results }), purpose: 'report' }));
}

document.getElementById('login').addEventListener('click', async () => {
  results.login = await settle(invoke('login', {
    email: document.getElementById('email').value,
    password: document.getElementById('password').value,
    rememberCredentials: false,
    autoLogin: false,
  }));
  results.catalog = await settle(invoke('catalog'));
  await report('signed-in');
});

document.getElementById('exit').addEventListener('click', () => invoke('exit_desktop_app'));

results.bootstrap = await settle(invoke('bootstrap'));
await report('started');
