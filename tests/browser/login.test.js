// Logins in headless Chromium: with an operator added by --add-user, the
// page reads without a login and offers "Se connecter"; a wrong password is
// refused with the server's text, the right one signs in (a session cookie
// the page's scripts cannot read) and edits pass; after "Se déconnecter"
// they are refused again.
//
// Environment: K418_PROGRAM_DIR (the program folder).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { BASE, until, simConfig, addUser, startMonitor, tearDown, launchChromium } = require('./harness.js');

const PASSWORD = 'otto-browser-pw-5Tq';
const ADMIN_PASSWORD = 'ada-browser-pw-8Wd';
const programDir = process.env.K418_PROGRAM_DIR && path.resolve(process.env.K418_PROGRAM_DIR);

const VERSION = 'browser-login-1';

let work, monitor, browser;

before(async () => {
  assert.ok(programDir, 'K418_PROGRAM_DIR must name the program folder');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'k418-login-'));
  const cfg = path.join(work, 'config.yaml');
  fs.writeFileSync(cfg, simConfig({ version: VERSION }));
  addUser({ programDir, config: cfg, name: 'otto', role: 'operator', password: PASSWORD });
  addUser({ programDir, config: cfg, name: 'ada', role: 'admin', password: ADMIN_PASSWORD });
  monitor = await startMonitor({ programDir, work, version: VERSION });
  browser = await launchChromium();
});

after(() => tearDown({ browser, monitor, work }));

test('an operator signs in from the page, edits, and signs out', async () => {
  const page = await (await browser.newContext()).newPage();
  const post = (p, body) => page.evaluate(async ([p, body]) => {
    const r = await fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return { status: r.status, text: await r.text() };
  }, [p, body]);
  await page.goto(BASE + '/');
  const bar = page.locator('#access-bar');
  await bar.getByText('Non connecté : lecture seule').waitFor();
  const refused = await post('/config/sampling', { period_s: 2 });
  assert.equal(refused.status, 401);
  assert.match(refused.text, /rôle « operator »/);

  await bar.getByRole('button', { name: 'Se connecter' }).click();
  await bar.getByLabel('Nom', { exact: true }).fill('otto');
  await bar.getByLabel('Mot de passe', { exact: true }).fill('not the password');
  await bar.getByRole('button', { name: 'Se connecter' }).click();
  await bar.getByText('Nom ou mot de passe incorrect.').waitFor();
  await bar.getByLabel('Mot de passe', { exact: true }).fill(PASSWORD);
  await bar.getByRole('button', { name: 'Se connecter' }).click();
  await bar.getByText('otto (operator)').waitFor();
  assert.equal(await page.evaluate(() => document.cookie), '', 'the session cookie is HttpOnly');
  assert.equal((await post('/config/sampling', { period_s: 2 })).status, 200);

  await bar.getByRole('button', { name: 'Se déconnecter' }).click();
  await bar.getByText('Non connecté : lecture seule').waitFor();
  assert.equal((await post('/config/sampling', { period_s: 3 })).status, 401);

  await bar.getByRole('button', { name: 'Journal des modifications' }).click();
  const rows = page.locator('#audit-rows tr');
  await until('the audit rows', async () => (await rows.count()) >= 5);
  // Newest first: the refused edit after the logout, then the logout itself.
  assert.match(await rows.nth(0).innerText(), /anonyme.*POST \/config\/sampling.*401/s);
  assert.match(await rows.nth(1).innerText(), /otto.*POST \/logout.*200/s);
  assert.match(await rows.nth(2).innerText(), /otto.*period_s: 1 → 2\.0.*200/s);
  assert.doesNotMatch(await page.locator('#audit-dialog').innerText(), new RegExp(PASSWORD));
});

test('an admin adds an operator from the panel, who then signs in', async () => {
  const page = await (await browser.newContext()).newPage();
  await page.goto(BASE + '/');
  const bar = page.locator('#access-bar');
  const signIn = async (name, password) => {
    await bar.getByRole('button', { name: 'Se connecter' }).click();
    await bar.getByLabel('Nom', { exact: true }).fill(name);
    await bar.getByLabel('Mot de passe', { exact: true }).fill(password);
    await bar.getByRole('button', { name: 'Se connecter' }).click();
  };
  await signIn('ada', ADMIN_PASSWORD);
  await bar.getByText('ada (admin)').waitFor();
  await bar.getByRole('button', { name: 'Comptes' }).click();
  const panel = page.locator('#admin-dialog');
  await panel.locator('#admin-users').getByText('otto').waitFor();
  const nina = 'nina-browser-pw-2Kc';
  await panel.locator('#admin-user-name').fill('nina');
  await panel.locator('#admin-user-role').selectOption('operator');
  await panel.locator('#admin-user-password').fill(nina);
  await panel.locator('#admin-user-password2').fill(nina);
  await panel.getByRole('button', { name: "Ajouter l'utilisateur" }).click();
  await panel.getByText('Utilisateur « nina » enregistré.').waitFor();
  await panel.locator('#admin-users').getByText('nina').waitFor();
  assert.doesNotMatch(await panel.innerText(), /argon2|nina-browser/);
  await panel.getByRole('button', { name: 'Fermer' }).click();

  await bar.getByRole('button', { name: 'Se déconnecter' }).click();
  await signIn('nina', nina);
  await bar.getByText('nina (operator)').waitFor();
  const edit = await page.evaluate(async () => (await fetch('/config/sampling', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ period_s: 2 }),
  })).status);
  assert.equal(edit, 200);
  assert.equal(await bar.getByRole('button', { name: 'Comptes' }).count(), 0, 'no panel for an operator');
});
