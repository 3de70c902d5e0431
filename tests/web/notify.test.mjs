// The notifications pill from /status' `notify`: hidden without a section,
// red only once a delivery has failed for more than five minutes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { notifyPill } from '../../web/static/notify.js';

test('notifications pill: kind and text from the notify member', () => {
  const now = 1800000000;
  const base = { enabled: true, queued: 0, failed: 0, last_error: null, failing_since: null };
  for (const [n, kind, text] of [
    [null, null, null],
    [{ ...base, enabled: false }, null, null],
    [{ ...base, enabled: false, last_error: 'notify.email.from : manque' }, 'bad', 'Notifications : notify.email.from : manque'],
    [base, 'good', 'Notifications : à jour'],
    [{ ...base, queued: 2 }, 'good', 'Notifications : 2 en attente'],
    [{ ...base, queued: 1, failing_since: now - 60, last_error: 'email : refusé' }, 'wait',
      'Notifications : envoi en échec (email : refusé), 1 en attente'],
    [{ ...base, failed: 1 }, 'wait', 'Notifications : 1 en échec'],
  ]) {
    const p = notifyPill(n, now);
    assert.equal(p && p.kind, kind, JSON.stringify(n));
    if (text) assert.equal(p.text, text);
  }
  const red = notifyPill({ ...base, queued: 1, failing_since: now - 301, last_error: 'x' }, now);
  assert.equal(red.kind, 'bad');
  assert.match(red.text, /^Notifications : envoi en échec depuis \d\d:\d\d \(x\), 1 en attente$/);
});
