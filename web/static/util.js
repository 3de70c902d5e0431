// Pure helpers of the page: parsing, formatting, thinning, alignment of
// series and the texts of sensor states. No DOM here, so that node --test
// runs them as they are served.

export const DAY_S = 86400;

// Okabe–Ito: told apart with the common colour-vision deficiencies, and on
// light and dark backgrounds alike (black is left out: invisible in dark mode).
export const PALETTE = ['#0072B2', '#E69F00', '#009E73', '#CC79A7', '#56B4E9', '#D55E00', '#F0E442'];
export const seriesColor = (i) => PALETTE[((i % PALETTE.length) + PALETTE.length) % PALETTE.length];

export const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function fmtNum(v, digits) {
  return v == null ? '—' : v.toFixed(digits);
}

export function fmtAge(s) {
  if (s == null || !Number.isFinite(s)) return '—';
  if (s < 10) return s.toFixed(1) + ' s';
  if (s < 120) return Math.round(s) + ' s';
  if (s < 7200) return Math.floor(s / 60) + ' min ' + String(Math.round(s % 60)).padStart(2, '0') + ' s';
  if (s < 2 * DAY_S) return Math.floor(s / 3600) + ' h ' + String(Math.floor((s % 3600) / 60)).padStart(2, '0');
  return Math.floor(s / DAY_S) + ' j';
}

export function fmtPeriod(p) {
  if (p == null) return '—';
  return (Number.isInteger(p) ? p.toFixed(1) : String(p)) + ' s';
}

// The period field's text for a period in force ("" when unknown).
export function periodFieldText(p) {
  const v = num(p);
  return v == null ? '' : String(v);
}

// What the period form sends: a plain number as a number, anything else as
// typed, for the server to judge.
// Only decimal text is a number here, as on the server: Number() would also
// read "0x10" or "0b1", which the server's rule refuses.
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
export function periodValue(text) {
  const t = String(text).trim();
  return DECIMAL.test(t) && Number.isFinite(Number(t)) ? Number(t) : t;
}

// Points of an "init" list, in order; a time that does not advance is left
// out (the chart needs increasing times). The derived members (dx, dy,
// resultant) are kept when the server sends them, null otherwise.
// A sensor that missed more than two slots in a row: its line breaks there.
export function isGap(prev, ts, period) {
  return period > 0 && ts - prev > 3.5 * period;
}

export function columns(list, period = 0) {
  const n = Array.isArray(list) ? list.length : 0;
  const t = new Array(n), x = new Array(n), y = new Array(n), temp = new Array(n);
  const dx = new Array(n), dy = new Array(n), res = new Array(n);
  let last = -Infinity;
  let j = 0;
  for (let i = 0; i < n; i++) {
    const p = list[i];
    if (p === null || typeof p !== 'object') continue;
    const ts = p.t;
    if (typeof ts !== 'number' || !(ts > last) || ts === Infinity) continue;
    if (j && isGap(last, ts, period)) {
      // a point with no value one slot after the last reading breaks the line
      t[j] = last + period;
      x[j] = y[j] = temp[j] = dx[j] = dy[j] = res[j] = null;
      j++;
    }
    last = ts;
    t[j] = ts;
    x[j] = num(p.x);
    y[j] = num(p.y);
    temp[j] = num(p.temp);
    dx[j] = num(p.dx);
    dy[j] = num(p.dy);
    res[j] = num(p.resultant);
    j++;
  }
  t.length = x.length = y.length = temp.length = dx.length = dy.length = res.length = j;
  return { t, x, y, temp, dx, dy, res };
}

// A value axis' range: the data's spread with a margin, never narrower than
// minSpan (a constant 0 is not drawn on uPlot's default 0–100).
export function spanRange(min, max, minSpan) {
  if (!Number.isFinite(min) || !Number.isFinite(max)) return [-minSpan / 2, minSpan / 2];
  const span = max - min;
  if (span < minSpan) {
    const mid = (min + max) / 2;
    return [mid - minSpan / 2, mid + minSpan / 2];
  }
  return [min - span * 0.05, max + span * 0.05];
}

// Decimals a tick label needs at this spacing of ticks, at most `most`.
export function tickDecimals(incr, most) {
  if (!(incr > 0)) return most;
  return Math.min(most, Math.max(0, Math.ceil(-Math.log10(incr) - 1e-9)));
}

// The width of a value axis that fits its longest label.
export function axisSize(labels) {
  const longest = Array.isArray(labels) && labels.length ? Math.max(...labels.map((v) => String(v).length)) : 6;
  return Math.ceil(longest * 7.2) + 18;
}

// The state shown for a sensor. The page's own links come first: with the
// server down nothing is known ("inconnu"), with the stream down no reading
// reaches the page ("hors ligne"), whatever /status said last.
export function sensorState(s, links = {}) {
  if (links.server === false) return ['none', 'inconnu'];
  if (links.stream === false) return ['none', 'hors ligne'];
  if (!s) return ['none', 'inconnu'];
  if (s.online) return ['ok', 'en ligne'];
  if (s.last_error) return ['bad', 'en défaut'];
  if (s.last_age_s != null) return ['warn', 'en retard'];
  return ['none', 'aucune donnée'];
}

// Where a sensor's readings come from (/status' source), as its card says;
// null for a sensor that is not started.
export function sourceText(source) {
  return { generator: 'générateur interne', simulator: 'simulateur', tcp: 'capteur TCP' }[source] || null;
}

// The answer of /diag/ping as the page shows it: {kind, text, stdout}. A
// host that does not answer still has a latency and the command's report.
export function pingText(host, d) {
  d = d && typeof d === 'object' ? d : {};
  const latency = num(d.latency_ms);
  if (latency == null) {
    return { kind: 'failed', text: 'Ping ' + host + ' : échec — ' + String(d.error || 'erreur inconnue'), stdout: '' };
  }
  const what = d.ok ? 'réponse reçue' : 'pas de réponse';
  const platform = d.platform == null ? '' : ', ' + String(d.platform);
  return {
    kind: d.ok ? 'ok' : 'failed',
    text: 'Ping ' + host + ' : ' + what + ' (commande de ' + latency + ' ms' + platform + ')',
    stdout: d.stdout == null ? '' : String(d.stdout),
  };
}

// Min/max thinning of one series to at most `buckets` buckets of equal time
// over [t[0], t[n-1]]: each bucket gives its first time and its min and max
// (two points, min first when it came first). Nulls stay as gaps: a bucket
// holding a null keeps one null entry after its values.
export function thinMinMax(t, v, buckets) {
  const n = t.length;
  if (n <= 2 * buckets || buckets < 1) return { t: t.slice(), v: v.slice() };
  const t0 = t[0], w = (t[n - 1] - t0) / buckets || 1;
  const ot = [], ov = [];
  let i = 0;
  while (i < n) {
    const b = Math.min(buckets - 1, Math.floor((t[i] - t0) / w));
    let lo = null, hi = null, tlo = 0, thi = 0, gapAt = null;
    for (; i < n && Math.min(buckets - 1, Math.floor((t[i] - t0) / w)) === b; i++) {
      const x = v[i];
      if (x == null) { if (gapAt == null) gapAt = t[i]; continue; }
      if (lo == null || x < lo) { lo = x; tlo = t[i]; }
      if (hi == null || x > hi) { hi = x; thi = t[i]; }
    }
    const pts = [];
    if (lo != null) {
      if (tlo === thi) pts.push([tlo, lo]);
      else if (tlo < thi) pts.push([tlo, lo], [thi, hi]);
      else pts.push([thi, hi], [tlo, lo]);
    }
    if (gapAt != null) pts.push([gapAt, null]);
    pts.sort((a, b2) => a[0] - b2[0]);
    for (const [pt, pv] of pts) {
      if (ot.length && pt <= ot[ot.length - 1]) continue;
      ot.push(pt);
      ov.push(pv);
    }
  }
  return { t: ot, v: ov };
}

// Several series of their own times as one uPlot table: [times, ...values].
// A time a series does not have is `undefined` there (the line goes on
// across it); a null of the series stays null (the line breaks).
export function joinSeries(list) {
  const all = new Set();
  for (const s of list) for (const x of s.t) all.add(x);
  const times = [...all].sort((a, b) => a - b);
  const at = new Map(times.map((x, i) => [x, i]));
  const out = [times];
  for (const s of list) {
    const col = new Array(times.length).fill(undefined);
    for (let i = 0; i < s.t.length; i++) col[at.get(s.t[i])] = s.v[i] === undefined ? null : s.v[i];
    out.push(col);
  }
  return out;
}

// The quantities of the comparison view; the derived ones only when some
// sensor has a value of them.
export const QUANTITIES = [
  { key: 'x', label: 'X', unit: '°' },
  { key: 'y', label: 'Y', unit: '°' },
  { key: 'temp', label: 'Température', unit: ' °C' },
  { key: 'dx', label: 'ΔX', unit: '°', derived: true },
  { key: 'dy', label: 'ΔY', unit: '°', derived: true },
  { key: 'res', label: 'Résultante', unit: '°', derived: true },
];

export function presentQuantities(seriesList) {
  return QUANTITIES.filter((q) => !q.derived || seriesList.some((s) => (s[q.key] || []).some((v) => v != null)));
}

// The /history answer of one quantity ("x", "y" or "temp") as a uPlot table:
// per sensor two columns, max then min. Null entries of the answer (gaps)
// stay null.
export function historyTable(ans, key) {
  const list = [];
  const labels = [];
  const sensors = ans && Array.isArray(ans.sensors) ? ans.sensors : [];
  for (const name of sensors) {
    const s = ans.series && ans.series[name];
    if (!s || !Array.isArray(s.t)) continue;
    list.push({ t: s.t, v: s[key + '_max'] || [] });
    list.push({ t: s.t, v: s[key + '_min'] || [] });
    labels.push(String(name));
  }
  return { labels, data: joinSeries(list) };
}

// The history range of the pickers: null with the reason when it is not usable.
export function historyRange(from, to) {
  const re = /^\d{4}-\d{2}-\d{2}$/;
  if (!re.test(from) || !re.test(to)) return { error: 'dates attendues au format AAAA-MM-JJ' };
  if (to < from) return { error: "la date de fin précède celle de début" };
  return { from, to };
}

// The count and total length of the gaps of a /history answer, per sensor.
export function gapSummary(ans) {
  const out = [];
  const gaps = (ans && ans.gaps) || {};
  for (const name of (ans && ans.sensors) || []) {
    const g = Array.isArray(gaps[name]) ? gaps[name] : [];
    let total = 0;
    for (const [a, b] of g) total += b - a;
    out.push({ name: String(name), count: g.length, seconds: total });
  }
  return out;
}

// The /logs/csv and /logs/zip links of the download form; `derived` asks
// for the derived columns beside the raw ones. The ZIP takes no mode.
export function logsUrl(kind, { from, to, mode, derived }) {
  let u = '/logs/' + kind + '?from=' + encodeURIComponent(from) + '&to=' + encodeURIComponent(to);
  if (kind === 'csv' && mode) u += '&mode=' + encodeURIComponent(mode);
  if (derived) u += '&derived=1';
  return u;
}

// The banner of a configuration file that exists and was not read (/status'
// config_error): its lines as texts, or null when there is nothing to say.
export function configErrorLines(e) {
  if (!e || typeof e !== 'object') return null;
  let where = '';
  if (Number.isInteger(e.line)) {
    where = 'ligne ' + e.line;
    if (Number.isInteger(e.column)) where += ', colonne ' + e.column;
  }
  return {
    title: 'Configuration illisible : acquisition et enregistrement arrêtés',
    file: String(e.path ?? '') + (where ? ' — ' + where : ''),
    message: String(e.message ?? ''),
    advice: 'Rien n’est écrit dans les fichiers CSV et les modifications depuis cette page sont refusées. ' +
      'Corrigez le fichier (texte UTF-8, nom config.yaml, chemins entre guillemets simples ou avec \\\\), ' +
      'puis redémarrez K418Monitor.',
  };
}
