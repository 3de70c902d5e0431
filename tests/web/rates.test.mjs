// The card's rate texts from the `rates` member of a point, and the Δ in mm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rateRows, windowLabel } from '../../web/static/rates.js';

test('rate rows: window labels, signed degrees per day, none below the minimum count', () => {
  assert.deepEqual(rateRows([
    { window_h: 1, n: 360, dx: 0.00123, dy: -0.5, resultant: 2e-9 },
    { window_h: 168, n: 4, dx: null, dy: null, resultant: null },
    'junk',
  ]), [
    { label: '1 h', dx: '+0.0012°/j', dy: '-0.5000°/j', res: '0.0000°/j', n: 360 },
    { label: '7 j', dx: '—', dy: '—', res: '—', n: 4 },
  ]);
  assert.deepEqual(rateRows(undefined), []);
  for (const [h, t] of [[0.5, '30 min'], [24, '1 j'], [36, '36 h'], [null, '—']]) assert.equal(windowLabel(h), t);
});

test('Δ in mm only when asked and the sensor has a gauge length', async () => {
  const { pointMm, withUnits } = await import('../../web/static/displacement.js');
  const texts = { dx: '+0.5000°', dy: '0.0000°', res: '0.5000°', dir: '0.0°', bearing: null };
  const mm = pointMm({ dx_mm: 17.4524, dy_mm: -0.001, resultant_mm: 17.4524 });
  assert.deepEqual(withUnits(texts, mm, true), { ...texts, dx: '+17.45 mm', dy: '0.00 mm', res: '17.45 mm' });
  assert.equal(withUnits(texts, mm, false), texts);
  assert.equal(withUnits(texts, pointMm({ dx: 1 }), true), texts);
  assert.equal(withUnits(null, mm, true), null);
});

test('history Δ in mm: only the sensors with a gauge length, gaps kept', async () => {
  const { historyMm } = await import('../../web/static/displacement.js');
  const ans = {
    sensors: ['a', 'b'],
    series: { a: { t: [1, 2], dx_min: [0.5, null], dx_max: [1, -0.5], resultant_max: [90, 0] }, b: { t: [1], dx_min: [1] } },
    references: { a: { gauge_length_m: 2 }, b: {} },
  };
  const m = historyMm(ans);
  assert.deepEqual(m.sensors, ['a']);
  assert.deepEqual(Object.keys(m.series), ['a']);
  const close = (got, want) => got.forEach((v, i) => assert.ok(v === want[i] || Math.abs(v - want[i]) < 1e-9, `${got} vs ${want}`));
  close(m.series.a.dx_min, [2000 * Math.sin(Math.PI / 360), null]);
  close(m.series.a.dx_max, [2000 * Math.sin(Math.PI / 180), -2000 * Math.sin(Math.PI / 360)]);
  close(m.series.a.resultant_max, [2000, 0]);
  assert.deepEqual(m.series.a.t, [1, 2]);
  assert.equal(ans.series.a.dx_min[0], 0.5, 'the answer itself is left as it was');
  assert.equal(historyMm({ ...ans, references: { b: {} } }), null);
  assert.equal(historyMm({ sensors: ['a'], series: ans.series }), null);
});

test('temperature fit lines', async () => {
  const { fitLines } = await import('../../web/static/tempfit.js');
  assert.deepEqual(fitLines({
    n: 288, temp_min: 15, temp_max: 25,
    x: { per_c: 0.002, r2: 0.99912, residual_sd: 0.0001 }, y: { per_c: 1e-6, r2: 0, residual_sd: 0.0001 },
    temp_coeff: { x: 0.002, y: 1e-6, t0: 20.1234 },
  }), [
    '288 mesures, température de 15.00 à 25.00 °C',
    'X : 0.00200 °/°C, R² 0.999, écart-type des résidus 0.00010°',
    'Y : 1.000e-6 °/°C, R² 0.000, écart-type des résidus 0.00010°',
    'Température de référence t0 : 20.12 °C (ajustement non appliqué)',
  ]);
  assert.deepEqual(fitLines({ detail: 'x' }), []);
});

test('notes: merged once in time order, and those a chart marks', async () => {
  const { mergeNotes, notesIn } = await import('../../web/static/notes.js');
  const a = { t: 200, text: 'grue', sensors: ['s1'], added: 'x' };
  const b = { t: 100, text: '<b>crue</b>', sensors: [], added: 'y' };
  const list = mergeNotes(mergeNotes([], [a, 'junk', { text: 'no time' }]), [b, a]);
  assert.deepEqual(list.map((n) => n.text), ['<b>crue</b>', 'grue']);
  assert.deepEqual(notesIn(list, 0, 300, 's2').map((n) => n.t), [100]);       // s1's note not on s2
  assert.deepEqual(notesIn(list, 0, 300, 's1').map((n) => n.t), [100, 200]);
  assert.deepEqual(notesIn(list, 150, 300).map((n) => n.t), [200]);           // a chart of every sensor
});

test('the trend view: 1/v points and the fit line to its zero share one time axis; the estimate said to be one', async () => {
  const { trendSeries, trendText } = await import('../../web/static/trend.js');
  const d = {
    points: [{ t: 0, inv: 4 }, { t: 86400, inv: 3 }, { t: 172800, inv: null }],
    fit: { from_t: 0, n: 6, slope_per_day: -1, intercept: 4, r2: 0.95 },
    estimate: { t: 4 * 86400, r2: 0.95 }, reason: '',
  };
  assert.deepEqual(trendSeries(d), [[0, 0, 86400, 172800, 345600], [4, null, 3, null, null], [null, 4, null, null, 0]]);
  assert.match(trendText(d, (t) => 'J' + t / 86400), /^ESTIMATION à juger par l'ingénieur : 1\/v atteindrait zéro le J4 \(ajustement sur 6 fenêtres, R² 0\.950\)/);
  assert.equal(trendText({ points: [], fit: null, estimate: null, reason: 'pas d\'accélération' }, String),
    'Pas d\'estimation : pas d\'accélération (pas d\'ajustement).');
});
