// The "Tendance" view in headless Chromium against the built K418Monitor,
// over a recorded synthetic series accelerating toward failure (the creep
// law: 1/v falls on a line): the estimate is shown, labelled as one, and
// the view's screenshot goes to the artefacts (trend.png). Beside it a
// sensor moving at a steady 0.2°/d, with a gauge length: the history draws
// its rate of change and its displacement in mm.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { BASE, until, startMonitor, tearDown, launchChromium } = require('./harness.js');

const programDir = process.env.K418_PROGRAM_DIR && path.resolve(process.env.K418_PROGRAM_DIR);
const artifactDir = process.env.K418_ARTIFACT_DIR || path.join(programDir || '.', 'tests', 'browser');
const VERSION = 'browser-trend-1';
const DAY = 86400;

let work, monitor, browser, page;
const pageErrors = [];

// Six days and today until now, every 10 min: still, then from day 2 the
// creep v = A / (tf - t), tf a day and a half from now.
const LINE_RATE = 0.2, GAUGE_M = 2;
const lineX = (t, start) => 0.01 + LINE_RATE * (t - start) / DAY;
function creepCsv(now) {
  const start = Math.floor(now / DAY) * DAY - 6 * DAY;
  const tf = now + 1.5 * DAY, onset = start + 2 * DAY, A = 0.04;
  const v0 = A / (tf - onset);
  const u = (t) => (t < onset ? 0.01 + v0 * (t - start) : 0.01 + v0 * (onset - start) - A * Math.log((tf - t) / (tf - onset)));
  let s = 'timestamp_iso,pente_X,pente_Y,pente_temperature,ligne_X,ligne_Y\n';
  for (let t = start; t < now - 600; t += 600) {
    const stamp = new Date(t * 1000).toISOString().slice(0, 19) + '+00:00';
    s += `${stamp},${u(t)},0.0,15.0,${lineX(t, start)},0.0\n`;
  }
  return s;
}

before(async () => {
  assert.ok(programDir, 'K418_PROGRAM_DIR must name the program folder');
  fs.mkdirSync(artifactDir, { recursive: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'k418-trend-'));
  fs.mkdirSync(path.join(work, 'log'));
  fs.writeFileSync(path.join(work, 'log', 'data_inclinos_real.csv'), creepCsv(Date.now() / 1000));
  fs.writeFileSync(path.join(work, 'config.yaml'), `version: "${VERSION}"
mode: real
profiles:
  sim:
    serial: {mode: sim, sensors: []}
  real:
    sampling: {period_s: 60.0}
    serial:
      mode: raw_tcp
      sensors:
        - name: pente
          address: "127.0.0.1:9"
          format: SIM
          reference: {x: 0.0, y: 0.0, at: "2025-01-01T00:00:00+00:00"}
        - name: ligne
          address: "127.0.0.1:9"
          format: SIM
          gauge_length_m: ${GAUGE_M}
          reference: {x: 0.0, y: 0.0, at: "2025-01-01T00:00:00+00:00"}
logging:
  directory: ./log
`);
  monitor = await startMonitor({ programDir, work, version: VERSION, env: { TZ: 'UTC' } });
  browser = await launchChromium();
  page = await (await browser.newContext({ viewport: { width: 1100, height: 900 }, locale: 'fr-FR' })).newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(BASE + '/#trend');
});

after(() => tearDown({ browser, monitor, work }));

test('an accelerating series gives an estimate labelled as one, on the chart', async () => {
  await page.fill('#trend-sensor', 'pente');
  await page.click('#trend button[type="submit"]');
  await page.waitForFunction(() => /\b(ok|refused)\b/.test(document.getElementById('trend-out').className));
  const text = await page.textContent('#trend-estimate');
  assert.ok(text.startsWith('ESTIMATION'), (await page.textContent('#trend-out')) + ' | ' + text);
  assert.match(text, /^ESTIMATION à juger par l'ingénieur : 1\/v atteindrait zéro le /);
  assert.match(text, /Ce n'est pas une prévision\.$/);
  const d = await (await fetch(BASE + '/trend?sensor=pente')).json();
  const tf = Date.now() / 1000 + 1.5 * DAY;
  assert.ok(Math.abs(d.estimate.t - tf) < 6 * 3600, `estimate ${(d.estimate.t - tf) / 3600} h from the law's`);
  assert.ok(d.fit.from_t >= d.points[0].t + 1.5 * DAY, 'the fit begins with the acceleration');
  assert.equal(await page.locator('#trend-chart canvas').count(), 1);
  await page.locator('#trend').screenshot({ path: path.join(artifactDir, 'trend.png') });
  assert.deepEqual(pageErrors, []);
});

test('history: a steady movement drawn as its rate of change, and its displacement in mm', async () => {
  const now = Date.now() / 1000;
  const start = Math.floor(now / DAY) * DAY - 6 * DAY;
  const day = (t) => new Date(t * 1000).toISOString().slice(0, 10);
  await page.locator('#history').scrollIntoViewIfNeeded();
  await page.fill('#hist-from', day(start));
  await page.fill('#hist-to', day(now));
  await page.selectOption('#hist-mode', 'real');
  await page.check('#hist-delta');
  await page.click('#history-form button[type="submit"]');
  await page.waitForFunction(() => /\b(ok|refused)\b/.test(document.getElementById('history-out').className));
  let charts = [];
  await until('the rate charts', async () => {
    charts = await page.evaluate(() => window.k418HistoryCharts());
    return charts.some((x) => x.title.startsWith('Vitesse'));
  });
  const rate = charts.find((c) => c.title === 'Vitesse ΔX (°/j, pente sur 1 j)');
  assert.ok(rate, (await page.textContent('#history-out')) + ' | ' + charts.map((c) => c.title).join(', '));
  const line = rate.data[1 + rate.series.indexOf('ligne')].filter((v) => v != null);
  assert.ok(line.length > 300, `${line.length} rates drawn`);
  for (const v of line) assert.ok(Math.abs(v - LINE_RATE) < 1e-6, `rate ${v}°/d`);

  // the card's "Δ en mm" box turns the history's Δ into mm over the gauge length
  await page.check('#units-mm');
  let mm;
  await until('the ΔX chart in mm', async () => {
    mm = (await page.evaluate(() => window.k418HistoryCharts())).find((c) => c.title === 'ΔX depuis la référence (mm)');
    return mm;
  });
  assert.deepEqual(mm.series, ['ligne max', 'ligne min'], 'only the sensor with a gauge length');
  const i = mm.data[1].findLastIndex((v) => v != null);
  const rows = fs.readFileSync(path.join(work, 'log', 'data_inclinos_real.csv'), 'utf8').trim().split('\n');
  const lastX = Number(rows[rows.length - 1].split(',')[4]);
  assert.ok(Math.abs(mm.data[1][i] - 1000 * GAUGE_M * Math.sin(lastX * Math.PI / 180)) < 1e-6,
    `${mm.data[1][i]} mm for ${lastX}°`);
  await page.uncheck('#units-mm');
  assert.deepEqual(pageErrors, []);
});
