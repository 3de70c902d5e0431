// The page's pure helpers as the server serves them (Node 18: node:test and
// node:assert only).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fmtAge, fmtPeriod, periodFieldText, periodValue, columns, sensorState, pingText, thinMinMax, spanRange, tickDecimals,
  joinSeries, presentQuantities, historyTable, historyRange, gapSummary, configErrorLines,
} from '../../web/static/util.js';

test('formatting of ages, periods and the period field', () => {
  for (const [s, text] of [[null, '—'], [NaN, '—'], [0.25, '0.3 s'], [42.4, '42 s'], [125, '2 min 05 s'],
    [7260, '2 h 01'], [3 * 86400, '3 j']]) assert.equal(fmtAge(s), text, String(s));
  assert.equal(fmtPeriod(1), '1.0 s');
  assert.equal(fmtPeriod(0.5), '0.5 s');
  assert.equal(fmtPeriod(null), '—');
  assert.equal(periodFieldText(2), '2');
  assert.equal(periodFieldText('2'), '', 'only a number is a period in force');
  assert.equal(periodFieldText(null), '');
  assert.equal(periodValue(' 1.5 '), 1.5);
  assert.equal(periodValue('abc'), 'abc');
  // the server's number rule: decimal text only, so these reach it as typed and it refuses them
  for (const t of ['0x10', '0x1p3', '0b1', 'Infinity', '1_000']) assert.equal(periodValue(t), t, t);
  for (const [t, v] of [['+2', 2], ['.5', 0.5], ['1e-3', 0.001], ['2.', 2]]) assert.equal(periodValue(t), v, t);
  assert.equal(periodValue(''), '');
});

test('init lists: times must advance, missing values are null, derived members kept', () => {
  const c = columns([
    { t: 1, x: 0.1, y: 0.2, temp: 20 },
    { t: 1, x: 9, y: 9, temp: 9 },            // same time: left out
    null,
    { t: 'x', x: 1 },                         // no time
    { t: 2, x: 'bad', y: 0.3, dx: 0.01, dy: -0.02, resultant: 0.0224 },
    { t: 0.5, x: 1, y: 1 },                   // goes back
  ]);
  assert.deepEqual(c.t, [1, 2]);
  assert.deepEqual(c.x, [0.1, null]);
  assert.deepEqual(c.temp, [20, null]);
  assert.deepEqual(c.dx, [null, 0.01]);
  assert.deepEqual(c.res, [null, 0.0224]);
  assert.deepEqual(columns(undefined).t, []);
});

test('a silence of more than two slots breaks the line: a point without values one slot after the last', () => {
  const at = (...ts) => ts.map((t) => ({ t, x: t, y: 0 }));
  for (const [ts, period, t, x] of [
    [[0, 1, 2, 3], 1, [0, 1, 2, 3], [0, 1, 2, 3]],            // every slot
    [[0, 3, 4], 1, [0, 3, 4], [0, 3, 4]],                     // two slots missed: still one line
    [[0, 4, 5], 1, [0, 1, 4, 5], [0, null, 4, 5]],            // three missed
    [[0, 4, 5, 20], 0.5, [0, 0.5, 4, 5, 5.5, 20], [0, null, 4, 5, null, 20]],
    [[0, 100], 0, [0, 100], [0, 100]],                        // no period known: no rule
  ]) {
    const c = columns(at(...ts), period);
    assert.deepEqual([c.t, c.x], [t, x], JSON.stringify([ts, period]));
  }
});

test('value axes show the spread with a margin, never narrower than their least span', () => {
  for (const [min, max, least, range] of [
    [0, 0, 0.001, [-0.0005, 0.0005]],          // a constant 0
    [2.5, 2.5, 0.1, [2.45, 2.55]],
    [0, 1, 0.001, [-0.05, 1.05]],
    [null, null, 0.001, [-0.0005, 0.0005]],    // no data in view
  ]) {
    const got = spanRange(min, max, least);
    for (let i = 0; i < 2; i++) assert.ok(Math.abs(got[i] - range[i]) < 1e-12, JSON.stringify([min, max, got]));
  }
  for (const [incr, most, digits] of [[0.0002, 4, 4], [0.001, 4, 3], [0.5, 4, 1], [2, 4, 0], [1e-7, 4, 4], [0, 2, 2]])
    assert.equal(tickDecimals(incr, most), digits, String(incr));
});

test('sensor states: the links come before the last /status', () => {
  const online = { online: true };
  const cases = [
    [online, {}, 'en ligne'],
    [online, { stream: true, server: true }, 'en ligne'],
    [online, { stream: false, server: true }, 'hors ligne'],
    [online, { stream: false, server: false }, 'inconnu'],
    [online, { stream: true, server: false }, 'inconnu'],
    [{ online: false, last_error: 'timeout' }, {}, 'en défaut'],
    [{ online: false, last_age_s: 30 }, {}, 'en retard'],
    [{ online: false, last_age_s: null }, {}, 'aucune donnée'],
    [null, {}, 'inconnu'],
  ];
  for (const [s, links, label] of cases) assert.equal(sensorState(s, links)[1], label, JSON.stringify([s, links]));
});

test('ping answers: a host without reply shows its latency and the report', () => {
  assert.deepEqual(pingText('h', { ok: true, latency_ms: 12, platform: 'linux', stdout: 'ok\n' }),
    { kind: 'ok', text: 'Ping h : réponse reçue (commande de 12 ms, linux)', stdout: 'ok\n' });
  assert.deepEqual(pingText('h', { ok: false, latency_ms: 1003, platform: 'linux', stdout: '100% packet loss' }),
    { kind: 'failed', text: 'Ping h : pas de réponse (commande de 1003 ms, linux)', stdout: '100% packet loss' });
  assert.deepEqual(pingText('h', { ok: false, error: 'hôte invalide' }),
    { kind: 'failed', text: 'Ping h : échec — hôte invalide', stdout: '' });
  assert.equal(pingText('h', null).kind, 'failed');
});

test('min/max thinning keeps extremes, order and gaps within the bucket bound', () => {
  const n = 10000;
  const t = Array.from({ length: n }, (_, i) => i);
  const v = t.map((i) => Math.sin(i / 100));
  v[1234] = 5;
  v[8765] = -5;
  v[5000] = null;
  const r = thinMinMax(t, v, 100);
  assert.ok(r.t.length <= 3 * 100, `${r.t.length} points`);
  for (let i = 1; i < r.t.length; i++) assert.ok(r.t[i] > r.t[i - 1], `order at ${i}`);
  assert.ok(r.v.includes(5) && r.v.includes(-5));
  assert.equal(r.v.filter((x) => x === null).length, 1);
  // short series pass as they are
  assert.deepEqual(thinMinMax([1, 2, 3], [1, null, 3], 100), { t: [1, 2, 3], v: [1, null, 3] });
});

test('joining series: missing times are undefined, nulls stay gaps', () => {
  const d = joinSeries([{ t: [1, 3], v: [10, null] }, { t: [2, 3], v: [20, 30] }]);
  assert.deepEqual(d, [[1, 2, 3], [10, undefined, null], [undefined, 20, 30]]);
});

test('derived quantities appear only when some sensor has them', () => {
  const keys = (l) => presentQuantities(l).map((q) => q.key);
  assert.deepEqual(keys([{ dx: [null], dy: [], res: [] }]), ['x', 'y', 'temp']);
  assert.deepEqual(keys([{ dx: [null] }, { dx: [0.1], dy: [0.2], res: [0.3] }]), ['x', 'y', 'temp', 'dx', 'dy', 'res']);
});

test('history answers as chart tables, ranges and gap summaries', () => {
  const ans = {
    sensors: ['a', 'b'],
    series: {
      a: { t: [10, 15, 20], x_min: [1, null, 2], x_max: [3, null, 4] },
      b: { t: [20], x_min: [5], x_max: [6] },
    },
    gaps: { a: [[10, 20]], b: [] },
  };
  const { labels, data } = historyTable(ans, 'x');
  assert.deepEqual(labels, ['a', 'b']);
  assert.deepEqual(data, [[10, 15, 20], [3, null, 4], [1, null, 2], [undefined, undefined, 6], [undefined, undefined, 5]]);
  assert.deepEqual(gapSummary(ans), [{ name: 'a', count: 1, seconds: 10 }, { name: 'b', count: 0, seconds: 0 }]);
  assert.deepEqual(historyRange('2025-09-01', '2025-09-07'), { from: '2025-09-01', to: '2025-09-07' });
  assert.ok(historyRange('2025-09-07', '2025-09-01').error);
  assert.ok(historyRange('', '2025-09-01').error);
});


test('the banner of an unread configuration file', () => {
  assert.equal(configErrorLines(null), null);
  assert.equal(configErrorLines(undefined), null);
  const at = configErrorLines({ path: 'C:\\K418\\config.yaml', message: 'unknown escape character: M', line: 8, column: 27 });
  assert.equal(at.file, 'C:\\K418\\config.yaml — ligne 8, colonne 27');
  assert.equal(at.message, 'unknown escape character: M');
  assert.match(at.title, /arrêtés/);
  assert.match(at.advice, /redémarrez/);
  // No place known (a file saved as config.yaml.txt): the path alone.
  assert.equal(configErrorLines({ path: '/srv/config.yaml', message: 'm', line: null, column: null }).file, '/srv/config.yaml');
  // Text from the file stays text: the page sets it with textContent.
  assert.equal(configErrorLines({ path: '<b>x</b>', message: '<img>', line: 1, column: null }).file, '<b>x</b> — ligne 1');
});
