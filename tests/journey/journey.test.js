// An operator's day on the real programs and the page: K418Monitor and
// tiltbench copied into a program folder of their own, started on a copy of
// the shipped config.yaml (only the real profile's period shortened to
// 0.5 s, so that the real-mode steps take seconds), the page in headless
// Chromium. Each step checks the page, /status and the files against each
// other, and reports every difference it found under its own number.
//
// Environment: K418_PROGRAM_DIR (the build's program folder),
// K418_SOURCE_DIR (the shipped config.yaml), K418_ARTIFACT_DIR (screenshots
// of a failed step).
'use strict';

const { test, before, after } = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchChromium } = require('../browser/harness.js');
const {
  BASE, until, getJson, postJson, Step, Program, FakeSensor, holdLock, subscribe, readCsv, readCsvText, named, readZip,
} = require('./support.js');

const programDir = process.env.K418_PROGRAM_DIR && path.resolve(process.env.K418_PROGRAM_DIR);
const sourceDir = path.resolve(process.env.K418_SOURCE_DIR || path.join(__dirname, '..', '..'));
const artifactDir = process.env.K418_ARTIFACT_DIR || path.join(os.tmpdir(), 'k418-journey-artifacts');

const REAL_PERIOD = 0.5;
const SIM_PERIOD = 0.5; // set from the page in step 2
// The texts the sound program uses (shared with the page and the sensor tasks).
const EMPTY_REAL = 'Aucun capteur dans le profil réel';
const SOURCE_TEXT = { generator: 'générateur interne', simulator: 'simulateur', tcp: 'capteur TCP' };
const NO_REPLY_CAUSES = ['connexion refusée', 'connexion perdue', 'délai de connexion dépassé', 'délai de réponse dépassé'];

let work, prog, browser, page, fake;
let failed = false;
const pageErrors = [];

const status = async () => (await getJson('/status')).body;
const sensorOf = (st, name) => (st.sensors || []).find((s) => s.name === name);
const simCsv = () => path.join(prog.logDir, 'data_inclinos_sim.csv');
const realCsv = () => path.join(prog.logDir, 'data_inclinos_real.csv');
const dataRows = (file) => { const c = readCsv(file); return c ? c.rows : []; };
// The real mode's tabular files: the current one and those set aside when its columns changed.
const realFiles = () => (fs.existsSync(prog.logDir) ? fs.readdirSync(prog.logDir) : [])
  .filter((n) => /^data_inclinos_real.*\.csv$/.test(n)).map((n) => path.join(prog.logDir, n));
const epochOf = (iso) => Date.parse(iso.replace(/(\.\d{3})\d*/, '$1')) / 1000;
const cards = () => page.$$eval('.sensor-card', (cs) => cs.filter((c) => c.offsetParent !== null).map((c) => c.dataset.sensor));
const card = (name) => page.locator(`.sensor-card[data-sensor="${name}"]`);
const tableRow = (name) => page.locator(`#sensor-table tbody tr[data-sensor="${name}"]`);
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const brief = (v) => String(JSON.stringify(v)).slice(0, 300);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// One step: its differences are reported under its name, with a picture of
// the page; later steps still run.
function step(name, fn) {
  test(name, { timeout: 90000 }, async () => {
    try {
      await fn(new Step(name));
    } catch (e) {
      failed = true;
      if (page) {
        const file = path.join(artifactDir, 'journey-' + name.replace(/[^\w]+/g, '-').slice(0, 40) + '.png');
        await page.screenshot({ path: file, fullPage: true }).catch(() => {});
      }
      throw e;
    }
  });
}

async function setFormat(value) {
  const tag = await page.$eval('#sf-format', (e) => e.tagName);
  if (tag === 'SELECT') await page.selectOption('#sf-format', value);
  else await page.fill('#sf-format', value);
}

// Submits the sensor form; answers the server's answer to it.
async function submitSensor(name, address, format) {
  await page.fill('#sf-name', name);
  await page.fill('#sf-address', address);
  await setFormat(format);
  const [res] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/config/sensor') && r.request().method() === 'POST'),
    page.click('#sensor-form button[type="submit"]'),
  ]);
  let body;
  try { body = await res.json(); } catch { body = null; }
  return { status: res.status(), body };
}

// The snapshots the page's stream took so far: one more after a restart
// shows that the page reconnected to the new instance.
const pageInits = () => page.evaluate(() => window.k418Stats.inits);
const pageReconnected = (s, inits) => s.wait('the page to take the new instance\'s stream',
  async () => (await pageInits()) > inits && (await page.textContent('#stream-state')).includes('connecté'), 15000);

// Where the page says that the real profile lists no sensor, and whether
// that place links to the sensor list.
const emptyRealNotice = () => page.evaluate((text) => {
  const all = [...document.querySelectorAll('body *')].filter((e) => e.offsetParent !== null && e.textContent.includes(text));
  if (!all.length) return null;
  const e = all[all.length - 1];
  const holder = e.closest('p, div, section, li') || e;
  const a = e.closest('a') || holder.querySelector('a[href]');
  const href = a ? a.getAttribute('href') : null;
  const target = href && href.startsWith('#') ? document.getElementById(href.slice(1)) : null;
  return { text: holder.textContent.trim(), href, targetExists: !!target };
}, EMPTY_REAL);

async function pageShowsEmptyReal(s) {
  const notice = await s.wait(`the page to say "${EMPTY_REAL}"`, emptyRealNotice, 8000);
  if (notice) s.check(notice.href && (notice.targetExists || !notice.href.startsWith('#')),
    `the notice "${notice.text}" has no link to the sensor list (href ${notice.href})`);
}

before(async () => {
  if (!programDir || !fs.existsSync(path.join(programDir, 'K418Monitor'))) throw new Error('K418_PROGRAM_DIR must name the built program folder');
  fs.mkdirSync(artifactDir, { recursive: true });
  if (await fetch(BASE + '/healthz').then(() => true, () => false)) throw new Error('port 8000 is already served by another program');

  work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'k418-journey-')));
  prog = new Program(programDir, work);
  const shipped = fs.readFileSync(path.join(sourceDir, 'config.yaml'), 'utf8');
  const cfg = shipped.replace(/(\n  real:\n    sampling:\n      period_s: )[\d.]+/, `$1${REAL_PERIOD}`);
  if (cfg === shipped) throw new Error('the shipped config.yaml has no real profile period where this test sets it');
  fs.writeFileSync(prog.config, cfg);
  fake = new FakeSensor();
  await prog.start();

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true, locale: 'fr-FR' });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(BASE + '/');
});

after(async () => {
  if (browser) await browser.close();
  if (prog) {
    await prog.stop('SIGINT', 10000);
    prog.endSimulators();
  }
  if (fake) await fake.shut();
  if (work) {
    if (failed) console.log(`# kept ${work} (monitor-*.out, K418Monitor.log, log/, config.yaml)`);
    else fs.rmSync(work, { recursive: true, force: true });
  }
});

step('1. start on the shipped configuration: simulated readings on the page, in /status and in the sim CSV', async (s) => {
  const st = await s.wait('three sensors online with readings in /status', async () => {
    const st = await status();
    return st.sensors.length === 3 && st.sensors.every((x) => x.online && x.points >= 2) && st;
  });
  s.must(st, '/status never showed the three shipped sensors online');
  s.check(st.mode === 'sim', `/status mode is ${st.mode}, expected sim`);
  s.check(st.period_s === 1, `/status period_s is ${st.period_s}, expected the shipped 1.0`);
  s.check(st.config_error === null, `/status config_error is ${brief(st.config_error)} for the shipped file, expected null`);

  // every row that /status counts is in the file, and the file has nothing else
  const csv = await s.wait('three rows in data_inclinos_sim.csv', () => { const c = readCsv(simCsv()); return c && c.rows.length >= 3 && c; });
  if (csv) {
    s.check(csv.header.join() === 'timestamp_iso,' + ['sensor1', 'sensor2', 'sensor3'].map((n) => `${n}_X,${n}_Y,${n}_temperature`).join(),
      `sim CSV header is ${csv.header.join()}`);
    const last = csv.rows[csv.rows.length - 1];
    s.check(last.length === csv.header.length && !last.includes('-999'), `the last sim row holds a gap or a wrong count of fields: ${last.join()}`);
    await s.wait('/status recording.rows_written to match the rows in the file', async () => {
      const w = (await status()).recording.rows_written;
      return w === dataRows(simCsv()).length;
    }, 5000);
  }
  s.check(dataRows(realCsv()).length === 0, 'data_inclinos_real.csv has rows in simulation');

  await page.locator('#stream-state', { hasText: 'connecté' }).waitFor();
  const shown = await s.wait('three cards on the page', async () => (await cards()).join() === 'sensor1,sensor2,sensor3', 8000);
  if (!shown) s.check(false, `the page shows the cards ${(await cards()).join()}`);
  await s.wait('three rows "en ligne" in the sensor table', async () =>
    (await page.$$eval('#sensor-table tbody tr', (rs) => rs.map((r) => r.dataset.sensor + ':' + r.dataset.state))).join(' ') ===
    'sensor1:ok sensor2:ok sensor3:ok', 8000);
  s.check(await page.textContent('#h-mode') === 'simulation', `the header says mode "${await page.textContent('#h-mode')}"`);
  s.check(await page.textContent('#h-period') === '1.0 s', `the header says period "${await page.textContent('#h-period')}"`);
  const rec = await page.textContent('#recording-state');
  s.check(/data_inclinos_sim\.csv$/.test(st.recording.file) && rec.startsWith('Enregistrement : ') && rec.includes('data_inclinos_sim.csv'),
    `the page says "${rec}" while /status records into ${st.recording.file}`);
  s.done();
});

step('2. a period changed from the page in simulation: readings and rows keep coming at the new period', async (s) => {
  const before = await status();
  const sources = Object.fromEntries(before.sensors.map((x) => [x.name, x.source]));
  await page.fill('#period-input', String(SIM_PERIOD));
  await page.click('#period-form button[type="submit"]');
  await page.locator('#period-out.ok, #period-out.refused, #period-out.failed').waitFor();
  const out = await page.textContent('#period-out');
  s.must(out === `Période enregistrée : ${SIM_PERIOD} s (acquisition redémarrée)`, `the page answered "${out}"`);
  const changedAt = Date.now() / 1000;
  const cur = (await getJson('/config/current')).body;
  s.check(cur.sampling && cur.sampling.period_s === SIM_PERIOD, `/config/current sampling is ${brief(cur.sampling)}`);
  s.check(/\n  sim:\n    sampling:\n      period_s: 0\.5\n/.test(fs.readFileSync(prog.config, 'utf8')), 'config.yaml does not hold the new sim period');

  // rows stamped after the change, one per 0.5 s instant
  const fresh = () => dataRows(simCsv()).filter((r) => epochOf(r[0]) > changedAt);
  const rows = await s.wait('four sim rows after the change', () => { const f = fresh(); return f.length >= 4 && f; }, 8000);
  const st = await status();
  if (!rows) {
    s.check(false, 'no reading after the change: ' + st.sensors.map((x) =>
      `${x.name} online=${x.online} points=${x.points} source=${x.source} last_error=${x.last_error}`).join('; '));
  } else {
    const gaps = rows.slice(1).map((r, i) => epochOf(r[0]) - epochOf(rows[i][0]));
    s.check(Math.abs(median(gaps) - SIM_PERIOD) < 0.15, `new rows come every ${median(gaps).toFixed(3)} s, expected ${SIM_PERIOD}`);
    s.check(rows.slice(1).every((r) => !r.includes('-999')), `a new row holds -999: ${rows.find((r) => r.includes('-999'))}`);
  }
  s.check(st.period_s === SIM_PERIOD && st.sensors.every((x) => x.online), `/status after the change: period ${st.period_s}, online ${st.sensors.map((x) => x.online)}`);
  // the restart kept the source of the start it replaced, and the cards say which
  for (const x of st.sensors) {
    s.check(x.source !== undefined && x.source === sources[x.name],
      `${x.name}: source ${x.source} after the restart, ${sources[x.name]} before`);
    const text = SOURCE_TEXT[x.source];
    if (text) {
      const has = await s.wait(`the card of ${x.name} to name its source`, async () => (await card(x.name).textContent()).includes(text), 5000);
      if (!has) s.check(false, `the card of ${x.name} does not say "${text}"`);
    }
  }
  await s.wait('the header to show the new period', async () => (await page.textContent('#h-period')) === `${SIM_PERIOD} s`, 5000);
  await s.wait('three rows "en ligne" in the sensor table', async () =>
    (await page.$$eval('#sensor-table tbody tr', (rs) => rs.map((r) => r.dataset.state))).join() === 'ok,ok,ok', 5000);
  s.done();
});

let realSince = 0;

step('3. a switch to real with the shipped empty real profile: no sensor, nothing recorded', async (s) => {
  const simRows = dataRows(simCsv()).length;
  await page.click('#mode-real');
  await page.locator('#mode-out.ok, #mode-out.refused, #mode-out.failed').waitFor();
  realSince = Date.now();
  const out = await page.textContent('#mode-out');
  s.check(out === `Mode real actif — période ${REAL_PERIOD} s — capteurs : aucun`, `the page answered "${out}"`);
  const st = await status();
  s.must(st.mode === 'real', `/status mode is ${st.mode}`);
  s.check(st.sensors.length === 0, `/status lists ${st.sensors.map((x) => `${x.name} (${x.addr}, source ${x.source})`).join(', ')} for an empty real profile`);
  await pageShowsEmptyReal(s);
  await s.wait('the page to show no card', async () => (await cards()).length === 0, 5000);
  s.check(await page.textContent('#h-mode') === 'réel', `the header says mode "${await page.textContent('#h-mode')}"`);
  const text = fs.readFileSync(prog.config, 'utf8');
  s.check(/^mode: real$/m.test(text), `config.yaml still says ${/^mode: .*$/m.exec(text)} after the switch`);
  s.check(fs.existsSync(prog.config + '.bak'), 'no config.yaml.bak beside the rewritten file');
  // Three real periods pass: any sensor would have given a row by then.
  await pause(Math.max(0, realSince + 3 * REAL_PERIOD * 1000 + 500 - Date.now()));
  const real = realFiles().map((f) => [path.basename(f), readCsv(f)]).filter(([, c]) => c.rows.length > 0);
  s.check(real.length === 0, 'rows recorded in real mode without a sensor: ' +
    real.map(([n, c]) => `${n}: ${c.rows.length} rows of the columns "${c.header.slice(1).join(',')}", first "${c.rows[0].join(',').slice(0, 100)}"`).join('; '));
  s.check(dataRows(simCsv()).length <= simRows + 1, 'the sim CSV grows in real mode');
  s.done();
});

step('4. a sensor without a port in real mode: refused, the page shows why, the file unchanged', async (s) => {
  const before = fs.readFileSync(prog.config, 'utf8');
  const r = await submitSensor('quai_sud', '192.168.1.50', 'XDR');
  const detail = r.body && r.body.detail;
  s.check(r.status === 400, `/config/sensor answered ${r.status} ${brief(r.body)} to "192.168.1.50"`);
  s.check(typeof detail === 'string' && /h[ôo]te:port|host:port/i.test(detail), `the refusal's text "${detail}" does not ask for host:port`);
  if (r.status === 400) {
    const shown = await s.wait('the refusal on the page', async () => (await page.textContent('#sensor-form-out')) === `Refusé (400) : ${detail}`, 5000);
    if (!shown) s.check(false, `the page shows "${await page.textContent('#sensor-form-out')}"`);
  }
  for (const address of ['', '192.168.1.50:']) {
    const d = await postJson('/config/sensor', { name: 'quai_sud', address, format: 'XDR' });
    s.check(d.status === 400, `/config/sensor answered ${d.status} ${brief(d.body)} to the address "${address}"`);
  }
  const after = fs.readFileSync(prog.config, 'utf8');
  s.check(after === before, 'config.yaml changed although the entry was refused');
  const cur = (await getJson('/config/current')).body;
  s.check(Array.isArray(cur.sensors) && cur.sensors.length === 0, `/config/current lists ${brief(cur.sensors)}`);
  s.check((await status()).sensors.length === 0, '/status lists a sensor after the refusal');
  if (after !== before) {
    // so that the later steps start from the file this step should have left
    fs.writeFileSync(prog.config, before);
    s.check(false, 'config.yaml put back as it was before this step, for the later steps');
  }
  s.done();
});

step('5. a stop and a restart: the same mode (real)', async (s) => {
  const inits = await pageInits();
  const ended = await prog.stop('SIGINT');
  s.check(ended.code === 0, `K418Monitor ended with ${brief(ended)} on SIGINT, expected status 0`);
  await prog.start();
  const st = await status();
  s.check(st.mode === 'real', `after the restart /status mode is ${st.mode}, expected real (config.yaml says ${/^mode: .*$/m.exec(fs.readFileSync(prog.config, 'utf8'))})`);
  if (await pageReconnected(s, inits)) {
    await s.wait('the page to say "réel"', async () => (await page.textContent('#h-mode')) === 'réel', 5000);
  }
  if (st.mode === 'real') {
    s.check(st.sensors.length === 0, `/status lists ${st.sensors.map((x) => x.name).join(', ')} after the restart`);
    await pageShowsEmptyReal(s);
  } else {
    // the later steps need real mode
    const r = await postJson('/mode/real', {});
    s.check(false, `switched to real by POST /mode/real (${r.status}) so that the later steps run`);
  }
  const real = realFiles().map((f) => [path.basename(f), readCsv(f)]).filter(([, c]) => c.rows.length > 0);
  s.check(real.length === 0, 'rows in the real files: ' + real.map(([n, c]) => `${n}: ${c.rows.length}, first "${c.rows[0].join(',').slice(0, 100)}"`).join('; '));
  s.done();
});

// Inserts alarm levels into the entry of `name` in the program's own
// layout of config.yaml ("- name: X" and its keys two columns further in).
function withAlarms(text, name, alarms) {
  const m = new RegExp(`^( *)- name: "?${name}"?$`, 'm').exec(text);
  if (!m) return null;
  const at = m.index + m[0].length;
  return text.slice(0, at) + `\n${m[1]}  alarms: ${alarms}` + text.slice(at);
}

// After a restart in a later step: real mode again, or the journey cannot go on.
async function ensureReal(s) {
  const st = await status();
  if (st.mode === 'real') return;
  const r = await postJson('/mode/real', {});
  s.check(false, `the restart came back in ${st.mode}; switched to real by POST /mode/real (${r.status}) to go on`);
}

const activeAlarm = async (quantity) => ((await getJson('/alarms')).body.alarms || [])
  .find((a) => a.sensor === 'quai_nord' && a.quantity === quantity);
const alarmLog = () => { const f = path.join(prog.logDir, 'alarms_real.csv'); return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : ''; };

step('6. a TCP sensor added, its levels set, an alarm driven, its port closed: "no data"', async (s) => {
  await fake.listen();
  const r = await submitSensor('quai_nord', `127.0.0.1:${fake.port}`, 'XDR');
  s.must(r.status === 200, `/config/sensor answered ${r.status} ${brief(r.body)}`);
  await page.locator('#sensor-form-out.ok', { hasText: 'Capteur quai_nord ajouté' }).waitFor();
  const xs = () => new Set(fake.replies.map((p) => p.x));
  const st = await s.wait('quai_nord online in /status', async () => { const x = sensorOf(await status(), 'quai_nord'); return x && x.online && x; }, 10000);
  s.must(st, `quai_nord never came online: ${brief(sensorOf(await status(), 'quai_nord'))}`);
  s.check(fake.replies.some((p) => p.line === st.last_raw), `/status last_raw "${st.last_raw}" is no reply of the sensor`);
  s.check(st.source === 'tcp' && st.synthetic !== true, `quai_nord: source ${st.source}, synthetic ${st.synthetic}`);
  const shown = await s.wait('the card of quai_nord with a reading of the sensor', async () => {
    const v = await card('quai_nord').locator('.v-x').textContent();
    return [...xs()].some((x) => v === x.toFixed(4) + '°');
  }, 8000);
  if (!shown) s.check(false, `the card shows X "${await card('quai_nord').locator('.v-x').textContent()}"`);
  if (!(await card('quai_nord').textContent()).includes(SOURCE_TEXT.tcp)) s.check(false, `the card of quai_nord does not say "${SOURCE_TEXT.tcp}"`);
  const rows = await s.wait('rows of quai_nord in data_inclinos_real.csv', () => {
    const c = readCsv(realCsv());
    return c && c.header.includes('quai_nord_X') && c.rows.length >= 3 && c;
  }, 8000);
  if (rows) {
    const bad = rows.rows.map((row) => named(rows.header, row)).filter((f) => !xs().has(Number(f.quai_nord_X)));
    s.check(bad.length === 0, `rows whose quai_nord_X is no reading of the sensor: ${bad.slice(0, 3).map(brief).join(' ')}`);
    s.check(rows.header.join() === 'timestamp_iso,quai_nord_X,quai_nord_Y,quai_nord_temperature', `real CSV header ${rows.header.join()}`);
  }

  // levels go into the file, read at the next start
  const inits = await pageInits();
  const ended = await prog.stop('SIGINT');
  s.check(ended.code === 0, `K418Monitor ended with ${brief(ended)} on SIGINT`);
  const edited = withAlarms(fs.readFileSync(prog.config, 'utf8'), 'quai_nord',
    '{temperature: {alert: 30, alarm: 40, hysteresis: 1}, no_data_periods: 3}');
  s.must(edited, `config.yaml has no entry "- name: quai_nord":\n${fs.readFileSync(prog.config, 'utf8')}`);
  fs.writeFileSync(prog.config, edited);
  await prog.start();
  await ensureReal(s);
  await pageReconnected(s, inits);
  await s.wait('quai_nord online after the restart', async () => { const x = sensorOf(await status(), 'quai_nord'); return x && x.online; }, 10000);

  for (const [temp, level, mark] of [[35, 'alert', 'ALERTE'], [45, 'alarm', 'ALARME']]) {
    fake.temp = temp;
    const a = await s.wait(`a temperature ${level} in /alarms`, async () => { const a = await activeAlarm('temperature'); return a && a.level === level && a; }, 8000);
    if (!a) continue;
    s.check(Math.abs(a.value - temp) < 1e-9, `the ${level} carries the value ${a.value}, the sensor says ${temp}`);
    const row = page.locator('#alarm-table tbody tr[data-key="quai_nord/temperature"]');
    const onPage = await s.wait(`the ${level} on the card and in the list`, async () =>
      (await card('quai_nord').getAttribute('data-level')) === level && (await row.getAttribute('data-level')) === level &&
      (await card('quai_nord').locator('.alarm-mark').textContent()).includes(mark), 8000);
    if (!onPage) s.check(false, `the page shows card level ${await card('quai_nord').getAttribute('data-level')}`);
    await s.wait(`the ${level} in alarms_real.csv`, () => alarmLog().split('\n').some((l) => l.includes('quai_nord') && l.includes('temperature') && l.includes(level)), 5000);
  }
  fake.temp = 20;
  await s.wait('the temperature alarm to end', async () => !(await activeAlarm('temperature')), 8000);

  await fake.shut();
  const nd = await s.wait('a "no data" alarm in /alarms', () => activeAlarm('no_data'), 10000);
  const down = sensorOf(await status(), 'quai_nord');
  s.check(!down.online, 'quai_nord still online with its port closed');
  s.check(NO_REPLY_CAUSES.includes(down.last_error), `last_error is ${brief(down.last_error)}, expected one of ${NO_REPLY_CAUSES.join(', ')}`);
  s.check(down.comms && down.comms.polls - down.comms.replies >= 3, `comms after the port closed: ${brief(down.comms)}`);
  if (nd) {
    const onPage = await s.wait('the "no data" alarm in the page\'s list', async () =>
      (await page.locator('#alarm-table tbody tr[data-key="quai_nord/no_data"]').count()) === 1, 8000);
    if (!onPage) s.check(false, 'the page lists no "no data" alarm for quai_nord');
    await s.wait('the "no data" alarm in alarms_real.csv', () => alarmLog().split('\n').some((l) => l.includes('quai_nord') && l.includes('no_data')), 5000);
  }
  if (down.last_error) {
    const shown = await s.wait('the cause in the sensor table', async () => (await tableRow('quai_nord').locator('.error').textContent()) === (await status()).sensors.find((x) => x.name === 'quai_nord').last_error, 5000);
    if (!shown) s.check(false, `the sensor table shows "${await tableRow('quai_nord').locator('.error').textContent()}"`);
  }
  s.done();
});

let rowsAfterStop = 0;

step('7. a polite quit while the CSV is locked: every row is in the file after the end', async (s) => {
  await fake.listen();
  await s.wait('quai_nord online again', async () => { const x = sensorOf(await status(), 'quai_nord'); return x && x.online; }, 10000);
  const stream = subscribe();
  let lock = null;
  let released = false;
  try {
    await until('points of quai_nord on the stream', () => stream.points.filter((p) => p.sensor === 'quai_nord').length >= 2, 10000);
    lock = await holdLock(realCsv());
    const rowsAtLock = dataRows(realCsv()).length;
    const held = await s.wait('/status to say the rows wait', async () => {
      const r = (await status()).recording;
      return r.held_up && r.rows_queued >= 2 && r;
    }, 8000);
    if (held) {
      const shown = await s.wait('the page to say the rows wait', async () =>
        (await page.textContent('#recording-state')).startsWith('Enregistrement en attente'), 5000);
      if (!shown) s.check(false, `the page says "${await page.textContent('#recording-state')}"`);
    }
    s.check(dataRows(realCsv()).length === rowsAtLock, 'rows were appended through the lock');
    prog.proc.kill('SIGTERM');
    // the file stays locked a moment after the request to quit, well within the stop's bound
    await pause(1000);
    await lock.release();
    released = true;
    const ended = await prog.waitEnd(15000);
    s.check(ended.code === 0, `K418Monitor ended with ${brief(ended)} on SIGTERM, expected status 0`);
  } finally {
    if (lock && !released) await lock.release();
    stream.close();
  }

  const csv = readCsv(realCsv());
  rowsAfterStop = csv.rows.length;
  const seen = stream.points.filter((p) => p.sensor === 'quai_nord');
  const inFile = new Set(csv.rows.map((r) => Number(named(csv.header, r).quai_nord_X)));
  const lost = seen.filter((p) => !inFile.has(p.x));
  s.check(lost.length === 0, `${lost.length} of the ${seen.length} readings streamed before the quit are not in the file` +
    (lost.length ? ` (first lost: X ${lost[0].x} at ${new Date(lost[0].ts * 1000).toISOString()})` : ''));
  const stamps = csv.rows.map((r) => r[0]);
  s.check(new Set(stamps).size === stamps.length, 'two rows with the same instant');
  const malformed = csv.rows.filter((r) => r.length !== csv.header.length);
  s.check(malformed.length === 0, `rows of the wrong width: ${malformed.slice(0, 2).map((r) => r.join()).join(' | ')}`);
  const log = fs.existsSync(prog.launcherLog) ? fs.readFileSync(prog.launcherLog, 'utf8') : '';
  const asked = log.lastIndexOf('arrêt demandé (');
  const stopped = log.search(/: arrêté\s*$/m) >= 0 ? [...log.matchAll(/: arrêté\s*$/gm)].pop().index : -1;
  s.check(asked >= 0 && stopped > asked, 'K418Monitor.log does not say "arrêt demandé (…)" then "arrêté"');
  const errors = log.slice(Math.max(0, asked)).split('\n').filter((l) => / ERROR /.test(l));
  s.check(errors.length === 0, `the stop logged: ${errors.join(' | ')}`);
  s.done();
});

step("8. today's ZIP, from the page and the routes, holds every row of the real files", async (s) => {
  const inits = await pageInits();
  await prog.start();
  await ensureReal(s);
  await s.wait('a new real row after the restart', () => dataRows(realCsv()).length > rowsAfterStop, 10000);
  await pageReconnected(s, inits);
  // what the files hold before the downloads start
  const files = realFiles().map((f) => readCsvText(fs.readFileSync(f, 'utf8')));
  const rows = readCsv(realCsv()).rows;
  const day = rows[rows.length - 1][0].slice(0, 10);
  const expected = new Map();
  for (const f of files) {
    if (!f.header.includes('quai_nord_X')) continue;
    for (const r of f.rows) if (r[0].startsWith(day)) expected.set(r[0], named(f.header, r).quai_nord_X);
  }
  s.must(expected.size > 0, `no real row dated ${day}`);

  const judge = (label, buf) => {
    let entries;
    try { entries = readZip(buf); } catch (e) { s.check(false, `${label}: ${e.message}`); return; }
    const got = new Map();
    for (const [name, data] of Object.entries(entries)) {
      if (!name.endsWith('.csv')) continue;
      const c = readCsvText(data.toString('utf8'));
      if (!c.header.includes('quai_nord_X')) continue;
      for (const r of c.rows) got.set(r[0], named(c.header, r).quai_nord_X);
    }
    const missing = [...expected].filter(([t, x]) => got.get(t) === undefined || Number(got.get(t)) !== Number(x));
    s.check(missing.length === 0, `${label} (entries ${Object.keys(entries).join(', ')}): ${missing.length} of ${expected.size} rows of ${day} ` +
      `missing or different${missing.length ? `, first ${missing[0][0]}` : ''}`);
  };

  for (const [label, route] of [['/download', `/download/${day}`], ['/logs/zip', `/logs/zip?from=${day}&to=${day}`]]) {
    const res = await fetch(BASE + route);
    const buf = Buffer.from(await res.arrayBuffer());
    if (s.check(res.status === 200 && (res.headers.get('content-type') || '').includes('zip'),
      `${route} answered ${res.status} ${res.headers.get('content-type')}: ${buf.toString('utf8').slice(0, 200)}`)) judge(route, buf);
  }

  // the same two from the page's buttons
  await page.check('#dl-date-kind');
  await page.fill('#dl-date', day);
  const pageDownload = async (label, out, name) => {
    const got = await Promise.race([
      page.waitForEvent('download', { timeout: 15000 }).then((d) => ({ d })),
      page.locator(`${out}.refused`).waitFor({ timeout: 15000 }).then(() => ({})),
    ]).catch((e) => ({ e }));
    if (!got.d) {
      s.check(false, `${label}: no download; the page says "${await page.textContent(out)}"`);
      return;
    }
    s.check(got.d.suggestedFilename() === name, `${label}: the file is named ${got.d.suggestedFilename()}, expected ${name}`);
    judge(label, fs.readFileSync(await got.d.path()));
    await s.wait(`${label}: the page to say it was downloaded`, async () => (await page.textContent(out)).startsWith('Téléchargé : ' + name), 5000);
  };
  let pending = pageDownload('the page\'s one-day download', '#dl-day-out', `logs_${day}.zip`);
  await page.click('#dl-day button[type="submit"]');
  await pending;
  await page.fill('#dl-from', day);
  await page.fill('#dl-to', day);
  pending = pageDownload('the page\'s ZIP of a range', '#dl-range-out', `logs_${day}_au_${day}.zip`);
  await page.click('#dl-zip');
  await pending;
  s.done();
});

step('over the whole journey: no error in the page', async (s) => {
  s.check(pageErrors.length === 0, `page errors: ${pageErrors.join(' | ')}`);
  s.done();
});
