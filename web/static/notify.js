// Notifications to people: the header's pill from /status' `notify`, the
// outbox list from GET /notifications and the test button. Texts from the
// server go in as text.
import { $, el, setText, call, act, busy } from './dom.js';
import { clockText } from './clock.js';

const LIST_EVERY_MS = 10000;
const FAILING_RED_S = 300;  // a delivery failing this long turns the pill red

const STATE_TEXT = { queued: 'en attente', sent: 'envoyée', failed: 'échec' };

// The pill's kind (good, wait, bad) and text, or null when nothing is to be
// shown (no section). now_s: the page's epoch seconds.
export function notifyPill(n, nowS) {
  if (!n || typeof n !== 'object') return null;
  if (!n.enabled) return n.last_error ? { kind: 'bad', text: 'Notifications : ' + String(n.last_error) } : null;
  const queued = Number(n.queued) || 0;
  const failed = Number(n.failed) || 0;
  const tail = (queued ? ', ' + queued + ' en attente' : '') + (failed ? ', ' + failed + ' en échec' : '');
  if (typeof n.failing_since === 'number') {
    const long = nowS - n.failing_since > FAILING_RED_S;
    return {
      kind: long ? 'bad' : 'wait',
      text: 'Notifications : envoi en échec' + (long ? ' depuis ' + clockText('hm', n.failing_since) : '') +
        (n.last_error ? ' (' + String(n.last_error) + ')' : '') + tail,
    };
  }
  return { kind: failed ? 'wait' : 'good', text: 'Notifications : ' + (queued || failed ? tail.slice(2) : 'à jour') };
}

export function renderNotify(n) {
  let node = $('notify-state');
  const pill = notifyPill(n, Date.now() / 1000);
  if (!pill) { if (node) node.remove(); return; }
  if (!node) {
    node = el('a', { id: 'notify-state', role: 'status', href: '#notifications' });
    $('recording-state').after(' ', node);
  }
  node.className = 'pill ' + pill.kind;
  setText(node, pill.text);
}

function row(n) {
  const when = (t) => (typeof t === 'number' ? clockText('dmhm', t) : '—');
  return el('tr', null,
    el('td', { text: when(n.created_ts) }),
    el('td', { text: String(n.channel) }),
    el('td', { text: String(n.title || '') }),
    el('td', { class: n.state === 'failed' ? 'bad' : '', text: STATE_TEXT[n.state] || String(n.state) }),
    el('td', { class: 'num', text: String(n.attempts) }),
    el('td', { text: n.last_error == null ? '' : String(n.last_error) }));
}

async function loadList() {
  const r = await call('GET', '/notifications');
  if (r.status !== 200 || !r.data) return;
  const items = Array.isArray(r.data.notifications) ? r.data.notifications : [];
  const channels = Array.isArray(r.data.channels) ? r.data.channels : [];
  setText($('notify-channels'), channels.length
    ? 'Canaux : ' + channels.map((c) => String(c.channel) + ' → ' + String(c.server || c.url || '')).join(' · ')
    : 'Aucun canal configuré (section notify de la configuration).');
  $('notify-test').disabled = channels.length === 0;
  $('notify-table').hidden = items.length === 0;
  $('notify-table').querySelector('tbody').replaceChildren(...items.map(row));
}

export function setupNotify() {
  const button = $('notify-test');
  button.addEventListener('click', () => busy(button, () =>
    act($('notify-out'), 'POST', '/notifications/test', {}, (d) =>
      (Array.isArray(d.channels) ? d.channels : [])
        .map((c) => String(c.channel) + ' : ' + (c.ok ? 'envoyé' : 'échec (' + String(c.error) + ')')).join(' · ') ||
      'Aucun canal.').then(loadList)));
  loadList();
  setInterval(() => { if (!document.hidden) loadList(); }, LIST_EVERY_MS);
}
