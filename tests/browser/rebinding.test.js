// DNS rebinding in headless Chromium: a page of another site, whose name the
// host-resolver rule points at 127.0.0.1 after the page came from its own
// server, is same-origin with the monitor for the browser. Its requests carry
// its own name in Host, and every one is refused 421 without changing
// anything; the page opened by a name the configuration allows works.
//
// Environment: K418_PROGRAM_DIR (the program folder).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { BASE, until, simConfig, startMonitor, tearDown, launchChromium } = require('./harness.js');

const EVIL = 'http://rebind.attacker.test:8000';
const ALLOWED = 'http://poste-7.usine.test:8000';
const programDir = process.env.K418_PROGRAM_DIR && path.resolve(process.env.K418_PROGRAM_DIR);
const VERSION = 'rebinding-test-1';

const config = simConfig({ version: VERSION, periodS: 0.5, extra: 'http:\n  allowed_hosts: [Poste-7.Usine.test]\n' });

let work, monitor, browser, context;

const getJson = async (p) => (await fetch(BASE + p)).json();

before(async () => {
  assert.ok(programDir, 'K418_PROGRAM_DIR must name the program folder');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'k418-rebind-'));
  fs.writeFileSync(path.join(work, 'config.yaml'), config);
  monitor = await startMonitor({ programDir, work, version: VERSION });
  await until('three running sensors', async () => {
    const st = await getJson('/status');
    return st.sensors.length === 3 && st.sensors.every((s) => s.running);
  });
  browser = await launchChromium({
    mapToLocal: ['rebind.attacker.test', 'poste-7.usine.test'],
    // The browser's own guard of local addresses (which asks the user, or
    // which the attacker's page passes by other means) is off: the server
    // must refuse on its own.
    args: ['--disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,' +
      'PrivateNetworkAccessRespectPreflightResults,LocalNetworkAccessChecks'],
  });
  context = await browser.newContext();
});

after(() => tearDown({ browser, monitor, work }));

test('a page of another site that resolves to this machine controls and reads nothing', async () => {
  const before = { mode: (await getJson('/mode')).mode, period: (await getJson('/status')).period_s };
  const page = await context.newPage();
  // The attacker's page as its own server gave it, before its name was
  // pointed at this machine; everything it asks afterwards reaches the monitor.
  await page.route(EVIL + '/attack.html', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<title>attack</title>' }));
  await page.goto(EVIL + '/attack.html');
  const answers = await page.evaluate(async () => {
    const out = {};
    const ask = async (method, p, body) => {
      const init = { method };
      if (body) {
        init.headers = { 'Content-Type': 'application/json' };
        init.body = JSON.stringify(body);
      }
      const r = await fetch(p, init);
      out[`${method} ${p}`] = { status: r.status, text: await r.text() };
    };
    await ask('GET', '/debug/config');
    await ask('GET', '/debug/log');
    await ask('GET', '/status');
    await ask('POST', '/config/sampling', { period_s: 7 });
    await ask('POST', '/sensor/sensor1/stop');
    await ask('POST', '/config/sensor', { name: 'intrus', address: '10.6.6.6:4001', format: 'K418' });
    await ask('POST', '/mode/real');
    return out;
  });
  for (const [what, r] of Object.entries(answers)) {
    assert.equal(r.status, 421, `${what}: ${r.status} ${r.text.slice(0, 200)}`);
    assert.match(r.text, /allowed_hosts:\n    - rebind\.attacker\.test\n/, what);
    assert.doesNotMatch(r.text, /period_s|sensor1|config\.yaml/, `${what} gave away state`);
  }
  // The same page opened by the attacker's name: the refusal, not the page.
  const nav = await page.goto(EVIL + '/');
  assert.equal(nav.status(), 421);
  assert.match(await page.textContent('body'), /Nom d'hôte refusé : rebind\.attacker\.test/);
  // Nothing changed.
  assert.equal((await getJson('/mode')).mode, before.mode);
  const st = await getJson('/status');
  assert.equal(st.period_s, before.period);
  assert.ok(st.sensors.every((s) => s.running), 'a sensor was stopped');
  assert.doesNotMatch(fs.readFileSync(path.join(work, 'config.yaml'), 'utf8'), /intrus|10\.6\.6\.6/);
  await page.close();
});

test('the page opened by an allowed name of the workstation works', async () => {
  const page = await context.newPage();
  const nav = await page.goto(ALLOWED + '/');
  assert.equal(nav.status(), 200);
  await page.locator('#stream-state', { hasText: 'connecté' }).waitFor();
  await page.locator('#sensor-table tbody tr').nth(2).waitFor();
  // an edit from that page is accepted (same origin, allowed name)
  const r = await page.evaluate(async () => {
    const res = await fetch('/sensor/sensor2/stop', { method: 'POST' });
    return res.status;
  });
  assert.equal(r, 200);
  await until('sensor2 stopped', async () =>
    (await getJson('/status')).sensors.find((s) => s.name === 'sensor2').running === false);
  await page.close();
});
