// Pure parts of the monitoring on the page: the values derived from a
// reference, the state of the alarms reduced from /alarms and the `alarm`
// events, and the 24 h comms timeline as bar segments. No DOM here, so that
// node --test runs them as they are served.
import { num } from './util.js';

// ------------------------------------------------------- derived values

// The derived members of a "point" (or of a buffer entry): null when the
// sensor has no reference (the server then sends none of them).
export function pointDerived(p) {
  if (!p || typeof p !== 'object') return null;
  const dx = num(p.dx), dy = num(p.dy);
  if (dx == null || dy == null) return null;
  return { dx, dy, res: num(p.resultant), dir: num(p.direction_deg), bearing: num(p.bearing_deg) };
}

// ΔX, ΔY and the resultant of every reading of a series against a
// reference {x, y} (null: none), as the server derives those of its points.
export function deriveSeries(s, ref) {
  const x0 = ref ? num(ref.x) : null, y0 = ref ? num(ref.y) : null;
  const on = x0 != null && y0 != null;
  for (let i = 0; i < s.t.length; i++) {
    const x = s.x[i], y = s.y[i];
    if (!on || x == null || y == null) { s.dx[i] = s.dy[i] = s.res[i] = null; continue; }
    s.dx[i] = x - x0;
    s.dy[i] = y - y0;
    s.res[i] = Math.hypot(s.dx[i], s.dy[i]);
  }
}

const deg = (v, digits) => (v == null ? '—' : v.toFixed(digits) + '°');
// A signed difference: "+" above zero, and no "-0.0000" for a rounding of zero.
function signed(v, digits) {
  if (v == null) return '—';
  const t = v.toFixed(digits);
  const r = Number(t);
  return r === 0 ? (0).toFixed(digits) + '°' : (r > 0 ? '+' : '') + t + '°';
}

// The card's texts of the derived values; bearing is null when no azimuth is set.
// A resultant that shows as 0.0000° has no direction worth a figure: the
// angle of a rounding residue (-5.55e-17) is noise.
export function derivedTexts(d) {
  if (!d) return null;
  const still = d.res == null || Number(d.res.toFixed(4)) === 0;
  return {
    dx: signed(d.dx, 4),
    dy: signed(d.dy, 4),
    res: deg(d.res == null ? null : Math.abs(d.res), 4),
    dir: still ? '—' : deg(d.dir, 1),
    bearing: d.bearing == null ? null : still ? '—' : deg(d.bearing, 1),
  };
}

// The reference of /status ({x, y, at}) as the card shows it; null when none.
export function referenceText(r) {
  if (!r || typeof r !== 'object') return null;
  const x = num(r.x), y = num(r.y);
  if (x == null || y == null) return null;
  // the instant to the second: "2026-12-21T07:59:43.488924+00:00" -> "2026-12-21 07:59:43+00:00"
  const at = typeof r.at === 'string' && r.at ? ' — ' + r.at.replace('T', ' ').replace(/(:\d\d)\.\d+/, '$1') : '';
  return 'X0 ' + deg(x, 4) + ' · Y0 ' + deg(y, 4) + at;
}

// What the reference form sends for N: an integer as a number, anything
// else as typed, for the server to judge (and refuse with its own text).
export function referenceCount(text) {
  const t = String(text).trim();
  if (t === '') return 10;
  return /^-?\d+$/.test(t) ? Number(t) : t;
}

// --------------------------------------------------------------- alarms

export const LEVELS = {
  alert: { rank: 1, label: 'alerte', mark: '▲ ALERTE' },
  alarm: { rank: 2, label: 'alarme', mark: '■ ALARME' },
};

export const QUANTITY_LABELS = {
  dx: '|ΔX|', dy: '|ΔY|', resultant: 'Résultante', temperature: 'Température', no_data: 'Absence de données',
  rate_dx: 'Vitesse |ΔX|', rate_dy: 'Vitesse |ΔY|', rate_resultant: 'Vitesse résultante',
};

export const alarmKey = (sensor, quantity) => String(sensor) + '\u0000' + String(quantity);

// An alarm of the server as the page keeps it; null when it is not one.
function alarmOf(a) {
  if (!a || typeof a !== 'object' || a.sensor == null || a.quantity == null) return null;
  return {
    sensor: String(a.sensor),
    quantity: String(a.quantity),
    level: String(a.level),
    value: num(a.value),
    threshold: num(a.threshold),
    since: a.since == null ? '' : String(a.since),
    since_ts: num(a.since_ts),
    acknowledged: a.acknowledged === true,
  };
}

// The alarm list after one change of state (an `alarm` event or an
// acknowledgement's answer): a return to normal removes the alarm, any other
// level puts it in, acknowledged or not. Gives a new Map.
export function reduceAlarm(alarms, event) {
  const a = alarmOf(event);
  if (!a) return alarms;
  const out = new Map(alarms);
  const k = alarmKey(a.sensor, a.quantity);
  if (LEVELS[a.level]) out.set(k, a);
  else out.delete(k);
  return out;
}

// The list of GET /alarms, then the events that came while it was on its
// way (they are newer than the list).
export function alarmsFrom(list, later = []) {
  let m = new Map();
  for (const a of Array.isArray(list) ? list : []) m = reduceAlarm(m, a);
  for (const e of later) m = reduceAlarm(m, e);
  return m;
}

// sensor -> its worst active level ("alert" or "alarm").
export function worstLevels(alarms) {
  const out = {};
  for (const a of alarms.values()) {
    const cur = out[a.sensor];
    if (!cur || LEVELS[a.level].rank > LEVELS[cur].rank) out[a.sensor] = a.level;
  }
  return out;
}

// The list as shown: alarms before alerts, unacknowledged first, then oldest first.
export function sortedAlarms(alarms) {
  return [...alarms.values()].sort((a, b) =>
    LEVELS[b.level].rank - LEVELS[a.level].rank ||
    Number(a.acknowledged) - Number(b.acknowledged) ||
    (a.since_ts ?? 0) - (b.since_ts ?? 0) ||
    (a.sensor < b.sensor ? -1 : a.sensor > b.sensor ? 1 : 0) ||
    (a.quantity < b.quantity ? -1 : a.quantity > b.quantity ? 1 : 0));
}

// A value or threshold of an alarm with its unit.
export function alarmValueText(quantity, v) {
  if (v == null) return '—';
  if (quantity === 'temperature') return v.toFixed(2) + ' °C';
  if (quantity === 'no_data') return Math.round(v) + ' période' + (Math.round(v) > 1 ? 's' : '');
  if (String(quantity).startsWith('rate_')) return v.toFixed(4) + '°/j';
  return v.toFixed(4) + '°';
}

// --------------------------------------------------------- comms timeline

// The kind of one bucket: "none" (no slot: not acquired), "stopped" (every
// slot passed while the operator had stopped the sensor), "lost" (no
// reading), "part" (readings in some slots) or "full" (a reading in each).
// v: readings / slots; stopped: the share of slots stopped.
export function bucketKind(v, stopped) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return 'none';
  if (typeof stopped === 'number' && stopped >= 1) return 'stopped';
  if (v <= 0) return 'lost';
  return v >= 1 ? 'full' : 'part';
}

// Buckets of /comms/timeline as runs of one kind: {from, to (epoch s),
// kind, ratio (the mean of the run's buckets, null when not polled)}.
// `stopped`: the answer's shares of stopped slots, per bucket (optional).
export function timelineSegments(buckets, startTs, bucketS, stopped) {
  const list = Array.isArray(buckets) ? buckets : [];
  const halted = Array.isArray(stopped) ? stopped : [];
  const start = num(startTs), w = num(bucketS);
  if (start == null || w == null || !(w > 0)) return [];
  const out = [];
  for (let i = 0; i < list.length; i++) {
    const kind = bucketKind(list[i], halted[i]);
    const last = out[out.length - 1];
    const v = kind === 'none' ? null : Math.min(1, Math.max(0, list[i]));
    if (last && last.kind === kind) {
      last.to = start + (i + 1) * w;
      if (v != null) { last.sum += v; last.n++; }
    } else {
      out.push({ from: start + i * w, to: start + (i + 1) * w, kind, sum: v ?? 0, n: v == null ? 0 : 1 });
    }
  }
  return out.map(({ from, to, kind, sum, n }) => ({ from, to, kind, ratio: n ? sum / n : null }));
}

// The share of polled time with readings, in percent; null when nothing was polled.
export function timelineAvailability(buckets) {
  let sum = 0, n = 0;
  for (const v of Array.isArray(buckets) ? buckets : []) {
    if (bucketKind(v) === 'none') continue;
    sum += Math.min(1, Math.max(0, v));
    n++;
  }
  return n ? (100 * sum) / n : null;
}

// The availability texts of a sensor's comms member of /status.
export function availabilityText(comms) {
  if (!comms || typeof comms !== 'object') return '';
  const parts = [];
  const day = comms.last_24h && typeof comms.last_24h === 'object' ? num(comms.last_24h.availability_pct) : null;
  if (day != null) parts.push('24 h : ' + day.toFixed(1) + ' %');
  const all = num(comms.availability_pct);
  if (all != null) parts.push('depuis le démarrage : ' + all.toFixed(1) + ' %');
  // Slots the operator stopped count as slots without a reading; say so apart.
  const stopped = num(comms.stopped);
  if (parts.length && stopped != null && stopped > 0)
    parts.push(stopped + ' période' + (stopped > 1 ? 's' : '') + ' à l’arrêt');
  return parts.join(' · ');
}
