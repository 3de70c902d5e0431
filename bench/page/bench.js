// The page against the real K418Monitor, in headless Chromium.
//
// The program runs in a temporary folder with its own configuration, polling
// three fake sensors (TCP servers in this script answering the line protocol
// in the XDR format) at a 1 ms period. Each sensor answers its first
// --points polls at once, which fills the ring buffers with 3 x 172,800
// points in about three minutes; from then on it answers at the real rate
// (one reply per --real-period-s), so the stream carries what a site sends.
// The page then connects and gets the real snapshot of 3 x 172,800 points.
//
// Measured in the page (the page's own work, with no polling from here while
// a figure is taken): the first draw, main-thread time from the CDP
// Performance.getMetrics counters (TaskDuration, ScriptDuration,
// LayoutDuration) over a window of live points in the 5 min and 24 h views,
// long tasks (PerformanceObserver 'longtask') and requestAnimationFrame
// deltas. The baseline is bare uPlot in a page of the same origin: it reads
// the same /stream of the same program, parses the same JSON, and batches
// appends as the page does (one animation frame per batch, a chart redrawn
// at most once per pixel of time and at most every 5 s, the live edge moved
// once a second when it moved by a pixel). Printed side by side with the
// ratio page / baseline.
//
// The history view: a one-year CSV at 1 s for 3 sensors (the history
// benchmark's fixture) is hard-linked into the program's log folder as the "sim"
// file; the page's history view asks for the year; printed: time to answer
// (the page's resource timing), window.k418Stats.historyDrawMs (the page's
// own figure, taken before uPlot's deferred draw), and, measured from
// outside, answer received to last history chart drawn.
//
// Then, as a diagnosis, a Chromium trace per view (--trace-s): self time per
// event on the renderer's main thread (Paint, Commit, Layout...), its tasks
// by what they ran and, with --invalidations, what asked for style, layout
// and paint again; the same for bare uPlot. --before DIR measures the page
// from DIR (its index.html and static/, e.g. `git archive` of an older
// commit's web/) in the same run, printed beside the page served.
//
//   node bench.js --program BUILD --fixture FILE [--points N] [--window-s S]
//                 [--frames-s S] [--profile-s S] [--settle-s S] [--real-period-s S]
//                 [--trace-s S] [--invalidations] [--before DIR]
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
// playwright-core and the harness come from the browser tests' folder.
const { BASE, until, startMonitor, stopMonitor, launchChromium } = require('../../tests/browser/harness.js');

const args = process.argv.slice(2);
const arg = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const programDir = path.resolve(arg('--program', '.'));
const fixture = arg('--fixture', '');
const POINTS = Number(arg('--points', 172800));
const FILL_PERIOD = Number(arg('--fill-period-s', 0.001));
const REAL_PERIOD = Number(arg('--real-period-s', 0.5));
const WINDOW_S = Number(arg('--window-s', 40));
const FRAMES_S = Number(arg('--frames-s', 15));
const PROFILE_S = Number(arg('--profile-s', 10));
// Until the 5 min view holds live points only, as on a site after 24 h.
const SETTLE_S = Number(arg('--settle-s', 300));
// Seconds of a Chromium trace in each view (where the main thread goes,
// painting included); 0: none.
const TRACE_S = Number(arg('--trace-s', 8));
// With the trace: what invalidated style, layout and paint (a diagnosis
// that slows the page down).
const INVALIDATIONS = args.includes('--invalidations');
// A folder with another version of the page (index.html, static/): measured
// in the same run as the page served, for a before/after on the same load.
const BEFORE = arg('--before', '');
const VERSION = 'pagebench-1';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');
const ms = (v) => (v == null || !isFinite(v) ? '—' : v.toFixed(1) + ' ms');
const ratio = (a, b) => (b > 0 && isFinite(a) ? (a / b).toFixed(2) : '—');
// a / b, or NaN when either figure is missing.
const ratioOf = (a, b) => (isFinite(a) && isFinite(b) && a >= 0 && b > 0 ? a / b : NaN);
// A goal's line from this run's figures; a missing figure is never met.
function goal(what, value, less, bound, unit = '') {
  const op = less ? '<' : '<=';
  if (value == null || !isFinite(value)) return console.log(`goal ${what} ${op} ${bound}${unit}: not measured, NOT met`);
  const met = less ? value < bound : value <= bound;
  console.log(`goal ${what} ${op} ${bound}${unit}: ${Number(value.toPrecision(3))}${unit} ${met ? 'met' : 'NOT met'}`);
}

// Busy and total jiffies of the given cores, from /proc/stat.
function cpuTimes(cores) {
  const out = { busy: 0, total: 0 };
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = /^cpu(\d+) (.*)$/.exec(line);
    if (!m || !cores.includes(Number(m[1]))) continue;
    const v = m[2].trim().split(/\s+/).map(Number);
    const idle = v[3] + v[4];
    const total = v.slice(0, 8).reduce((a, b) => a + b, 0);
    out.busy += total - idle;
    out.total += total;
  }
  return out;
}
function allowedCores() {
  const list = fs.readFileSync('/proc/self/status', 'utf8').match(/Cpus_allowed_list:\s*(\S+)/)[1];
  const cores = [];
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let c = a; c <= (b === undefined ? a : b); c++) cores.push(c);
  }
  return { list, cores };
}
const busyPct = (a, b) => ((100 * (b.busy - a.busy)) / Math.max(1, b.total - a.total)).toFixed(0) + ' %';

// ------------------------------------------------------------ fake sensors

function fixed(v, d) { return v.toFixed(d); }

// One XDR sensor: the first `fill` polls answered at once, then one reply per
// real period on a fixed grid (the program waits for it: its read limit is 2.5 s).
function startSensor(index, fill, realPeriodS) {
  const st = { replies: 0, nextAt: 0 };
  const serial = 'N' + (0x1a2b + index).toString(16).toUpperCase();
  const line = () => {
    const t = st.replies / 10;
    const x = 0.15 * Math.sin(t / 5 + index), y = 0.15 * Math.cos(t / 7 + index), temp = 25 + 2 * Math.sin(t / 60);
    return `$IIXDR,A,${fixed(y, 6)},D,N,A,${fixed(x, 6)},D,E,C,${fixed(temp, 3)},C,T-${serial}*00\r\n`;
  };
  const server = net.createServer((sock) => {
    let buf = '';
    sock.setNoDelay(true);
    sock.on('data', (d) => {
      buf += d.toString('latin1');
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const cmd = buf.slice(0, i).trim();
        buf = buf.slice(i + 1);
        if (cmd !== '*9900XY') continue;  // the format selection has no answer
        if (st.replies < fill) {
          st.replies++;
          sock.write(line());
          st.nextAt = Date.now() + realPeriodS * 1000;
        } else {
          const now = Date.now();
          const at = Math.max(now, st.nextAt);
          st.nextAt = at + realPeriodS * 1000;
          setTimeout(() => { st.replies++; if (!sock.destroyed) sock.write(line()); }, at - now);
        }
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, st })));
}

// ----------------------------------------------------------------- program

const config = (ports) => `version: "${VERSION}"
mode: real
profiles:
  sim:
    sampling:
      period_s: 1.0
    serial:
      mode: sim
      sensors: []
  real:
    sampling:
      period_s: ${FILL_PERIOD}
    serial:
      mode: raw_tcp
      sensors:
${ports.map((p, i) => `        - name: sensor${i + 1}\n          address: "127.0.0.1:${p}"\n          format: XDR`).join('\n')}
logging:
  directory: ./log
`;

async function getJson(p) {
  const res = await fetch(BASE + p);
  return res.json();
}

async function startProgram(work, ports) {
  fs.writeFileSync(path.join(work, 'config.yaml'), config(ports));
  fs.mkdirSync(path.join(work, 'log'));
  // A hard link: the program reads no file whose real path lies outside its
  // logging folder (a copy where the two folders are on other file systems).
  if (fixture) {
    const dest = path.join(work, 'log', 'data_inclinos_sim.csv');
    try { fs.linkSync(path.resolve(fixture), dest); } catch { fs.copyFileSync(path.resolve(fixture), dest); }
  }
  return startMonitor({ programDir, work, version: VERSION, xdgOpen: '#!/bin/sh\n' });
}

// ------------------------------------------------------------ in the page

// Installed before any script of a page: long tasks, animation frame deltas,
// the time each EventSource is made, and the draws of history charts (uPlot
// wrapped as it is defined: the page has no hook after its deferred draw).
function instrument() {
  window.bench = { long: [], frames: [], esAt: 0, historyDrawAt: 0 };
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.bench.long.push(e.duration); })
    .observe({ type: 'longtask', buffered: true });
  // Only while asked: a frame loop makes the browser paint every frame,
  // which would count in the main-thread figures.
  let last = 0;
  const frame = (t) => {
    if (!window.bench.framesOn) { last = 0; return; }
    if (last) window.bench.frames.push(t - last);
    last = t;
    requestAnimationFrame(frame);
  };
  window.bench.startFrames = () => { window.bench.frames.length = 0; window.bench.framesOn = true; requestAnimationFrame(frame); };
  const ES = window.EventSource;
  window.EventSource = class extends ES {
    constructor(...a) { super(...a); window.bench.esAt = performance.now(); }
  };
  let U;
  Object.defineProperty(window, 'uPlot', {
    configurable: true,
    get: () => U,
    set: (Orig) => {
      U = class extends Orig {
        constructor(opts, data, target) {
          if (target && target.closest && target.closest('#history-charts')) {
            opts.hooks = opts.hooks || {};
            opts.hooks.draw = (opts.hooks.draw || []).concat(() => { window.bench.historyDrawAt = performance.now(); });
          }
          super(opts, data, target);
        }
      };
    },
  });
}

async function metrics(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

function pct(list, p) {
  if (!list.length) return NaN;
  const s = list.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}

// The page's work over the next WINDOW_S seconds, nothing asked of it
// meanwhile; then the animation frame deltas over the next FRAMES_S seconds.
async function overWindow(page, cdp, countFn) {
  await page.evaluate(() => { window.bench.long.length = 0; });
  const [p0, d0] = await page.evaluate(countFn);
  const m0 = await metrics(cdp);
  await sleep(WINDOW_S * 1000);
  const m1 = await metrics(cdp);
  const [p1, d1] = await page.evaluate(countFn);
  const long = await page.evaluate(() => window.bench.long.slice());
  await page.evaluate(() => window.bench.startFrames());
  await sleep(FRAMES_S * 1000);
  const frames = await page.evaluate(() => { window.bench.framesOn = false; return window.bench.frames.slice(); });
  const d = (k) => (m1[k] - m0[k]) * 1000;
  return {
    points: p1 - p0, draws: d1 - d0,
    task: d('TaskDuration'), script: d('ScriptDuration'), layout: d('LayoutDuration'),
    style: d('RecalcStyleDuration'),
    long, frameP50: pct(frames, 0.5), frameP99: pct(frames, 0.99),
    frameMax: frames.length ? Math.max(...frames) : NaN, frames: frames.length,
  };
}

// Where the page's main thread spends its time: a CPU profile of S seconds,
// the functions with the most self time (a diagnosis, after the figures).
async function profileTop(cdp, seconds, n = 8) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 250 });
  await cdp.send('Profiler.start');
  await sleep(seconds * 1000);
  const { profile } = await cdp.send('Profiler.stop');
  const byId = new Map(profile.nodes.map((nd) => [nd.id, nd]));
  const self = new Map();
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url ? path.basename(f.url) + ':' + (f.lineNumber + 1) : ''}`.trim();
    self.set(key, (self.get(key) || 0) + (profile.timeDeltas[i] || 0) / 1000);
  });
  return [...self.entries()].filter(([k]) => k !== '(idle)' && k !== '(program)').sort((a, b) => b[1] - a[1]).slice(0, n);
}

// A trace of S seconds of the page's renderer: self time per event name on
// its main thread, and the raster and compositor threads' busy time, per
// second (a diagnosis: Paint, PrePaint, CompositeLayers, RasterTask...).
async function traceTop(cdp, seconds, n = 12) {
  const events = [];
  const onData = (e) => { for (const v of e.value) events.push(v); };
  cdp.on('Tracing.dataCollected', onData);
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  const categories = 'devtools.timeline,disabled-by-default-devtools.timeline' +
    (INVALIDATIONS ? ',disabled-by-default-devtools.timeline.invalidationTracking' : '');
  await cdp.send('Tracing.start', { categories, transferMode: 'ReportEvents' });
  await sleep(seconds * 1000);
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', onData);
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(e.pid + ':' + e.tid, e.args.name);
  // the renderer: the process whose main thread ran the page's timers and frames
  const counts = new Map();
  for (const e of events) {
    if (names.get(e.pid + ':' + e.tid) === 'CrRendererMain' && e.ph === 'X') counts.set(e.pid, (counts.get(e.pid) || 0) + 1);
  }
  const pid = [...counts.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  const byThread = new Map();
  for (const e of events) {
    if (e.pid !== pid || e.ph !== 'X' || !(e.dur >= 0)) continue;
    const k = e.tid;
    if (!byThread.has(k)) byThread.set(k, []);
    byThread.get(k).push(e);
  }
  const self = new Map(), busy = new Map(), count = new Map(), kinds = new Map();
  const add = (m, k, v) => m.set(k, (m.get(k) || 0) + v);
  for (const [tid, list] of byThread) {
    const tname = (names.get(pid + ':' + tid) || String(tid)).replace(/\d+$/, '');
    const main = tname === 'CrRendererMain';
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    // nested events: a parent's self time is its duration less its children's
    const stack = [];
    const pop = () => {
      const it = stack.pop();
      add(self, it.key, it.dur - it.child);
      add(count, it.key, 1);
      // the main thread's tasks by what they ran (the names of their children)
      if (main && !stack.length) add(kinds, [...it.kids].sort().join('+') || '(nothing traced)', it.dur);
    };
    for (const e of list) {
      while (stack.length && stack[stack.length - 1].end <= e.ts) pop();
      const top = stack[stack.length - 1];
      if (top) top.child += Math.min(e.dur, top.end - e.ts);
      else add(busy, tname, e.dur);
      if (stack.length === 1) stack[0].kids.add(e.name);
      stack.push({ end: e.ts + e.dur, child: 0, dur: e.dur, key: main ? e.name : `${tname}: ${e.name}`, kids: new Set() });
    }
    while (stack.length) pop();
  }
  const perS = (us) => us / 1000 / seconds;
  // what asked for style, layout and paint again: element and reason
  const inval = new Map();
  for (const e of events) {
    if (e.pid !== pid || !/InvalidationTracking$/.test(e.name)) continue;
    const d = (e.args && e.args.data) || {};
    const k = `${e.name.replace('InvalidationTracking', '')} ${d.nodeName || ''} ${d.reason || d.invalidationSet || ''}`.trim();
    inval.set(k, (inval.get(k) || 0) + 1);
  }
  return {
    top: [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => [k, perS(v), count.get(k) / seconds]),
    busy: [...busy.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => [k, perS(v)]),
    inval: [...inval.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([k, v]) => [k, v / seconds]),
    kinds: [...kinds.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => [k, perS(v)]),
  };
}

function printTrace(title, t) {
  console.log(`${title}, Chromium trace over ${TRACE_S} s, self time per second (diagnosis):`);
  console.log('  threads busy: ' + t.busy.map(([k, v]) => `${k} ${v.toFixed(1)} ms/s`).join(', '));
  for (const [k, v, c] of t.top) console.log(`  ${v.toFixed(2).padStart(8)} ms/s  ${c.toFixed(1).padStart(6)}/s  ${k}`);
  if (t.inval.length) console.log('  invalidations per second: ' + t.inval.map(([k, v]) => `${k} ${v.toFixed(1)}`).join('; '));
  console.log('  main thread tasks by what they ran:');
  for (const [k, v] of t.kinds) console.log(`  ${v.toFixed(2).padStart(8)} ms/s  ${k.slice(0, 110)}`);
}

// Bare uPlot over the same stream: the same parse, the same columns, the
// same chart shape and the same batching of appends as the page.
function baselineScript(width) {
  const DAY_S = 86400;
  const st = window.baseStats = { initAt: 0, firstDrawAt: 0, points: 0, draws: 0 };
  const view = window.baseView = { span: 300 };
  const series = new Map();
  let offset = 0, queued = false, timer = 0;
  const now = () => Date.now() / 1000 + offset;
  const range = () => { const max = now(); return { min: max - view.span, max }; };
  const spp = (s, r) => (r.max - r.min) / Math.max(1, s.u.bbox.width / uPlot.pxRatio);
  const num = (v) => (typeof v === 'number' && isFinite(v) ? v : null);
  function apply(s) {
    if (s.dirty) { s.dirty = false; s.u.setData(s.data, false); }
    const r = range();
    s.drawnAt = performance.now();
    s.drawnMax = r.max;
    s.u.setScale('x', r);
  }
  window.baseApplyAll = () => { for (const s of series.values()) apply(s); };
  function drawDirty() {
    queued = false;
    const t0 = performance.now(), r = range();
    let wait = Infinity;
    for (const s of series.values()) {
      if (!s.dirty) continue;
      const gap = Math.min(5000, 1000 * spp(s, r)), since = t0 - s.drawnAt;
      if (since >= gap) apply(s); else wait = Math.min(wait, gap - since);
    }
    if (wait < Infinity && !timer) timer = setTimeout(() => { timer = 0; queue(); }, wait);
  }
  function queue() { if (!queued) { queued = true; requestAnimationFrame(drawDirty); } }
  const es = new EventSource('/stream');
  es.addEventListener('init', (ev) => {
    if (series.size) return;
    st.initAt = performance.now();
    const d = JSON.parse(ev.data);
    const box = document.getElementById('c');
    for (const name of Object.keys(d.buffers || {}).sort()) {
      const list = d.buffers[name];
      const t = [], x = [], y = [], temp = [];
      for (const p of list) { t.push(p.t); x.push(num(p.x)); y.push(num(p.y)); temp.push(num(p.temp)); }
      const s = { name, data: [t, x, y, temp], dirty: false, drawnAt: 0, drawnMax: 0 };
      const r = range();
      const div = document.createElement('div');
      box.append(div);
      s.u = new uPlot({
        width, height: 150,
        scales: { x: { time: true, auto: false, range: (u, a, b) => [a, b], ...r } },
        series: [{}, { stroke: '#1f77b4', width: 1 }, { stroke: '#d62728', width: 1 }, { stroke: '#2ca02c', show: false }],
        hooks: { draw: [() => { st.draws++; if (!st.firstDrawAt) st.firstDrawAt = performance.now(); }] },
      }, s.data, div);
      series.set(name, s);
    }
  });
  es.addEventListener('point', (ev) => {
    const d = JSON.parse(ev.data);
    const s = series.get(String(d.sensor));
    if (!s) return;
    const t = s.data[0];
    if (t.length && d.ts <= t[t.length - 1]) return;
    offset = d.ts - Date.now() / 1000;
    s.data[0].push(d.ts); s.data[1].push(num(d.x)); s.data[2].push(num(d.y)); s.data[3].push(num(d.temp));
    while (t.length && t[0] < t[t.length - 1] - DAY_S) for (const c of s.data) c.shift();
    s.dirty = true;
    st.points++;
    queue();
  });
  es.addEventListener('keepalive', (ev) => { const d = JSON.parse(ev.data); if (num(d.ts) != null) offset = d.ts - Date.now() / 1000; });
  setInterval(() => {
    const r = range();
    for (const s of series.values()) if (r.max - s.drawnMax >= spp(s, r)) apply(s);
  }, 1000);
}

// The page's figures: its first draw, a window of live points in the 5 min
// view, then in the 24 h view, with a CPU profile and traces. With
// from: the page's own files (index.html, static/) answered from that folder.
async function measurePage(browser, errors, from) {
  const { page, cdp } = await newPage(browser, errors);
  if (from) {
    await page.route((u) => u.origin === BASE && (u.pathname === '/' || u.pathname.startsWith('/static/')), (r) => {
      const u = new URL(r.request().url());
      const file = path.join(from, u.pathname === '/' ? 'index.html' : u.pathname);
      if (!u.pathname.startsWith('/static/vendor/') && fs.existsSync(file)) {
        const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.css') ? 'text/css' : file.endsWith('.svg') ? 'image/svg+xml' : 'text/html';
        return r.fulfill({ contentType: type, body: fs.readFileSync(file) });
      }
      return r.continue();
    });
  }
  await page.goto(BASE + '/');
  await page.waitForFunction(() => window.k418Stats.firstDrawAt > 0, null, { timeout: 120000, polling: 500 });
  const first = await page.evaluate(() => ({ ...window.k418Stats, esAt: window.bench.esAt, long: window.bench.long.slice(),
    width: document.querySelector('.sensor-card .chart').clientWidth }));
  await sleep(3000);
  const page5 = await overWindow(page, cdp, () => [window.k418Stats.points, window.k418Stats.draws]);
  const trace5 = TRACE_S > 0 ? await traceTop(cdp, TRACE_S) : null;
  await page.click('label[for="win-86400"]');
  await sleep(1000);  // the switch itself redraws every chart over the whole day
  const page24 = await overWindow(page, cdp, () => [window.k418Stats.points, window.k418Stats.draws]);
  const trace24 = TRACE_S > 0 ? await traceTop(cdp, TRACE_S) : null;
  const top24 = PROFILE_S > 0 ? await profileTop(cdp, PROFILE_S) : [];
  const counters = await page.evaluate(() => window.k418Stats);
  await page.close();
  return { first, page5, page24, trace5, trace24, top24, counters };
}

async function newPage(browser, errors) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'fr-FR' });
  page.on('pageerror', (e) => errors.push(e.message));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.addInitScript(instrument);
  return { page, cdp };
}

// The page's history view asked for the whole fixture year.
async function historyYear(page) {
  await page.fill('#hist-from', '2025-01-01');
  await page.fill('#hist-to', '2025-12-31');
  await page.selectOption('#hist-mode', 'sim');
  const before = await page.evaluate(() => window.bench.historyDrawAt);
  const answer = page.waitForResponse((r) => r.url().includes('/history?'), { timeout: 120000 });
  await page.click('#history-form button[type="submit"]');
  await answer;
  await page.waitForFunction((b) => window.bench.historyDrawAt > b && window.k418Stats.historyDrawMs != null &&
    document.getElementById('history-out').classList.contains('ok'), before, { timeout: 60000, polling: 250 });
  await sleep(300);  // the last of the three charts' deferred draws
  return page.evaluate(() => {
    const e = performance.getEntriesByType('resource').filter((r) => r.name.includes('/history?')).pop();
    return {
      answerMs: e.responseEnd - e.startTime, bytes: e.encodedBodySize,
      pageDrawMs: window.k418Stats.historyDrawMs,
      toLastDraw: window.bench.historyDrawAt - e.responseEnd,
      out: document.getElementById('history-out').textContent,
    };
  });
}

function row(label, page, base, unit = 'ms') {
  const f = unit === 'ms' ? ms : (v) => v.toFixed(2);
  console.log(`  ${label.padEnd(44)} ${f(page).padStart(10)} ${f(base).padStart(10)} ${ratio(page, base).padStart(7)}`);
}

function printWindow(title, p, b) {
  console.log(`${title}: ${WINDOW_S} s of live points (page ${p.points}, baseline ${b.points} points;` +
              ` chart draws page ${p.draws}, baseline ${b.draws})`);
  console.log(`  ${''.padEnd(44)} ${'page'.padStart(10)} ${'bare uPlot'.padStart(10)} ${'ratio'.padStart(7)}`);
  row('main thread per second (TaskDuration)', p.task / WINDOW_S, b.task / WINDOW_S);
  row('  of which script (ScriptDuration) per s', p.script / WINDOW_S, b.script / WINDOW_S);
  row('  of which layout (LayoutDuration) per s', p.layout / WINDOW_S, b.layout / WINDOW_S);
  row('  of which style (RecalcStyleDuration) per s', p.style / WINDOW_S, b.style / WINDOW_S);
  row('main thread per append', p.task / Math.max(1, p.points), b.task / Math.max(1, b.points));
  console.log(`  then ${FRAMES_S} s with a requestAnimationFrame loop (page ${p.frames}, baseline ${b.frames} frames):`);
  row('animation frame delta p50', p.frameP50, b.frameP50);
  row('animation frame delta p99', p.frameP99, b.frameP99);
  row('animation frame delta max', p.frameMax, b.frameMax);
  console.log(`  long tasks (>= 50 ms): page ${p.long.length}${p.long.length ? ' (longest ' + ms(Math.max(...p.long)) + ')' : ''},` +
              ` baseline ${b.long.length}${b.long.length ? ' (longest ' + ms(Math.max(...b.long)) + ')' : ''}`);
}

(async () => {
  const { list, cores } = allowedCores();
  const idle0 = cpuTimes(cores);
  await sleep(2000);
  const run0 = cpuTimes(cores);
  console.log(`load average at start: ${load()}; cores ${list}, busy before the run (others' work): ${busyPct(idle0, run0)}`);
  const sensors = [];
  for (let i = 0; i < 3; i++) sensors.push(await startSensor(i, POINTS, REAL_PERIOD));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'k418-pagebench-'));
  let prog, browser, ok = false;
  const errors = [];
  try {
    const t0 = Date.now();
    prog = await startProgram(work, sensors.map((s) => s.server.address().port));
    await until('the buffers to fill', async () => {
      const st = await getJson('/status');
      return st.sensors.length === 3 && st.sensors.every((s) => s.points >= POINTS);
    }, POINTS * FILL_PERIOD * 1000 * 4 + 60000, 1000);
    const filledAt = Date.now();
    console.log(`buffers filled: 3 x ${POINTS} points in ${((filledAt - t0) / 1000).toFixed(1)} s` +
                ` (period ${FILL_PERIOD} s), then one reply per ${REAL_PERIOD} s per sensor; load ${load()}`);

    browser = await launchChromium();

    // While the 5 min window fills with live points: the history view, in a
    // page of its own (which also holds the live charts, as an operator's does).
    let hist = [];
    if (fixture) {
      const { page } = await newPage(browser, errors);
      await page.goto(BASE + '/');
      await page.waitForFunction(() => window.k418Stats.firstDrawAt > 0, null, { timeout: 120000, polling: 500 });
      await sleep(2000);
      for (let i = 0; i < 2; i++) hist.push(await historyYear(page));
      await page.close();
    }
    const wait = filledAt + SETTLE_S * 1000 - Date.now();
    if (wait > 0) await sleep(wait);

    // The page (and the other version of it, when asked).
    const mine = await measurePage(browser, errors, '');
    const before = BEFORE ? await measurePage(browser, errors, BEFORE) : null;
    const { first, page5, page24 } = mine;

    // The baseline, on the same origin (a page the program does not have, answered here).
    const b = await newPage(browser, errors);
    await b.page.route(BASE + '/bench-blank', (r) => r.fulfill({ contentType: 'text/html',
      body: `<!doctype html><html><head><link rel="stylesheet" href="/static/vendor/uPlot.min.css"></head><body><div id="c"></div></body></html>` }));
    await b.page.goto(BASE + '/bench-blank');
    await b.page.addScriptTag({ url: BASE + '/static/vendor/uPlot.iife.min.js' });
    await b.page.evaluate(baselineScript, first.width);
    await b.page.waitForFunction(() => window.baseStats.firstDrawAt > 0, null, { timeout: 120000, polling: 500 });
    const bfirst = await b.page.evaluate(() => ({ ...window.baseStats, long: window.bench.long.slice() }));
    await sleep(3000);
    const base5 = await overWindow(b.page, b.cdp, () => [window.baseStats.points, window.baseStats.draws]);
    const btrace5 = TRACE_S > 0 ? await traceTop(b.cdp, TRACE_S) : null;
    await b.page.evaluate(() => { window.baseView.span = 86400; window.baseApplyAll(); });
    await sleep(1000);
    const base24 = await overWindow(b.page, b.cdp, () => [window.baseStats.points, window.baseStats.draws]);
    const btrace24 = TRACE_S > 0 ? await traceTop(b.cdp, TRACE_S) : null;
    await b.page.close();

    const snap = Object.values(first.snapshot);
    console.log(`\nsnapshot from the program: ${snap.join(' + ')} points; chart width ${first.width} px`);
    console.log(`  ${''.padEnd(44)} ${'page'.padStart(10)} ${'bare uPlot'.padStart(10)} ${'ratio'.padStart(7)}`);
    row('first draw after the init event (parse+draw)', first.firstDrawAt - first.initAt, bfirst.firstDrawAt - bfirst.initAt);
    console.log(`  first draw after the page opened the stream (snapshot written and sent): ${ms(first.firstDrawAt - first.esAt)}`);
    console.log(`  long tasks up to the first draw: page ${first.long.map((v) => v.toFixed(0)).join(', ') || 'none'};` +
                ` baseline ${bfirst.long.map((v) => v.toFixed(0)).join(', ') || 'none'} (ms)`);
    printWindow('5 min view', page5, base5);
    printWindow('24 h view', page24, base24);
    const details = (who, m) => {
      if (m.trace5) printTrace(`${who}, 5 min view`, m.trace5);
      if (m.trace24) printTrace(`${who}, 24 h view`, m.trace24);
      if (m.top24.length) {
        console.log(`${who}, 24 h view, CPU profile over ${PROFILE_S} s, most self time (diagnosis):`);
        for (const [k, v] of m.top24) console.log(`  ${v.toFixed(1).padStart(8)} ms  ${k}`);
      }
      const c = m.counters;
      console.log(`${who} counters: ${c.points} points, ${c.dropped} dropped, ${c.draws} draws, ${c.resyncs} resyncs`);
    };
    details('page', mine);
    if (btrace5) printTrace('bare uPlot, 5 min view', btrace5);
    if (btrace24) printTrace('bare uPlot, 24 h view', btrace24);
    if (before) {
      console.log(`\nthe page from ${BEFORE}, in the same run (before / after):`);
      printWindow('before, 5 min view', before.page5, base5);
      printWindow('before, 24 h view', before.page24, base24);
      details('before', before);
      console.log(`  after / before, main thread per second: 5 min view ${ratio(page5.task, before.page5.task)},` +
                  ` 24 h view ${ratio(page24.task, before.page24.task)}`);
    }
    for (const [i, h] of hist.entries()) {
      console.log(`history view, one year (${i ? 'second' : 'first'} ask): answer ${ms(h.answerMs)} (${(h.bytes / 1e3).toFixed(0)} kB);` +
                  ` k418Stats.historyDrawMs ${ms(h.pageDrawMs)}; answer received to last chart drawn ${ms(h.toLastDraw)}`);
      console.log(`  page says: ${h.out}`);
    }
    const worstOf = (f) => (hist.length ? Math.max(...hist.map(f)) : NaN);
    goal('first draw after the init event', first.firstDrawAt - first.initAt, true, 500, ' ms');
    goal('main thread page/bare, 5 min view', ratioOf(page5.task, base5.task), false, 1.5, 'x');
    goal('main thread page/bare, 24 h view', ratioOf(page24.task, base24.task), false, 1.5, 'x');
    goal('long tasks, 5 min and 24 h views', page5.long.length + page24.long.length, true, 1);
    goal('history drawing', worstOf((h) => Math.max(h.pageDrawMs, h.toLastDraw)), true, 300, ' ms');
    goal('history of one year, asked to last chart drawn', worstOf((h) => h.answerMs + h.toLastDraw), true, 2000, ' ms');
    console.log(`load average at the end: ${load()}; cores ${list} busy over the run (this run included): ${busyPct(run0, cpuTimes(cores))}`);
    if (errors.length) console.log('page errors: ' + errors.join(' | '));
    ok = true;
  } catch (e) {
    console.error(e);
  } finally {
    if (browser) await browser.close();
    await stopMonitor(prog);
    for (const s of sensors) s.server.close();
    if (ok) fs.rmSync(work, { recursive: true, force: true });
    else console.error(`kept ${work} (monitor.log)`);
    process.exit(ok ? 0 : 1);
  }
})();
