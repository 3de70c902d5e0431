// The sensor table and the header from /status (every 2 s), the page's
// links to the server and the stream, and the sensor names of the forms.
import { DAY_S, num, fmtAge, fmtPeriod, periodFieldText, sensorState, configErrorLines, sourceText } from './util.js';
import { availabilityText } from './monitoring.js';
import { $, el, setText, setHidden, setClass, call, act, busy } from './dom.js';
import { live, table, links, hooks } from './state.js';
import { showReference, showAvailability } from './charts.js';
import { clockText, offsetText, setMonitorOffset } from './clock.js';
import { renderNotify } from './notify.js';

const STATUS_EVERY_MS = 2000;

export function setLink(which, up) {
  if (links[which] === up) return;
  links[which] = up;
  if (table.status && Array.isArray(table.status.sensors)) renderSensors(table.status.sensors);
  else if (!up) markCardsUnknown();
}
// Cards of sensors /status has not reported yet.
function markCardsUnknown() {
  const [kind, label] = sensorState(null, links);
  for (const s of live.series.values()) {
    const cs = s.card.querySelector('.card-state');
    cs.className = 'card-state ' + kind;
    setText(cs, label);
  }
}

function sensorAction(name, what) {
  const out = $('sensor-out');
  const labels = { start: 'démarrage', stop: 'arrêt', reconnect: 'reconnexion' };
  return act(out, 'POST', '/sensor/' + encodeURIComponent(name) + '/' + what, undefined, (d) => {
    let t = name + ' : ' + labels[what] + ' accepté';
    if (typeof d.running === 'boolean') t += ' (acquisition ' + (d.running ? 'en marche' : 'arrêtée') + ')';
    return t;
  }).then(() => pollStatusSoon());
}

// The entry leaves the file after a confirmation naming it; the stream and
// the table are taken afresh.
function removeSensor(name) {
  if (!window.confirm('Retirer le capteur « ' + name + ' » de la configuration ? Son interrogation s\'arrête et son entrée est supprimée de config.yaml (les fichiers CSV sont conservés).')) return;
  return act($('sensor-out'), 'POST', '/config/sensor/remove', { name }, () =>
    'Capteur ' + name + ' retiré (acquisition redémarrée)').then((o) => {
    if (o.kind === 'ok') { hooks.resync(); hooks.loadConfig(); }
    pollStatusSoon();
  });
}

function buildRow(name) {
  const cell = (cls) => el('td', { class: cls });
  const button = (what, label, title) => el('button', {
    type: 'button', class: 'small', 'data-action': what, title,
    onclick: (e) => busy(e.currentTarget, () => sensorAction(name, what)),
  }, label);
  const tr = el('tr', { 'data-sensor': name },
    el('th', { scope: 'row', class: 'name', text: name }),
    el('td', { class: 'addr' }, el('span', { class: 'addr-text' }), ' ',
      el('span', { class: 'sim', hidden: true, title: 'Lectures du générateur interne, pas d\'un capteur', text: 'simulé' })),
    cell('state'), cell('age num'), cell('points num'), cell('running'),
    cell('raw mono'), cell('error'),
    el('td', { class: 'actions' },
      button('start', 'Démarrer', "Reprendre l'interrogation du capteur"),
      button('stop', 'Arrêter', "Suspendre l'interrogation (la connexion reste ouverte)"),
      button('reconnect', 'Reconnecter', 'Fermer la connexion ; une nouvelle est ouverte au prochain cycle'),
      el('button', {
        type: 'button', class: 'small', title: 'Ping et test de port vers ce capteur',
        onclick: () => { hooks.prefillDiag(name); $('diag').scrollIntoView(); $('diag-host').focus(); },
      }, 'Diagnostic'),
      el('button', {
        type: 'button', class: 'small', 'data-action': 'remove', title: 'Retirer ce capteur de la configuration',
        onclick: (e) => busy(e.currentTarget, () => removeSensor(name)),
      }, 'Retirer')));
  return tr;
}

export function addrText(a) {
  if (a == null || a === '') return 'interne';
  return typeof a === 'string' ? a : JSON.stringify(a);
}

export function renderSensors(list) {
  const body = $('sensor-table').tBodies[0];
  const seen = new Set();
  list.forEach((s, i) => {
    const name = String(s.name);
    seen.add(name);
    let tr = table.rows.get(name);
    if (!tr) {
      tr = buildRow(name);
      table.rows.set(name, tr);
    }
    // keep the rows in the answer's order without recreating them (focus stays)
    if (body.children[i] !== tr) body.insertBefore(tr, body.children[i] || null);
    const [kind, label] = sensorState(s, links);
    if (tr.dataset.state !== kind) tr.dataset.state = kind;
    setHidden(tr.querySelector('.sim'), s.synthetic !== true);
    setText(tr.querySelector('.addr-text'), addrText(s.addr));
    const st = tr.querySelector('.state');
    setClass(st, 'state ' + kind);
    setText(st, label);
    setText(tr.querySelector('.age'), fmtAge(s.last_age_s));
    setText(tr.querySelector('.points'), s.points == null ? '—' : String(s.points));
    const run = tr.querySelector('.running');
    if (run.dataset.running !== String(s.running)) run.dataset.running = String(s.running);
    setText(run, s.running === true ? 'en marche' : s.running === false ? 'arrêtée' : '—');
    const raw = tr.querySelector('.raw');
    setText(raw, s.last_raw == null ? '—' : s.last_raw);
    raw.title = s.last_raw == null ? '' : s.last_raw;
    const err = tr.querySelector('.error');
    setText(err, s.last_error ? s.last_error : '—');
    err.title = s.last_error || '';
    err.classList.toggle('stale', !!s.online || !s.last_error);
    const series = live.series.get(name);
    if (series) {
      const cs = series.card.querySelector('.card-state');
      setClass(cs, 'card-state ' + kind);
      setText(cs, label + (s.running === false ? ' · arrêtée' : ''));
      setHidden(series.card.querySelector('.sim'), s.synthetic !== true);
      cs.title = s.last_error ? 'Dernière erreur : ' + s.last_error : '';
      const source = sourceText(s.source);
      const src = series.card.querySelector('.card-source');
      setHidden(src, !source);
      setText(src, source ? 'Source : ' + source : '');
      // A sensor that is not started says why on its card, not only in a tooltip.
      const notStarted = s.source === null && s.running != null && !!s.last_error;
      const ce = series.card.querySelector('.card-error');
      setHidden(ce, !notStarted);
      setText(ce, notStarted ? 'Non démarré : ' + s.last_error : '');
      showReference(name, s.reference);
      if (hooks.showLevels) hooks.showLevels(name, s);
      showAvailability(name, availabilityText(s.comms));
    }
  });
  for (const [name, tr] of table.rows) {
    if (!seen.has(name)) {
      tr.remove();
      table.rows.delete(name);
    }
  }
  setHidden($('sensor-empty'), list.length > 0);
  showEmptyRealProfile(list);
}

// Real mode on a profile without sensors runs nothing: say so where the
// charts would be, with the way to the sensor list.
function showEmptyRealProfile(list) {
  const st = table.status;
  const empty = !!st && st.mode === 'real' && list.length === 0 &&
    Array.isArray(st.profile_sensors_cfg) && st.profile_sensors_cfg.length === 0;
  const box = $('real-empty');
  setHidden(box, !empty);
  setHidden($('sensor-empty'), empty || list.length > 0);
  if (empty) setHidden($('charts-empty'), true);
}

// The program's own version, and the configuration's `version` text beside
// it only where the file says something else.
export function versionText(st) {
  const prog = st.program_version == null ? null : String(st.program_version);
  const cfg = st.version == null ? null : String(st.version);
  if (prog == null) return cfg == null ? '—' : cfg;
  return cfg == null || cfg === '' || cfg === prog ? prog : prog + ' · config : ' + cfg;
}

function renderHeader(st) {
  const zone = offsetText(st.utc_offset_s);
  if (zone !== $('h-zone').textContent && zone) {
    setMonitorOffset(st.utc_offset_s);
    setText($('h-zone'), zone);
    hooks.clockKnown();
  }
  setText($('h-version'), versionText(st));
  setText($('h-mode'), st.mode === 'sim' ? 'simulation' : st.mode === 'real' ? 'réel' : String(st.mode));
  if ($('h-mode').dataset.value !== String(st.mode)) $('h-mode').dataset.value = st.mode;
  // The history the server keeps: 24 h, less at periods below 0.1 s.
  const cap = num(st.history_capacity);
  const pp = num(st.period_s);
  let history = '';
  if (cap != null && pp != null && pp > 0) {
    const span = Math.min(DAY_S, cap * pp);
    history = span >= DAY_S ? ' — historique gardé : 24 h'
      : ' — historique gardé : ' + (span >= 3600 ? (span / 3600).toFixed(1) + ' h' : span >= 60 ? (span / 60).toFixed(1) + ' min' : span.toFixed(1) + ' s') +
        ' (' + cap + ' points par capteur)';
  }
  setText($('h-period'), fmtPeriod(pp));
  $('h-period').title = 'Période d’échantillonnage' + history;
  setText($('h-sph'), st.samples_per_hour == null ? '—' : String(st.samples_per_hour));
  const g = num(st.disk_free_gb);
  setText($('h-disk'), g == null || g < 0 ? 'inconnu' : g.toFixed(1) + ' Go');
  for (const b of document.querySelectorAll('.seg-buttons [data-mode]')) b.setAttribute('aria-pressed', String(b.dataset.mode === st.mode));
  if (st.config) {
    setText($('config-path'), String(st.config.path) + (st.config.exists ? '' : ' (introuvable)'));
  }
  // The field shows the period in force: at the first answer, and each
  // time that period changes (mode switch, edit here or elsewhere), unless
  // the operator is typing in it.
  const period = $('period-input');
  const inForce = periodFieldText(st.period_s);
  if (inForce !== '' && inForce !== period.dataset.inForce) {
    period.dataset.inForce = inForce;
    if (document.activeElement !== period) period.value = inForce;
  }
}

// The logger's writer: the file being written, or why rows are waiting.
function renderRecording(rec) {
  const node = $('recording-state');
  if (table.status && table.status.config_error) { node.className = 'pill bad'; setText(node, 'Enregistrement : arrêté (configuration illisible)'); return; }
  if (!rec || typeof rec !== 'object') { node.className = 'pill wait'; setText(node, 'Enregistrement : —'); return; }
  const lost = num(rec.rows_dropped) > 0 ? ', ' + rec.rows_dropped + ' lignes perdues' : '';
  if (rec.held_up) {
    const since = num(rec.held_up_since_ts);
    const at = since == null ? '' : ' depuis ' + clockText('hms', since);
    node.className = 'pill bad';
    setText(node, 'Enregistrement en attente' + at + ' : ' + String(rec.reason || '') + ' (' +
      String(rec.rows_queued) + ' lignes en attente' + lost + ')');
  } else {
    setClass(node, lost ? 'pill wait' : 'pill good');
    // the path as the system names it, whatever the working folder
    setText(node, 'Enregistrement : ' + String(rec.path || rec.file || '') + lost);
  }
}

// A configuration file that exists and was not read: what, where, what to do.
function renderConfigError(e) {
  const box = $('config-error');
  const lines = configErrorLines(e);
  setHidden(box, !lines);
  if (!lines) return;
  setText(box.querySelector('.ce-title'), lines.title);
  setText(box.querySelector('.ce-file'), lines.file);
  setText(box.querySelector('.ce-message'), lines.message);
  setText(box.querySelector('.ce-advice'), lines.advice);
}

// The MQTT publisher, shown beside the recording state only when configured.
function renderPublisher(pub) {
  let node = $('publisher-state');
  if (!pub || typeof pub !== 'object' || !pub.enabled) { if (node) node.remove(); return; }
  if (!node) { node = document.createElement('span'); node.id = 'publisher-state'; node.setAttribute('role', 'status'); $('recording-state').after(' ', node); }
  const lost = num(pub.dropped) > 0 ? ', ' + pub.dropped + ' messages perdus' : '';
  setClass(node, 'pill ' + (pub.connected ? (lost ? 'wait' : 'good') : 'bad'));
  setText(node, 'MQTT : ' + (pub.connected ? 'connecté' : 'déconnecté' + (pub.last_error ? ' (' + String(pub.last_error) + ')' : '')) +
    ', ' + String(pub.queued) + ' en attente' + lost);
}

// Another page's mode switch or a configuration edit changes the sensors
// without telling this page's stream: resynchronise when /status disagrees.
function checkStreamAgainst(st) {
  const p = num(st.period_s);
  if (p != null && p > 0) live.period = p;
  const names = (st.sensors || []).map((s) => String(s.name)).sort();
  const same = names.length === live.names.length && names.every((n, i) => n === live.names[i]);
  const es = live.es;
  if (same || !es || es.readyState !== EventSource.OPEN) { table.mismatch = 0; return; }
  if (++table.mismatch >= 2 && Date.now() - live.lastResync > 10000) {
    table.mismatch = 0;
    hooks.resync();
  }
}

let statusTimer = 0;
let statusInFlight = false;
let downSince = null;   // Date of the first failed /status after an answer

// While the server does not answer, everything it told stays on screen,
// greyed, under a banner that says since when; ages go on counting.
function markServerDown(text) {
  if (downSince == null) downSince = Date.now() / 1000;
  const at = clockText('hms', downSince);
  document.body.classList.add('server-down');
  const banner = $('server-down');
  setText(banner, 'Serveur injoignable depuis ' + at + ' : les indications affichées datent de sa dernière réponse.');
  banner.hidden = false;
  const server = $('server-state');
  server.className = 'pill bad';
  setText(server, 'Serveur : ' + text + ' depuis ' + at);
}

function markServerUp() {
  downSince = null;
  document.body.classList.remove('server-down');
  setHidden($('server-down'), true);
}

// The age of each sensor's last reading, counted on from the latest answer.
export function tickAges() {
  const st = table.status;
  if (!st || !Array.isArray(st.sensors) || !table.statusAt) return;
  const later = (Date.now() - table.statusAt) / 1000;
  for (const s of st.sensors) {
    const tr = table.rows.get(String(s.name));
    const age = num(s.last_age_s);
    if (tr && age != null) setText(tr.querySelector('.age'), fmtAge(age + later));
  }
}

export async function pollStatus() {
  clearTimeout(statusTimer);
  if (statusInFlight) return;
  statusInFlight = true;
  const r = await call('GET', '/status');
  statusInFlight = false;
  const server = $('server-state');
  if (r.status === 200 && r.data && typeof r.data === 'object') {
    const st = r.data;
    table.status = st;
    table.statusAt = Date.now();
    markServerUp();
    setClass(server, 'pill good');
    setText(server, 'Serveur : OK');
    links.server = true;
    renderHeader(st);
    renderRecording(st.recording);
    renderConfigError(st.config_error);
    renderPublisher(st.publisher);
    renderNotify(st.notify);
    // Beside the program, or the user's own folder when that one is read-only.
    setText($('log-folder'), st.log_folder ? String(st.log_folder) : '—');
    renderSensors(Array.isArray(st.sensors) ? st.sensors : []);
    checkStreamAgainst(st);
    refreshSensorNames();
  } else {
    markServerDown(r.error ? 'injoignable' : 'erreur ' + r.status);
    setLink('server', false);
  }
  statusTimer = setTimeout(pollStatus, STATUS_EVERY_MS);
}

export function pollStatusSoon() {
  if (!statusInFlight) pollStatus();
}

// ------------------------------------------------------ settings and mode

export function configuredSensors() {
  const st = table.status;
  return st && Array.isArray(st.profile_sensors_cfg) ? st.profile_sensors_cfg : [];
}

export function refreshSensorNames() {
  const names = new Set(live.names);
  const st = table.status;
  if (st && Array.isArray(st.sensors)) for (const s of st.sensors) names.add(String(s.name));
  for (const s of configuredSensors()) if (s && s.name != null) names.add(String(s.name));
  const sorted = [...names].sort();
  const dl = $('sensor-names');
  if (dl.options.length !== sorted.length || sorted.some((n, i) => dl.options[i].value !== n))
    dl.replaceChildren(...sorted.map((n) => el('option', { value: n })));
  // the diagnostic list: the sensors the server reports, with their addresses
  const sel = $('diag-sensor');
  const list = st && Array.isArray(st.sensors) ? st.sensors : [];
  const key = list.map((s) => s.name + '=' + addrText(s.addr)).join('|');
  if (sel.dataset.key !== key) {
    const chosen = sel.value;
    sel.replaceChildren(el('option', { value: '' }, '— choisir —'),
      ...list.map((s) => el('option', { value: String(s.name) }, String(s.name) + ' — ' + addrText(s.addr))));
    sel.value = list.some((s) => String(s.name) === chosen) ? chosen : '';
    sel.dataset.key = key;
  }
}


// Cards built afresh from a snapshot take the last /status at once.
export function renderCards() {
  const st = table.status;
  if (st && Array.isArray(st.sensors)) renderSensors(st.sensors);
  else markCardsUnknown();
}
