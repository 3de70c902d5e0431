// Alarm levels on the page: each card's editor of its levels and azimuth
// (POST /sensor/{name}/alarms), their text in the card, and the dashed,
// labelled lines the charts draw at each level (live, comparison, history).
// The levels come from /status' per-sensor `levels` member.
import { el, setText, show, call, outcome, busy } from './dom.js';
import { hooks } from './state.js';

const QUANTITIES = [
  { key: 'dx', label: 'ΔX', unit: '°' },
  { key: 'dy', label: 'ΔY', unit: '°' },
  { key: 'resultant', label: 'Résultante', unit: '°' },
  { key: 'temperature', label: 'Température', unit: ' °C' },
];
// The rates of change have their levels too, over one window each.
const RATE_LEVELS = [
  { key: 'rate_dx', label: 'Vitesse ΔX', unit: '°/j', rate: true },
  { key: 'rate_dy', label: 'Vitesse ΔY', unit: '°/j', rate: true },
  { key: 'rate_resultant', label: 'Vitesse résultante', unit: '°/j', rate: true },
];
const KINDS = [{ key: 'alert', label: 'alerte' }, { key: 'alarm', label: 'alarme' }];

// name -> {levels, azimuth, reference} of the latest /status
const known = new Map();
// for the browser tests: the lines each chart drew at its latest draw
const drawn = (globalThis.k418Levels = {});

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// Enough decimals to show the value as set (0.2 -> "0.20", 0.125 -> "0.125").
export function levelNumber(v) {
  for (let d = 2; d < 6; d++) if (Math.abs(Number(v.toFixed(d)) - v) < 1e-12) return v.toFixed(d);
  return String(v);
}

// "alerte 0.20° · alarme 0.25°" for one quantity's levels, '' without any.
export function levelText(q, unit) {
  if (!q) return '';
  const parts = [];
  for (const k of KINDS) if (finite(q[k.key]) != null) parts.push(k.label + ' ' + levelNumber(q[k.key]) + unit);
  if (parts.length && finite(q.hysteresis) > 0) parts.push('hystérésis ' + levelNumber(q.hysteresis) + unit);
  if (parts.length && finite(q.window_h) != null) parts.push('pente sur ' + q.window_h + ' h');
  return parts.join(' · ');
}

// The card's lines of text: one per quantity with levels, then no-data and azimuth.
export function levelsLines(levels, azimuth) {
  const out = [];
  const l = levels && typeof levels === 'object' ? levels : {};
  for (const q of [...QUANTITIES, ...RATE_LEVELS]) {
    const t = levelText(l[q.key], q.unit);
    if (t) out.push(q.label + ' : ' + t);
  }
  const nd = finite(l.no_data_periods);
  if (nd != null) out.push('Sans données : alarme après ' + nd + ' période' + (nd > 1 ? 's' : ''));
  if (finite(azimuth) != null) out.push('Azimut de pose : ' + levelNumber(azimuth) + '°');
  return out;
}

// The lines of one quantity: around `centre` at ± each level for ΔX and ΔY
// (a magnitude), at + for the resultant and the temperature. prefix names
// the sensor where several share a chart.
export function linesOf(levels, key, centre = 0, prefix = '') {
  const q = levels && levels[key];
  if (!q) return [];
  const unit = key === 'temperature' ? ' °C' : '°';
  const both = key === 'dx' || key === 'dy';
  const out = [];
  for (const k of KINDS) {
    const v = finite(q[k.key]);
    if (v == null) continue;
    const label = prefix + k.label + ' ' + levelNumber(v) + unit;
    out.push({ value: centre + v, label, kind: k.key });
    if (both) out.push({ value: centre - v, label: prefix + k.label + ' −' + levelNumber(v) + unit, kind: k.key });
  }
  return out;
}

export function levelsOf(name) {
  const k = known.get(name);
  return k ? k.levels : null;
}

// The lines of a sensor's live chart: ΔX's levels around X0, ΔY's around Y0
// (with a reference), the temperature's.
export function liveLines(name) {
  const k = known.get(name);
  if (!k) return [];
  const r = k.reference;
  const lines = [];
  if (r && finite(r.x) != null) lines.push(...linesOf(k.levels, 'dx', r.x, 'ΔX ').map((l) => ({ ...l, scale: 'deg' })));
  if (r && finite(r.y) != null) lines.push(...linesOf(k.levels, 'dy', r.y, 'ΔY ').map((l) => ({ ...l, scale: 'deg' })));
  lines.push(...linesOf(k.levels, 'temperature').map((l) => ({ ...l, scale: 'temp' })));
  return lines;
}

// A uPlot plugin that draws lines() ({value, label, kind, scale?} and
// {at, label} for an instant) dashed and labelled; a level outside the
// value axis is named at its edge with an arrow, so it never squeezes the data.
export function levelPlugin(id, lines) {
  return {
    hooks: {
      draw: [(u) => {
        const list = lines() || [];
        const ctx = u.ctx;
        const { left, top, width, height } = u.bbox;
        const px = (v) => v * devicePixelRatio;
        const record = [];
        ctx.save();
        // uPlot leaves the axes' alignment set
        ctx.textAlign = 'left';
        ctx.textBaseline = 'alphabetic';
        ctx.font = px(10) + 'px sans-serif';
        ctx.lineWidth = px(1);
        const edges = { above: 0, below: 0 };
        const placed = [];
        for (const l of list) {
          if (l.at != null) {
            const x = u.valToPos(l.at, 'x', true);
            const inside = x >= left && x <= left + width;
            record.push({ label: l.label, at: l.at, shown: inside ? 'line' : 'off' });
            if (!inside) continue;
            ctx.strokeStyle = '#7f8c99';
            ctx.setLineDash([px(2), px(3)]);
            ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + height); ctx.stroke();
            ctx.fillStyle = '#7f8c99';
            ctx.fillText(l.label, Math.min(x + px(3), left + width - ctx.measureText(l.label).width), top + px(10));
            continue;
          }
          const scale = l.scale || 'y';
          const s = u.scales[scale];
          if (!s || s.min == null || s.max == null || (scale === 'temp' && u.series.some((se) => se.scale === 'temp' && !se.show))) continue;
          const color = l.kind === 'alarm' ? '#D55E00' : '#B8860B';
          ctx.strokeStyle = color;
          ctx.fillStyle = color;
          if (l.value > s.max || l.value < s.min) {
            const where = l.value > s.max ? 'above' : 'below';
            record.push({ label: l.label, value: l.value, shown: where });
            const y = where === 'above' ? top + px(10) * (1 + edges.above++) : top + height - px(3) - px(10) * edges.below++;
            const text = (where === 'above' ? '↑ ' : '↓ ') + l.label;
            ctx.fillText(text, left + width - ctx.measureText(text).width - px(4), y);
            continue;
          }
          record.push({ label: l.label, value: l.value, shown: 'line' });
          const y = u.valToPos(l.value, scale, true);
          ctx.setLineDash(l.kind === 'alarm' ? [px(6), px(3)] : [px(3), px(3)]);
          ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(left + width, y); ctx.stroke();
          // labels of lines a few pixels apart go side by side
          let x = left + px(4);
          for (const p of placed) if (Math.abs(p.y - y) < px(11)) x = Math.max(x, p.end + px(8));
          ctx.fillText(l.label, x, y - px(3));
          placed.push({ y, end: x + ctx.measureText(l.label).width });
        }
        ctx.restore();
        drawn[id] = record;
      }],
    },
  };
}

// ---------------------------------------------------------------- editor

function field(cls, label, attrs = {}) {
  return el('input', { type: 'number', class: cls, step: 'any', 'aria-label': label, ...attrs });
}

function buildEditor(card, name) {
  const out = el('p', { class: 'out', role: 'status', 'aria-live': 'polite' });
  const rows = [...QUANTITIES, ...RATE_LEVELS].map((q) => el('tr', { 'data-q': q.key },
    el('th', { scope: 'row', text: q.label + ' (' + q.unit.trim() + ')' }),
    ...['alert', 'alarm', 'hysteresis'].map((k) => el('td', null,
      field('lv-' + k, q.label + ' : ' + { alert: 'alerte', alarm: 'alarme', hysteresis: 'hystérésis' }[k]))),
    el('td', null, q.rate ? field('lv-window', q.label + ' : fenêtre de la pente en heures', { min: 0, placeholder: '24' }) : null),
  ));
  const noData = field('lv-nodata', 'Périodes sans données avant l\'alarme', { min: 1, step: 1 });
  const azimuth = field('lv-azimuth', 'Azimut de pose en degrés', { min: 0, max: 359.999 });
  const save = el('button', { type: 'submit', class: 'small' }, 'Enregistrer les seuils');
  // novalidate: what the server refuses is sent, and its refusal shown
  const form = el('form', { class: 'levels-form', autocomplete: 'off', novalidate: true },
    el('table', { class: 'levels-table' },
      el('thead', null, el('tr', null, el('th', { text: '' }), el('th', { text: 'Alerte' }), el('th', { text: 'Alarme' }), el('th', { text: 'Hystérésis' }), el('th', { text: 'Fenêtre (h)' }))),
      el('tbody', null, ...rows)),
    el('p', { class: 'row' },
      el('label', null, 'Sans données après ', noData, ' périodes'),
      el('label', null, 'Azimut ', azimuth, ' °')),
    el('p', { class: 'row' }, save, el('span', { class: 'small muted', text: 'un champ vide retire le seuil' })),
    out);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, () => submit(name, form, out));
  });
  const box = el('details', { class: 'levels' },
    el('summary', null, 'Seuils d\'alarme et azimut'), form);
  const text = el('div', { class: 'levels-text small' });
  card.querySelector('.ref').before(text);
  card.append(box);
}

// A field's value: null when empty, a number when it reads as one, else
// the text as typed (the server refuses it with its reason).
function value(input) {
  const t = input.value.trim();
  if (t === '') return input.validity && input.validity.badInput ? input.value : null;
  const n = Number(t);
  return Number.isFinite(n) ? n : t;
}

export function levelsBody(form) {
  const alarms = {};
  for (const tr of form.querySelectorAll('tr[data-q]')) {
    const alert = value(tr.querySelector('.lv-alert'));
    const alarm = value(tr.querySelector('.lv-alarm'));
    const hysteresis = value(tr.querySelector('.lv-hysteresis'));
    const w = tr.querySelector('.lv-window');
    const windowH = w ? value(w) : null;
    alarms[tr.dataset.q] = alert == null && alarm == null && hysteresis == null && windowH == null ? null
      : { alert, alarm, hysteresis, ...(w ? { window_h: windowH } : {}) };
  }
  alarms.no_data_periods = value(form.querySelector('.lv-nodata'));
  return { alarms, azimuth_deg: value(form.querySelector('.lv-azimuth')) };
}

function fill(form, k) {
  const l = (k && k.levels) || {};
  for (const tr of form.querySelectorAll('tr[data-q]')) {
    const q = l[tr.dataset.q] || {};
    for (const key of ['alert', 'alarm', 'hysteresis']) {
      const v = finite(q[key]);
      tr.querySelector('.lv-' + key).value = v == null ? '' : String(v);
    }
    const w = tr.querySelector('.lv-window');
    if (w) w.value = finite(q.window_h) == null ? '' : String(q.window_h);
  }
  const nd = finite(l.no_data_periods);
  form.querySelector('.lv-nodata').value = nd == null ? '' : String(nd);
  const az = finite(k && k.azimuth);
  form.querySelector('.lv-azimuth').value = az == null ? '' : String(az);
}

async function submit(name, form, out) {
  show(out, 'busy', 'En cours…');
  const r = await call('POST', '/sensor/' + encodeURIComponent(name) + '/alarms', levelsBody(form));
  const o = outcome(r);
  if (o.kind !== 'ok') {
    show(out, o.kind, o.text);
    if (r.status === 409 && o.text.includes('modifié en dehors du programme') && hooks.offerReload) hooks.offerReload(out);
    return;
  }
  show(out, 'ok', 'Seuils enregistrés');
  const k = known.get(name) || {};
  update(name, { ...k, levels: o.data.levels, azimuth: o.data.azimuth_deg });
  hooks.pollStatusSoon();
}

function update(name, k) {
  // what the chart draws of them: each /status brings them again
  const before = JSON.stringify(liveLines(name));
  known.set(name, k);
  const series = globalThis.k418Live && globalThis.k418Live.series.get(name);
  if (!series) return;
  const card = series.card;
  if (!card.querySelector('.levels')) buildEditor(card, name);
  // The fields follow the server while the editor is closed, and are left
  // alone while open: what is being typed is never overwritten.
  const box = card.querySelector('.levels');
  if (!box.open) fill(box.querySelector('.levels-form'), k);
  const lines = levelsLines(k.levels, k.azimuth);
  const text = card.querySelector('.levels-text');
  const shown = (lines.length ? lines : ['Seuils : aucun']);
  if (text.dataset.key !== JSON.stringify(shown)) {
    text.dataset.key = JSON.stringify(shown);
    text.replaceChildren(...shown.map((t) => el('p', { text: t })));
  }
  // the charts draw the new lines at once
  if (before !== JSON.stringify(liveLines(name)) && series.chart) series.chart.redraw(false, false);
}

// From each sensor of a /status answer.
export function showLevels(name, s) {
  update(name, { levels: s.levels || null, azimuth: s.azimuth_deg, reference: s.reference || null });
}

// The level key of a comparison quantity (the temperature's too).
export const LEVEL_KEY = { dx: 'dx', dy: 'dy', res: 'resultant', temp: 'temperature' };

const DELTA_QUANTITIES = [
  { key: 'dx', label: 'ΔX depuis la référence', unit: '°' },
  { key: 'dy', label: 'ΔY depuis la référence', unit: '°' },
  { key: 'resultant', label: 'Résultante depuis la référence', unit: '°' },
];

// A /history answer asked with delta=1: the sensors with a reference, their
// ΔX, ΔY and resultant charts, and on each the reference instants and the
// levels; null for an answer without references (asked without delta).
export function historyDelta(ans) {
  const refs = ans && ans.references && typeof ans.references === 'object' ? ans.references : null;
  if (!refs) return null;
  const names = (Array.isArray(ans.sensors) ? ans.sensors : []).filter((n) => refs[n]);
  return {
    ans: { ...ans, sensors: names },
    quantities: DELTA_QUANTITIES,
    lines: (key) => names.flatMap((n) => {
      const at = finite(refs[n].at_ts);
      const prefix = names.length > 1 ? n + ' ' : '';
      // the levels of the mode asked for, which may not be the one running
      const levels = refs[n].levels || levelsOf(n);
      return [...(at == null ? [] : [{ at, label: 'référence ' + n }]), ...linesOf(levels, key, 0, prefix)];
    }),
  };
}
