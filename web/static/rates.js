// The rates of change of a sensor (the `rates` member of its points): the
// least-squares slope of ΔX, ΔY and the resultant over each window, in
// degrees per day, with the number of readings. The texts are pure (node
// --test runs them); renderRates fills a card's table with them as text.
import { num, joinSeries } from './util.js';

// 1 -> "1 h", 168 -> "7 j", 0.5 -> "30 min"
export function windowLabel(h) {
  if (h == null) return '—';
  if (h < 1) return Math.round(h * 60) + ' min';
  if (h >= 24 && h % 24 === 0) return h / 24 + ' j';
  return h + ' h';
}

function perDay(v) {
  if (v == null) return '—';
  const t = v.toFixed(4);
  const r = Number(t);
  return (r === 0 ? (0).toFixed(4) : (r > 0 ? '+' : '') + t) + '°/j';
}

// [{label, dx, dy, res, n}] of the point's rates; [] when it carries none.
export function rateRows(rates) {
  if (!Array.isArray(rates)) return [];
  return rates.filter((r) => r && typeof r === 'object').map((r) => ({
    label: windowLabel(num(r.window_h)),
    dx: perDay(num(r.dx)),
    dy: perDay(num(r.dy)),
    res: perDay(num(r.resultant)),
    n: num(r.n) ?? 0,
  }));
}

export function renderRates(box, rates) {
  const rows = rateRows(rates);
  if (box.hidden !== (rows.length === 0)) box.hidden = rows.length === 0;
  if (!rows.length) return;
  const key = JSON.stringify(rows);
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  const cell = (tag, text, title) => {
    const c = document.createElement(tag);
    c.textContent = text;
    if (title) c.title = title;
    return c;
  };
  const head = document.createElement('tr');
  for (const h of ['Vitesse', 'ΔX', 'ΔY', 'Résultante', 'n']) head.append(cell('th', h));
  const body = rows.map((r) => {
    const tr = document.createElement('tr');
    const few = r.dx === '—' ? 'trop peu de mesures dans la fenêtre' : '';
    tr.append(cell('th', r.label), cell('td', r.dx, few), cell('td', r.dy, few), cell('td', r.res, few),
      cell('td', String(r.n), 'mesures de la fenêtre'));
    return tr;
  });
  const table = document.createElement('table');
  table.className = 'rates-table small';
  table.append(head, ...body);
  box.replaceChildren(table);
}

export const RATE_QUANTITIES = [
  { key: 'dx', label: 'Vitesse ΔX', unit: '°/j' },
  { key: 'dy', label: 'Vitesse ΔY', unit: '°/j' },
  { key: 'resultant', label: 'Vitesse de la résultante', unit: '°/j' },
];

// One quantity of a /history/rates answer as the chart's columns: a line
// per sensor, null where the window held too few readings.
export function rateTable(ans, key) {
  const list = [];
  const labels = [];
  for (const name of ans && Array.isArray(ans.sensors) ? ans.sensors : []) {
    const s = ans.series && ans.series[name];
    if (!s || !Array.isArray(s.t)) continue;
    list.push({ t: s.t, v: Array.isArray(s[key]) ? s[key] : [] });
    labels.push(String(name));
  }
  return { labels, data: joinSeries(list) };
}
