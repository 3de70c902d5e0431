// The page under a stand-in stream: an "init" of 3 sensors x 86,400 points,
// then points sent faster than real time (each simulated second in 120 ms)
// so that 2,000 appends take a minute and a half. Prints:
//   - time from the "init" event to the first drawn chart;
//   - main-thread time per append (CDP TaskDuration over the appends, which
//     also counts the page's own once-a-second redraw), 5 min and 24 h views;
//   - JS heap after 200 and after 2,000 appends (after a forced GC);
// and, as the baseline measured in the same browser and the same way, bare
// uPlot drawing the same data and appending with setData, one append a frame.
//
//   NODE_PATH=tests/browser/node_modules node bench.js --web BUILD/web
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const arg = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const webDir = path.resolve(arg('--web', ''));
const POINTS = Number(arg('--points', 86400));
const INTERVAL_MS = Number(arg('--interval-ms', 40));
const APPENDS = Number(arg('--appends', 2000));

function startStandin() {
  const child = spawn(process.execPath, [path.join(__dirname, 'standin.js'), '--web', webDir, '--port', '0',
    '--points', String(POINTS), '--interval-ms', String(INTERVAL_MS)], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (b) => {
      out += b;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error('stand-in ended with ' + code)));
  });
}

async function waitFor(page, fn, arg, timeoutMs) {
  await page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: 50 });
}

async function metrics(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

async function heapAfterGc(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize;
}

const points = (page) => page.evaluate(() => window.k418Stats.points);

// Main-thread time per append over the next n appends, and the long tasks
// (50 ms and more, as the browser reports them) among them.
async function perAppend(page, cdp, n) {
  await page.evaluate(() => { window.benchLongTasks.length = 0; });
  const p0 = await points(page);
  const m0 = await metrics(cdp);
  await waitFor(page, (target) => window.k418Stats.points >= target, p0 + n, n * INTERVAL_MS * 4 + 30000);
  const m1 = await metrics(cdp);
  const p1 = await points(page);
  const long = await page.evaluate(() => window.benchLongTasks.slice());
  return { ms: ((m1.TaskDuration - m0.TaskDuration) * 1000) / (p1 - p0), long };
}

// Bare uPlot on the same data, measured the same way: three charts, then one
// append per animation frame (setData and setScale), main-thread time from
// CDP TaskDuration; no stream, no page around it.
async function baseline(browser, port) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(`http://127.0.0.1:${port}/bench/blank`);
  await page.addStyleTag({ url: `http://127.0.0.1:${port}/static/vendor/uPlot.min.css` });
  await page.addScriptTag({ url: `http://127.0.0.1:${port}/static/vendor/uPlot.iife.min.js` });
  const first = await page.evaluate(({ n }) => {
    const t0 = Math.floor(Date.now() / 1000) - n;
    window.charts = [];
    const start = performance.now();
    for (let s = 0; s < 3; s++) {
      const t = [], x = [], y = [];
      for (let k = 0; k < n; k++) { t.push(t0 + k); x.push(Math.sin(k / 30)); y.push(Math.cos(k / 37)); }
      const data = [t, x, y];
      const u = new uPlot({ width: 1060, height: 150, scales: { x: { time: true } },
        series: [{}, { stroke: 'blue' }, { stroke: 'red' }] }, data, document.getElementById('c'));
      window.charts.push({ u, data });
    }
    return performance.now() - start;
  }, { n: POINTS });
  const appends = 300;
  const measure = async (span) => {
    const m0 = await metrics(cdp);
    await page.evaluate(({ span, appends }) => new Promise((done) => {
      let i = 0;
      const step = () => {
        const { u, data } = window.charts[i % 3];
        const last = data[0][data[0].length - 1] + 1;
        data[0].push(last); data[1].push(Math.sin(last / 30)); data[2].push(Math.cos(last / 37));
        data[0].shift(); data[1].shift(); data[2].shift();
        u.setData(data, false);
        u.setScale('x', { min: last - span, max: last });
        if (++i < appends) requestAnimationFrame(step);
        else setTimeout(done, 100);
      };
      requestAnimationFrame(step);
    }), { span, appends });
    const m1 = await metrics(cdp);
    return ((m1.TaskDuration - m0.TaskDuration) * 1000) / appends;
  };
  const r = { first, per5min: await measure(300), per24h: await measure(86400) };
  await page.close();
  return r;
}

(async () => {
  const { child, port } = await startStandin();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.addInitScript(() => {
      window.benchLongTasks = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.benchLongTasks.push(e.duration); })
        .observe({ type: 'longtask', buffered: true });
    });

    await page.goto(`http://127.0.0.1:${port}/`);
    await waitFor(page, () => window.k418Stats.firstDrawAt > 0, null, 60000);
    const s = await page.evaluate(() => ({ ...window.k418Stats, origin: performance.timeOrigin }));
    const info = await (await fetch(`http://127.0.0.1:${port}/bench/info`)).json();
    const firstDraw = s.firstDrawAt - s.initAt;
    const sinceSent = s.origin + s.firstDrawAt - info.initSentAt;

    await waitFor(page, () => window.k418Stats.points >= 200, null, 120000);
    const heap200 = await heapAfterGc(cdp);
    const { ms: per5min, long: long5min } = await perAppend(page, cdp, APPENDS - 200);
    const heap2000 = await heapAfterGc(cdp);

    await page.click('label[for="win-86400"]');
    await page.waitForTimeout(500);  // the switch itself redraws every chart over the whole day
    const { ms: per24h, long: long24h } = await perAppend(page, cdp, 500);
    const drawn = await page.evaluate(() => window.k418Stats);
    const longTasks = long5min.concat(long24h);

    const base = await baseline(browser, port);
    const mb = (b) => (b / 1048576).toFixed(1) + ' MiB';
    const ms = (v) => v.toFixed(2) + ' ms';
    console.log(`init payload: ${(info.initBytes / 1048576).toFixed(1)} MiB, 3 sensors x ${POINTS} points`);
    console.log(`first draw after the init event (parse + build + draw): ${ms(firstDraw)}` +
                ` (bare uPlot, data ready: ${ms(base.first)}; ratio ${(firstDraw / base.first).toFixed(2)})`);
    console.log(`first draw after the server wrote the init (transfer included): ${ms(sinceSent)}`);
    console.log(`main-thread time per append, 5 min view: ${ms(per5min)}` +
                ` (bare uPlot, one append a frame: ${ms(base.per5min)}; ratio ${(per5min / base.per5min).toFixed(2)})`);
    console.log(`main-thread time per append, 24 h view: ${ms(per24h)}` +
                ` (bare uPlot, one append a frame: ${ms(base.per24h)}; ratio ${(per24h / base.per24h).toFixed(2)})`);
    console.log(`JS heap after 200 appends: ${mb(heap200)}; after ${APPENDS}: ${mb(heap2000)};` +
                ` ratio ${(heap2000 / heap200).toFixed(3)}`);
    console.log(`long tasks (>= 50 ms) during the appends: ${longTasks.length}` +
                (longTasks.length ? ` (longest ${ms(Math.max(...longTasks))})` : ''));
    console.log(`page counters: ${drawn.points} points, ${drawn.dropped} dropped, ${drawn.draws} draws,` +
                ` ${ms(drawn.drawMs / Math.max(1, drawn.draws))} per draw in the page's frame callback`);
    console.log(`goals: first draw < 500 ms: ${firstDraw < 500 ? 'met' : 'MISSED'};` +
                ` < 16 ms per append: ${Math.max(per5min, per24h) < 16 ? 'met' : 'MISSED'};` +
                ` heap flat (within 10 %): ${heap2000 / heap200 < 1.1 ? 'met' : 'MISSED'}`);
    if (errors.length) console.log('page errors: ' + errors.join(' | '));
  } finally {
    await browser.close();
    child.kill();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
