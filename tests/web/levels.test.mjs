// Alarm levels on the page: the card's texts and the lines a chart draws
// from /status' `levels`, and what the history's Δ answer draws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { levelText, levelsLines, linesOf, historyDelta } from '../../web/static/levels.js';

test('level texts: as set, hysteresis only when there is one', () => {
  for (const [q, unit, text] of [
    [null, '°', ''],
    [{ alert: 0.2, alarm: 0.25, hysteresis: 0 }, '°', 'alerte 0.20° · alarme 0.25°'],
    [{ alert: null, alarm: 0.125, hysteresis: 0.005 }, '°', 'alarme 0.125° · hystérésis 0.005°'],
    [{ alert: 30, alarm: null, hysteresis: 0 }, ' °C', 'alerte 30.00 °C'],
  ]) assert.equal(levelText(q, unit), text, JSON.stringify(q));
  assert.deepEqual(levelsLines({ dx: null, resultant: { alert: 1, alarm: 2, hysteresis: 0 }, no_data_periods: 1 }, 12.5),
    ['Résultante : alerte 1.00° · alarme 2.00°', 'Sans données : alarme après 1 période', 'Azimut de pose : 12.50°']);
  assert.deepEqual(levelsLines({ rate_resultant: { alert: 0.1, alarm: null, hysteresis: 0, window_h: 24 }, rate_dx: null }, null),
    ['Vitesse résultante : alerte 0.10°/j · pente sur 24 h']);
  assert.deepEqual(levelsLines(null, null), []);
});

test('level lines: ± around the centre for ΔX and ΔY, + for the resultant and the temperature', () => {
  const levels = { dx: { alert: 0.2, alarm: 0.25, hysteresis: 0 }, resultant: { alert: null, alarm: 1, hysteresis: 0 },
    temperature: { alert: -5, alarm: null, hysteresis: 0 } };
  assert.deepEqual(linesOf(levels, 'dx', 1).map((l) => [l.value, l.kind]),
    [[1.2, 'alert'], [0.8, 'alert'], [1.25, 'alarm'], [0.75, 'alarm']]);
  assert.deepEqual(linesOf(levels, 'resultant', 0, 'q ').map((l) => l.label), ['q alarme 1.00°']);
  assert.deepEqual(linesOf(levels, 'temperature').map((l) => [l.value, l.label]), [[-5, 'alerte -5.00 °C']]);
  assert.deepEqual(linesOf(levels, 'dy'), []);
});

test('history Δ: sensors with a reference, their instant and levels', () => {
  assert.equal(historyDelta({ sensors: ['a'], series: {} }), null);
  const d = historyDelta({
    sensors: ['a', 'b'], series: {},
    references: { b: { x: 0, y: 0, at: 'x', at_ts: 100, levels: { resultant: { alert: 0.3, alarm: null, hysteresis: 0 } } } },
  });
  assert.deepEqual(d.ans.sensors, ['b']);
  assert.deepEqual(d.lines('resultant'), [{ at: 100, label: 'référence b' }, { value: 0.3, label: 'alerte 0.30°', kind: 'alert' }]);
});
