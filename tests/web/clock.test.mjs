// The page's one clock: every instant shown at the monitor's UTC offset,
// whatever the zone the browser (here node) runs in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setMonitorOffset, offsetText, clockText, clockDay, clockDate } from '../../web/static/clock.js';

test('instants on the monitor clock, its day and its offset text', () => {
  const t = Date.UTC(2027, 0, 1, 23, 30, 5) / 1000;   // 2027-01-01 23:30:05 UTC
  for (const [offset, zone, full, hm, day] of [
    [0, 'UTC+00:00', '01/01/2027 23:30:05', '23:30', '2027-01-01'],
    [3600, 'UTC+01:00', '02/01/2027 00:30:05', '00:30', '2027-01-02'],
    [-12600, 'UTC-03:30', '01/01/2027 20:00:05', '20:00', '2027-01-01'],
  ]) {
    setMonitorOffset(offset);
    assert.equal(offsetText(), zone);
    assert.equal(clockText('full', t), full);
    assert.equal(clockText('hm', t), hm);
    assert.equal(clockDay(t), day);
    // uPlot's ticks: the local fields of the Date read the monitor's clock
    const d = clockDate(t);
    const pad = (n) => String(n).padStart(2, '0');
    assert.equal(pad(d.getHours()) + ':' + pad(d.getMinutes()), hm);
  }
  setMonitorOffset(undefined);
  assert.equal(offsetText(), null, 'unknown before /status tells it');
});
