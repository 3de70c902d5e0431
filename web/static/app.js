// The operator's page: live charts from /stream, the sensor table from
// /status, and one panel per group of actions. Everything that comes from
// sensors, files or the configuration is inserted as text, never as HTML.
import {
  DAY_S, PALETTE, num, fmtNum, fmtAge, fmtPeriod, periodFieldText, periodValue, columns, sensorState, pingText,
} from './util.js';
import { setupViews, chartTheme } from './views.js';

(() => {
  'use strict';

  const STATUS_EVERY_MS = 2000;
  const TAIL_EVERY_MS = 10000;
  const CHART_HEIGHT = 150;
  const COLORS = { x: PALETTE[0], y: PALETTE[5], temp: PALETTE[2] };

  const $ = (id) => document.getElementById(id);

  // Figures read by the page benchmark; cheap enough to keep in production.
  const stats = (window.k418Stats = {
    inits: 0, points: 0, dropped: 0, draws: 0, drawMs: 0,
    initAt: 0, firstDrawAt: 0, badEvents: 0, resyncs: 0,
    snapshot: {},  // sensor -> points taken from the latest "init"
    drawn: {},     // sensor -> points in its chart at its latest redraw
    range: null,   // the x range of the latest redraw
  });

  // ---------------------------------------------------------------- helpers

  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v == null || v === false) continue;
        if (k === 'class') e.className = v;
        else if (k === 'text') e.textContent = v;
        else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
        else e.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children) {
      if (c == null) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }

  function setText(node, text) {
    const t = text == null ? '' : String(text);
    if (node.textContent !== t) node.textContent = t;
  }

  function todayIso() {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }

  // Shows the outcome of an action: kind is ok, refused, failed or busy.
  function show(out, kind, text) {
    out.className = 'out ' + kind;
    setText(out, text);
  }

  // One request; never throws. Gives {status, data, text} or {error}.
  async function call(method, url, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(url, init);
    } catch (e) {
      return { error: 'serveur injoignable (' + e.message + ')' };
    }
    const text = await res.text().catch(() => '');
    let data = null;
    if ((res.headers.get('content-type') || '').includes('json')) {
      try { data = JSON.parse(text); } catch { data = null; }
    }
    return { status: res.status, data, text, res };
  }

  // The refusal message: {"detail": ...} from JSON answers, the body itself otherwise.
  function refusalText(r) {
    if (r.data && typeof r.data === 'object' && 'detail' in r.data) {
      const d = r.data.detail;
      return typeof d === 'string' ? d : JSON.stringify(d);
    }
    return r.text || 'HTTP ' + r.status;
  }

  // Maps an answer onto the three outcomes the API has: accepted, refused
  // (4xx/5xx with a message) and accepted-but-failed ({ok: false, error}).
  function outcome(r) {
    if (r.error) return { kind: 'refused', text: 'Échec : ' + r.error };
    if (r.status >= 400) return { kind: 'refused', text: 'Refusé (' + r.status + ') : ' + refusalText(r) };
    if (r.data && r.data.ok === false) return { kind: 'failed', text: 'Échec : ' + (r.data.error || 'erreur inconnue') };
    return { kind: 'ok', data: r.data };
  }

  async function act(out, method, url, body, describe) {
    show(out, 'busy', 'En cours…');
    const r = await call(method, url, body);
    const o = outcome(r);
    if (o.kind === 'ok') show(out, 'ok', describe(o.data || {}));
    else show(out, o.kind, o.text);
    return o;
  }

  // Guards a button while its request runs, so a double click sends one request.
  async function busy(button, fn) {
    if (button.disabled) return;
    button.disabled = true;
    try { return await fn(); } finally { button.disabled = false; }
  }

  // ------------------------------------------------------------ live charts

  const live = {
    es: null,
    firstEvent: true,   // the first event of a connection is its snapshot
    period: null,
    names: [],
    series: new Map(),  // name -> {t, x, y, temp, card, chart, dirty, latest}
    offset: 0,          // server clock minus local clock, seconds
    lastEventAt: 0,
    resyncTimer: 0,
    retryTimer: 0,
    lastResync: 0,
  };

  const view = { span: 300, follow: true, min: 0, max: 0 };
  let showTemp = false;
  let drawQueued = false;

  const serverNow = () => Date.now() / 1000 + live.offset;

  // The server keeps max(1, int(86400 / period_s)) points per sensor, at most
  // MAX_POINTS (24 h at 0.1 s): the page never keeps more.
  const MAX_POINTS = 864000;
  function capacity() {
    const p = live.period;
    return p > 0 ? Math.min(MAX_POINTS, Math.max(1, Math.floor(DAY_S / p))) : DAY_S;
  }

  function trim(s) {
    const cap = capacity();
    const n = s.t.length;
    if (!n) return;
    const oldest = s.t[n - 1] - DAY_S;
    let cut = Math.max(0, n - cap);
    while (cut < n && s.t[cut] < oldest) cut++;
    if (cut > 0) {
      s.t.splice(0, cut);
      s.x.splice(0, cut);
      s.y.splice(0, cut);
      s.temp.splice(0, cut);
      s.dx.splice(0, cut);
      s.dy.splice(0, cut);
      s.res.splice(0, cut);
    }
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
      s.chart.setData([s.t, s.x, s.y, s.temp], false);  // false: the user's zoom stays
    }
    const r = currentRange();
    stats.drawn[s.name] = s.t.length;
    stats.range = { min: r.min, max: r.max, follow: view.follow };
    s.drawnAt = performance.now();
    s.drawnMax = r.max;
    s.chart.setScale('x', r);
  }

  function applyViewAll() {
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

  // One line per tick, 24-hour clock: the seconds only when ticks are closer than a minute.
  const timeFmt = {
    s: new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }),
    m: new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit', hour12: false }),
    d: new Intl.DateTimeFormat('fr-FR', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false }),
  };
  function timeLabel(v, incr) {
    const d = new Date(v * 1000);
    return (incr < 60 ? timeFmt.s : incr < 6 * 3600 ? timeFmt.m : timeFmt.d).format(d);
  }

  function makeChart(s, width) {
    const th = chartTheme();
    const tempAxis = showTemp
      ? [{ scale: 'temp', side: 1, stroke: COLORS.temp, grid: { show: false }, size: 56,
           values: (u, v) => v.map((x) => x.toFixed(1) + '°C') }]
      : [];
    const opts = {
      width, height: CHART_HEIGHT,
      cursor: {
        drag: { x: true, y: false, setScale: false },
        sync: { key: 'k418' },
        // a double click goes back to the live edge instead of uPlot's full range
        bind: { dblclick: () => () => { view.follow = true; applyViewAll(); return null; } },
      },
      legend: { show: true, live: true },
      scales: {
        // created at the view's range: no first draw of the whole day
        x: { time: true, auto: false, range: (u, min, max) => [min, max], ...currentRange() },
        deg: { auto: true },
        temp: { auto: true },
      },
      series: [
        { label: 'Heure', value: (u, v) => (v == null ? '—' : timeFmt.s.format(new Date(v * 1000))) },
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
        { scale: 'deg', stroke: th.axis, size: 66, grid: { stroke: th.grid }, ticks: { stroke: th.tick },
          values: (u, v) => v.map((x) => x.toFixed(Math.abs(x) < 0.01 && x !== 0 ? 4 : 3) + '°') },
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
        draw: [() => {
          stats.draws++;
          if (!stats.firstDrawAt && s.t.length) stats.firstDrawAt = performance.now();
        }],
      },
    };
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
    const card = el('article', { class: 'sensor-card', 'data-sensor': name },
      el('div', { class: 'latest' },
        el('h3', { class: 'sensor-name' }, name, ' ',
          el('span', { class: 'sim', hidden: true, title: 'Lectures du générateur interne, pas d\'un capteur', text: 'simulé' })),
        el('p', { class: 'card-state none', text: '…' }),
        el('dl', null,
          el('dt', { text: 'X' }), v('v-x'),
          el('dt', { text: 'Y' }), v('v-y'),
          el('dt', { text: 'Temp.' }), v('v-temp'),
          el('dt', { text: 'Âge' }), v('v-age'))),
      el('div', { class: 'chart' }));
    return card;
  }

  function destroyCharts() {
    for (const s of live.series.values()) if (s.chart) s.chart.destroy();
    live.series.clear();
    $('charts').replaceChildren();
  }

  function rebuildCharts() {
    for (const s of live.series.values()) {
      if (s.chart) s.chart.destroy();
      s.card.querySelector('.chart').replaceChildren();
      s.chart = makeChart(s, chartWidth(s.card));
    }
    applyViewAll();
  }

  // An "init": the sensor list and each sensor's history start again from it.
  function resetFrom(d) {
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
      const cols = columns(buffers[name]);
      const s = { name, ...cols, card: buildCard(name), chart: null, dirty: false, fresh: false, latest: null,
        drawnAt: 0, drawnMax: 0 };
      trim(s);
      stats.snapshot[name] = s.t.length;
      const n = s.t.length;
      if (n) s.latest = { ts: s.t[n - 1], x: s.x[n - 1], y: s.y[n - 1], temp: s.temp[n - 1] };
      live.series.set(name, s);
      box.append(s.card);
    }
    for (const s of live.series.values()) s.chart = makeChart(s, chartWidth(s.card));
    $('charts-empty').hidden = live.names.length > 0;
    setText($('charts-empty'), 'Aucun capteur dans le flux.');
    applyViewAll();
    for (const s of live.series.values()) showLatest(s);
    showAges();
    refreshSensorNames();
  }

  function onInit(ev) {
    const t0 = performance.now();
    const snapshot = live.firstEvent;
    live.firstEvent = false;
    live.lastEventAt = Date.now();
    let d;
    try { d = JSON.parse(ev.data); } catch { stats.badEvents++; return; }
    if (!d || typeof d !== 'object') { stats.badEvents++; return; }
    stats.inits++;
    if (!snapshot && !Array.isArray(d.sensors)) {
      // The start-up announcement (no sensor list) is queued before the
      // server listens, so a page can only ever receive it late: skip it.
      return;
    }
    if (snapshot) stats.initAt = t0;
    resetFrom(d);
    if (!snapshot) {
      // Events queued before this one may be stale, and the server's own
      // buffers are the truth: take a fresh snapshot.
      resync();
    }
  }

  function onPoint(ev) {
    live.firstEvent = false;
    live.lastEventAt = Date.now();
    let d;
    try { d = JSON.parse(ev.data); } catch { stats.badEvents++; return; }
    const s = d && live.series.get(String(d.sensor));
    const ts = d && num(d.ts);
    if (!s || ts == null) { stats.dropped++; return; }
    const n = s.t.length;
    // already in the snapshot, or left over from before a reset
    if (n && ts <= s.t[n - 1]) { stats.dropped++; return; }
    live.offset = ts - Date.now() / 1000;
    const x = num(d.x), y = num(d.y), temp = num(d.temp);
    s.t.push(ts); s.x.push(x); s.y.push(y); s.temp.push(temp);
    s.dx.push(num(d.dx)); s.dy.push(num(d.dy)); s.res.push(num(d.resultant));
    trim(s);
    s.latest = { ts, x, y, temp };
    s.dirty = true;
    s.fresh = true;
    stats.points++;
    queueDraw();
  }

  function onKeepalive(ev) {
    live.firstEvent = false;
    live.lastEventAt = Date.now();
    try {
      const d = JSON.parse(ev.data);
      const ts = num(d && d.ts);
      if (ts != null) live.offset = ts - Date.now() / 1000;
    } catch { stats.badEvents++; }
  }

  // Appends are drawn once per frame, however many points came in.
  function queueDraw() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(drawDirty);
  }

  // A chart is redrawn at most once per pixel of time: in the 24 h view a
  // pixel is over a minute and a point moves nothing visible, while each
  // redraw walks every point of the day (up to 5 s between redraws).
  let drawTimer = 0;
  function drawDirty() {
    drawQueued = false;
    const t0 = performance.now();
    const r = currentRange();
    let wait = Infinity;
    for (const s of live.series.values()) {
      if (s.fresh) { s.fresh = false; showLatest(s); }
      if (!s.dirty || !s.chart) continue;
      const gap = Math.min(5000, 1000 * secondsPerPixel(s, r));
      const since = t0 - (s.drawnAt || 0);
      if (since >= gap) applyView(s);
      else wait = Math.min(wait, gap - since);
    }
    if (wait < Infinity && !drawTimer) drawTimer = setTimeout(() => { drawTimer = 0; queueDraw(); }, wait);
    stats.drawMs += performance.now() - t0;
  }

  function showLatest(s) {
    const c = s.card;
    const l = s.latest;
    setText(c.querySelector('.v-x'), l ? fmtNum(l.x, 4) + '°' : '—');
    setText(c.querySelector('.v-y'), l ? fmtNum(l.y, 4) + '°' : '—');
    setText(c.querySelector('.v-temp'), l ? (l.temp == null ? '—' : l.temp.toFixed(2) + ' °C') : '—');
  }

  function showAges() {
    const now = serverNow();
    const p = live.period || 10;
    for (const s of live.series.values()) {
      const age = s.latest ? Math.max(0, now - s.latest.ts) : null;
      setText(s.card.querySelector('.v-age'), fmtAge(age));
      const fresh = age == null ? 'none' : age < 2 * p ? 'ok' : 'late';
      if (s.card.dataset.fresh !== fresh) s.card.dataset.fresh = fresh;
    }
  }

  function setStreamState(kind, text) {
    const e = $('stream-state');
    e.className = 'pill ' + kind;
    setText(e, 'Flux : ' + text);
  }

  function connectStream() {
    clearTimeout(live.retryTimer);
    if (live.es) live.es.close();
    const es = new EventSource('/stream');
    live.es = es;
    live.firstEvent = true;
    setStreamState('wait', 'connexion…');
    es.addEventListener('open', () => {
      if (es !== live.es) return;
      live.firstEvent = true;
      live.lastEventAt = Date.now();
      setStreamState('good', 'connecté');
      setLink('stream', true);
    });
    es.addEventListener('error', () => {
      if (es !== live.es) return;
      setLink('stream', false);
      if (es.readyState === EventSource.CLOSED) {
        // the browser gave up (an error answer): try again ourselves
        setStreamState('bad', 'fermé, nouvel essai dans 5 s');
        live.retryTimer = setTimeout(connectStream, 5000);
      } else {
        setStreamState('warn', 'reconnexion…');
      }
    });
    es.addEventListener('init', (ev) => { if (es === live.es) onInit(ev); });
    es.addEventListener('point', (ev) => { if (es === live.es) onPoint(ev); });
    es.addEventListener('keepalive', (ev) => { if (es === live.es) onKeepalive(ev); });
  }

  // A fresh connection, hence a fresh snapshot; requests close together make one.
  function resync() {
    if (live.resyncTimer) return;
    live.resyncTimer = setTimeout(() => {
      live.resyncTimer = 0;
      live.lastResync = Date.now();
      stats.resyncs++;
      connectStream();
    }, 250);
  }

  function tick() {
    // the live edge moves with the clock even when no point comes in, once it
    // has moved by a pixel
    if (view.follow && !document.hidden) {
      const r = currentRange();
      for (const s of live.series.values())
        if (s.chart && r.max - s.drawnMax >= secondsPerPixel(s, r)) applyView(s);
    }
    showAges();
    const es = live.es;
    if (es && es.readyState === EventSource.OPEN) {
      const quiet = (Date.now() - live.lastEventAt) / 1000;
      // the stream sends a keep-alive after 15 s of silence
      if (quiet > 40) setStreamState('warn', 'connecté, silencieux depuis ' + fmtAge(quiet));
      else setStreamState('good', 'connecté');
    }
  }

  function setupLiveControls() {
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

  const table = { rows: new Map(), status: null, mismatch: 0 };

  // The page's links: null before the first answer, then true or false.
  const links = { stream: null, server: null };
  function setLink(which, up) {
    if (links[which] === up) return;
    links[which] = up;
    if (table.status && Array.isArray(table.status.sensors)) renderSensors(table.status.sensors);
    else if (!up) markCardsUnknown();
  }
  // Cards of sensors /status has not reported yet.
  function markCardsUnknown() {
    const [kind, label] = sensorState(null, links);
    for (const s of live.series.values()) {
      const cs = s.card.querySelector('.card-state');
      cs.className = 'card-state ' + kind;
      setText(cs, label);
    }
  }

  function sensorAction(name, what) {
    const out = $('sensor-out');
    const labels = { start: 'démarrage', stop: 'arrêt', reconnect: 'reconnexion' };
    return act(out, 'POST', '/sensor/' + encodeURIComponent(name) + '/' + what, undefined, (d) => {
      let t = name + ' : ' + labels[what] + ' accepté';
      if (typeof d.running === 'boolean') t += ' (acquisition ' + (d.running ? 'en marche' : 'arrêtée') + ')';
      return t;
    }).then(() => pollStatusSoon());
  }

  function buildRow(name) {
    const cell = (cls) => el('td', { class: cls });
    const button = (what, label, title) => el('button', {
      type: 'button', class: 'small', 'data-action': what, title,
      onclick: (e) => busy(e.currentTarget, () => sensorAction(name, what)),
    }, label);
    const tr = el('tr', { 'data-sensor': name },
      el('th', { scope: 'row', class: 'name', text: name }),
      el('td', { class: 'addr' }, el('span', { class: 'addr-text' }), ' ',
        el('span', { class: 'sim', hidden: true, title: 'Lectures du générateur interne, pas d\'un capteur', text: 'simulé' })),
      cell('state'), cell('age num'), cell('points num'), cell('running'),
      cell('raw mono'), cell('error'),
      el('td', { class: 'actions' },
        button('start', 'Démarrer', "Reprendre l'interrogation du capteur"),
        button('stop', 'Arrêter', "Suspendre l'interrogation (la connexion reste ouverte)"),
        button('reconnect', 'Reconnecter', 'Fermer la connexion ; une nouvelle est ouverte au prochain cycle'),
        el('button', {
          type: 'button', class: 'small', title: 'Ping et test de port vers ce capteur',
          onclick: () => { prefillDiag(name); $('diag').scrollIntoView(); $('diag-host').focus(); },
        }, 'Diagnostic')));
    return tr;
  }

  function addrText(a) {
    if (a == null || a === '') return 'interne';
    return typeof a === 'string' ? a : JSON.stringify(a);
  }

  function renderSensors(list) {
    const body = $('sensor-table').tBodies[0];
    const seen = new Set();
    list.forEach((s, i) => {
      const name = String(s.name);
      seen.add(name);
      let tr = table.rows.get(name);
      if (!tr) {
        tr = buildRow(name);
        table.rows.set(name, tr);
      }
      // keep the rows in the answer's order without recreating them (focus stays)
      if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] || null);
      const [kind, label] = sensorState(s, links);
      tr.dataset.state = kind;
      tr.querySelector('.sim').hidden = s.synthetic !== true;
      setText(tr.querySelector('.addr-text'), addrText(s.addr));
      const st = tr.querySelector('.state');
      st.className = 'state ' + kind;
      setText(st, label);
      setText(tr.querySelector('.age'), fmtAge(s.last_age_s));
      setText(tr.querySelector('.points'), s.points == null ? '—' : String(s.points));
      const run = tr.querySelector('.running');
      run.dataset.running = String(s.running);
      setText(run, s.running === true ? 'en marche' : s.running === false ? 'arrêtée' : '—');
      const raw = tr.querySelector('.raw');
      setText(raw, s.last_raw == null ? '—' : s.last_raw);
      raw.title = s.last_raw == null ? '' : s.last_raw;
      const err = tr.querySelector('.error');
      setText(err, s.last_error ? s.last_error : '—');
      err.title = s.last_error || '';
      err.classList.toggle('stale', !!s.online || !s.last_error);
      const series = live.series.get(name);
      if (series) {
        const cs = series.card.querySelector('.card-state');
        cs.className = 'card-state ' + kind;
        setText(cs, label + (s.running === false ? ' · arrêtée' : ''));
        series.card.querySelector('.sim').hidden = s.synthetic !== true;
        cs.title = s.last_error ? 'Dernière erreur : ' + s.last_error : '';
      }
    });
    for (const [name, tr] of table.rows) {
      if (!seen.has(name)) {
        tr.remove();
        table.rows.delete(name);
      }
    }
    $('sensor-empty').hidden = list.length > 0;
  }

  function renderHeader(st) {
    setText($('h-version'), st.version == null ? '—' : String(st.version));
    setText($('h-mode'), st.mode === 'sim' ? 'simulation' : st.mode === 'real' ? 'réel' : String(st.mode));
    $('h-mode').dataset.value = st.mode;
    // The history the server keeps: 24 h, less at periods below 0.1 s.
    const cap = num(st.history_capacity);
    const pp = num(st.period_s);
    let history = '';
    if (cap != null && pp != null && pp > 0) {
      const span = Math.min(DAY_S, cap * pp);
      history = span >= DAY_S ? ' — historique gardé : 24 h'
        : ' — historique gardé : ' + (span >= 3600 ? (span / 3600).toFixed(1) + ' h' : span >= 60 ? (span / 60).toFixed(1) + ' min' : span.toFixed(1) + ' s') +
          ' (' + cap + ' points par capteur)';
    }
    setText($('h-period'), fmtPeriod(pp));
    $('h-period').title = 'Période d’échantillonnage' + history;
    setText($('h-sph'), st.samples_per_hour == null ? '—' : String(st.samples_per_hour));
    const g = num(st.disk_free_gb);
    setText($('h-disk'), g == null || g < 0 ? 'inconnu' : g.toFixed(1) + ' Go');
    for (const b of document.querySelectorAll('.seg-buttons [data-mode]')) b.setAttribute('aria-pressed', String(b.dataset.mode === st.mode));
    if (st.config) {
      setText($('config-path'), String(st.config.path) + (st.config.exists ? '' : ' (introuvable)'));
    }
    // The field shows the period in force: at the first answer, and each
    // time that period changes (mode switch, edit here or elsewhere), unless
    // the operator is typing in it.
    const period = $('period-input');
    const inForce = periodFieldText(st.period_s);
    if (inForce !== '' && inForce !== period.dataset.inForce) {
      period.dataset.inForce = inForce;
      if (document.activeElement !== period) period.value = inForce;
    }
  }

  // The logger's writer: the file being written, or why rows are waiting.
  function renderRecording(rec) {
    const node = $('recording-state');
    if (!rec || typeof rec !== 'object') { node.className = 'pill wait'; setText(node, 'Enregistrement : —'); return; }
    const lost = num(rec.rows_dropped) > 0 ? ', ' + rec.rows_dropped + ' lignes perdues' : '';
    if (rec.held_up) {
      const since = num(rec.held_up_since_ts);
      const at = since == null ? '' : ' depuis ' + new Date(since * 1000).toLocaleTimeString();
      node.className = 'pill bad';
      setText(node, 'Enregistrement en attente' + at + ' : ' + String(rec.reason || '') + ' (' +
        String(rec.rows_queued) + ' lignes en attente' + lost + ')');
    } else {
      node.className = lost ? 'pill wait' : 'pill good';
      setText(node, 'Enregistrement : ' + String(rec.file || '') + lost);
    }
  }

  // The MQTT publisher, shown beside the recording state only when configured.
  function renderPublisher(pub) {
    let node = $('publisher-state');
    if (!pub || typeof pub !== 'object' || !pub.enabled) { if (node) node.remove(); return; }
    if (!node) { node = document.createElement('span'); node.id = 'publisher-state'; node.setAttribute('role', 'status'); $('recording-state').after(' ', node); }
    const lost = num(pub.dropped) > 0 ? ', ' + pub.dropped + ' messages perdus' : '';
    node.className = 'pill ' + (pub.connected ? (lost ? 'wait' : 'good') : 'bad');
    setText(node, 'MQTT : ' + (pub.connected ? 'connecté' : 'déconnecté' + (pub.last_error ? ' (' + String(pub.last_error) + ')' : '')) +
      ', ' + String(pub.queued) + ' en attente' + lost);
  }

  // Another page's mode switch or a configuration edit changes the sensors
  // without telling this page's stream: resynchronise when /status disagrees.
  function checkStreamAgainst(st) {
    const p = num(st.period_s);
    if (p != null && p > 0) live.period = p;
    const names = (st.sensors || []).map((s) => String(s.name)).sort();
    const same = names.length === live.names.length && names.every((n, i) => n === live.names[i]);
    const es = live.es;
    if (same || !es || es.readyState !== EventSource.OPEN) { table.mismatch = 0; return; }
    if (++table.mismatch >= 2 && Date.now() - live.lastResync > 10000) {
      table.mismatch = 0;
      resync();
    }
  }

  let statusTimer = 0;
  let statusInFlight = false;

  async function pollStatus() {
    clearTimeout(statusTimer);
    if (statusInFlight) return;
    statusInFlight = true;
    const r = await call('GET', '/status');
    statusInFlight = false;
    const server = $('server-state');
    if (r.status === 200 && r.data && typeof r.data === 'object') {
      const st = r.data;
      table.status = st;
      server.className = 'pill good';
      setText(server, 'Serveur : OK');
      links.server = true;
      renderHeader(st);
      renderRecording(st.recording);
      renderPublisher(st.publisher);
      // Beside the program, or the user's own folder when that one is read-only.
      setText($('log-folder'), st.log_folder ? String(st.log_folder) : '—');
      renderSensors(Array.isArray(st.sensors) ? st.sensors : []);
      checkStreamAgainst(st);
      refreshSensorNames();
    } else {
      server.className = 'pill bad';
      setText(server, 'Serveur : ' + (r.error ? 'injoignable' : 'erreur ' + r.status));
      setLink('server', false);
    }
    statusTimer = setTimeout(pollStatus, STATUS_EVERY_MS);
  }

  function pollStatusSoon() {
    if (!statusInFlight) pollStatus();
  }

  // ------------------------------------------------------ settings and mode

  function configuredSensors() {
    const st = table.status;
    return st && Array.isArray(st.profile_sensors_cfg) ? st.profile_sensors_cfg : [];
  }

  function refreshSensorNames() {
    const names = new Set(live.names);
    const st = table.status;
    if (st && Array.isArray(st.sensors)) for (const s of st.sensors) names.add(String(s.name));
    for (const s of configuredSensors()) if (s && s.name != null) names.add(String(s.name));
    const sorted = [...names].sort();
    const dl = $('sensor-names');
    if (dl.options.length !== sorted.length || sorted.some((n, i) => dl.options[i].value !== n))
      dl.replaceChildren(...sorted.map((n) => el('option', { value: n })));
    // the diagnostic list: the sensors the server reports, with their addresses
    const sel = $('diag-sensor');
    const list = st && Array.isArray(st.sensors) ? st.sensors : [];
    const key = list.map((s) => s.name + '=' + addrText(s.addr)).join('|');
    if (sel.dataset.key !== key) {
      const chosen = sel.value;
      sel.replaceChildren(el('option', { value: '' }, '— choisir —'),
        ...list.map((s) => el('option', { value: String(s.name) }, String(s.name) + ' — ' + addrText(s.addr))));
      sel.value = list.some((s) => String(s.name) === chosen) ? chosen : '';
      sel.dataset.key = key;
    }
  }

  function setupModeAndSettings() {
    for (const b of document.querySelectorAll('.seg-buttons [data-mode]')) {
      b.addEventListener('click', () => busy(b, async () => {
        const m = b.dataset.mode;
        // the same mode again restarts acquisition and empties the charts:
        // a click on the highlighted button is more likely a look than a wish
        if (table.status && table.status.mode === m &&
            !window.confirm('Le mode ' + m + ' est déjà actif. Redémarrer l\'acquisition (les courbes repartent de zéro) ?')) return;
        const o = await act($('mode-out'), 'POST', '/mode/' + m, undefined, (d) =>
          'Mode ' + d.mode + ' actif — période ' + fmtPeriod(num(d.period_s)) + ' — capteurs : ' +
          (Array.isArray(d.sensors) && d.sensors.length ? d.sensors.join(', ') : 'aucun'));
        if (o.kind === 'ok') {
          const p = periodFieldText(o.data && o.data.period_s);
          if (p !== '') { $('period-input').value = p; $('period-input').dataset.inForce = p; }
          resync(); loadConfig(); loadTail();
        }
        pollStatusSoon();
      }));
    }

    $('period-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const button = e.target.querySelector('button');
      busy(button, async () => {
        const value = periodValue($('period-input').value);
        const o = await act($('period-out'), 'POST', '/config/sampling', { period_s: value },
          (d) => 'Période enregistrée : ' + fmtPeriod(num(d.period_s)) + ' (acquisition redémarrée)');
        if (o.kind === 'ok') {
          const p = periodFieldText(o.data && o.data.period_s);
          if (p !== '') { $('period-input').value = p; $('period-input').dataset.inForce = p; }
          resync(); loadConfig();
        }
        pollStatusSoon();
      });
    });

    const name = $('sf-name');
    const hintFor = () => {
      const entry = configuredSensors().find((s) => s && String(s.name) === name.value.trim());
      $('sf-address').placeholder = entry ? 'actuelle : ' + addrText(entry.address) : 'hôte:port (vide : générateur interne)';
      $('sf-format').placeholder = entry ? 'actuel : ' + (entry.format == null ? 'K418' : String(entry.format)) : 'SIM, XDR ou TCM';
    };
    name.addEventListener('input', hintFor);
    name.addEventListener('change', hintFor);

    $('sensor-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const button = e.target.querySelector('button');
      busy(button, async () => {
        const body = {
          name: $('sf-name').value.trim(),
          address: $('sf-address').value.trim(),
          format: $('sf-format').value.trim(),
        };
        const known = configuredSensors().some((s) => s && String(s.name) === body.name);
        const o = await act($('sensor-form-out'), 'POST', '/config/sensor', body, () => {
          let t = 'Capteur ' + body.name + (known ? ' modifié' : ' ajouté') + ' (acquisition redémarrée)';
          // the server's default keyword is understood by no reply parser
          if (!known && !body.format) t += ' — attention : sans format, ce capteur ne pourra pas être lu';
          return t;
        });
        if (o.kind === 'ok') {
          $('sf-address').value = '';
          $('sf-format').value = '';
          resync();
          loadConfig();
        }
        pollStatusSoon();
      });
    });

    $('config-refresh').addEventListener('click', (e) => busy(e.currentTarget, loadConfig));
  }

  function yamlText(v) {
    try {
      return jsyaml.dump(v, { lineWidth: -1, noRefs: true });
    } catch (e) {
      return JSON.stringify(v, null, 2);
    }
  }

  async function loadConfig() {
    const [cur, dbg] = await Promise.all([call('GET', '/config/current'), call('GET', '/debug/config')]);
    const put = (pre, r) => {
      const o = outcome(r);
      if (o.kind === 'ok') { pre.classList.remove('error'); setText(pre, yamlText(o.data)); }
      else { pre.classList.add('error'); setText(pre, o.text); }
    };
    put($('config-current'), cur);
    put($('config-debug'), dbg);
  }

  // -------------------------------------------------------------- recording

  // One CSV line into its fields (the logger quotes fields holding , " CR LF).
  function csvFields(line) {
    const out = [];
    let i = 0, field = '', quoted = false;
    while (i < line.length) {
      const c = line[i++];
      if (quoted) {
        if (c === '"') {
          if (line[i] === '"') { field += '"'; i++; } else quoted = false;
        } else field += c;
      } else if (c === '"') quoted = true;
      else if (c === ',') { out.push(field); field = ''; }
      else field += c;
    }
    out.push(field);
    return out;
  }

  let tailTimer = 0;

  async function loadTail() {
    clearTimeout(tailTimer);
    const n = Math.max(1, Math.min(1000, Math.floor(Number($('tail-n').value)) || 20));
    const mode = $('tail-mode').value;
    const url = '/csv/tail?n=' + n + (mode ? '&mode=' + encodeURIComponent(mode) : '');
    const r = await call('GET', url);
    const o = outcome(r);
    const out = $('tail-out');
    if (o.kind !== 'ok') {
      show(out, o.kind, o.text);
    } else {
      show(out, 'ok', '');
      const d = o.data;
      setText($('tail-file'), d.file == null ? '—' : String(d.file));
      setText($('tail-mode-used'), d.mode == null ? '—' : String(d.mode));
      const head = typeof d.header === 'string' ? csvFields(d.header) : [];
      const lines = Array.isArray(d.lines) ? d.lines.map(String) : [];
      const rows = lines.map(csvFields);
      const width = Math.max(head.length, ...rows.map((r) => r.length), 0);
      const tr = el('tr');
      for (let i = 0; i < width; i++) tr.append(el('th', { scope: 'col', text: head[i] == null ? '' : head[i] }));
      const t = $('tail-table');
      t.tHead.replaceChildren(tr);
      t.tBodies[0].replaceChildren(...rows.map((fields) => el('tr', null,
        ...fields.map((f, i) => el('td', { class: i === 0 ? 'mono' : f === '-999' || f === 'nan' ? 'num missing' : 'num', text: f })))));
      $('tail-empty').hidden = rows.length > 0;
      setText($('tail-empty'), head.length ? "Le fichier n'a encore aucune ligne de mesure." : 'Fichier absent ou vide.');
    }
    if ($('tail-auto').checked) tailTimer = setTimeout(loadTail, TAIL_EVERY_MS);
  }

  function filenameFrom(res, fallback) {
    const cd = res.headers.get('content-disposition') || '';
    const m = /filename\*?=(?:UTF-8'')?("?)([^";]+)\1/i.exec(cd);
    if (!m) return fallback;
    try { return decodeURIComponent(m[2]); } catch { return m[2]; }
  }

  // Fetches a download first, so that a refusal is shown here instead of
  // replacing the page; an accepted file is then handed to the browser.
  async function download(out, url, fallback) {
    show(out, 'busy', 'Préparation du téléchargement…');
    let res;
    try {
      res = await fetch(url);
    } catch (e) {
      show(out, 'refused', 'Échec : serveur injoignable (' + e.message + ')');
      return;
    }
    if (!res.ok) {
      const text = await res.text().catch(() => '');
      let msg = text;
      if ((res.headers.get('content-type') || '').includes('json')) {
        try { msg = refusalText({ data: JSON.parse(text), text, status: res.status }); } catch { /* the body as it is */ }
      }
      show(out, 'refused', 'Refusé (' + res.status + ') : ' + (msg || 'HTTP ' + res.status));
      return;
    }
    const blob = await res.blob();
    const name = filenameFrom(res, fallback);
    const href = URL.createObjectURL(blob);
    const a = el('a', { href, download: name, hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(href), 60000);
    show(out, 'ok', 'Téléchargé : ' + name + ' (' + blob.size.toLocaleString('fr-FR') + ' octets)');
  }

  function setupRecording() {
    const today = todayIso();
    $('dl-from').value = today;
    $('dl-to').value = today;
    $('dl-date').value = today;
    $('tail-refresh').addEventListener('click', (e) => busy(e.currentTarget, loadTail));
    $('tail-auto').addEventListener('change', (e) => { if (e.target.checked) loadTail(); else clearTimeout(tailTimer); });
    $('tail-mode').addEventListener('change', loadTail);
    $('tail-n').addEventListener('change', loadTail);

    const range = () => 'from=' + encodeURIComponent($('dl-from').value) + '&to=' + encodeURIComponent($('dl-to').value);
    $('dl-range').addEventListener('submit', (e) => e.preventDefault());
    $('dl-csv').addEventListener('click', (e) => busy(e.currentTarget, () => {
      const mode = $('dl-mode').value;
      return download($('dl-range-out'), '/logs/csv?' + range() + (mode ? '&mode=' + encodeURIComponent(mode) : ''), 'logs.csv');
    }));
    $('dl-zip').addEventListener('click', (e) => busy(e.currentTarget, () =>
      download($('dl-range-out'), '/logs/zip?' + range(), 'logs.zip')));
    $('dl-date').addEventListener('input', () => { $('dl-date-kind').checked = true; });
    $('dl-day').addEventListener('submit', (e) => {
      e.preventDefault();
      const button = e.target.querySelector('button');
      busy(button, () => {
        const day = $('dl-today').checked ? 'today' : $('dl-date').value;
        return download($('dl-day-out'), '/download/' + encodeURIComponent(day), 'logs_' + day + '.zip');
      });
    });
  }

  // ------------------------------------------------------------ diagnostics

  // A sensor address is host:port, split at the first ":" as the back end does.
  function prefillDiag(name) {
    const st = table.status;
    const s = st && Array.isArray(st.sensors) ? st.sensors.find((x) => String(x.name) === name) : null;
    $('diag-sensor').value = s ? name : '';
    const a = s && typeof s.addr === 'string' ? s.addr : '';
    const i = a.indexOf(':');
    $('diag-host').value = i >= 0 ? a.slice(0, i).trim() : a.trim();
    $('diag-port').value = i >= 0 ? a.slice(i + 1).trim() : '';
    if (!a || i < 0) show($('diag-out'), 'failed', name + " : pas d'adresse réseau (générateur interne)");
    else setText($('diag-out'), '');
  }

  function setupDiag() {
    $('diag-form').addEventListener('submit', (e) => e.preventDefault());
    $('diag-sensor').addEventListener('change', (e) => { if (e.target.value) prefillDiag(e.target.value); });
    const stdout = $('diag-stdout');
    const out = $('diag-out');
    $('diag-ping').addEventListener('click', (e) => busy(e.currentTarget, async () => {
      stdout.hidden = true;
      const host = $('diag-host').value.trim();
      show(out, 'busy', 'Ping ' + host + '…');
      const r = await call('GET', '/diag/ping?host=' + encodeURIComponent(host));
      // {ok: false} with a latency is a host that did not answer: its
      // latency and the command's report are shown, not a bare failure
      if (r.error || r.status >= 400) { const o = outcome(r); show(out, o.kind, o.text); return; }
      const p = pingText(host, r.data);
      show(out, p.kind, p.text);
      if (p.stdout) { setText(stdout, p.stdout); stdout.hidden = false; }
    }));
    $('diag-check').addEventListener('click', (e) => busy(e.currentTarget, async () => {
      stdout.hidden = true;
      const host = $('diag-host').value.trim();
      const port = $('diag-port').value.trim();
      const what = 'Port ' + host + ':' + port;
      show(out, 'busy', what + '…');
      const r = await call('GET', '/diag/port?host=' + encodeURIComponent(host) + '&port=' + encodeURIComponent(port));
      if (!r.error && r.status < 400 && r.data && r.data.ok === false) {
        // an empty error means the 1 s limit was reached
        show(out, 'failed', what + ' : ' + (r.data.error ? 'échec — ' + r.data.error : 'pas de réponse en 1 s'));
        return;
      }
      const o = outcome(r);
      show(out, o.kind, o.kind === 'ok' ? what + ' : connexion acceptée' : o.text);
    }));
  }

  // ------------------------------------------------------------------ start

  setupLiveControls();
  setupModeAndSettings();
  setupRecording();
  setupDiag();
  setupViews({ series: () => [...live.series.values()], call, show, el, setText, timeLabel, onTheme: rebuildCharts });
  connectStream();
  pollStatus();
  loadConfig();
  loadTail();
  setInterval(tick, 1000);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) { applyViewAll(); pollStatusSoon(); } });
})();
