// The operator's page in headless Chromium against the built K418Monitor,
// started on port 8000 in a temporary folder with a simulation profile that
// lists no sensors (the internal generator then feeds three) and a real
// profile with one TCP sensor, so that a switch to "real" is accepted.
//
// The real sensor is a stand-in on loopback that answers every poll in the
// TCM format, which carries no temperature; the tests move its readings
// (tcmReading) to drive it past the alarm levels of its configuration entry.
//
// Environment: K418_PROGRAM_DIR (the program folder), K418_ARTIFACT_DIR
// (where the screenshots go).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { BASE, until, startMonitor, tearDown, launchChromium } = require('./harness.js');

const programDir = process.env.K418_PROGRAM_DIR && path.resolve(process.env.K418_PROGRAM_DIR);
const artifactDir = process.env.K418_ARTIFACT_DIR || path.join(programDir || '.', 'tests', 'browser');
// The version tells our instance from any other program on port 8000.
const VERSION = 'browser-test-7';

const config = (sensorPort) => `version: "${VERSION}"
mode: sim
profiles:
  sim:
    sampling:
      period_s: 0.5
    serial:
      mode: sim
      sensors: []
  real:
    sampling:
      period_s: 2.0
    serial:
      mode: raw_tcp
      sensors:
        - name: quai_nord
          address: "127.0.0.1:${sensorPort}"
          format: TCM
          alarms:
            dx: {alert: 0.08, alarm: 0.25, hysteresis: 0.01}
logging:
  directory: ./log
`;

let work, monitor, browser, page, sensor;
const consoleErrors = [];
const pageErrors = [];
const requests = [];

async function getJson(p, init) {
  const res = await fetch(BASE + p, init);
  return { status: res.status, body: await res.json() };
}

// What the stand-in answers: Y 0.1, X -0.2 until a test moves them.
const tcmReading = { x: -0.2, y: 0.1 };

// Answers each poll line with one TCM reply of tcmReading, no temperature.
function startTcmSensor() {
  const server = net.createServer((sock) => {
    let buf = '';
    sock.on('data', (d) => {
      buf += d.toString('latin1');
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i).trim();
        buf = buf.slice(i + 1);
        if (line === '*9900XY' && !tcmReading.silent) sock.write(`$P${tcmReading.y.toFixed(6)},R${tcmReading.x.toFixed(6)}*00\r\n`);
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const pageStats = () => page.evaluate(() => JSON.parse(JSON.stringify(window.k418Stats)));
const rowOf = (name) => page.locator(`#sensor-table tbody tr[data-sensor="${name}"]`);

before(async () => {
  assert.ok(programDir, 'K418_PROGRAM_DIR must name the program folder');
  const exe = path.join(programDir, 'K418Monitor');
  assert.ok(fs.existsSync(exe), `${exe} is not built`);
  fs.mkdirSync(artifactDir, { recursive: true });

  work = fs.mkdtempSync(path.join(os.tmpdir(), 'k418-page-'));
  sensor = await startTcmSensor();
  fs.writeFileSync(path.join(work, 'config.yaml'), config(sensor.address().port));
  // The launcher opens the default browser: a stand-in that only notes the call.
  monitor = await startMonitor({
    programDir, work, version: VERSION, env: { TZ: 'UTC' },
    xdgOpen: `#!/bin/sh\necho "$@" >> "${work}/xdg-open.calls"\n`,
  });
  // a snapshot with a few points in each buffer
  await until('three sensors with points', async () => {
    const st = (await getJson('/status')).body;
    return st.sensors.length === 3 && st.sensors.every((s) => s.points >= 3);
  });

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true, locale: 'fr-FR' });
  page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text() + ' @ ' + m.location().url); });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(BASE + '/');
});

after(async () => {
  if (sensor) sensor.close();
  await tearDown({ browser, monitor, work });
});

test('the page loads with no console error and no request to another host', async () => {
  await page.locator('#stream-state', { hasText: 'connecté' }).waitFor();
  await page.locator('#sensor-table tbody tr').nth(2).waitFor();
  await until('the configuration view', async () => (await page.textContent('#config-current')).includes('period_s'));
  assert.deepEqual(pageErrors, []);
  // a server without the comms timeline answers it 404, which the page takes as "no bar"
  const timeline = (await fetch(BASE + '/comms/timeline')).status;
  assert.deepEqual(consoleErrors.filter((e) => !(timeline === 404 && e.endsWith('/comms/timeline'))), []);
  const hosts = new Set(requests.map((u) => new URL(u).host));
  assert.deepEqual([...hosts], ['127.0.0.1:8000']);
  // the program's own version, and the configuration's text beside it
  const st = (await getJson('/status')).body;
  assert.match(st.program_version, /^\d+\.\d+\.\d+$/);
  assert.equal(await page.textContent('#h-version'), `${st.program_version} · config : ${VERSION}`);
  // the file being written, as the system names it, not relative to the working folder
  const csv = path.join(fs.realpathSync(work), 'log', 'data_inclinos_sim.csv');
  assert.equal(st.recording.path, csv);
  await page.locator('#recording-state', { hasText: 'Enregistrement : ' + csv }).waitFor();
});

test('the charts hold the snapshot and grow with live points', async () => {
  const names = ['sensor1', 'sensor2', 'sensor3'];
  assert.deepEqual(await page.$$eval('.sensor-card', (cs) => cs.map((c) => c.dataset.sensor)), names);
  const first = await pageStats();
  for (const n of names) assert.ok(first.snapshot[n] >= 3, `${n}: snapshot of ${first.snapshot[n]} points`);
  // each chart draws points that came after the snapshot, once on screen
  for (const n of names) {
    await page.locator(`.sensor-card[data-sensor="${n}"] .chart`).scrollIntoViewIfNeeded();
    await until(`live points in the chart of ${n}`, async () => {
      const s = await pageStats();
      return s.drawn[n] >= s.snapshot[n] + 3;
    });
  }
  // charts scrolled away are not redrawn, and catch up as soon as they show
  await page.locator('#diag').scrollIntoViewIfNeeded();
  await until('the charts known off screen', () => page.evaluate(() =>
    [...window.k418Live.series.values()].every((x) => !x.onScreen)));
  const away = await pageStats();
  await until('points while the charts are away', async () => (await pageStats()).points >= away.points + 6);
  const still = await pageStats();
  assert.deepEqual(still.drawn, away.drawn, 'a chart off screen was redrawn');
  for (const n of names) {
    await page.locator(`.sensor-card[data-sensor="${n}"] .chart`).scrollIntoViewIfNeeded();
    await until(`the chart of ${n} caught up`, async () => (await pageStats()).drawn[n] > still.drawn[n]);
  }
  const s = await pageStats();
  assert.equal(s.dropped, 0, 'a point of the stream was not appended');
  assert.ok(s.draws > 0);
  assert.match(await page.textContent('.sensor-card[data-sensor="sensor1"] .v-x'), /^-?\d+\.\d{4}°$/);
});

test('a note from the form is listed as text and marked on the charts at its instant', async () => {
  const offset = (await getJson('/status')).body.utc_offset_s || 0;
  // half way along the live window (the last 300 s), on the monitor's clock
  // Not on a whole minute: the field drops ":00" seconds and the fill
  // would read back as another value.
  let t = Math.floor(Date.now() / 1000) - 150;
  if ((t + offset) % 60 === 0) t -= 1;
  const local = new Date((t + offset) * 1000).toISOString().slice(0, 19);
  await page.fill('#note-text', '<i>grue</i> sur le quai');
  await page.fill('#note-t', local);
  await page.click('#notes button[type="submit"]');
  await page.locator('#note-out', { hasText: 'Note ajoutée' }).waitFor();
  assert.equal(await page.textContent('#note-list li .note-text'), '<i>grue</i> sur le quai');
  assert.equal(await page.$$eval('#note-list i', (e) => e.length), 0);
  const mark = page.locator('.sensor-card[data-sensor="sensor1"] .note-mark').first();
  await mark.waitFor({ state: 'attached' });
  assert.equal(Number(await mark.getAttribute('data-t')), t);
  assert.match(await mark.getAttribute('title'), /<i>grue<\/i> sur le quai$/);
  const over = await page.locator('.sensor-card[data-sensor="sensor1"] .u-over').boundingBox();
  const at = await mark.boundingBox();
  const share = (at.x + at.width / 2 - over.x) / over.width;
  assert.ok(share > 0.4 && share < 0.6, `mark at ${share} of the chart`);
  // on every sensor's chart (the note names none)
  assert.equal(await page.locator('.sensor-card .note-mark').count(), 3);
  const saved = (await getJson('/notes?from=' + local.slice(0, 10) + '&to=' + local.slice(0, 10))).body.notes;
  assert.equal(saved.at(-1).t, t);
  // the form scrolled the page: back to the charts for the next tests
  await page.evaluate(() => window.scrollTo(0, 0));
});

test('a zoom holds while live points come in, until the page goes back to live', async () => {
  const box = await page.locator('.sensor-card[data-sensor="sensor1"] .u-over').boundingBox();
  const y = box.y + box.height / 2;
  // a drag over a quarter of the 5 min window
  await page.mouse.move(box.x + box.width * 0.55, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.8, y, { steps: 5 });
  await page.mouse.up();
  const zoomed = (await pageStats()).range;
  assert.equal(zoomed.follow, false);
  assert.ok(zoomed.max - zoomed.min < 0.3 * 300, `span ${zoomed.max - zoomed.min}`);
  assert.equal(await page.getAttribute('#follow', 'aria-pressed'), 'false');
  const before = await pageStats();
  await until('more points drawn while zoomed', async () => (await pageStats()).drawn.sensor2 >= before.drawn.sensor2 + 3);
  assert.deepEqual((await pageStats()).range, zoomed);

  await page.click('#pan-left');
  const panned = (await pageStats()).range;
  assert.ok(Math.abs(panned.min - (zoomed.min - (zoomed.max - zoomed.min) / 2)) < 1e-6, JSON.stringify(panned));

  await page.dblclick('.sensor-card[data-sensor="sensor2"] .u-over');
  await until('back to the live edge', async () => (await pageStats()).range.follow);
  const live = (await pageStats()).range;
  assert.ok(Math.abs(live.max - live.min - 300) < 1e-6, 'the 5 min window again');
});

test('the sensor table shows three sensors online', async () => {
  await until('three online rows', async () =>
    (await page.$$eval('#sensor-table tbody tr', (rs) => rs.map((r) => r.dataset.sensor + ':' + r.dataset.state)))
      .join(' ') === 'sensor1:ok sensor2:ok sensor3:ok');
  assert.equal(await rowOf('sensor2').locator('.state').textContent(), 'en ligne');
  assert.equal(await rowOf('sensor2').locator('.running').textContent(), 'en marche');
  assert.match(await page.textContent('#h-period'), /^0\.5 s$/);
  assert.equal(await page.textContent('#h-sph'), '7200');
});

test('stop and start change running', async () => {
  const running = async () => (await getJson('/status')).body.sensors.find((s) => s.name === 'sensor2').running;
  for (const [button, answer, expected, label] of [
    ['Arrêter', 'sensor2 : arrêt accepté', false, 'arrêtée'],
    ['Démarrer', 'sensor2 : démarrage accepté', true, 'en marche'],
  ]) {
    await rowOf('sensor2').getByRole('button', { name: button, exact: true }).click();
    await page.locator('#sensor-out.ok', { hasText: answer }).waitFor();
    assert.equal(await running(), expected);
    await rowOf('sensor2').locator('.running', { hasText: label }).waitFor();
  }
  assert.equal(await rowOf('sensor1').locator('.running').textContent(), 'en marche');
});

test('a refused period shows its message and changes nothing', async () => {
  for (const typed of ['abc', '0', '-1']) {
    // the same request made directly, to know the server's own message
    const body = JSON.stringify({ period_s: typed === 'abc' ? typed : Number(typed) });
    const direct = await getJson('/config/sampling', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    assert.equal(direct.status, 400, typed);
    await page.fill('#period-input', typed);
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/config/sampling') && r.request().method() === 'POST'),
      page.click('#period-form button[type="submit"]'),
    ]);
    const expected = `Refusé (400) : ${direct.body.detail}`;
    await until(`the refusal of ${typed}`, async () =>
      (await page.getAttribute('#period-out', 'class')).includes('refused') && (await page.textContent('#period-out')) === expected);
    if (typed === 'abc') assert.equal(direct.body.detail, 'period_s doit être un nombre');
  }
  assert.equal((await getJson('/status')).body.period_s, 0.5);
});

test('the CSV table shows rows', async () => {
  await until('rows in the tabular file', async () => (await getJson('/csv/tail?n=5')).body.lines.length > 0);
  await page.click('#tail-refresh');
  await until('rows in the table', async () => (await page.locator('#tail-table tbody tr').count()) > 0);
  const head = await page.$$eval('#tail-table thead th', (ths) => ths.map((t) => t.textContent));
  assert.equal(head[0], 'timestamp_iso');
  assert.ok(head.includes('sensor1_X') && head.includes('sensor3_temperature'), head.join(','));
  const cells = await page.$$eval('#tail-table tbody tr:first-child td', (tds) => tds.map((t) => t.textContent));
  assert.equal(cells.length, head.length);
  assert.match(cells[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/);
  assert.match(await page.textContent('#tail-file'), /data_inclinos_sim\.csv$/);
  // the picture of the page at work: three live sensors, the table, the rows
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifactDir, 'page.png'), fullPage: true });
});

test('a CSV download of today carries the server file name', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl-csv')]);
  assert.match(download.suggestedFilename(), /^logs_\d{4}-\d\d-\d\d_au_\d{4}-\d\d-\d\d_SIM\.csv$/);
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.match(text, /^timestamp_iso,sensor1_X,/);
  await page.locator('#dl-range-out.ok', { hasText: download.suggestedFilename() }).waitFor();
});

test('the export option "colonnes dérivées" adds derived=1 to the CSV and ZIP links', async () => {
  await page.check('#dl-derived');
  for (const [button, route] of [['#dl-csv', '/logs/csv?'], ['#dl-zip', '/logs/zip?']]) {
    const [req] = await Promise.all([page.waitForRequest((r) => r.url().includes(route)), page.click(button)]);
    assert.match(req.url(), /[?&]derived=1(&|$)/, req.url());
    await until('the outcome of ' + route, async () => !(await page.getAttribute('#dl-range-out', 'class')).includes('busy'));
  }
  await page.uncheck('#dl-derived');
  const [req] = await Promise.all([page.waitForRequest((r) => r.url().includes('/logs/csv?')), page.click('#dl-csv')]);
  assert.doesNotMatch(req.url(), /derived/);
});

test('the internal generator\'s sensors carry the "simulé" mark', async () => {
  const st = (await getJson('/status')).body;
  assert.ok(st.sensors.every((s) => s.synthetic === true), JSON.stringify(st.sensors.map((s) => s.synthetic)));
  await until('the mark on every row and card', async () =>
    (await page.locator('#sensor-table tbody tr .sim:visible').count()) === st.sensors.length &&
    (await page.locator('.sensor-card .sim:visible').count()) === st.sensors.length);
  assert.equal(await rowOf('sensor1').locator('.sim').textContent(), 'simulé');
  // and each card says where its readings come from
  await until('the source on every card', async () =>
    (await page.$$eval('.sensor-card .card-source', (ps) => ps.map((p) => p.textContent)))
      .every((t) => t === 'Source : générateur interne'));
});

test('a reference for a sensor the configuration does not list is refused with the server text', async () => {
  const direct = await getJson('/sensor/sensor1/reference', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"n":10}' });
  assert.equal(direct.status, 409);
  const card = page.locator('.sensor-card[data-sensor="sensor1"]');
  assert.equal(await card.locator('.ref-n').inputValue(), '10');
  await card.getByRole('button', { name: 'Référence', exact: true }).click();
  await card.locator('.ref .out.refused').waitFor();
  assert.equal(await card.locator('.ref .out').textContent(), `Refusé (409) : ${direct.body.detail}`);
  assert.equal(await card.locator('.ref-text').textContent(), 'Référence : aucune');
  assert.equal(await card.locator('.v-dx').isHidden(), true);
});

test('the comparison view draws every sensor on one chart per quantity', async () => {
  await until('three comparison charts', async () =>
    (await page.$$eval('#compare-charts .view-card', (cs) => cs.map((c) => c.dataset.quantity))).join() === 'X,Y,Température');
  const legend = page.locator('#compare-charts .view-card[data-quantity="X"] .u-legend .u-series');
  const labels = await legend.locator('.u-label').allTextContents();
  assert.ok(['sensor1', 'sensor2', 'sensor3'].every((n) => labels.includes(n)), labels.join(','));
  // a legend click hides that sensor's series
  const entry = legend.filter({ hasText: 'sensor2' });
  await entry.click();
  assert.match(await entry.getAttribute('class'), /u-off/);
  await entry.click();
  await page.locator('#compare').scrollIntoViewIfNeeded();
  await page.locator('#compare').screenshot({ path: path.join(artifactDir, 'compare.png') });
});

test('the history view reads a range from the CSV files, gaps included', async () => {
  await until('rows on disk', async () => (await getJson('/csv/tail?n=5')).body.lines.length >= 3);
  const today = await page.evaluate(() => { const d = new Date(); const p = (n) => String(n).padStart(2, '0'); return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`; });
  // rows of the first instants may hold -999 for a sensor not yet read
  const direct = await until('readings of sensor1 in /history', async () => {
    const d = await getJson(`/history?from=${today}&to=${today}&points=50`);
    return d.status === 200 && d.body.series.sensor1 && d.body.series.sensor1.t.length > 0 && d;
  });
  assert.deepEqual(direct.body.sensors.slice(0, 3), ['sensor1', 'sensor2', 'sensor3']);
  const kept = direct.body.series.sensor1.x_max.filter((v) => v !== null).length;
  assert.ok(kept >= 1 && kept <= 50, `${kept} buckets`);
  for (const bad of ['from=2025-13-01&to=2025-12-01', `from=${today}&to=2000-01-01`]) {
    assert.equal((await getJson('/history?' + bad)).status, 400, bad);
  }
  assert.equal((await fetch(BASE + `/history?from=${today}&to=${today}&points=many`)).status, 422);

  await page.fill('#hist-from', today);
  await page.fill('#hist-to', today);
  await Promise.all([
    page.waitForResponse((r) => r.url().includes('/history?')),
    page.click('#history-form button[type="submit"]'),
  ]);
  await page.locator('#history-out.ok').waitFor();
  assert.match(await page.textContent('#history-out'), /lignes du \d{4}-\d\d-\d\d au /);
  assert.equal(await page.locator('#history-charts .view-card').count(), 3);
  const labels = await page.locator('#history-charts .view-card[data-quantity="X"] .u-legend .u-label').allTextContents();
  assert.ok(labels.includes('sensor1 max') && labels.includes('sensor1 min'), labels.join(','));
  // a range the wrong way round is refused by the page itself
  await page.fill('#hist-from', '2030-01-02');
  await page.fill('#hist-to', '2030-01-01');
  await page.click('#history-form button[type="submit"]');
  await page.locator('#history-out.refused').waitFor();
  await page.fill('#hist-from', today);
  await page.fill('#hist-to', today);
  await page.click('#history-form button[type="submit"]');
  await page.locator('#history-out.ok').waitFor();
  await page.locator('#history').screenshot({ path: path.join(artifactDir, 'history.png') });
  // rows on one day only: the axis spans the days asked for, not a thousand
  const midnight = Date.parse(today + 'T00:00:00Z') / 1000;  // the monitor runs on UTC
  for (const [from, days] of [[today, 1], [new Date((midnight - 6 * 86400) * 1000).toISOString().slice(0, 10), 7]]) {
    await page.fill('#hist-from', from);
    await page.fill('#hist-to', today);
    await Promise.all([page.waitForResponse((r) => r.url().includes('/history?')), page.click('#history-form button[type="submit"]')]);
    await page.locator('#history-out.ok').waitFor();
    const axes = await until('the history charts drawn', async () => {
      const a = await page.evaluate(() => window.k418History());
      return a.length === 3 && a;
    });
    for (const x of axes) assert.deepEqual(x, [midnight - (days - 1) * 86400, midnight + 86400], `${from}: ${JSON.stringify(x)}`);
  }
});

test('dark mode follows the system and the switch, and the charts follow it', async () => {
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await bg();
  await page.emulateMedia({ colorScheme: 'dark' });
  await until('a dark background', async () => (await bg()) !== light);
  const dark = await bg();
  // the switch's label follows the media query's change event, which may come after the style
  await until('the switch pressed', async () => (await page.getAttribute('#theme-switch', 'aria-pressed')) === 'true');
  // the switch wins over the system, and is kept across a reload
  await page.click('#theme-switch');
  assert.equal(await bg(), light);
  await page.click('#theme-switch');
  assert.equal(await bg(), dark);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifactDir, 'page-dark.png'), fullPage: true });
  await page.click('#theme-switch');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await bg(), light);
  await page.evaluate(() => localStorage.removeItem('k418-theme'));
});

test('at 390 px wide no plot is wider than its card', async () => {
  await page.setViewportSize({ width: 390, height: 800 });
  await until('the charts resized', async () => {
    const over = await page.$$eval('.sensor-card, .view-card', (cards) => cards.filter((c) => {
      const u = c.querySelector('.uplot');
      return u && u.getBoundingClientRect().right > c.getBoundingClientRect().right + 0.5;
    }).length);
    return over === 0;
  });
  // every plot within the screen too
  const right = await page.$$eval('.uplot', (us) => Math.max(...us.map((u) => u.getBoundingClientRect().right)));
  assert.ok(right <= 390, `a plot ends at ${right} px`);
  const widest = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(widest <= 390, `the page is ${widest} px wide`);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifactDir, 'page-390.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('the sticky header stays compact on a phone and every anchor lands below it', async () => {
  for (const [width, height, most] of [[390, 844, 0.2], [1366, 768, 0.2]]) {
    await page.setViewportSize({ width, height });
    const head = await until('the header laid out', async () => {
      const h = await page.evaluate(() => document.querySelector('.topbar').getBoundingClientRect().height);
      const kept = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--head-h')));
      return Math.abs(h - kept) < 1 && h;
    });
    assert.ok(head <= most * height, `${width} px: the header takes ${head} of ${height} px`);
    for (const id of ['alarms', 'sensors', 'recording']) {
      // clicked again while the charts above still resize to the new width
      await until(`#${id} below the header at ${width} px`, async () => (await page.click(`.topbar nav a[href="#${id}"]`)) || page.evaluate((id) => {
        const bottom = document.querySelector('.topbar').getBoundingClientRect().bottom;
        const title = document.querySelector('#' + id + ' h2').getBoundingClientRect();
        return title.top >= bottom && title.bottom <= innerHeight;
      }, id));
    }
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('a sensor added from the form shows its name as text, never as markup', async () => {
  // a name outside the rule is refused with the rule, shown as text
  await page.fill('#sf-name', '<img src=x onerror="window.injected=1">');
  await page.selectOption('#sf-format', 'SIM');
  await page.click('#sensor-form button[type="submit"]');
  await page.locator('#sensor-form-out.refused', { hasText: 'un nom de capteur a de 1 à 64 caractères' }).waitFor();
  // the formats are a choice of the three the parser reads
  assert.deepEqual(await page.$$eval('#sf-format option', (os) => os.map((o) => o.value)), ['', 'SIM', 'XDR', 'TCM']);
  const name = 'Quai é 温度 2';
  await page.fill('#sf-name', name);
  await page.selectOption('#sf-format', 'SIM');
  await page.click('#sensor-form button[type="submit"]');
  await page.locator('#sensor-form-out.ok', { hasText: 'ajouté' }).waitFor();
  const entry = (await getJson('/config/current')).body.sensors.find((s) => s.name === name);
  assert.deepEqual(entry, { name, address: '', format: 'SIM' });
  // the stream is taken afresh after the edit: the new sensor gets its chart
  await until('the new sensor in the charts and the table', async () =>
    (await page.$$eval('.sensor-card', (cs) => cs.map((c) => c.dataset.sensor))).includes(name) &&
    (await page.$$eval('#sensor-table tbody th', (ths) => ths.map((t) => t.textContent))).includes(name));
  assert.equal(await page.$$eval('main img', (imgs) => imgs.length), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.ok((await page.textContent('#config-current')).includes(name));
});

const configPath = () => path.join(work, 'config.yaml');
const tableNames = () => page.$$eval('#sensor-table tbody tr', (rs) => rs.map((r) => r.dataset.sensor));

test('a sensor removed from the list after a confirmation naming it leaves /status and the file', async () => {
  const post = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
  const added = await getJson('/config/sensor', { ...post, body: JSON.stringify({ name: 'à_retirer', format: 'SIM' }) });
  assert.equal(added.status, 200);
  await until('the added sensor in the table', async () => (await tableNames()).includes('à_retirer'));
  const asked = [];
  // the first confirmation is declined: nothing goes
  page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await rowOf('à_retirer').locator('button[data-action="remove"]').click();
  await until('the declined confirmation', async () => asked.length === 1);
  assert.ok((await getJson('/status')).body.sensors.some((x) => x.name === 'à_retirer'));
  page.once('dialog', (d) => { asked.push(d.message()); d.accept(); });
  await rowOf('à_retirer').locator('button[data-action="remove"]').click();
  await page.locator('#sensor-out.ok', { hasText: 'Capteur à_retirer retiré' }).waitFor();
  assert.ok(asked.every((m) => m.includes('« à_retirer »')), asked.join(' | '));
  assert.ok(!(await getJson('/status')).body.sensors.some((x) => x.name === 'à_retirer'));
  assert.ok(!fs.readFileSync(configPath(), 'utf8').includes('à_retirer'));
  await until('the row gone', async () => !(await tableNames()).includes('à_retirer'));
});

test('a hand edit followed by a page edit gives the 409, keeps the file, and "Relire le fichier" applies it', async () => {
  const hand = fs.readFileSync(configPath(), 'utf8') + '# ajouté à la main\n';
  fs.writeFileSync(configPath(), hand);
  await page.fill('#period-input', '0.5');
  await page.click('#period-form button[type="submit"]');
  const out = page.locator('#period-out.refused', { hasText: 'Refusé (409)' });
  await out.waitFor();
  assert.match(await out.textContent(), /modifié en dehors du programme/);
  assert.equal(fs.readFileSync(configPath(), 'utf8'), hand);
  await out.locator('button[data-action="reload-file"]', { hasText: 'Relire le fichier' }).click();
  await page.locator('#period-out.ok', { hasText: 'Fichier relu : mode sim' }).waitFor();
  assert.equal(fs.readFileSync(configPath(), 'utf8'), hand);
  // the file read again is the one the edits compare with
  await page.click('#period-form button[type="submit"]');
  await page.locator('#period-out.ok', { hasText: 'Période enregistrée' }).waitFor();
  assert.equal((await getJson('/status')).body.period_s, 0.5);
});

test('a mode switch resets the sensor list', async () => {
  await page.click('#mode-real');
  const out = page.locator('#mode-out.ok');
  await out.waitFor();
  assert.match(await out.textContent(), /^Mode real actif .* capteurs : quai_nord$/);
  await until('one chart for the real sensor', async () =>
    (await page.$$eval('.sensor-card', (cs) => cs.map((c) => c.dataset.sensor))).join() === 'quai_nord');
  await until('one row for the real sensor', async () =>
    (await page.$$eval('#sensor-table tbody tr', (rs) => rs.map((r) => r.dataset.sensor))).join() === 'quai_nord');
  assert.equal(await page.textContent('#h-mode'), 'réel');
  // points of the TCM sensor: no temperature is a gap, never a zero
  const card = page.locator('.sensor-card[data-sensor="quai_nord"]');
  await card.scrollIntoViewIfNeeded();
  await until('points of the real sensor', async () => (await pageStats()).drawn.quai_nord >= 2);
  assert.equal(await card.locator('.v-x').textContent(), '-0.2000°');
  assert.equal(await card.locator('.v-y').textContent(), '0.1000°');
  assert.equal(await card.locator('.v-temp').textContent(), '—');
  await rowOf('quai_nord').locator('.state', { hasText: 'en ligne' }).waitFor();
  assert.equal(await page.getAttribute('#mode-real', 'aria-pressed'), 'true');
  // the period field holds the real profile's period, not the simulation's 0.5
  await until('the period in force in the field', async () => (await page.inputValue('#period-input')) === '2');
  assert.equal(await rowOf('quai_nord').locator('.sim').isHidden(), true);
  assert.equal(await card.locator('.card-source').textContent(), 'Source : capteur TCP');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifactDir, 'page-real.png'), fullPage: true });
});

const realCard = () => page.locator('.sensor-card[data-sensor="quai_nord"]');

test('a reference set from the page gives ΔX, ΔY, the resultant and its direction beside X and Y', async () => {
  const card = realCard();
  assert.equal(await card.locator('.v-dx').isHidden(), true, 'no derived value without a reference');
  // a count the server refuses: its own text in the card, nothing stored
  const post = (body) => getJson('/sensor/quai_nord/reference', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  const refused = await post('{"n":0}');
  assert.equal(refused.status, 400);
  await card.locator('.ref-n').fill('0');
  await card.getByRole('button', { name: 'Référence', exact: true }).click();
  await card.locator('.ref .out.refused').waitFor();
  assert.equal(await card.locator('.ref .out').textContent(), `Refusé (400) : ${refused.body.detail}`);

  // five readings at 2 s in the sensor's buffer, so that the mean takes five
  await until('five readings of quai_nord', async () =>
    (await getJson('/status')).body.sensors.find((x) => x.name === 'quai_nord').points >= 5, 30000);
  await card.locator('.ref-n').fill('5');
  await card.getByRole('button', { name: 'Référence', exact: true }).click();
  await card.locator('.ref .out.ok').waitFor();
  assert.equal(await card.locator('.ref .out').textContent(), 'Référence enregistrée : moyenne de 5 mesures');
  assert.match(await card.locator('.ref-text').textContent(), /^Référence : X0 -0\.2000° · Y0 0\.1000° — \d{4}-\d\d-\d\d /);
  const st = (await getJson('/status')).body.sensors.find((x) => x.name === 'quai_nord');
  assert.deepEqual([st.reference.x, st.reference.y].map((v) => v.toFixed(6)), ['-0.200000', '0.100000']);
  await until('ΔX at zero', async () => (await card.locator('.v-dx').isVisible()) && (await card.locator('.v-dx').textContent()) === '0.0000°');
  // the sensor moves by +0.05 on both axes: a resultant of 0.0707 towards 45°
  tcmReading.x = -0.15;
  tcmReading.y = 0.15;
  await until('the moved readings derived', async () => (await card.locator('.v-dx').textContent()) === '+0.0500°');
  assert.equal(await card.locator('.v-x').textContent(), '-0.1500°', 'the raw value stays beside');
  assert.equal(await card.locator('.v-dy').textContent(), '+0.0500°');
  assert.equal(await card.locator('.v-res').textContent(), '0.0707°');
  assert.equal(await card.locator('.v-dir').textContent(), '45.0°');
  assert.equal(await card.locator('.v-bearing').isHidden(), true, 'no bearing without an azimuth');
});

test('the comparison derives ΔX for the whole buffer, from before the page opened, on an axis that fits', async () => {
  const opened = Date.now() / 1000;
  await page.reload();
  await page.locator('#stream-state', { hasText: 'connecté' }).waitFor();
  await page.locator('#compare').scrollIntoViewIfNeeded();
  const points = (await getJson('/status')).body.sensors.find((x) => x.name === 'quai_nord').points;
  const dx = await until('a ΔX comparison chart', async () =>
    (await page.evaluate(() => window.k418Compare())).find((c) => c.key === 'dx'));
  assert.ok(dx.t0 < opened - 4, `the ΔX chart starts at ${dx.t0}, the page opened at ${opened}`);
  assert.ok(dx.values[0] >= points - 1, `${dx.values[0]} ΔX values for ${points} readings`);
  // ΔX from 0 to 0.05: an axis around those, not uPlot's 0–100
  assert.ok(dx.y[0] > -0.01 && dx.y[1] < 0.06 && dx.y[1] > 0.05, JSON.stringify(dx.y));
  await page.evaluate(() => window.scrollTo(0, 0));
});

test('a sensor driven past its levels: card marked, alarm listed, acknowledged, cleared', async () => {
  const card = realCard();
  const row = page.locator('#alarm-table tbody tr[data-key="quai_nord/dx"]');
  tcmReading.x = 0;  // ΔX 0.2: past the alert level 0.08
  await until('the alert on the card', async () => (await card.getAttribute('data-level')) === 'alert');
  assert.equal(await card.locator('.alarm-mark').textContent(), '▲ ALERTE');
  tcmReading.x = 0.1;  // ΔX 0.3: past the alarm level 0.25
  await until('the alarm on the card', async () => (await card.getAttribute('data-level')) === 'alarm');
  assert.equal(await card.locator('.alarm-mark').textContent(), '■ ALARME');
  await row.locator('.level', { hasText: 'ALARME' }).waitFor();
  const direct = (await getJson('/alarms')).body.alarms.find((a) => a.sensor === 'quai_nord' && a.quantity === 'dx');
  assert.equal(direct.level, 'alarm');
  const cells = await row.locator('th, td').allTextContents();
  assert.deepEqual(cells.slice(0, 5), ['quai_nord', '|ΔX|', '■ ALARME', direct.value.toFixed(4) + '°', '0.2500°']);
  assert.equal(cells[5], new Date(direct.since_ts * 1000).toLocaleString('fr-FR'));
  assert.match(await page.textContent('#alarm-state'), /^Alarmes : 1 alarme$/);
  assert.ok((await pageStats()).alarmEvents >= 2, 'the alert and the alarm came as stream events');
  // colours differ from the normal cards, and the mark says it without colour
  await card.scrollIntoViewIfNeeded();
  await page.locator('#charts').screenshot({ path: path.join(artifactDir, 'alarm-cards.png') });
  await page.locator('#alarms').screenshot({ path: path.join(artifactDir, 'alarm-list.png') });
  // the same in dark mode, by the switch
  const wasDark = (await page.getAttribute('#theme-switch', 'aria-pressed')) === 'true';
  if (!wasDark) await page.click('#theme-switch');
  await page.locator('#charts').screenshot({ path: path.join(artifactDir, 'alarm-cards-dark.png') });
  if (!wasDark) await page.click('#theme-switch');
  await page.evaluate(() => localStorage.removeItem('k418-theme'));

  await row.getByRole('button', { name: 'Acquitter' }).click();
  await row.locator('.ack', { hasText: 'acquitté' }).waitFor();
  assert.equal(await row.getByRole('button', { name: 'Acquitter' }).count(), 0);
  assert.equal(await card.locator('.alarm-mark').textContent(), '■ ALARME · acquitté');
  assert.equal((await getJson('/alarms')).body.alarms.find((a) => a.quantity === 'dx').acknowledged, true);
  await page.locator('#alarms').screenshot({ path: path.join(artifactDir, 'alarm-list-acknowledged.png') });

  tcmReading.x = -0.15;  // back to ΔX 0.05: below both levels, hysteresis included
  await until('the alarm cleared', async () => (await row.count()) === 0 && (await card.getAttribute('data-level')) === 'normal');
  assert.equal(await card.locator('.alarm-mark').isHidden(), true);
  assert.equal(await page.locator('#alarm-empty').isVisible(), true);
  assert.deepEqual((await getJson('/alarms')).body.alarms, []);
});

test('in the 24 h view a steady reading redraws no chart, a change is drawn and shown', async () => {
  const card = realCard();
  const held = () => page.evaluate(() => window.k418Live.series.get('quai_nord').t.length);
  await page.click('label[for="win-86400"]');
  await card.locator('.chart').scrollIntoViewIfNeeded();
  await until('the chart known on screen', () => page.evaluate(() => window.k418Live.series.get('quai_nord').onScreen));
  const n0 = await held();
  const d0 = (await pageStats()).draws;
  await until('three steady readings', async () => (await held()) >= n0 + 3, 15000);
  // the live edge moves by a pixel every 90 s or so: one draw may fall in the wait
  assert.ok((await pageStats()).draws - d0 <= 1, 'the chart was redrawn for readings that change no pixel');
  assert.equal(await card.locator('.v-x').textContent(), '-0.1500°');
  // ΔX -0.03: within the levels, below every reading the last pixel column holds
  tcmReading.x = -0.23;
  await card.locator('.v-x', { hasText: '-0.2300°' }).waitFor();
  const n1 = await held();
  await until('the change drawn', async () => (await pageStats()).drawn.quai_nord >= n1);
  tcmReading.x = -0.15;
  await page.click('label[for="win-300"]');
});

test('the comms bar draws from /comms/timeline', async (t) => {
  const direct = await fetch(BASE + '/comms/timeline');
  if (direct.status === 404) {
    t.skip('/comms/timeline answers 404 on this build (the route is not merged yet): no bar to check');
    assert.equal(await realCard().locator('.comms').isHidden(), true, 'no bar and no error without the route');
    return;
  }
  const body = await direct.json();
  assert.ok(body.sensors.some((x) => x.name === 'quai_nord'), JSON.stringify(body.sensors.map((x) => x.name)));
  // the page polls every 60 s; a reload asks at once
  await page.reload();
  await realCard().locator('.comms-bar .cseg.full').first().waitFor();
  await realCard().screenshot({ path: path.join(artifactDir, 'comms-bar.png') });
});

test('the comms bar shows every kind of bucket, over the whole 24 h', async () => {
  // an answer of the route's shape, whatever this build serves
  const w = 300;
  const start = Math.floor(Date.now() / 1000 / w) * w - 287 * w;
  const buckets = Array.from({ length: 288 }, (_, i) => (i < 60 ? null : i < 150 ? 1 : i < 170 ? 0 : i < 200 ? 0.5 : i < 220 ? 0 : 1));
  const stopped = buckets.map((v, i) => (v == null ? null : i >= 200 && i < 220 ? 1 : 0));
  await page.route('**/comms/timeline', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ bucket_s: w, start_ts: start, sensors: [{ name: 'quai_nord', buckets, stopped }], counters_since_ts: start + 60 * w }),
  }));
  try {
    await page.reload();
    const bar = realCard().locator('.comms-bar');
    await bar.locator('.cseg').first().waitFor();
    assert.deepEqual(await bar.locator('.cseg').evaluateAll((ss) => ss.map((e) => e.className)),
      ['cseg none', 'cseg full', 'cseg lost', 'cseg part', 'cseg stopped', 'cseg full']);
    // the segments fill the bar, each in proportion of its buckets
    const sizes = () => bar.evaluate((b) => ({ bar: b.clientWidth, segs: [...b.children].map((e) => e.getBoundingClientRect().width) }));
    const filled = await until('the segments filling the bar', async () => {
      const z = await sizes();
      return Math.abs(z.segs.reduce((a, c) => a + c, 0) - z.bar) < 1.5 && z;
    }, 5000);
    assert.ok(Math.abs(filled.segs[0] / filled.bar - 60 / 288) < 0.01, JSON.stringify(filled));
    assert.match(await bar.getAttribute('aria-label'), /^Communications sur 24 h : 75\.9 % des périodes avec une lecture$/);
    // what a restart resets, and what it keeps
    assert.match(await realCard().locator('.comms-reset').textContent(), /un redémarrage les remet à zéro ; les alarmes et leurs acquittements sont conservés/);
    // a start on another day than today's carries its date
    const otherDay = await page.evaluate((t) => new Date(t * 1000).toDateString() !== new Date().toDateString(), start);
    assert.match(await realCard().locator('.comms-start').textContent(), otherDay ? /^\d\d\/\d\d \d\d:\d\d$/ : /^\d\d:\d\d$/);
    await realCard().screenshot({ path: path.join(artifactDir, 'comms-bar-kinds.png') });
  } finally {
    await page.unroute('**/comms/timeline');
  }
});

test('a browser set to Paris shows the monitor\'s clock (UTC) everywhere, its offset named once', async () => {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'fr-FR', timezoneId: 'Europe/Paris' });
  try {
    const paris = await context.newPage();
    const w = 300;
    const start = Math.floor(Date.now() / 1000 / w) * w - 287 * w;
    await paris.route('**/comms/timeline', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ bucket_s: w, start_ts: start, sensors: [{ name: 'quai_nord', buckets: Array(288).fill(1) }] }),
    }));
    await paris.goto(BASE + '/');
    await paris.locator('#h-zone', { hasText: 'UTC+00:00' }).waitFor();
    assert.equal(await paris.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), 'Europe/Paris');
    const utc = (t, o) => new Intl.DateTimeFormat('fr-FR', { ...o, hour12: false, timeZone: 'UTC' }).format(new Date(t * 1000));
    const day = (t) => new Date(t * 1000).toISOString().slice(0, 10);
    const now = Date.now() / 1000;
    // the date fields on the monitor's calendar
    assert.equal(await paris.inputValue('#hist-to'), day(now));
    assert.equal(await paris.inputValue('#hist-from'), day(now - 6 * 86400));
    assert.equal(await paris.inputValue('#dl-date'), day(now));
    // the comms bar's start, in the monitor's hours
    const hm = utc(start, { hour: '2-digit', minute: '2-digit' });
    const label = day(start) === day(now) ? hm : utc(start, { day: '2-digit', month: '2-digit' }) + ' ' + hm;
    await paris.locator('.sensor-card[data-sensor="quai_nord"] .comms-start', { hasText: label }).waitFor();
    // the chart's legend reads the cursor's time on the same clock
    const chart = paris.locator('.sensor-card[data-sensor="quai_nord"] .u-over');
    const box = await chart.boundingBox();
    await paris.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
    const legend = await paris.locator('.sensor-card[data-sensor="quai_nord"] .u-legend .u-series').first().locator('.u-value').textContent();
    assert.match(legend, /^\d\d:\d\d:\d\d$/);
    const hour = Number(legend.slice(0, 2));
    assert.ok([new Date().getUTCHours(), (new Date().getUTCHours() + 23) % 24].includes(hour), `legend ${legend} is not UTC`);
  } finally {
    await context.close();
  }
});

test('an unread configuration file: a red banner with its path, place and what to do, as text', async () => {
  // the server's own answer with the member a start on an unreadable file sets
  await page.route('**/status', async (route) => {
    const real = await (await fetch(BASE + '/status')).json();
    real.config_error = { path: '/srv/k418/<b>config.yaml</b>', message: 'unknown escape character: M', line: 8, column: 27 };
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(real) });
  });
  try {
    await page.reload();
    const banner = page.locator('#config-error');
    await banner.waitFor({ state: 'visible' });
    assert.equal(await banner.getAttribute('role'), 'alert');
    assert.equal(await banner.locator('.ce-file').textContent(), '/srv/k418/<b>config.yaml</b> — ligne 8, colonne 27');
    assert.equal(await banner.locator('b').count(), 0, 'the path is text, never markup');
    assert.equal(await banner.locator('.ce-message').textContent(), 'unknown escape character: M');
    assert.match(await banner.locator('.ce-advice').textContent(), /redémarrez K418Monitor/);
    assert.match(await page.locator('#recording-state').textContent(), /arrêté/);
    const colour = await banner.evaluate((b) => getComputedStyle(b).borderTopColor);
    assert.notEqual(colour, 'rgba(0, 0, 0, 0)');
    await banner.screenshot({ path: path.join(artifactDir, 'config-error.png') });
  } finally {
    await page.unroute('**/status');
  }
  await page.reload();
  await page.locator('#config-error').waitFor({ state: 'hidden' });
});

test('the reference cleared from the page: no derived value any more', async () => {
  const card = realCard();
  await card.locator('.ref-text', { hasText: 'X0 ' }).waitFor();
  page.once('dialog', (d) => d.accept());
  await card.getByRole('button', { name: 'Effacer' }).click();
  await card.locator('.ref .out.ok', { hasText: 'Référence effacée' }).waitFor();
  assert.equal(await card.locator('.ref-text').textContent(), 'Référence : aucune');
  await until('the derived values gone', async () => card.locator('.v-dx').isHidden());
  assert.equal((await getJson('/status')).body.sensors.find((x) => x.name === 'quai_nord').reference, null);
  assert.equal((await getJson('/config/current')).body.sensors[0].reference, undefined);
  tcmReading.x = -0.2;
  tcmReading.y = 0.1;
});

test('a refused one-day download shows the server message in the page', async () => {
  // Today has rows (its ZIP is built from the tabular file); a day long
  // before the recording has none.
  const direct = await getJson('/download/2001-01-01');
  assert.equal(direct.status, 404);
  await page.check('#dl-date-kind');
  await page.fill('#dl-date', '2001-01-01');
  await page.click('#dl-day button[type="submit"]');
  await page.locator('#dl-day-out.refused').waitFor();
  assert.equal(await page.textContent('#dl-day-out'), `Refusé (404) : ${direct.body.detail}`);
  assert.equal(new URL(page.url()).pathname, '/', 'the page stays in place');
  await page.check('#dl-today');
});

test('the diagnostics take host and port from a sensor and show the answers', async () => {
  const port = String(sensor.address().port);
  await rowOf('quai_nord').getByRole('button', { name: 'Diagnostic' }).click();
  assert.equal(await page.inputValue('#diag-host'), '127.0.0.1');
  assert.equal(await page.inputValue('#diag-port'), port);
  assert.equal(await page.inputValue('#diag-sensor'), 'quai_nord');

  await page.click('#diag-check');
  await page.locator('#diag-out.ok', { hasText: `Port 127.0.0.1:${port} : connexion acceptée` }).waitFor();

  // port 9 (discard) has no listener here
  const direct = await getJson('/diag/port?host=127.0.0.1&port=9');
  assert.equal(direct.body.ok, false);
  await page.fill('#diag-port', '9');
  await page.click('#diag-check');
  await page.locator('#diag-out.failed').waitFor();
  assert.equal(await page.textContent('#diag-out'), `Port 127.0.0.1:9 : échec — ${direct.body.error}`);

  // whatever ping says on this machine, its answer is shown
  await page.click('#diag-ping');
  await until('the ping answer', async () => /^(Ping 127\.0\.0\.1 : |Échec : )/.test(await page.textContent('#diag-out')));
});

test('a silence of the sensor breaks its line instead of bridging it', async () => {
  const nulls = () => page.evaluate(() => window.k418Live.series.get('quai_nord').x.filter((v) => v === null).length);
  const before = await nulls();
  const last = (await getJson('/status')).body.sensors.find((x) => x.name === 'quai_nord').points;
  tcmReading.silent = true;  // more than three slots of 2 s without an answer
  await until('a silence of four slots', async () =>
    (await getJson('/status')).body.sensors.find((x) => x.name === 'quai_nord').last_age_s > 8, 30000);
  tcmReading.silent = false;
  await until('readings again', async () =>
    (await getJson('/status')).body.sensors.find((x) => x.name === 'quai_nord').points > last, 30000);
  await until('a break in the line', async () => (await nulls()) > before, 10000);
});

test('with the stream down the sensors read "hors ligne", with the server down "inconnu"', async () => {
  await rowOf('quai_nord').locator('.state', { hasText: 'en ligne' }).waitFor();
  // the page's stream fails: every later connection to /stream is refused,
  // and an applied period makes the page take a fresh one
  await page.route('**/stream', (route) => route.abort());
  await page.fill('#period-input', '2');
  await page.click('#period-form button[type="submit"]');
  await page.locator('#period-out.ok').waitFor();
  await rowOf('quai_nord').locator('.state', { hasText: 'hors ligne' }).waitFor();
  await page.locator('.sensor-card[data-sensor="quai_nord"] .card-state', { hasText: 'hors ligne' }).waitFor();
  await until('an age in the table', async () => (await rowOf('quai_nord').locator('.age').textContent()) !== '—');
  await page.route('**/status', (route) => route.abort());
  await rowOf('quai_nord').locator('.state', { hasText: 'inconnu' }).waitFor();
  await page.locator('#server-state', { hasText: 'injoignable depuis' }).waitFor();
  // what the server told stays, greyed, under a banner; ages go on counting
  await page.locator('#server-down', { hasText: /^Serveur injoignable depuis \d\d:\d\d:\d\d/ }).waitFor();
  const grey = (sel) => page.$eval(sel, (e) => getComputedStyle(e.closest('.facts') || e).filter);
  for (const sel of ['#recording-state', '#alarm-state', '#h-mode']) assert.match(await grey(sel), /grayscale/, sel);
  const age = () => rowOf('quai_nord').locator('.age').textContent();
  const before = await age();
  let seen = before;
  await until('the age counted on', async () => (seen = await age()) !== before).catch((e) => {
    throw new Error(`${e.message}: ${before} then ${seen}`);
  });
  await page.unroute('**/status');
  await page.locator('#server-down').waitFor({ state: 'hidden' });
  assert.equal(await grey('#recording-state'), 'none');
  await page.unroute('**/stream');
  await rowOf('quai_nord').locator('.state', { hasText: 'en ligne' }).waitFor({ timeout: 20000 });
});

test('over the whole run: no page error, console errors only from refused requests, no outside host', () => {
  assert.deepEqual(pageErrors, []);
  for (const e of consoleErrors) assert.match(e, /the server responded with a status of 4\d\d|net::ERR_FAILED/);
  assert.deepEqual([...new Set(requests.map((u) => new URL(u).host))], ['127.0.0.1:8000']);
});
