// The comparison view (every sensor on one chart per quantity, from the
// live buffers), the history view (a date range from /history, thinned by
// the server) and the light/dark switch.
import { notesPlugin, loadNotes } from './notes.js';
import { seriesColor, thinMinMax, joinSeries, presentQuantities, historyTable, historyRange, gapSummary, spanRange, tickDecimals, axisSize } from './util.js';
import { clockText, clockDay, clockDate, clockDayStart } from './clock.js';
import { levelPlugin, linesOf, levelsOf, LEVEL_KEY, historyDelta } from './levels.js';
import { RATE_QUANTITIES, rateTable, windowLabel } from './rates.js';
import { historyMm } from './displacement.js';

const $ = (id) => document.getElementById(id);
const CHART_HEIGHT = 170;
const COMPARE_EVERY_MS = 2000;
const COMPARE_BUCKETS = 1500;

// ----------------------------------------------------------------- theme

const THEME_KEY = 'k418-theme';

function systemDark() {
  return window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

// "light" or "dark": the operator's choice, else the system's preference.
export function currentTheme() {
  const chosen = document.documentElement.dataset.theme;
  if (chosen === 'light' || chosen === 'dark') return chosen;
  return systemDark() ? 'dark' : 'light';
}

export function chartTheme() {
  return currentTheme() === 'dark'
    ? { axis: '#c5cfdb', grid: '#2e3a47', tick: '#3d4a59' }
    : { axis: '#4a5563', grid: '#e6e9ee', tick: '#cfd5dd' };
}

function setupTheme(onTheme) {
  const b = $('theme-switch');
  let saved = null;
  try { saved = localStorage.getItem(THEME_KEY); } catch { saved = null; }
  if (saved === 'light' || saved === 'dark') document.documentElement.dataset.theme = saved;
  const label = () => {
    const dark = currentTheme() === 'dark';
    b.setAttribute('aria-pressed', String(dark));
    b.textContent = dark ? '☀ Clair' : '☾ Sombre';
    b.title = dark ? 'Passer en thème clair' : 'Passer en thème sombre';
  };
  label();
  b.addEventListener('click', () => {
    const next = currentTheme() === 'dark' ? 'light' : 'dark';
    document.documentElement.dataset.theme = next;
    try { localStorage.setItem(THEME_KEY, next); } catch { /* private mode */ }
    label();
    onTheme();
  });
  if (window.matchMedia) {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => { label(); onTheme(); });
  }
}

// ---------------------------------------------------------------- charts

function axes(ctx, unit) {
  const th = chartTheme();
  return [
    // Ticks of a range over hours carry a date ("01/03 06:00"): room for it
    { stroke: th.axis, grid: { stroke: th.grid }, ticks: { stroke: th.tick }, size: 28,
      space: (u, i, min, max) => (max - min > 6 * 3600 ? 85 : 55),
      values: (u, splits, ax, space, incr) => splits.map((v) => ctx.timeLabel(v, incr)) },
    { stroke: th.axis, grid: { stroke: th.grid }, ticks: { stroke: th.tick }, size: (u, v) => axisSize(v),
      values: (u, v, ax, space, incr) => v.map((x) => x.toFixed(tickDecimals(incr, unit === '°' ? 4 : 2)) + unit) },
  ];
}

function widthOf(box) {
  return Math.max(120, Math.floor(box.clientWidth));
}

// One card holding one chart; series: [{label, color, dash}]; xRange:
// [min, max] of the time axis, else the data's; plugins: uPlot's.
function chartCard(ctx, box, title, unit, series, data, xRange, plugins = []) {
  const card = ctx.el('article', { class: 'view-card', 'data-quantity': title },
    ctx.el('h3', { text: title }), ctx.el('div', { class: 'chart' }));
  box.append(card);
  const plot = card.querySelector('.chart');
  const opts = {
    width: widthOf(plot), height: CHART_HEIGHT,
    tzDate: clockDate,
    cursor: { drag: { x: true, y: false } },
    legend: { show: true, live: true },
    plugins: [...(plugins || []), notesPlugin()],
    scales: {
      x: xRange ? { time: true, auto: false, range: (u, min, max) => [min, max], min: xRange[0], max: xRange[1] } : { time: true },
      y: { range: (u, min, max) => spanRange(min, max, unit[0] === '°' ? 0.001 : 0.1) } },
    series: [
      { label: 'Heure', value: (u, v) => (v == null ? '—' : ctx.timeLabel(v, 1)) },
      ...series.map((s) => ({
        label: s.label, stroke: s.color, width: s.width || 1.5, dash: s.dash, spanGaps: false,
        value: (u, v) => (v == null ? '—' : v.toFixed(unit[0] === '°' ? 4 : 2) + unit),
      })),
    ],
    axes: axes(ctx, unit),
  };
  return { card, plot, chart: new uPlot(opts, data, plot) };
}

// ------------------------------------------------------------ comparison

function compareData(list, key) {
  return joinSeries(list.map((s) => thinMinMax(s.t, s[key], COMPARE_BUCKETS)));
}

function setupCompare(ctx) {
  const box = $('compare-charts');
  let built = { key: '', charts: [] };
  function destroy() {
    for (const c of built.charts) c.chart.destroy();
    box.replaceChildren();
    built = { key: '', charts: [] };
  }
  // Thinning every point of every sensor costs the live page most of its
  // time: once the charts exist, they are refreshed only while on screen.
  let onScreen = true;
  if (typeof IntersectionObserver === 'function') {
    onScreen = false;
    new IntersectionObserver((entries) => {
      const was = onScreen;
      onScreen = entries.some((e) => e.isIntersecting);
      if (onScreen && !was) render();
    }).observe($('compare'));
  }
  function render() {
    if (document.hidden || (!onScreen && built.charts.length)) return;
    const list = ctx.series().filter((s) => s.t.length);
    const qs = presentQuantities(list);
    const key = list.map((s) => s.name).join('\u0000') + '|' + qs.map((q) => q.key).join(',') + '|' + document.documentElement.dataset.theme;
    $('compare-empty').hidden = list.length > 0;
    if (key !== built.key) {
      destroy();
      built.key = key;
      if (!list.length) return;
      for (const q of qs) {
        const series = list.map((s, i) => ({ label: s.name, color: seriesColor(i) }));
        // each sensor's levels of that quantity, named after it
        const lines = () => list.flatMap((s) => linesOf(levelsOf(s.name), LEVEL_KEY[q.key], 0, s.name + ' '));
        const c = chartCard(ctx, box, q.label, q.unit, series, compareData(list, q.key), null,
          LEVEL_KEY[q.key] ? [levelPlugin('compare:' + q.key, lines)] : []);
        c.key = q.key;
        built.charts.push(c);
      }
      return;
    }
    for (const c of built.charts) c.chart.setData(compareData(list, c.key));
  }
  setInterval(render, COMPARE_EVERY_MS);
  // for the browser tests: what each comparison chart holds and shows
  window.k418Compare = () => built.charts.map((c) => ({
    key: c.key, y: [c.chart.scales.y.min, c.chart.scales.y.max], t0: c.chart.data[0][0],
    values: c.chart.data.slice(1).map((a) => a.filter((v) => v != null).length),
  }));
  return { rebuild: () => { destroy(); render(); }, resize: () => resizeAll(built.charts) };
}

function resizeAll(charts) {
  for (const c of charts) c.chart.setSize({ width: widthOf(c.plot), height: CHART_HEIGHT });
}

// --------------------------------------------------------------- history

const HISTORY_QUANTITIES = [
  { key: 'x', label: 'X', unit: '°' },
  { key: 'y', label: 'Y', unit: '°' },
  { key: 'temp', label: 'Température', unit: ' °C' },
];

function setupHistory(ctx) {
  const box = $('history-charts');
  const out = $('history-out');
  let charts = [];
  let last = null;
  let lastRates = null;

  function draw(ans) {
    for (const c of charts) c.chart.destroy();
    box.replaceChildren();
    charts = [];
    if (!ans) return;
    const t0 = performance.now();
    // the axis spans the days asked for, even when the rows cover a moment of them
    const days = typeof ans.from === 'string' && typeof ans.to === 'string'
      ? [clockDayStart(ans.from), clockDayStart(ans.to) + 86400] : null;
    const xRange = days && days.every(Number.isFinite) ? days : null;
    const delta = historyDelta(ans);
    // with the "Δ en mm" box, the sensors that have a gauge length in mm
    const mm = delta && $('units-mm') && $('units-mm').checked ? historyMm(delta.ans) : null;
    for (const q of delta ? delta.quantities : HISTORY_QUANTITIES) {
      const { labels, data } = historyTable(mm || (delta ? delta.ans : ans), q.key);
      const series = [];
      labels.forEach((name, i) => {
        series.push({ label: name + ' max', color: seriesColor(i) });
        series.push({ label: name + ' min', color: seriesColor(i), dash: [4, 3], width: 1 });
      });
      const plugins = delta && !mm ? [levelPlugin('history:' + q.key, () => delta.lines(q.key))] : [];
      charts.push(chartCard(ctx, box, mm ? q.label + ' (mm)' : q.label, mm ? ' mm' : q.unit, series, data, xRange, plugins));
    }
    if (delta && lastRates) {
      for (const q of RATE_QUANTITIES) {
        const { labels, data } = rateTable(lastRates, q.key);
        const series = labels.map((name, i) => ({ label: name, color: seriesColor(i) }));
        charts.push(chartCard(ctx, box, q.label + ' (' + q.unit + ', pente sur ' + windowLabel(lastRates.window_h) + ')',
          q.unit, series, data, xRange));
      }
    }
    window.k418Stats.historyDrawMs = performance.now() - t0;
  }

  async function load() {
    const range = historyRange($('hist-from').value, $('hist-to').value);
    if (range.error) { ctx.show(out, 'refused', 'Refusé : ' + range.error); return; }
    const mode = $('hist-mode').value;
    const url = '/history?from=' + range.from + '&to=' + range.to + (mode ? '&mode=' + mode : '') + '&points=2000' +
      ($('hist-delta').checked ? '&delta=1' : '');
    ctx.show(out, 'busy', 'Lecture des fichiers…');
    const t0 = performance.now();
    const r = await ctx.call('GET', url);
    if (r.error) { ctx.show(out, 'refused', 'Échec : ' + r.error); return; }
    if (r.status >= 400 || !r.data) {
      const detail = r.data && r.data.detail ? r.data.detail : r.text;
      ctx.show(out, 'refused', 'Refusé (' + r.status + ') : ' + detail);
      return;
    }
    last = r.data;
    // the rates of change rest on the same references: asked with the Δ only
    lastRates = null;
    if ($('hist-delta').checked) {
      const rr = await ctx.call('GET', '/history/rates?from=' + range.from + '&to=' + range.to + (mode ? '&mode=' + mode : '') + '&points=500');
      if (!rr.error && rr.status < 400 && rr.data) lastRates = rr.data;
    }
    draw(last);
    loadNotes(ctx.call, range.from, range.to);
    const gaps = gapSummary(last).filter((g) => g.count > 0)
      .map((g) => g.name + ' : ' + g.count + ' interruption' + (g.count > 1 ? 's' : ''));
    ctx.show(out, 'ok', last.rows + ' lignes du ' + last.from + ' au ' + last.to + ' (mode ' + last.mode + '), ' +
      'lues en ' + Math.round(performance.now() - t0) + ' ms' + (gaps.length ? ' — ' + gaps.join(', ') : ' — sans interruption') +
      (last.references && !Object.keys(last.references).length ? " — aucun capteur de ce mode n'a de référence" : ''));
    const marks = $('history-gaps');
    marks.replaceChildren(...gapSummary(last).flatMap((g) =>
      (last.gaps[g.name] || []).slice(0, 20).map(([a, b]) => ctx.el('li', null,
        g.name + ' : pas de lecture du ' + clockText('full', a) + ' au ' + clockText('full', b)))));
  }

  $('history-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const b = e.target.querySelector('button[type="submit"]');
    if (b.disabled) return;
    b.disabled = true;
    load().finally(() => { b.disabled = false; });
  });
  // for the browser tests: the time axis of each history chart
  window.k418History = () => charts.map((c) => [c.chart.scales.x.min, c.chart.scales.x.max]);
  // and the title, series and columns of each
  window.k418HistoryCharts = () => charts.map((c) => ({
    title: c.card.dataset.quantity, series: c.chart.series.slice(1).map((s) => s.label), data: c.chart.data }));
  const unitsBox = $('units-mm');
  if (unitsBox) unitsBox.addEventListener('change', () => draw(last));
  return { rebuild: () => draw(last), resize: () => resizeAll(charts) };
}

// The last seven days of the monitor's calendar, until the operator changes them.
export function historyDates(autoDate) {
  const now = Date.now() / 1000;
  autoDate($('hist-from'), clockDay(now - 6 * 86400));
  autoDate($('hist-to'), clockDay(now));
}

export function setupViews(ctx) {
  const compare = setupCompare(ctx);
  const history = setupHistory(ctx);
  setupTheme(() => { ctx.onTheme(); compare.rebuild(); history.rebuild(); });
  let timer = 0;
  new ResizeObserver(() => {
    clearTimeout(timer);
    timer = setTimeout(() => { compare.resize(); history.resize(); }, 100);
  }).observe($('main'));
}
