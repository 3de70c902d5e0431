// The "Tendance" view: the inverse velocity (1/v) of a sensor's resultant
// against time over a range (GET /trend, by default the last 7 days), the
// line fitted after the acceleration began, and, when the fit is good and
// falling, the time at which it reaches zero: an estimate for the engineer
// to judge, said so beside it. trendSeries and trendText are pure.
import { num } from './util.js';

// uPlot's columns: [t, 1/v, fit line], the fit from its first point to its
// zero (or the last point), times sorted and shared.
export function trendSeries(d) {
  const pts = Array.isArray(d && d.points) ? d.points : [];
  const rows = [];
  for (const p of pts) {
    const t = num(p.t), inv = num(p.inv);
    if (t != null) rows.push([t, inv, null]);
  }
  const f = d && d.fit;
  if (f && num(f.slope_per_day) != null && num(f.from_t) != null) {
    const line = (t) => num(f.intercept) + num(f.slope_per_day) * (t - f.from_t) / 86400;
    const lastT = rows.length ? rows[rows.length - 1][0] : f.from_t;
    const end = d.estimate && num(d.estimate.t) != null ? Math.max(d.estimate.t, lastT) : lastT;
    for (const t of [f.from_t, end]) rows.push([t, null, Math.max(0, line(t))]);
  }
  rows.sort((a, b) => a[0] - b[0]);
  return [rows.map((r) => r[0]), rows.map((r) => r[1]), rows.map((r) => r[2])];
}

export function trendText(d, when) {
  if (!d || typeof d !== 'object') return '';
  const f = d.fit;
  const fit = f ? 'ajustement sur ' + num(f.n) + ' fenêtres, R² ' + num(f.r2).toFixed(3) : 'pas d\'ajustement';
  if (d.estimate) {
    return 'ESTIMATION à juger par l\'ingénieur : 1/v atteindrait zéro le ' + when(num(d.estimate.t)) +
      ' (' + fit + '). Ce n\'est pas une prévision.';
  }
  return 'Pas d\'estimation : ' + String(d.reason || '') + ' (' + fit + ').';
}

export function setupTrend({ el, show, call, names, clockText, clockDay, serverNow, chartTheme, clockDate }) {
  const host = document.getElementById('trend');
  if (!host) return;
  const select = host.querySelector('#trend-sensor');
  const known = host.querySelector('#trend-sensors');
  const from = host.querySelector('#trend-from');
  const to = host.querySelector('#trend-to');
  const win = host.querySelector('#trend-window');
  const out = host.querySelector('#trend-out');
  const note = host.querySelector('#trend-estimate');
  const box = host.querySelector('#trend-chart');
  let chart = null;
  const fill = () => {
    known.replaceChildren(...names().map((n) => el('option', { value: n })));
    const now = serverNow();
    if (!to.value) to.value = clockDay(now);
    if (!from.value) from.value = clockDay(now - 6 * 86400);
  };
  host.querySelector('form').addEventListener('submit', async (e) => {
    e.preventDefault();
    fill();
    if (!select.value && names().length) select.value = names()[0];
    const q = new URLSearchParams({ sensor: select.value, from: from.value, to: to.value, window_h: win.value || '6' });
    show(out, 'busy', 'Lecture des fichiers…');
    const r = await call('GET', '/trend?' + q);
    if (r.error || r.status !== 200 || !r.data) {
      show(out, 'refused', 'Refusé' + (r.status ? ' (' + r.status + ')' : '') + ' : ' + ((r.data && r.data.detail) || r.error || r.text));
      return;
    }
    const d = r.data;
    show(out, 'ok', d.points.length + ' fenêtres de ' + d.window_h + ' h, ' + d.sensor + ', du ' + d.from + ' au ' + d.to);
    note.textContent = trendText(d, (t) => clockText('full', t));
    note.className = d.estimate ? 'trend-estimate estimate' : 'trend-estimate';
    const th = chartTheme();
    const zero = d.estimate ? num(d.estimate.t) : null;
    const opts = {
      width: Math.max(300, box.clientWidth), height: 260, tzDate: clockDate,
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(max, 1e-9) * 1.05] } },
      series: [
        { label: 'Heure', value: (u, v) => (v == null ? '—' : clockText('dmhm', v)) },
        { label: '1/v (j/°)', stroke: '#1f77b4', paths: () => null, points: { show: true, size: 6, fill: '#1f77b4' },
          value: (u, v) => (v == null ? '—' : v.toPrecision(4)) },
        { label: 'Ajustement', stroke: '#d62728', width: 1.5, dash: [6, 4], spanGaps: true,
          value: (u, v) => (v == null ? '—' : v.toPrecision(4)) },
      ],
      axes: [
        { stroke: th.axis, grid: { stroke: th.grid }, space: 90,
          values: (u, s, ax, space, incr) => s.map((v) => clockText(incr < 86400 ? 'dmhm' : 'dm', v)) },
        { stroke: th.axis, grid: { stroke: th.grid }, size: 60 },
      ],
      hooks: {
        // the estimate as a vertical mark at its instant
        draw: [(u) => {
          if (zero == null) return;
          const x = u.valToPos(zero, 'x', true);
          const c = u.ctx;
          c.save();
          c.strokeStyle = '#d62728';
          c.setLineDash([2, 3]);
          c.beginPath();
          c.moveTo(x, u.bbox.top);
          c.lineTo(x, u.bbox.top + u.bbox.height);
          c.stroke();
          c.fillStyle = '#d62728';
          c.font = '12px sans-serif';
          c.fillText('estimation', Math.min(x + 4, u.bbox.left + u.bbox.width - 70), u.bbox.top + 14);
          c.restore();
        }],
      },
    };
    if (chart) chart.destroy();
    chart = new uPlot(opts, trendSeries(d), box);
  });
  select.addEventListener('focus', fill);
  fill();
}
