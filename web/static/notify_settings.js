// The `notify` section's settings panel (GET/POST /notifications/settings)
// and, at the operator's choice kept in this browser, a notification of the
// browser and a sound when an alarm rises while the page is open. The
// password is write-only: the server answers "set" or "", an empty field
// keeps the stored one. Texts from the server go in as text.
import { $, el, setText, show, call, act, busy } from './dom.js';
import { LEVELS, QUANTITY_LABELS, alarmKey } from './monitoring.js';

export const EVENTS = [
  ['alert', 'alerte'], ['alarm', 'alarme'], ['no_data', 'pas de données'], ['normal', 'retour à la normale'],
  ['acknowledged', 'acquittement'], ['recording_held_up', 'enregistrement bloqué'],
  ['recording_resumed', 'enregistrement repris'],
];
const STORE_BROWSER = 'k418.notify.browser';
const STORE_SOUND = 'k418.notify.sound';

// "a@b, c@d; e@f" → the addresses.
export function addressList(text) {
  return String(text || '').split(/[\s,;]+/).filter((a) => a !== '');
}

// The POST body from the form's values: the password only when typed, the
// e-mail channel null when it is off.
export function settingsBody(v) {
  const body = {
    site: v.site,
    page_url: v.page_url,
    events: v.events,
    remind_unacknowledged_min: Number(v.remind),
  };
  if (!v.emailOn) {
    body.email = null;
    return body;
  }
  body.email = {
    server: v.server, starttls: v.starttls, username: v.username, from: v.from,
    to: addressList(v.to), subject_prefix: v.subject_prefix,
  };
  if (v.password) body.email.password = v.password;
  return body;
}

// The text of an alarm event that raises its level above the one this page
// saw last (levels: the page's map, updated here), or null.
export function riseText(levels, d) {
  if (!d || typeof d !== 'object') return null;
  const key = alarmKey(d.sensor, d.quantity);
  const before = LEVELS[levels.get(key)]?.rank || 0;
  const level = LEVELS[d.level] ? d.level : 'normal';
  levels.set(key, level);
  const now = LEVELS[level]?.rank || 0;
  if (now <= before || d.acknowledged) return null;
  return LEVELS[level].label.toUpperCase() + ' ' + String(d.sensor) + ' ' +
    (QUANTITY_LABELS[d.quantity] || String(d.quantity));
}

function stored(key) {
  try { return localStorage.getItem(key) === '1'; } catch { return false; }
}
function store(key, on) {
  try { localStorage.setItem(key, on ? '1' : '0'); } catch { /* private mode: for this visit only */ }
}

let audio = null;
function beep() {
  try {
    audio = audio || new AudioContext();
    const o = audio.createOscillator();
    const g = audio.createGain();
    o.frequency.value = 880;
    g.gain.setValueAtTime(0.2, audio.currentTime);
    g.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + 0.6);
    o.connect(g).connect(audio.destination);
    o.start();
    o.stop(audio.currentTime + 0.6);
  } catch { /* no audio in this browser */ }
}

const seen = new Map();
export function alertOnRise(d) {
  const text = riseText(seen, d);
  if (!text) return;
  if (stored(STORE_BROWSER) && typeof Notification !== 'undefined' && Notification.permission === 'granted') {
    try { new Notification('K418 — ' + text, { tag: alarmKey(d.sensor, d.quantity) }); } catch { /* none */ }
  }
  if (stored(STORE_SOUND)) beep();
}

function field(label, input) {
  return el('label', { class: 'row' }, el('span', { text: label }), input);
}

function checkbox(label, checked) {
  const box = el('input', { type: 'checkbox' });
  box.checked = checked;
  return [el('label', { class: 'check' }, box, label), box];
}

export function setupNotifySettings() {
  const root = $('notify-settings');
  if (!root) return;
  const f = {
    site: el('input', { type: 'text', size: 16 }),
    page_url: el('input', { type: 'text', size: 32, placeholder: 'http://poste:8000/' }),
    remind: el('input', { type: 'number', min: 0, max: 10080, step: 1, size: 6 }),
    server: el('input', { type: 'text', size: 32, placeholder: 'smtp://hôte:587' }),
    starttls: el('select', null, el('option', { value: 'when_offered', text: 'si proposé' }),
      el('option', { value: 'required', text: 'exigé' })),
    username: el('input', { type: 'text', size: 16, autocomplete: 'off' }),
    password: el('input', { type: 'password', size: 16, autocomplete: 'new-password' }),
    from: el('input', { type: 'text', size: 24 }),
    to: el('input', { type: 'text', size: 40 }),
    subject_prefix: el('input', { type: 'text', size: 16 }),
  };
  const [emailLabel, emailOn] = checkbox('Envoyer par e-mail', false);
  const events = new Map(EVENTS.map(([k, label]) => [k, checkbox(label, false)]));
  const hooksList = el('p', { class: 'muted small' });
  const out = el('p', { class: 'out', role: 'status', 'aria-live': 'polite' });
  const save = el('button', { type: 'button', text: 'Enregistrer' });
  const [browserLabel, browserOn] = checkbox('Notification du navigateur', stored(STORE_BROWSER));
  const [soundLabel, soundOn] = checkbox('Son', stored(STORE_SOUND));

  const fill = (v) => {
    if (!v || typeof v !== 'object') return;
    f.site.value = String(v.site ?? '');
    f.page_url.value = String(v.page_url ?? '');
    f.remind.value = String(v.remind_unacknowledged_min ?? 60);
    const m = v.email && typeof v.email === 'object' ? v.email : null;
    emailOn.checked = !!m;
    for (const k of ['server', 'username', 'from', 'subject_prefix']) f[k].value = m ? String(m[k] ?? '') : '';
    f.starttls.value = m && m.starttls === 'required' ? 'required' : 'when_offered';
    f.to.value = m && Array.isArray(m.to) ? m.to.map(String).join(', ') : '';
    f.password.value = '';
    f.password.placeholder = m && m.password === 'set' ? 'inchangé' : '';
    const on = new Set(Array.isArray(v.events) ? v.events.map(String) : []);
    for (const [k, [, box]] of events) box.checked = on.has(k);
    const hooks = Array.isArray(v.webhooks) ? v.webhooks : [];
    setText(hooksList, hooks.length
      ? 'Webhooks (à régler dans le fichier) : ' + hooks.map((h) => String(h.url)).join(' · ')
      : 'Aucun webhook (à régler dans le fichier, section notify).');
    if (v.error) show(out, 'refused', 'Section refusée : ' + String(v.error));
  };
  const load = async () => {
    const r = await call('GET', '/notifications/settings');
    if (r.status === 200) fill(r.data);
  };

  save.addEventListener('click', () => busy(save, async () => {
    const body = settingsBody({
      site: f.site.value, page_url: f.page_url.value, remind: f.remind.value,
      events: [...events].filter(([, [, box]]) => box.checked).map(([k]) => k),
      emailOn: emailOn.checked, server: f.server.value, starttls: f.starttls.value,
      username: f.username.value, password: f.password.value, from: f.from.value, to: f.to.value,
      subject_prefix: f.subject_prefix.value,
    });
    const o = await act(out, 'POST', '/notifications/settings', body, () => 'Réglages enregistrés.');
    if (o.kind === 'ok') fill(o.data);
  }));
  browserOn.addEventListener('change', async () => {
    if (browserOn.checked && typeof Notification !== 'undefined' && Notification.permission !== 'granted') {
      const p = await Notification.requestPermission().catch(() => 'denied');
      if (p !== 'granted') {
        browserOn.checked = false;
        show(out, 'refused', 'Le navigateur refuse les notifications pour cette page.');
      }
    }
    store(STORE_BROWSER, browserOn.checked);
  });
  soundOn.addEventListener('change', () => store(STORE_SOUND, soundOn.checked));

  root.replaceChildren(
    el('details', null, el('summary', { text: 'Réglages des notifications' }),
      el('div', { class: 'row wrap' }, field('Site', f.site), field('Adresse de la page', f.page_url),
        field('Rappel si non acquittée (min, 0 : aucun)', f.remind)),
      el('div', { class: 'row wrap' }, el('span', { text: 'Changements envoyés :' }),
        ...[...events.values()].map(([label]) => label)),
      el('div', { class: 'row' }, emailLabel),
      el('div', { class: 'row wrap' }, field('Serveur', f.server), field('STARTTLS', f.starttls),
        field('Utilisateur', f.username), field('Mot de passe', f.password)),
      el('div', { class: 'row wrap' }, field('Expéditeur', f.from), field('Destinataires', f.to),
        field('Préfixe de l\u2019objet', f.subject_prefix)),
      hooksList,
      el('div', { class: 'row' }, save),
      out),
    el('div', { class: 'row' }, el('span', { text: 'Sur ce poste, quand une alarme monte :' }), browserLabel, soundLabel));
  load();
}
