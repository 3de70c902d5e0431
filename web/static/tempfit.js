// The temperature correction panel of the history view: the fit of a
// sensor's X and Y on its temperature over the chosen dates (POST
// /sensor/{name}/temp_fit, which applies nothing), and "Appliquer", which
// writes the fitted temp_coeff into the configuration. fitLines is pure.
import { num } from './util.js';

const fmt = (v, d) => (v == null ? '—' : v.toFixed(d));
const sci = (v) => (v == null ? '—' : (Math.abs(v) < 1e-3 && v !== 0 ? v.toExponential(3) : v.toFixed(5)));

// The lines the panel shows for an answer of temp_fit.
export function fitLines(d) {
  if (!d || typeof d !== 'object' || !d.x || !d.y) return [];
  const axis = (label, a) => label + ' : ' + sci(num(a.per_c)) + ' °/°C, R² ' + fmt(num(a.r2), 3) +
    ', écart-type des résidus ' + fmt(num(a.residual_sd), 5) + '°';
  const tc = d.temp_coeff || {};
  return [
    num(d.n) + ' mesures, température de ' + fmt(num(d.temp_min), 2) + ' à ' + fmt(num(d.temp_max), 2) + ' °C',
    axis('X', d.x),
    axis('Y', d.y),
    'Température de référence t0 : ' + fmt(num(tc.t0), 2) + ' °C (ajustement non appliqué)',
  ];
}

export function setupTempFit({ el, show, call, outcome, names, dates }) {
  const host = document.getElementById('history');
  if (!host) return;
  const select = el('select', { id: 'tempfit-sensor' });
  const out = el('p', { class: 'out', role: 'status', 'aria-live': 'polite' });
  const list = el('ul', { class: 'tempfit-lines small' });
  const apply = el('button', { type: 'button', disabled: true }, 'Appliquer');
  let fitted = null;
  const fill = () => {
    const cur = select.value;
    select.replaceChildren(...names().map((n) => el('option', { value: n, text: n })));
    if (names().includes(cur)) select.value = cur;
  };
  const compute = el('button', { type: 'button' }, 'Calculer');
  compute.addEventListener('click', async () => {
    fitted = null;
    apply.disabled = true;
    list.replaceChildren();
    const { from, to, mode } = dates();
    const name = select.value;
    if (!name) { show(out, 'refused', 'Aucun capteur'); return; }
    show(out, 'busy', 'Calcul en cours…');
    const q = new URLSearchParams({ from, to });
    if (mode) q.set('mode', mode);
    const o = outcome(await call('POST', '/sensor/' + encodeURIComponent(name) + '/temp_fit?' + q));
    if (o.kind !== 'ok') { show(out, o.kind, o.text); return; }
    list.replaceChildren(...fitLines(o.data).map((t) => el('li', { text: t })));
    fitted = { name, coeff: o.data.temp_coeff };
    apply.disabled = false;
    show(out, 'ok', 'Ajustement de ' + name + ' du ' + from + ' au ' + to);
  });
  apply.addEventListener('click', async () => {
    if (!fitted) return;
    if (!window.confirm('Appliquer cette correction de température à ' + fitted.name + ' ? Les valeurs dérivées en tiendront compte ; les mesures brutes restent inchangées.')) return;
    show(out, 'busy', 'En cours…');
    const o = outcome(await call('POST', '/sensor/' + encodeURIComponent(fitted.name) + '/temp_coeff', fitted.coeff));
    show(out, o.kind, o.kind === 'ok' ? 'Correction enregistrée pour ' + fitted.name : o.text);
  });
  const panel = el('details', { class: 'tempfit' },
    el('summary', { text: 'Correction de température' }),
    el('p', { class: 'muted small', text: 'Régression de X et Y sur la température du capteur, sur les dates choisies ci-dessus.' }),
    el('div', { class: 'row' }, el('label', { for: 'tempfit-sensor', text: 'Capteur' }), select, compute, apply),
    list, out);
  panel.addEventListener('toggle', fill);
  host.append(panel);
}
