// The audit trail's view: GET /audit for a range of days, newest row first,
// in a dialog. Every field goes in as text.
import { $, el, setText, call, refusalText } from './dom.js';

function today() {
  const d = new Date();
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
}

function dialog() {
  let d = $('audit-dialog');
  if (d) return d;
  const from = el('input', { type: 'date', id: 'audit-from', value: today(), 'aria-label': 'Du' });
  const to = el('input', { type: 'date', id: 'audit-to', value: today(), 'aria-label': 'Au' });
  const show = el('button', { type: 'button', text: 'Afficher', onclick: () => loadAudit() });
  const close = el('button', { type: 'button', text: 'Fermer', onclick: () => d.close() });
  d = el('dialog', { id: 'audit-dialog', class: 'audit-dialog', 'aria-labelledby': 'audit-title' },
    el('h2', { id: 'audit-title', text: 'Journal des modifications' }),
    el('p', null, el('label', null, 'Du ', from), ' ', el('label', null, 'au ', to), ' ', show, ' ', close),
    el('p', { id: 'audit-out', class: 'out', role: 'status' }),
    el('div', { class: 'table-wrap' },
      el('table', { class: 'data' },
        el('thead', null, el('tr', null, ...['Heure', 'Qui', 'Adresse', 'Requête', 'Changement', 'Réponse'].map((t) => el('th', { text: t })))),
        el('tbody', { id: 'audit-rows' }))));
  document.body.append(d);
  return d;
}

export async function loadAudit() {
  const q = new URLSearchParams({ from: $('audit-from').value, to: $('audit-to').value });
  const r = await call('GET', '/audit?' + q);
  const out = $('audit-out');
  const body = $('audit-rows');
  if (r.status !== 200 || !r.data) { setText(out, r.error || refusalText(r)); body.replaceChildren(); return; }
  const rows = Array.isArray(r.data.rows) ? r.data.rows.slice().reverse() : [];
  setText(out, rows.length ? rows.length + ' ligne(s)' + (r.data.truncated ? ' (les plus récentes)' : '') : 'Aucune modification sur ces jours.');
  body.replaceChildren(...rows.map((row) => el('tr', null,
    ...[row.time, row.user, row.address, row.route, row.change, row.status].map((v) => el('td', { text: String(v ?? '') })))));
}

export function openAudit() {
  const d = dialog();
  if (!d.open) d.showModal();
  loadAudit();
}
