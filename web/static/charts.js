// The live charts: one card per sensor (latest values, derived values from
// the reference, the reference control, alarm mark, comms bar) with its
// uPlot chart of the 24 h in memory, the shared time window, zoom and pan.
import { DAY_S, PALETTE, num, fmtNum, fmtAge, columns, isGap, spanRange, tickDecimals, axisSize } from './util.js';
import { pointDerived, derivedTexts, referenceText, referenceCount, deriveSeries } from './monitoring.js';
import { chartTheme } from './views.js';
import { $, el, setText, show, call, outcome, busy } from './dom.js';
import { stats, live, serverNow, hooks } from './state.js';
import { clockText, clockDate } from './clock.js';
import { levelPlugin, liveLines } from './levels.js';
import { renderRates } from './rates.js';
import { pointMm, withUnits, initUnits } from './displacement.js';
import { notesPlugin } from './notes.js';

const CHART_HEIGHT = 150;
const COLORS = { x: PALETTE[0], y: PALETTE[5], temp: PALETTE[2] };
const REFERENCE_N = 10;
const TEXT_MS = 250;
// A chart that changed is redrawn within this, whatever its span: each
// redraw of the 24 h view walks every point of the day.
const REDRAW_MS = 5000;
// The narrowest value axes: a tenth of the shown resolution's step is noise.
const DEG_SPAN = 0.001;
const TEMP_SPAN = 0.1;

const view = { span: 300, follow: true, min: 0, max: 0 };
let showTemp = false;
let drawQueued = false;
// Page texts written once a second (ages, states), held for the next frame
// that writes the cards' figures, or TEXT_MS at most: each frame that
// changes the page lays it out, paints and composites it again.
const textJobs = new Set();
let textJobsAt = 0;

// The server keeps max(1, int(86400 / period_s)) points per sensor, at most
// MAX_POINTS (24 h at 0.1 s): the page never keeps more.
const MAX_POINTS = 864000;
function capacity() {
  const p = live.period;
  return p > 0 ? Math.min(MAX_POINTS, Math.max(1, Math.floor(DAY_S / p))) : DAY_S;
}

// Old points leave in batches: splicing the head off a day of points on
// every append costs in proportion to the whole buffer. A series keeps up
// to 1/32 more points (older than the day, left of any view) until they go
// at once, so an append costs the same on average however full the buffer.
function trim(s, now = false) {
  const cap = capacity();
  const n = s.t.length;
  if (!n) return;
  const oldest = s.t[n - 1] - DAY_S;
  // the first point kept: within the cap and not older than the day
  let cut = Math.max(0, n - cap), hi = n;
  while (cut < hi) {
    const mid = (cut + hi) >> 1;
    if (s.t[mid] < oldest) cut = mid + 1;
    else hi = mid;
  }
  if (cut === 0 || (!now && cut < Math.max(64, n >> 5))) return;
  s.t.splice(0, cut);
  s.x.splice(0, cut);
  s.y.splice(0, cut);
  s.temp.splice(0, cut);
  s.dx.splice(0, cut);
  s.dy.splice(0, cut);
  s.res.splice(0, cut);
}

function currentRange() {
  if (view.follow) {
    const max = serverNow();
    return { min: max - view.span, max };
  }
  return { min: view.min, max: view.max };
}

// Seconds of the x axis per screen pixel of a chart.
function secondsPerPixel(s, r) {
  const px = s.chart.bbox.width / uPlot.pxRatio;
  return (r.max - r.min) / Math.max(1, px);
}

function applyView(s) {
  if (!s.chart) return;
  if (s.dirty) {
    s.dirty = false;
    s.drawnT = lastTime(s);
    s.chart.setData([s.t, s.x, s.y, s.temp], false);  // false: the user's zoom stays
  }
  const r = currentRange();
  stats.drawn[s.name] = s.t.length;
  stats.range = { min: r.min, max: r.max, follow: view.follow };
  s.drawnAt = performance.now();
  s.drawnMax = r.max;
  s.moved = false;
  s.chart.setScale('x', r);
}

const lastTime = (s) => (s.t.length ? s.t[s.t.length - 1] : -Infinity);

// The lines drawn in a chart's rightmost pixel column: its index and, per
// shown series, the pixel rows it spans. A point that falls in that column
// within those rows changes nothing on screen (in the 24 h view a column
// holds over a minute of points), nor does a break of the line narrower
// than the column. Taken when the chart has drawn, on its final scales, of
// the points it was given (s.drawnT: the last one's time).
const SHOWN = ['x', 'y', 'temp'];
function columnOf(u, ts) {
  return Math.floor(u.valToPos(ts, 'x'));
}
function lastColumn(s, u) {
  let n = s.t.length;
  while (n && s.t[n - 1] > s.drawnT) n--;
  if (!u || !n || !(u.bbox.width > 0)) return null;
  const col = columnOf(u, s.t[n - 1]);
  const rows = [];
  SHOWN.forEach((k, i) => {
    if (!u.series[i + 1].show) return;
    let lo = Infinity, hi = -Infinity;
    for (let j = n - 1; j >= 0 && columnOf(u, s.t[j]) === col; j--) {
      const v = s[k][j];
      if (v == null) continue;
      const py = Math.round(u.valToPos(v, u.series[i + 1].scale));
      if (py < lo) lo = py;
      if (py > hi) hi = py;
    }
    rows.push({ k, lo, hi });
  });
  return { col, rows, lastT: s.t[n - 1] };
}
// Whether the points appended since the last draw would show if the chart
// were drawn now on the range r: following the live edge, a point beyond
// the edge drawn lands, once drawn, where the last one was.
function changesPixels(s, r) {
  const c = s.column;
  const u = s.chart;
  if (!c || !u) return true;
  const px = u.bbox.width / uPlot.pxRatio / (r.max - r.min);
  for (let j = s.t.length - 1; j >= 0 && s.t[j] > c.lastT; j--) {
    if (Math.floor((s.t[j] - r.min) * px) !== c.col) return true;
    for (const r of c.rows) {
      const v = s[r.k][j];
      if (v == null) continue;
      const py = Math.round(u.valToPos(v, u.series[SHOWN.indexOf(r.k) + 1].scale));
      if (py < r.lo || py > r.hi) return true;
    }
  }
  // those points are within what is drawn: not to be looked at again
  c.lastT = lastTime(s);
  return false;
}

export function applyViewAll() {
  for (const s of live.series.values()) applyView(s);
  updateFollowButton();
}

function updateFollowButton() {
  const b = $('follow');
  b.setAttribute('aria-pressed', String(view.follow));
  b.classList.toggle('active', view.follow);
}

function setUserRange(min, max) {
  const now = serverNow();
  const span = Math.min(DAY_S, Math.max(10, max - min));
  max = Math.min(Math.max(max, now - DAY_S + span), now + span * 0.02);
  min = max - span;
  if (max >= now - span * 0.02) {
    // back at the present: follow the live edge with the chosen span
    view.follow = true;
    view.span = span;
  } else {
    view.follow = false;
    view.min = min;
    view.max = max;
  }
  applyViewAll();
}

function zoom(factor, centre) {
  const r = currentRange();
  const c = centre == null ? (view.follow ? r.max : (r.min + r.max) / 2) : centre;
  setUserRange(c - (c - r.min) * factor, c + (r.max - c) * factor);
}

function pan(fraction) {
  const r = currentRange();
  const d = (r.max - r.min) * fraction;
  setUserRange(r.min + d, r.max + d);
}

// One line per tick, on the monitor's clock: the seconds only when ticks
// are closer than a minute.
export function timeLabel(v, incr) {
  return clockText(incr < 60 ? 'hms' : incr < 6 * 3600 ? 'hm' : 'dmhm', v);
}

function makeChart(s, width) {
  const th = chartTheme();
  const tempAxis = showTemp
    ? [{ scale: 'temp', side: 1, stroke: COLORS.temp, grid: { show: false }, size: (u, v) => axisSize(v),
         values: (u, v, ax, space, incr) => v.map((x) => x.toFixed(tickDecimals(incr, 2)) + '°C') }]
    : [];
  const opts = {
    width, height: CHART_HEIGHT,
    tzDate: clockDate,
    cursor: {
      drag: { x: true, y: false, setScale: false },
      sync: { key: 'k418' },
      // a double click goes back to the live edge instead of uPlot's full range
      bind: { dblclick: () => () => { view.follow = true; applyViewAll(); return null; } },
    },
    legend: { show: true, live: true },
    plugins: [levelPlugin('live:' + s.name, () => liveLines(s.name)), notesPlugin(s.name)],
    scales: {
      // created at the view's range: no first draw of the whole day
      x: { time: true, auto: false, range: (u, min, max) => [min, max], ...currentRange() },
      deg: { auto: true, range: (u, min, max) => spanRange(min, max, DEG_SPAN) },
      temp: { auto: true, range: (u, min, max) => spanRange(min, max, TEMP_SPAN) },
    },
    series: [
      { label: 'Heure', value: (u, v) => (v == null ? '—' : clockText('hms', v)) },
      { label: 'X', scale: 'deg', stroke: COLORS.x, width: 1, spanGaps: false,
        value: (u, v) => (v == null ? '—' : v.toFixed(4) + '°') },
      { label: 'Y', scale: 'deg', stroke: COLORS.y, width: 1, spanGaps: false,
        value: (u, v) => (v == null ? '—' : v.toFixed(4) + '°') },
      { label: 'Temp.', scale: 'temp', stroke: COLORS.temp, width: 1, show: showTemp, spanGaps: false,
        value: (u, v) => (v == null ? '—' : v.toFixed(2) + ' °C') },
    ],
    axes: [
      { stroke: th.axis, grid: { stroke: th.grid }, ticks: { stroke: th.tick }, size: 28,
        values: (u, splits, ax, space, incr) => splits.map((v) => timeLabel(v, incr)) },
      { scale: 'deg', stroke: th.axis, size: (u, v) => axisSize(v), grid: { stroke: th.grid }, ticks: { stroke: th.tick },
        values: (u, v, ax, space, incr) => v.map((x) => x.toFixed(tickDecimals(incr, 4)) + '°') },
      ...tempAxis,
    ],
    hooks: {
      // a drag selection zooms every chart to the same span (uPlot's own
      // zoom is off: it would tell user zooms from ours only afterwards)
      setSelect: [(u) => {
        if (u.select.width < 2) return;
        const min = u.posToVal(u.select.left, 'x');
        const max = u.posToVal(u.select.left + u.select.width, 'x');
        u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
        setUserRange(min, max);
      }],
      draw: [(u) => {
        s.column = lastColumn(s, u);
        stats.draws++;
        if (!stats.firstDrawAt && s.t.length) stats.firstDrawAt = performance.now();
      }],
    },
  };
  s.drawnT = lastTime(s);
  const chart = new uPlot(opts, [s.t, s.x, s.y, s.temp], s.card.querySelector('.chart'));
  chart.over.addEventListener('wheel', (e) => {
    if (!e.shiftKey && !e.ctrlKey) return;  // plain wheel scrolls the page
    e.preventDefault();
    if (e.ctrlKey) zoom(e.deltaY > 0 ? 1.25 : 0.8, chart.posToVal(e.offsetX, 'x'));
    else pan((e.deltaY || e.deltaX) > 0 ? 0.1 : -0.1);
  }, { passive: false });
  return chart;
}

function chartWidth(card) {
  const box = card.querySelector('.chart');
  // never wider than the card: at 390 px the box is narrower than 300
  return Math.max(120, Math.floor(box.clientWidth));
}

function buildCard(name) {
  const v = (cls) => el('dd', { class: cls, text: '—' });
  const derived = (label, cls, title) => [
    el('dt', { class: 'derived', hidden: true, title, text: label }), el('dd', { class: 'derived ' + cls, hidden: true, text: '—' })];
  const nField = el('input', {
    type: 'number', class: 'ref-n', min: 1, step: 1, value: REFERENCE_N, 'aria-label': 'Nombre de mesures de la référence',
  });
  const refOut = el('p', { class: 'out', role: 'status', 'aria-live': 'polite' });
  const setButton = el('button', { type: 'submit', class: 'small', title: 'Moyenne des N dernières mesures comme référence' }, 'Référence');
  const clearButton = el('button', {
    type: 'button', class: 'small ref-clear', title: 'Supprimer la référence de ce capteur',
    onclick: (e) => busy(e.currentTarget, () => clearReference(name, refOut)),
  }, 'Effacer');
  // novalidate: a count the server refuses is sent, and its refusal shown
  const form = el('form', { class: 'ref-form', autocomplete: 'off', novalidate: true },
    el('label', null, 'N ', nField), setButton, clearButton);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(setButton, () => setReference(name, nField.value, refOut));
  });
  const card = el('article', { class: 'sensor-card', 'data-sensor': name },
    el('div', { class: 'latest' },
      el('h3', { class: 'sensor-name' }, name, ' ',
        el('span', { class: 'sim', hidden: true, title: 'Lectures du générateur interne, pas d\'un capteur', text: 'simulé' }), ' ',
        el('span', { class: 'alarm-mark', hidden: true })),
      el('p', { class: 'card-state none', text: '…' }),
      el('p', { class: 'card-source small muted', hidden: true }),
      el('p', { class: 'card-error small', role: 'status', hidden: true }),
      el('dl', null,
        el('dt', { text: 'X' }), v('v-x'),
        el('dt', { text: 'Y' }), v('v-y'),
        el('dt', { text: 'Temp.' }), v('v-temp'),
        el('dt', { text: 'Âge' }), v('v-age'),
        ...derived('ΔX', 'v-dx', 'X moins X0 de la référence'),
        ...derived('ΔY', 'v-dy', 'Y moins Y0 de la référence'),
        ...derived('Résultante', 'v-res', '√(ΔX² + ΔY²)'),
        ...derived('Direction', 'v-dir', 'Direction de la résultante, de +X vers +Y (0–360°)'),
        el('dt', { class: 'bearing', hidden: true, title: 'Direction de la résultante rapportée au nord (azimut de pose)', text: 'Azimut' }),
        el('dd', { class: 'bearing v-bearing', hidden: true, text: '—' })),
      el('div', { class: 'rates', hidden: true }),
      el('div', { class: 'ref' },
        el('p', { class: 'ref-text small', text: 'Référence : aucune' }),
        form,
        el('p', { class: 'ref-hint small muted', text: 'moyenne des N dernières mesures' }),
        refOut),
      el('div', { class: 'comms', hidden: true },
        el('p', { class: 'comms-title small muted', text: 'Communications sur 24 h' }),
        el('div', { class: 'comms-bar', role: 'img' }),
        el('p', { class: 'comms-axis small muted' }, el('span', { class: 'comms-start' }), el('span', { text: 'maintenant' })),
        el('p', { class: 'comms-reset small muted', hidden: true })),
      el('p', { class: 'avail small muted', hidden: true })),
    el('div', { class: 'chart' }));
  return card;
}

async function setReference(name, text, out) {
  const n = referenceCount(text);
  show(out, 'busy', 'En cours…');
  const o = outcome(await call('POST', '/sensor/' + encodeURIComponent(name) + '/reference', { n }));
  if (o.kind !== 'ok') { show(out, o.kind, o.text); return; }
  const r = (o.data && o.data.reference) || {};
  const used = num(r.n);
  show(out, 'ok', 'Référence enregistrée' + (used == null ? '' : ' : moyenne de ' + used + ' mesure' + (used > 1 ? 's' : '')));
  showReference(name, r);
  hooks.pollStatusSoon();
}

async function clearReference(name, out) {
  if (!window.confirm('Effacer la référence de ' + name + ' ? ΔX, ΔY et la résultante ne seront plus calculés.')) return;
  show(out, 'busy', 'En cours…');
  const o = outcome(await call('POST', '/sensor/' + encodeURIComponent(name) + '/reference', { clear: true }));
  if (o.kind !== 'ok') { show(out, o.kind, o.text); return; }
  show(out, 'ok', 'Référence effacée');
  showReference(name, null);
  hooks.pollStatusSoon();
}

// The reference of a sensor as /status (or the reference route) gives it.
export function showReference(name, ref) {
  const s = live.series.get(name);
  if (!s) return;
  const t = referenceText(ref);
  setText(s.card.querySelector('.ref-text'), t ? 'Référence : ' + t : 'Référence : aucune');
  if (s.card.dataset.reference !== (t ? 'set' : 'none')) s.card.dataset.reference = t ? 'set' : 'none';
  s.card.querySelector('.ref-clear').disabled = !t;
  // the snapshot's points carry no derived member: the comparison's ΔX, ΔY
  // and resultant are derived here for the whole buffer, once per reference
  const key = t ? JSON.stringify([ref.x, ref.y, ref.at]) : '';
  if (s.refKey !== key) {
    s.refKey = key;
    deriveSeries(s, t ? ref : null);
  }
  // a snapshot's points carry no derived member: /status has those of the
  // latest reading until the next point; without a reference there are none
  const l = s.latest;
  if (l && !t && l.derived) { l.derived = null; showLatest(s); }
  else if (l && t && !l.derived && pointDerived(ref)) { l.derived = pointDerived(ref); showLatest(s); }
}

// The availability texts of /status' comms member.
export function showAvailability(name, text) {
  const s = live.series.get(name);
  if (!s) return;
  const p = s.card.querySelector('.avail');
  setText(p, text ? 'Disponibilité ' + text : '');
  p.hidden = !text;
}

// A chart off screen (scrolled away, or its card hidden) is not redrawn:
// it catches up when it shows again.
let onScreenObserver = null;
function watchOnScreen(s) {
  if (typeof IntersectionObserver !== 'function') return;
  if (!onScreenObserver) {
    onScreenObserver = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const s = live.series.get(e.target.closest('.sensor-card').dataset.sensor);
        if (!s || s.card !== e.target.closest('.sensor-card')) continue;
        const was = s.onScreen;
        s.onScreen = e.isIntersecting;
        if (s.onScreen && !was && s.chart) applyView(s);
      }
    }, { rootMargin: '100px' });
  }
  onScreenObserver.observe(s.card.querySelector('.chart'));
}

function destroyCharts() {
  for (const s of live.series.values()) {
    if (onScreenObserver) onScreenObserver.unobserve(s.card.querySelector('.chart'));
    if (s.chart) s.chart.destroy();
  }
  live.series.clear();
  $('charts').replaceChildren();
}

export function rebuildCharts() {
  for (const s of live.series.values()) {
    if (s.chart) s.chart.destroy();
    s.card.querySelector('.chart').replaceChildren();
    s.chart = makeChart(s, chartWidth(s.card));
  }
  applyViewAll();
}

// An "init": the sensor list and each sensor's history start again from it.
export function resetFrom(d) {
  const p = num(d.period_s);
  if (p != null && p > 0) live.period = p;
  const buffers = d.buffers && typeof d.buffers === 'object' && !Array.isArray(d.buffers) ? d.buffers : {};
  const names = new Set(Array.isArray(d.sensors) ? d.sensors.map(String) : []);
  for (const k of Object.keys(buffers)) names.add(k);
  live.names = [...names].sort();

  destroyCharts();
  stats.snapshot = {};
  stats.drawn = {};
  const box = $('charts');
  for (const name of live.names) {
    const cols = columns(buffers[name], live.period);
    const s = { name, ...cols, card: buildCard(name), chart: null, dirty: false, fresh: false, latest: null,
      drawnAt: 0, drawnMax: 0, drawnT: -Infinity, column: null, onScreen: true, moved: false, freshAt: 0, shownAt: 0 };
    trim(s, true);
    stats.snapshot[name] = s.t.length;
    const n = s.t.length;
    if (n) s.latest = { ts: s.t[n - 1], x: s.x[n - 1], y: s.y[n - 1], temp: s.temp[n - 1] };
    live.series.set(name, s);
    box.append(s.card);
  }
  for (const s of live.series.values()) {
    s.chart = makeChart(s, chartWidth(s.card));
    watchOnScreen(s);
  }
  $('charts-empty').hidden = live.names.length > 0;
  setText($('charts-empty'), 'Aucun capteur dans le flux.');
  applyViewAll();
  for (const s of live.series.values()) showLatest(s);
  showAges();
  hooks.refreshSensorNames();
  hooks.cardsBuilt();
}

// Appends are drawn once per frame, however many points came in.
export function queueDraw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(drawDirty);
}

// A chart is redrawn at most once per pixel of time, and only when what
// came in shows: in the 24 h view a pixel is over a minute and a point
// mostly lands within the lines already drawn, while each redraw walks
// every point of the day. A chart off screen waits until it is shown.
let drawTimer = 0;
let drawTimerAt = 0;
function drawDirty() {
  drawQueued = false;
  const t0 = performance.now();
  const r = currentRange();
  let wait = Infinity;
  let drew = false;
  for (const s of live.series.values()) {
    if (!(s.dirty || s.moved) || !s.chart || !s.onScreen) continue;
    // one chart per frame: uPlot draws at the end of the task, and a day
    // of points takes a while (three in one task make a long one)
    if (drew) { queueDraw(); break; }
    const gap = Math.min(REDRAW_MS, 1000 * secondsPerPixel(s, r));
    const since = t0 - (s.drawnAt || 0);
    if (!s.moved && since < gap) wait = Math.min(wait, gap - since);
    else if (s.moved || changesPixels(s, r)) { applyView(s); drew = true; }
  }
  // A card's figures at most every TEXT_MS (faster than anyone reads), and
  // at most TEXT_MS after its reading: in a frame that draws anyway, else
  // in one frame for every card waiting by then.
  let due = drew || (textJobs.size > 0 && t0 - textJobsAt >= TEXT_MS);
  for (const s of live.series.values()) if (s.fresh && t0 - s.freshAt >= TEXT_MS) due = true;
  if (due) {
    for (const s of live.series.values()) {
      if (s.fresh && t0 - s.shownAt >= TEXT_MS) { s.fresh = false; s.shownAt = t0; showLatest(s); }
    }
    const jobs = [...textJobs];
    textJobs.clear();
    for (const job of jobs) job();
  }
  for (const s of live.series.values()) if (s.fresh) wait = Math.min(wait, Math.max(s.shownAt, s.freshAt) + TEXT_MS - t0);
  if (textJobs.size) wait = Math.min(wait, textJobsAt + TEXT_MS - t0);
  // one timer, for the earliest of what waits
  if (wait < Infinity && (!drawTimer || t0 + wait < drawTimerAt)) {
    clearTimeout(drawTimer);
    drawTimerAt = t0 + wait;
    drawTimer = setTimeout(() => { drawTimer = 0; queueDraw(); }, Math.max(0, wait));
  }
  stats.drawMs += performance.now() - t0;
}

function showLatest(s) {
  const c = s.card;
  const l = s.latest;
  setText(c.querySelector('.v-x'), l ? fmtNum(l.x, 4) + '°' : '—');
  setText(c.querySelector('.v-y'), l ? fmtNum(l.y, 4) + '°' : '—');
  setText(c.querySelector('.v-temp'), l ? (l.temp == null ? '—' : l.temp.toFixed(2) + ' °C') : '—');
  // the derived values only while the stream sends them (a reference is set)
  const d = withUnits(derivedTexts(l && l.derived), l && l.mm);
  const shown = c.dataset.derived === 'on';
  if (!!d !== shown) {
    c.dataset.derived = d ? 'on' : 'off';
    for (const e of c.querySelectorAll('.derived')) e.hidden = !d;
  }
  if (d) {
    setText(c.querySelector('.v-dx'), d.dx);
    setText(c.querySelector('.v-dy'), d.dy);
    setText(c.querySelector('.v-res'), d.res);
    setText(c.querySelector('.v-dir'), d.dir);
  }
  const b = d ? d.bearing : null;
  for (const e of c.querySelectorAll('.bearing')) if (e.hidden !== (b == null)) e.hidden = b == null;
  if (b != null) setText(c.querySelector('.v-bearing'), b);
  renderRates(c.querySelector('.rates'), l && l.rates);
}

// fn in the next frame that writes the cards' figures, TEXT_MS later at most.
// A hidden page draws no frame: fn at once.
export function atTextFrame(fn) {
  if (document.hidden) { fn(); return; }
  if (!textJobs.size) textJobsAt = performance.now();
  textJobs.add(fn);
  queueDraw();
}

export function showAges() {
  const now = serverNow();
  const p = live.period || 10;
  for (const s of live.series.values()) {
    const age = s.latest ? Math.max(0, now - s.latest.ts) : null;
    setText(s.card.querySelector('.v-age'), fmtAge(age));
    const fresh = age == null ? 'none' : age < 2 * p ? 'ok' : 'late';
    if (s.card.dataset.fresh !== fresh) s.card.dataset.fresh = fresh;
  }
}
export function tickCharts() {
  // the live edge moves with the clock even when no point comes in, once it
  // has moved by a pixel
  if (view.follow && !document.hidden) {
    const r = currentRange();
    for (const s of live.series.values())
      if (s.chart && s.onScreen && r.max - s.drawnMax >= secondsPerPixel(s, r)) s.moved = true;
    queueDraw();
  }
  atTextFrame(showAges);
}

// A "point" of the stream appended to its sensor's series; false when it is
// of no sensor, has no time, or is not newer than the series' last point.
export function appendPoint(d) {
  const s = d && live.series.get(String(d.sensor));
  const ts = d && num(d.ts);
  if (!s || ts == null) return false;
  const n = s.t.length;
  // already in the snapshot, or left over from before a reset
  if (n && ts <= s.t[n - 1]) return false;
  live.offset = ts - Date.now() / 1000;
  if (n && isGap(s.t[n - 1], ts, live.period)) {
    // the sensor was silent for more than two slots: the line breaks
    s.t.push(s.t[n - 1] + live.period);
    s.x.push(null); s.y.push(null); s.temp.push(null);
    s.dx.push(null); s.dy.push(null); s.res.push(null);
  }
  const x = num(d.x), y = num(d.y), temp = num(d.temp);
  s.t.push(ts); s.x.push(x); s.y.push(y); s.temp.push(temp);
  s.dx.push(num(d.dx)); s.dy.push(num(d.dy)); s.res.push(num(d.resultant));
  trim(s);
  s.latest = { ts, x, y, temp, derived: pointDerived(d), rates: d.rates, mm: pointMm(d) };
  s.dirty = true;
  if (!s.fresh) s.freshAt = performance.now();
  s.fresh = true;
  stats.points++;
  queueDraw();
  return true;
}

export function setupLiveControls() {
  for (const r of document.querySelectorAll('input[name="win"]')) {
    r.addEventListener('change', () => {
      if (!r.checked) return;
      view.span = Number(r.value);
      view.follow = true;
      applyViewAll();
    });
  }
  $('follow').addEventListener('click', () => {
    view.span = Number(document.querySelector('input[name="win"]:checked').value);
    view.follow = true;
    applyViewAll();
  });
  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('pan-left').addEventListener('click', () => pan(-0.5));
  $('pan-right').addEventListener('click', () => pan(0.5));
  initUnits($('units-mm'), () => { for (const s of live.series.values()) showLatest(s); });
  $('show-temp').addEventListener('change', (e) => {
    showTemp = e.target.checked;
    $('charts').classList.toggle('no-temp', !showTemp);
    rebuildCharts();
  });
  let resizeTimer = 0;
  new ResizeObserver(() => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      for (const s of live.series.values())
        if (s.chart) s.chart.setSize({ width: chartWidth(s.card), height: CHART_HEIGHT });
    }, 100);
  }).observe($('charts'));
}

// ----------------------------------------------------------- sensor table
