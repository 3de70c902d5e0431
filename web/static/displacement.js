// Δ values in millimetres over a sensor's gauge length (the dx_mm, dy_mm,
// resultant_mm members of its points), shown in place of the degrees while
// the live view's "Δ en mm" box is ticked. The texts are pure.
import { num } from './util.js';

export const units = { mm: false };

// The mm members of a point; null when the sensor has no gauge length.
export function pointMm(p) {
  if (!p || typeof p !== 'object') return null;
  const dx = num(p.dx_mm), dy = num(p.dy_mm), res = num(p.resultant_mm);
  if (dx == null || dy == null || res == null) return null;
  return { dx, dy, res };
}

function mmText(v, sign) {
  const t = v.toFixed(2);
  const r = Number(t);
  if (r === 0) return (0).toFixed(2) + ' mm';
  return (sign && r > 0 ? '+' : '') + t + ' mm';
}

// The card's texts (derivedTexts) with ΔX, ΔY and the resultant in mm when
// asked and known; unchanged otherwise.
export function withUnits(texts, mm, inMm = units.mm) {
  if (!texts || !mm || !inMm) return texts;
  return { ...texts, dx: mmText(mm.dx, true), dy: mmText(mm.dy, true), res: mmText(Math.abs(mm.res), false) };
}

export function initUnits(box, redraw) {
  if (!box) return;
  units.mm = box.checked;
  box.addEventListener('change', () => { units.mm = box.checked; redraw(); });
}

// A /history answer asked with delta=1, its Δ series in millimetres for the
// sensors with a gauge length (the others left out); null when none has one.
// L·sin is increasing over the angles a tilt takes, so a bucket's minimum
// and maximum stay its minimum and maximum.
export function historyMm(ans) {
  const refs = ans && ans.references && typeof ans.references === 'object' ? ans.references : null;
  if (!refs) return null;
  const mm = (L) => (v) => (v == null ? v : 1000 * L * Math.sin((v * Math.PI) / 180));
  const series = {};
  const sensors = [];
  for (const n of Array.isArray(ans.sensors) ? ans.sensors : []) {
    const L = refs[n] ? num(refs[n].gauge_length_m) : null;
    const s = ans.series && ans.series[n];
    if (L == null || !s) continue;
    const one = { ...s };
    for (const k of ['dx', 'dy', 'resultant'])
      for (const e of ['_min', '_max']) if (Array.isArray(s[k + e])) one[k + e] = s[k + e].map(mm(L));
    series[n] = one;
    sensors.push(n);
  }
  return sensors.length ? { ...ans, sensors, series } : null;
}
