// The page's pure monitoring parts as the server serves them: derived values
// of a point, the alarm list reduced from /alarms and `alarm` events, the
// 24 h comms timeline as bar segments, and the export links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pointDerived, derivedTexts, deriveSeries, referenceText, referenceCount, reduceAlarm, alarmsFrom, worstLevels, sortedAlarms,
  alarmValueText, timelineSegments, timelineAvailability, availabilityText,
} from '../../web/static/monitoring.js';
import { logsUrl } from '../../web/static/util.js';

test('derived values of a point: shown only with a reference, signs kept, bearing only with an azimuth', () => {
  for (const [point, texts] of [
    [{ x: 1 }, null],                                          // no reference: no member
    [{ dx: 0.01, dy: 'x', resultant: 1 }, null],               // a member of the wrong kind
    [{ dx: 0.01, dy: -0.02, resultant: 0.02236, direction_deg: 296.57 },
      { dx: '+0.0100°', dy: '-0.0200°', res: '0.0224°', dir: '296.6°', bearing: null }],
    [{ dx: 0.0001, dy: 0, resultant: 0.0001, direction_deg: 90, bearing_deg: 0 },
      { dx: '+0.0001°', dy: '0.0000°', res: '0.0001°', dir: '90.0°', bearing: '0.0°' }],
    // no direction for a resultant below the shown resolution
    [{ dx: 0, dy: 0, resultant: 0, direction_deg: 0, bearing_deg: 45 },
      { dx: '0.0000°', dy: '0.0000°', res: '0.0000°', dir: '—', bearing: '—' }],
    // a mean of equal readings differs from them by a rounding: no sign then
    [{ dx: 2.7e-17, dy: -3e-9, resultant: 3e-9, direction_deg: 270 },
      { dx: '0.0000°', dy: '0.0000°', res: '0.0000°', dir: '—', bearing: null }],
    [{ dx: -5.55e-17, dy: 0, resultant: -5.55e-17, direction_deg: 180, bearing_deg: 270 },
      { dx: '0.0000°', dy: '0.0000°', res: '0.0000°', dir: '—', bearing: '—' }],
  ]) assert.deepEqual(derivedTexts(pointDerived(point)), texts, JSON.stringify(point));
  assert.equal(pointDerived(null), null);
});

test('a buffer derived against a reference: every reading, gaps kept, none without a reference', () => {
  const s = { t: [1, 2, 3], x: [1, null, 4], y: [2, null, 6], dx: [], dy: [], res: [] };
  deriveSeries(s, { x: 1, y: 2 });
  assert.deepEqual([s.dx, s.dy, s.res], [[0, null, 3], [0, null, 4], [0, null, 5]]);
  deriveSeries(s, null);
  assert.deepEqual([s.dx, s.dy, s.res], [[null, null, null], [null, null, null], [null, null, null]]);
});

test('reference texts and the count the form sends', () => {
  assert.equal(referenceText({ x: -0.2, y: 0.1, at: '2026-12-21T08:00:00' }), 'X0 -0.2000° · Y0 0.1000° — 2026-12-21 08:00:00');
  assert.equal(referenceText({ x: 1, y: 2 }), 'X0 1.0000° · Y0 2.0000°');
  assert.equal(referenceText({ x: 0, y: 0, at: '2026-12-21T07:59:43.488924+01:00' }), 'X0 0.0000° · Y0 0.0000° — 2026-12-21 07:59:43+01:00');
  for (const r of [null, {}, { x: 1 }, { x: 'a', y: 1 }]) assert.equal(referenceText(r), null, JSON.stringify(r));
  // anything that is not an integer goes as typed, for the server to refuse
  for (const [typed, sent] of [['', 10], [' 25 ', 25], ['0', 0], ['-3', -3], ['2.5', '2.5'], ['abc', 'abc']])
    assert.deepEqual(referenceCount(typed), sent, typed);
});

const ev = (sensor, quantity, level, extra = {}) =>
  ({ sensor, quantity, level, value: 0.3, threshold: 0.2, since: 'x', since_ts: 100, acknowledged: false, ...extra });

test('alarm list: rise through alert to alarm, acknowledgement, clearing, one sensor worst level', () => {
  const steps = [
    [ev('s1', 'dx', 'alert', { threshold: 0.05 }), { s1: 'alert' }, ['s1/dx/alert/false']],
    [ev('s1', 'dx', 'alarm'), { s1: 'alarm' }, ['s1/dx/alarm/false']],
    [ev('s1', 'temperature', 'alert', { since_ts: 50 }), { s1: 'alarm' }, ['s1/dx/alarm/false', 's1/temperature/alert/false']],
    [ev('s2', 'no_data', 'alarm', { since_ts: 200 }), { s1: 'alarm', s2: 'alarm' },
      ['s1/dx/alarm/false', 's2/no_data/alarm/false', 's1/temperature/alert/false']],
    // acknowledged: still listed, after the unacknowledged alarms
    [ev('s1', 'dx', 'alarm', { acknowledged: true }), { s1: 'alarm', s2: 'alarm' },
      ['s2/no_data/alarm/false', 's1/dx/alarm/true', 's1/temperature/alert/false']],
    [ev('s1', 'dx', 'normal'), { s1: 'alert', s2: 'alarm' }, ['s2/no_data/alarm/false', 's1/temperature/alert/false']],
    [{ sensor: 's2' }, { s1: 'alert', s2: 'alarm' }, ['s2/no_data/alarm/false', 's1/temperature/alert/false']],  // not an alarm
    [ev('s2', 'no_data', 'normal'), { s1: 'alert' }, ['s1/temperature/alert/false']],
    [ev('s1', 'temperature', 'normal'), {}, []],
  ];
  let m = new Map();
  for (const [e, worst, list] of steps) {
    m = reduceAlarm(m, e);
    assert.deepEqual(worstLevels(m), worst, JSON.stringify(e));
    assert.deepEqual(sortedAlarms(m).map((a) => [a.sensor, a.quantity, a.level, a.acknowledged].join('/')), list, JSON.stringify(e));
  }
});

test('the /alarms list, then the events that came while it was on its way', () => {
  const m = alarmsFrom([ev('s1', 'dx', 'alert'), ev('s1', 'dy', 'alarm'), 'junk'],
    [ev('s1', 'dx', 'normal'), ev('s1', 'dy', 'alarm', { acknowledged: true })]);
  assert.deepEqual([...m.values()].map((a) => [a.quantity, a.acknowledged]), [['dy', true]]);
  assert.equal(alarmsFrom(undefined).size, 0);
  for (const [q, v, text] of [['dx', 0.123456, '0.1235°'], ['temperature', 41.5, '41.50 °C'], ['no_data', 3, '3 périodes'],
    ['no_data', 1, '1 période'], ['dy', null, '—'], ['rate_dx', 0.01234, '0.0123°/j']]) assert.equal(alarmValueText(q, v), text, q);
});

test('comms timeline: buckets as runs of one kind, over 24 h', () => {
  const start = 1000, w = 300;
  const buckets = [null, null, 1, 1, 0.5, 0.25, 0, 1, 'bad'];
  assert.deepEqual(timelineSegments(buckets, start, w), [
    { from: 1000, to: 1600, kind: 'none', ratio: null },
    { from: 1600, to: 2200, kind: 'full', ratio: 1 },
    { from: 2200, to: 2800, kind: 'part', ratio: 0.375 },
    { from: 2800, to: 3100, kind: 'lost', ratio: 0 },
    { from: 3100, to: 3400, kind: 'full', ratio: 1 },
    { from: 3400, to: 3700, kind: 'none', ratio: null },
  ]);
  // a whole day of 288 buckets covers exactly 24 h, however it is cut
  const day = Array.from({ length: 288 }, (_, i) => (i % 7 === 0 ? null : i % 5 === 0 ? 0 : 1));
  const segs = timelineSegments(day, 0, 300);
  assert.equal(segs[0].from, 0);
  assert.equal(segs[segs.length - 1].to, 86400);
  for (let i = 1; i < segs.length; i++) {
    assert.equal(segs[i].from, segs[i - 1].to);
    assert.notEqual(segs[i].kind, segs[i - 1].kind);
  }
  for (const [b, s, bw] of [[[1], null, 300], [[1], 0, 0], [[1], 0, 'x']]) assert.deepEqual(timelineSegments(b, s, bw), []);
  // buckets whose every slot was stopped are a kind of their own; partly stopped ones are not
  assert.deepEqual(timelineSegments([1, 0, 0, 0.5], 0, 300, [0, 1, 0.5, null]).map((g) => g.kind),
    ['full', 'stopped', 'lost', 'part']);
  assert.equal(timelineAvailability([null, 1, 0.5, 0]), 50);
  assert.equal(timelineAvailability([null, null]), null);
});

test('availability texts of /status and the export links', () => {
  assert.equal(availabilityText({ availability_pct: 97.25, longest_gap_s: 3, last_24h: { availability_pct: 99.5 } }),
    '24 h : 99.5 % · depuis le démarrage : 97.3 %');
  assert.equal(availabilityText({ availability_pct: null }), '');
  assert.equal(availabilityText({ availability_pct: 50, stopped: 30, last_24h: { availability_pct: 50 } }),
    '24 h : 50.0 % · depuis le démarrage : 50.0 % · 30 périodes à l’arrêt');
  assert.equal(availabilityText(undefined), '');
  const r = { from: '2026-12-01', to: '2026-12-21', mode: 'real' };
  for (const [kind, opts, url] of [
    ['csv', r, '/logs/csv?from=2026-12-01&to=2026-12-21&mode=real'],
    ['csv', { ...r, mode: '', derived: true }, '/logs/csv?from=2026-12-01&to=2026-12-21&derived=1'],
    ['zip', { ...r, derived: true }, '/logs/zip?from=2026-12-01&to=2026-12-21&derived=1'],
    ['zip', r, '/logs/zip?from=2026-12-01&to=2026-12-21'],
  ]) assert.equal(logsUrl(kind, opts), url, JSON.stringify(opts));
});
