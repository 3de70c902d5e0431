// The forms: mode and settings, the configuration view, the recording's
// rows and downloads, the network diagnostics.
import { num, fmtPeriod, periodFieldText, periodValue, pingText, logsUrl } from './util.js';
import { $, el, setText, show, call, outcome, act, busy, refusalText, autoDate } from './dom.js';
import { clockDay } from './clock.js';
import { table } from './state.js';
import { pollStatusSoon, configuredSensors, addrText } from './status.js';
import { resync } from './stream.js';
// generated at build time from the program's table of reply formats
import { FORMATS } from './formats.js';

const TAIL_EVERY_MS = 10000;

export function setupModeAndSettings() {
  for (const b of document.querySelectorAll('.seg-buttons [data-mode]')) {
    b.addEventListener('click', () => busy(b, async () => {
      const m = b.dataset.mode;
      // the same mode again restarts acquisition and empties the charts:
      // a click on the highlighted button is more likely a look than a wish
      if (table.status && table.status.mode === m &&
          !window.confirm('Le mode ' + m + ' est déjà actif. Redémarrer l\'acquisition (les courbes repartent de zéro) ?')) return;
      const o = await act($('mode-out'), 'POST', '/mode/' + m, undefined, (d) =>
        'Mode ' + d.mode + ' actif — période ' + fmtPeriod(num(d.period_s)) + ' — capteurs : ' +
        (Array.isArray(d.sensors) && d.sensors.length ? d.sensors.join(', ') : 'aucun'));
      if (o.kind === 'ok') {
        const p = periodFieldText(o.data && o.data.period_s);
        if (p !== '') { $('period-input').value = p; $('period-input').dataset.inForce = p; }
        resync(); loadConfig(); loadTail();
      }
      pollStatusSoon();
    }));
  }

  $('period-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const button = e.target.querySelector('button');
    busy(button, async () => {
      const value = periodValue($('period-input').value);
      const o = await act($('period-out'), 'POST', '/config/sampling', { period_s: value },
        (d) => 'Période enregistrée : ' + fmtPeriod(num(d.period_s)) + ' (acquisition redémarrée)');
      if (o.kind === 'ok') {
        const p = periodFieldText(o.data && o.data.period_s);
        if (p !== '') { $('period-input').value = p; $('period-input').dataset.inForce = p; }
        resync(); loadConfig();
      }
      pollStatusSoon();
    });
  });

  for (const f of FORMATS) $('sf-format').append(el('option', { value: f }, f));
  const name = $('sf-name');
  const hintFor = () => {
    const entry = configuredSensors().find((s) => s && String(s.name) === name.value.trim());
    const real = table.status && table.status.mode === 'real';
    $('sf-address').placeholder = entry ? 'actuelle : ' + addrText(entry.address) : real ? 'hôte:port' : 'hôte:port (vide : générateur interne)';
    // the empty choice keeps an existing sensor's format; a new one needs one
    setText($('sf-format').options[0], entry ? 'inchangé (' + (entry.format == null ? 'aucun' : String(entry.format)) + ')' : '— choisir —');
  };
  name.addEventListener('input', hintFor);
  name.addEventListener('change', hintFor);

  $('sensor-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const button = e.target.querySelector('button');
    busy(button, async () => {
      const body = {
        name: $('sf-name').value.trim(),
        address: $('sf-address').value.trim(),
        format: $('sf-format').value,
      };
      const known = configuredSensors().some((s) => s && String(s.name) === body.name);
      const o = await act($('sensor-form-out'), 'POST', '/config/sensor', body, () => {
        return 'Capteur ' + body.name + (known ? ' modifié' : ' ajouté') + ' (acquisition redémarrée)';
      });
      if (o.kind === 'ok') {
        $('sf-address').value = '';
        $('sf-format').value = '';
        resync();
        loadConfig();
      }
      pollStatusSoon();
    });
  });

  $('config-refresh').addEventListener('click', (e) => busy(e.currentTarget, loadConfig));
  $('config-reload').addEventListener('click', (e) => busy(e.currentTarget, () => reloadFile($('config-out'))));
}

// The file read again and applied as a start would, or refused whole.
export async function reloadFile(out) {
  const o = await act(out, 'POST', '/config/reload', undefined, (d) =>
    'Fichier relu : mode ' + d.mode + ' — période ' + fmtPeriod(num(d.period_s)) + ' — capteurs : ' +
    (Array.isArray(d.sensors) && d.sensors.length ? d.sensors.join(', ') : 'aucun'));
  if (o.kind === 'ok') {
    const p = periodFieldText(o.data && o.data.period_s);
    if (p !== '') { $('period-input').value = p; $('period-input').dataset.inForce = p; }
    resync(); loadConfig(); loadTail();
  }
  pollStatusSoon();
  return o;
}

// Beside a refusal for a file changed by hand: the way to read it again.
export function offerReload(out) {
  out.append(' ', el('button', {
    type: 'button', class: 'small', 'data-action': 'reload-file',
    onclick: (e) => busy(e.currentTarget, () => reloadFile(out)),
  }, 'Relire le fichier'));
}

function yamlText(v) {
  try {
    return jsyaml.dump(v, { lineWidth: -1, noRefs: true });
  } catch (e) {
    return JSON.stringify(v, null, 2);
  }
}

export async function loadConfig() {
  const [cur, dbg] = await Promise.all([call('GET', '/config/current'), call('GET', '/debug/config')]);
  const put = (pre, r) => {
    const o = outcome(r);
    if (o.kind === 'ok') { pre.classList.remove('error'); setText(pre, yamlText(o.data)); }
    else { pre.classList.add('error'); setText(pre, o.text); }
  };
  put($('config-current'), cur);
  put($('config-debug'), dbg);
}

// -------------------------------------------------------------- recording

// One CSV line into its fields (the logger quotes fields holding , " CR LF).
function csvFields(line) {
  const out = [];
  let i = 0, field = '', quoted = false;
  while (i < line.length) {
    const c = line[i++];
    if (quoted) {
      if (c === '"') {
        if (line[i] === '"') { field += '"'; i++; } else quoted = false;
      } else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { out.push(field); field = ''; }
    else field += c;
  }
  out.push(field);
  return out;
}

let tailTimer = 0;

export async function loadTail() {
  clearTimeout(tailTimer);
  const n = Math.max(1, Math.min(1000, Math.floor(Number($('tail-n').value)) || 20));
  const mode = $('tail-mode').value;
  const url = '/csv/tail?n=' + n + (mode ? '&mode=' + encodeURIComponent(mode) : '');
  const r = await call('GET', url);
  const o = outcome(r);
  const out = $('tail-out');
  if (o.kind !== 'ok') {
    show(out, o.kind, o.text);
  } else {
    show(out, 'ok', '');
    const d = o.data;
    setText($('tail-file'), d.file == null ? '—' : String(d.file));
    setText($('tail-mode-used'), d.mode == null ? '—' : String(d.mode));
    const head = typeof d.header === 'string' ? csvFields(d.header) : [];
    const lines = Array.isArray(d.lines) ? d.lines.map(String) : [];
    const rows = lines.map(csvFields);
    const width = Math.max(head.length, ...rows.map((r) => r.length), 0);
    const tr = el('tr');
    for (let i = 0; i < width; i++) tr.append(el('th', { scope: 'col', text: head[i] == null ? '' : head[i] }));
    const t = $('tail-table');
    t.tHead.replaceChildren(tr);
    t.tBodies[0].replaceChildren(...rows.map((fields) => el('tr', null,
      ...fields.map((f, i) => el('td', { class: i === 0 ? 'mono' : f === '-999' || f === 'nan' ? 'num missing' : 'num', text: f })))));
    $('tail-empty').hidden = rows.length > 0;
    setText($('tail-empty'), head.length ? "Le fichier n'a encore aucune ligne de mesure." : 'Fichier absent ou vide.');
  }
  if ($('tail-auto').checked) tailTimer = setTimeout(loadTail, TAIL_EVERY_MS);
}

function filenameFrom(res, fallback) {
  const cd = res.headers.get('content-disposition') || '';
  const m = /filename\*?=(?:UTF-8'')?("?)([^";]+)\1/i.exec(cd);
  if (!m) return fallback;
  try { return decodeURIComponent(m[2]); } catch { return m[2]; }
}

// Fetches a download first, so that a refusal is shown here instead of
// replacing the page; an accepted file is then handed to the browser.
async function download(out, url, fallback) {
  show(out, 'busy', 'Préparation du téléchargement…');
  let res;
  try {
    res = await fetch(url);
  } catch (e) {
    show(out, 'refused', 'Échec : serveur injoignable (' + e.message + ')');
    return;
  }
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    let msg = text;
    if ((res.headers.get('content-type') || '').includes('json')) {
      try { msg = refusalText({ data: JSON.parse(text), text, status: res.status }); } catch { /* the body as it is */ }
    }
    show(out, 'refused', 'Refusé (' + res.status + ') : ' + (msg || 'HTTP ' + res.status));
    return;
  }
  const blob = await res.blob();
  const name = filenameFrom(res, fallback);
  const href = URL.createObjectURL(blob);
  const a = el('a', { href, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 60000);
  show(out, 'ok', 'Téléchargé : ' + name + ' (' + blob.size.toLocaleString('fr-FR') + ' octets)');
}

// Today on the monitor's calendar in the download fields, until changed.
export function recordingDates() {
  const today = clockDay(Date.now() / 1000);
  for (const id of ['dl-from', 'dl-to', 'dl-date']) autoDate($(id), today);
}

export function setupRecording() {
  recordingDates();
  $('tail-refresh').addEventListener('click', (e) => busy(e.currentTarget, loadTail));
  $('tail-auto').addEventListener('change', (e) => { if (e.target.checked) loadTail(); else clearTimeout(tailTimer); });
  $('tail-mode').addEventListener('change', loadTail);
  $('tail-n').addEventListener('change', loadTail);

  const range = () => ({
    from: $('dl-from').value, to: $('dl-to').value, mode: $('dl-mode').value, derived: $('dl-derived').checked,
  });
  $('dl-range').addEventListener('submit', (e) => e.preventDefault());
  $('dl-csv').addEventListener('click', (e) => busy(e.currentTarget, () =>
    download($('dl-range-out'), logsUrl('csv', range()), 'logs.csv')));
  $('dl-zip').addEventListener('click', (e) => busy(e.currentTarget, () =>
    download($('dl-range-out'), logsUrl('zip', range()), 'logs.zip')));
  $('dl-date').addEventListener('input', () => { $('dl-date-kind').checked = true; });
  $('dl-day').addEventListener('submit', (e) => {
    e.preventDefault();
    const button = e.target.querySelector('button');
    busy(button, () => {
      const day = $('dl-today').checked ? 'today' : $('dl-date').value;
      return download($('dl-day-out'), '/download/' + encodeURIComponent(day), 'logs_' + day + '.zip');
    });
  });
}

// ------------------------------------------------------------ diagnostics

// A sensor address is host:port, split at the first ":" as the back end does.
export function prefillDiag(name) {
  const st = table.status;
  const s = st && Array.isArray(st.sensors) ? st.sensors.find((x) => String(x.name) === name) : null;
  $('diag-sensor').value = s ? name : '';
  const a = s && typeof s.addr === 'string' ? s.addr : '';
  const i = a.indexOf(':');
  $('diag-host').value = i >= 0 ? a.slice(0, i).trim() : a.trim();
  $('diag-port').value = i >= 0 ? a.slice(i + 1).trim() : '';
  if (!a || i < 0) show($('diag-out'), 'failed', name + " : pas d'adresse réseau (générateur interne)");
  else setText($('diag-out'), '');
}

export function setupDiag() {
  $('diag-form').addEventListener('submit', (e) => e.preventDefault());
  $('diag-sensor').addEventListener('change', (e) => { if (e.target.value) prefillDiag(e.target.value); });
  const stdout = $('diag-stdout');
  const out = $('diag-out');
  $('diag-ping').addEventListener('click', (e) => busy(e.currentTarget, async () => {
    stdout.hidden = true;
    const host = $('diag-host').value.trim();
    show(out, 'busy', 'Ping ' + host + '…');
    const r = await call('GET', '/diag/ping?host=' + encodeURIComponent(host));
    // {ok: false} with a latency is a host that did not answer: its
    // latency and the command's report are shown, not a bare failure
    if (r.error || r.status >= 400) { const o = outcome(r); show(out, o.kind, o.text); return; }
    const p = pingText(host, r.data);
    show(out, p.kind, p.text);
    if (p.stdout) { setText(stdout, p.stdout); stdout.hidden = false; }
  }));
  $('diag-check').addEventListener('click', (e) => busy(e.currentTarget, async () => {
    stdout.hidden = true;
    const host = $('diag-host').value.trim();
    const port = $('diag-port').value.trim();
    const what = 'Port ' + host + ':' + port;
    show(out, 'busy', what + '…');
    const r = await call('GET', '/diag/port?host=' + encodeURIComponent(host) + '&port=' + encodeURIComponent(port));
    if (!r.error && r.status < 400 && r.data && r.data.ok === false) {
      // an empty error means the 1 s limit was reached
      show(out, 'failed', what + ' : ' + (r.data.error ? 'échec — ' + r.data.error : 'pas de réponse en 1 s'));
      return;
    }
    const o = outcome(r);
    show(out, o.kind, o.kind === 'ok' ? what + ' : connexion acceptée' : o.text);
  }));
}
