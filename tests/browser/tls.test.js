// HTTPS on the monitor's port with a certificate the test makes (openssl):
// curl gets the routes over TLS and a redirect for a plain request, a login
// there sets a Secure cookie, the launcher's readiness passes (it opens the
// browser), and headless Chromium shows the live page over TLS.
//
// Environment: K418_PROGRAM_DIR (the program folder).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { until, simConfig, addUser, tearDown, launchChromium } = require('./harness.js');

const BASE = 'https://127.0.0.1:8000';
const PASSWORD = 'otto-tls-pw-8Rw';
const programDir = process.env.K418_PROGRAM_DIR && path.resolve(process.env.K418_PROGRAM_DIR);

const config = simConfig({ extra: 'http:\n  tls_cert_file: cert.pem\n  tls_key_file: key.pem\n' });

function curl(...args) {
  const r = spawnSync('curl', ['-sk', '--max-time', '10', ...args], { encoding: 'utf8' });
  return r.stdout;
}

let work, monitor, monitorEnded, browser;

before(async () => {
  assert.ok(programDir, 'K418_PROGRAM_DIR must name the program folder');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'k418-login-'));
  const cfg = path.join(work, 'config.yaml');
  fs.writeFileSync(cfg, config);
  const cert = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'key.pem', '-out', 'cert.pem',
    '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { cwd: work, encoding: 'utf8' });
  assert.equal(cert.status, 0, cert.stderr);
  addUser({ programDir, config: cfg, name: 'otto', role: 'operator', password: PASSWORD });
  fs.mkdirSync(path.join(work, 'bin'));
  fs.writeFileSync(path.join(work, 'bin', 'xdg-open'), '#!/bin/sh\necho "$@" >> "$(dirname "$0")/opened"\n', { mode: 0o755 });
  const log = fs.openSync(path.join(work, 'monitor.log'), 'w');
  monitor = spawn(path.join(programDir, 'K418Monitor'), ['--config', cfg], {
    cwd: work,
    env: { ...process.env, PATH: path.join(work, 'bin') + path.delimiter + process.env.PATH },
    stdio: ['ignore', log, log],
  });
  monitorEnded = new Promise((resolve) => monitor.once('exit', (code, signal) => resolve(`ended with ${signal || code}`)));
  await Promise.race([
    until('K418Monitor to answer /healthz over TLS', async () => curl('-o', '/dev/null', '-w', '%{http_code}', BASE + '/healthz') === '200', 30000),
    monitorEnded.then((why) => { throw new Error(`K418Monitor ${why}; see ${work}/monitor.log`); }),
  ]);
  browser = await launchChromium({ args: ['--ignore-certificate-errors'] });
});

after(() => tearDown({ browser, monitor: { child: monitor, ended: monitorEnded }, work }));

test('the port serves TLS, redirects plain requests, and sets a Secure cookie', async () => {
  assert.match(curl(BASE + '/healthz'), /"ok":true/);
  const plain = curl('-i', 'http://127.0.0.1:8000/status?x=1');
  assert.match(plain, /^HTTP\/1\.1 308/);
  assert.match(plain, /\r\nLocation: https:\/\/127\.0\.0\.1:8000\/status\?x=1\r\n/);
  const login = curl('-i', '-H', 'Content-Type: application/json', '-d', JSON.stringify({ name: 'otto', password: PASSWORD }), BASE + '/login');
  assert.match(login, /^HTTP\/1\.1 200/);
  assert.match(login, /\r\nSet-Cookie: k418_session=[0-9a-f]{64}; Path=\/; HttpOnly; SameSite=Strict; Secure\r\n/);
  // The launcher's readiness probe took the redirect for its server's answer.
  await until('the launcher to open the browser', async () => fs.existsSync(path.join(work, 'bin', 'opened')));
});

test('Chromium shows the live page over TLS', async () => {
  const page = await (await browser.newContext({ ignoreHTTPSErrors: true })).newPage();
  await page.goto(BASE + '/');
  await page.locator('#stream-state', { hasText: 'Flux : connecté' }).waitFor();
  await page.locator('#server-state', { hasText: 'Serveur : OK' }).waitFor();
  await page.locator('#access-bar').getByText('Non connecté : lecture seule').waitFor();
});
