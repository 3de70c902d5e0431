// Alarm levels from the page, in headless Chromium against the built
// K418Monitor (port 8000, a temporary folder): a level set in a card's editor
// is written to the file, shown in the card and drawn on the charts, and
// still there after a restart of the program; a refused level says why and
// leaves the file as it was; the history's change since the reference,
// computed by the server from a CSV fixture, is checked against the test's
// own computation and drawn with the reference instant and the levels.
//
// Environment: K418_PROGRAM_DIR (the program folder), K418_ARTIFACT_DIR
// (where the screenshots go).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const harness = require('./harness.js');

const { BASE, until, launchChromium } = harness;
const programDir = process.env.K418_PROGRAM_DIR && path.resolve(process.env.K418_PROGRAM_DIR);
const artifactDir = process.env.K418_ARTIFACT_DIR || path.join(programDir || '.', 'tests', 'browser');
const VERSION = 'levels-test-1';
const REF = { x: 0.1, y: -0.2, at: '2026-03-01T06:00:00+00:00' };

// One generated sensor polled in mode sim; the real profile (not polled)
// names the sensor of the history fixture, with its reference and a level.
const CONFIG = `version: "${VERSION}"
mode: sim
profiles:
  sim:
    sampling:
      period_s: 0.1
    serial:
      mode: sim
      sensors:
        - name: s1
          address: "sim:0"
          format: SIM
  real:
    sampling:
      period_s: 30
    serial:
      mode: raw_tcp
      sensors:
        - name: quai
          address: "127.0.0.1:9"
          format: TCM
          reference: {x: ${REF.x}, y: ${REF.y}, at: "${REF.at}"}
          alarms:
            resultant: {alert: 0.3, alarm: 0.5}
logging:
  directory: ./log
`;

let work, cfgPath, monitor, browser, page;
const pageErrors = [];

async function getJson(p) {
  const res = await fetch(BASE + p);
  return { status: res.status, body: await res.json() };
}

// The program on work/config.yaml, once it has points of s1; a restart
// appends to the same monitor.log.
async function startMonitor() {
  monitor = await harness.startMonitor({ programDir, work, version: VERSION, env: { TZ: 'UTC' } });
  await until('points of s1', async () => (await getJson('/status')).body.sensors.some((s) => s.name === 's1' && s.points >= 10));
}

async function stopMonitor() {
  await harness.stopMonitor(monitor);
}

const card = () => page.locator('.sensor-card[data-sensor="s1"]');
const linesDrawn = (id) => page.evaluate((k) => (window.k418Levels || {})[k] || [], id);

// Light, dark and at 390 px; the sticky header is set in the flow for the
// shots, else it covers the top of an element taller than the screen.
async function shots(locator, name) {
  await page.evaluate(() => { document.querySelector('.topbar').style.position = 'static'; });
  await locator.screenshot({ path: path.join(artifactDir, name + '.png') });
  await page.click('#theme-switch');
  await locator.screenshot({ path: path.join(artifactDir, name + '-dark.png') });
  await page.click('#theme-switch');
  await page.setViewportSize({ width: 390, height: 844 });
  await locator.screenshot({ path: path.join(artifactDir, name + '-390.png') });
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.evaluate(() => { document.querySelector('.topbar').style.position = ''; });
}

before(async () => {
  assert.ok(programDir, 'K418_PROGRAM_DIR must name the program folder');
  fs.mkdirSync(artifactDir, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'k418-levels-'));
  cfgPath = path.join(work, 'config.yaml');
  fs.writeFileSync(cfgPath, CONFIG);
  await startMonitor();
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'fr-FR' });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(BASE + '/');
});

after(() => harness.tearDown({ browser, monitor, work }));

async function fillLevels(values) {
  const form = card().locator('.levels-form');
  for (const [sel, v] of Object.entries(values)) await form.locator(sel).fill(v);
  await form.locator('button[type="submit"]').click();
}

test('a level set in the card is written, shown as text and lines, and outlives a restart', async () => {
  await card().locator('.ref-form button[type="submit"]').click();
  await until('the reference', async () => (await card().getAttribute('data-reference')) === 'set');
  await card().locator('.levels summary').click();
  await fillLevels({
    'tr[data-q="dx"] .lv-alert': '0.002', 'tr[data-q="dx"] .lv-alarm': '0.004', 'tr[data-q="dx"] .lv-hysteresis': '0.001',
    'tr[data-q="rate_resultant"] .lv-alert': '0.5', 'tr[data-q="rate_resultant"] .lv-window': '168',
    '.lv-azimuth': '30',
  });
  await card().locator('.levels-form .out', { hasText: 'Seuils enregistrés' }).waitFor();
  const file = fs.readFileSync(cfgPath, 'utf8');
  assert.match(file, /dx:\n\s+alert: 0\.002\n\s+alarm: 0\.004\n\s+hysteresis: 0\.001/);
  assert.match(file, /azimuth_deg: 30/);
  assert.match(file, /rate_resultant:\n\s+alert: 0\.5\n\s+window_h: 168/);
  await card().locator('.levels-text', { hasText: 'Vitesse résultante : alerte 0.50°/j · pente sur 168 h' }).waitFor();
  await card().locator('.levels-text', { hasText: 'ΔX : alerte 0.002° · alarme 0.004° · hystérésis 0.001°' }).waitFor();
  await card().locator('.levels-text', { hasText: 'Azimut de pose : 30.00°' }).waitFor();

  // X's noise alone spans ±0.005° around the reference: its ΔX levels lie
  // across the live chart, dashed lines at X0 ± level; the comparison's ΔX
  // chart has them at ± level.
  const x0 = (await getJson('/status')).body.sensors.find((s) => s.name === 's1').reference.x;
  const live = await until('a ΔX level line on the live chart', async () => {
    const l = await linesDrawn('live:s1');
    return l.some((e) => e.shown === 'line' && e.label.startsWith('ΔX ')) && l;
  });
  assert.deepEqual(live.map((e) => e.value.toFixed(6)).sort(),
    [x0 + 0.002, x0 - 0.002, x0 + 0.004, x0 - 0.004].map((v) => v.toFixed(6)).sort());
  await page.locator('#compare').scrollIntoViewIfNeeded();
  const compare = await until('the comparison ΔX levels', async () => {
    const l = await linesDrawn('compare:dx');
    return l.length === 4 && l;
  });
  assert.deepEqual(compare.map((e) => e.label).sort(), ['s1 alarme 0.004°', 's1 alarme −0.004°', 's1 alerte 0.002°', 's1 alerte −0.002°']);
  await card().scrollIntoViewIfNeeded();
  await shots(card(), 'levels-card');

  await stopMonitor();
  await startMonitor();
  await page.reload();
  await card().locator('.levels-text', { hasText: 'ΔX : alerte 0.002° · alarme 0.004°' }).waitFor();
  await until('the level lines again', async () => (await linesDrawn('live:s1')).length === 4);
  const st = (await getJson('/status')).body.sensors.find((s) => s.name === 's1');
  assert.deepEqual(st.levels.dx, { alert: 0.002, alarm: 0.004, hysteresis: 0.001 });
  assert.equal(st.azimuth_deg, 30);
  assert.deepEqual(pageErrors, []);
});

test('a refused level says why in French and leaves the file as it was', async () => {
  const before = fs.readFileSync(cfgPath);
  const box = card().locator('.levels');
  if (!(await box.evaluate((d) => d.open))) await box.locator('summary').click();
  const out = card().locator('.levels-form .out');
  const cases = [
    [{ 'tr[data-q="dx"] .lv-alert': '0.05', 'tr[data-q="dx"] .lv-alarm': '0.03' },
      "ΔX : le seuil d'alarme (0.03) doit être supérieur ou égal au seuil d'alerte (0.05)"],
    [{ 'tr[data-q="dx"] .lv-alarm': '0.1', 'tr[data-q="dy"] .lv-alert': '-0.2' },
      "ΔY : le seuil d'alerte doit être supérieur à 0 (-0.2)"],
    [{ 'tr[data-q="dy"] .lv-alert': '', 'tr[data-q="rate_resultant"] .lv-window': '5' },
      "vitesse de la résultante : la fenêtre (5 h) doit être l'une de rate_windows_h (1, 24, 168)"],
  ];
  for (const [values, text] of cases) {
    await fillLevels(values);
    await out.filter({ hasText: text }).waitFor();
    assert.match(await out.getAttribute('class'), /refused/);
    assert.ok(fs.readFileSync(cfgPath).equals(before), 'the file changed after: ' + text);
  }
  const st = (await getJson('/status')).body.sensors.find((s) => s.name === 's1');
  assert.deepEqual(st.levels.dx, { alert: 0.002, alarm: 0.004, hysteresis: 0.001 });
  assert.equal(st.levels.dy, null);
  await box.locator('summary').click();
});

// The fixture: one row every 30 s from 06:00 to 07:00 UTC on 2026-03-01.
function fixtureRows() {
  const rows = [];
  const t0 = Date.UTC(2026, 2, 1, 6) / 1000;
  for (let i = 0; i <= 120; i++) {
    const t = t0 + 30 * i;
    const x = 0.1 + 0.3 * Math.sin(i / 7);
    const y = -0.2 + 0.2 * Math.cos(i / 5);
    rows.push({ t, x: Number(x.toFixed(6)), y: Number(y.toFixed(6)), temp: 12.5 });
  }
  return rows;
}

test('history: the change since the reference over a range, marked and with its levels', async () => {
  const rows = fixtureRows();
  const iso = (t) => new Date(t * 1000).toISOString().replace('Z', '+00:00');
  fs.mkdirSync(path.join(work, 'log'), { recursive: true });
  fs.writeFileSync(path.join(work, 'log', 'data_inclinos_real.csv'),
    'timestamp_iso,quai_X,quai_Y,quai_temperature\r\n' + rows.map((r) => `${iso(r.t)},${r.x},${r.y},${r.temp}\r\n`).join(''));

  // One bucket a minute: two rows in each, min and max computed here.
  const q = '/history?from=2026-03-01&to=2026-03-01&mode=real&points=1440';
  const plain = (await getJson(q)).body;
  assert.ok(!('references' in plain) && !('dx_min' in plain.series.quai), 'the answer without delta changed');
  const ans = (await getJson(q + '&delta=1')).body;
  assert.deepEqual(Object.keys(ans).slice(0, Object.keys(plain).length), Object.keys(plain));
  assert.deepEqual(ans.references.quai, { ...REF, at_ts: Date.UTC(2026, 2, 1, 6) / 1000,
    levels: { dx: null, dy: null, resultant: { alert: 0.3, alarm: 0.5, hysteresis: 0 }, temperature: null, no_data_periods: null,
      rate_dx: null, rate_dy: null, rate_resultant: null } });
  const want = new Map();
  for (const r of rows) {
    const b = Math.floor((r.t - Date.UTC(2026, 2, 1) / 1000) / 60);
    const dx = r.x - REF.x, dy = r.y - REF.y, res = Math.hypot(dx, dy);
    const w = want.get(b) || { dx: [dx, dx], dy: [dy, dy], res: [res, res] };
    for (const [k, v] of [['dx', dx], ['dy', dy], ['res', res]]) w[k] = [Math.min(w[k][0], v), Math.max(w[k][1], v)];
    want.set(b, w);
  }
  const s = ans.series.quai;
  assert.equal(s.t.length, want.size);
  const close = (a, b) => Math.abs(a - b) < 1e-12;
  [...want.values()].forEach((w, i) => {
    for (const [k, key] of [['dx', 'dx'], ['dy', 'dy'], ['res', 'resultant']]) {
      assert.ok(close(s[key + '_min'][i], w[k][0]) && close(s[key + '_max'][i], w[k][1]),
        `${key} of bucket ${i}: ${s[key + '_min'][i]}..${s[key + '_max'][i]}, computed ${w[k]}`);
    }
  });

  await page.locator('#history').scrollIntoViewIfNeeded();
  await page.fill('#hist-from', '2026-03-01');
  await page.fill('#hist-to', '2026-03-01');
  await page.selectOption('#hist-mode', 'real');
  await page.check('#hist-delta');
  await page.click('#history-form button[type="submit"]');
  await page.locator('#history-out', { hasText: '121 lignes' }).waitFor();
  assert.deepEqual(await page.$$eval('#history-charts h3', (hs) => hs.map((h) => h.textContent)),
    ['ΔX depuis la référence', 'ΔY depuis la référence', 'Résultante depuis la référence',
      'Vitesse ΔX (°/j, pente sur 1 j)', 'Vitesse ΔY (°/j, pente sur 1 j)', 'Vitesse de la résultante (°/j, pente sur 1 j)']);
  const res = await until('the resultant chart drawn', async () => {
    const l = await linesDrawn('history:resultant');
    return l.length && l;
  });
  assert.deepEqual(res.find((e) => e.label === 'référence quai'), { label: 'référence quai', at: ans.references.quai.at_ts, shown: 'line' });
  assert.ok(res.some((e) => e.label === 'alerte 0.30°' && e.shown === 'line'), JSON.stringify(res));
  await shots(page.locator('#history'), 'history-delta');
  assert.deepEqual(pageErrors, []);
});
