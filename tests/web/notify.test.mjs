// The notifications pill from /status' `notify`: hidden without a section,
// red only once a delivery has failed for more than five minutes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { notifyPill } from '../../web/static/notify.js';
import { settingsBody, riseText } from '../../web/static/notify_settings.js';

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

test('notification settings: the body keeps the password write-only', () => {
  const v = {
    site: 'quai', page_url: '', remind: '30', events: ['alarm'], emailOn: true, server: 'smtp://m:25',
    starttls: 'required', username: 'u', password: '', from: 'a@b', to: ' c@d, e@f;g@h ', subject_prefix: 'Q',
  };
  const b = settingsBody(v);
  assert.equal('password' in b.email, false);
  assert.deepEqual(b.email.to, ['c@d', 'e@f', 'g@h']);
  assert.equal(b.remind_unacknowledged_min, 30);
  assert.equal(settingsBody({ ...v, password: 'neuf' }).email.password, 'neuf');
  assert.equal(settingsBody({ ...v, emailOn: false }).email, null);
});

test('alarm rise: told once per rise, not on a fall, an acknowledgement or the same level', () => {
  const levels = new Map();
  const ev = (level, extra = {}) => ({ sensor: 's1', quantity: 'dx', level, acknowledged: false, ...extra });
  assert.equal(riseText(levels, ev('alert')), 'ALERTE s1 |ΔX|');
  assert.equal(riseText(levels, ev('alert')), null);
  assert.equal(riseText(levels, ev('alarm')), 'ALARME s1 |ΔX|');
  assert.equal(riseText(levels, ev('alarm', { acknowledged: true })), null);
  assert.equal(riseText(levels, ev('alert')), null);
  assert.equal(riseText(levels, ev('normal')), null);
  assert.equal(riseText(levels, ev('alarm', { sensor: 's2' })), 'ALARME s2 |ΔX|');
  assert.equal(riseText(levels, null), null);
});
