// The page's DOM and request helpers, shared by its modules. Everything that
// comes from sensors, files or the configuration goes in as text.

import { hooks } from './state.js';

export const $ = (id) => document.getElementById(id);

export function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v == null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c == null) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// A figure that changes in place keeps its text node: a new node is laid
// out afresh, where a changed one is only measured again.
export function setText(node, text) {
  const t = text == null ? '' : String(text);
  if (node.textContent === t) return;
  const f = node.firstChild;
  if (t && f && f === node.lastChild && f.nodeType === Node.TEXT_NODE) f.data = t;
  else node.textContent = t;
}

// Written only on a change: even an equal value restyles the element.
export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}
export function setClass(node, cls) {
  if (node.className !== cls) node.className = cls;
}

// A date field that follows the monitor's calendar until the operator
// changes it (the first default may come before the monitor's offset).
export function autoDate(input, day) {
  if (!input.dataset.auto) {
    if (input.value) return;
    input.dataset.auto = '1';
    input.addEventListener('input', () => { delete input.dataset.auto; }, { once: true });
  }
  if (input.dataset.auto) input.value = day;
}

// Shows the outcome of an action: kind is ok, refused, failed or busy.
export function show(out, kind, text) {
  out.className = 'out ' + kind;
  setText(out, text);
}

// One request; never throws. Gives {status, data, text} or {error}.
export async function call(method, url, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    return { error: 'serveur injoignable (' + e.message + ')' };
  }
  const text = await res.text().catch(() => '');
  let data = null;
  if ((res.headers.get('content-type') || '').includes('json')) {
    try { data = JSON.parse(text); } catch { data = null; }
  }
  return { status: res.status, data, text, res };
}

// The refusal message: {"detail": ...} from JSON answers, the body itself otherwise.
export function refusalText(r) {
  if (r.data && typeof r.data === 'object' && 'detail' in r.data) {
    const d = r.data.detail;
    return typeof d === 'string' ? d : JSON.stringify(d);
  }
  return r.text || 'HTTP ' + r.status;
}

// Maps an answer onto the three outcomes the API has: accepted, refused
// (4xx/5xx with a message) and accepted-but-failed ({ok: false, error}).
export function outcome(r) {
  if (r.error) return { kind: 'refused', text: 'Échec : ' + r.error };
  if (r.status >= 400) return { kind: 'refused', text: 'Refusé (' + r.status + ') : ' + refusalText(r) };
  if (r.data && r.data.ok === false) return { kind: 'failed', text: 'Échec : ' + (r.data.error || 'erreur inconnue') };
  return { kind: 'ok', data: r.data };
}

export async function act(out, method, url, body, describe) {
  show(out, 'busy', 'En cours…');
  const r = await call(method, url, body);
  const o = outcome(r);
  if (o.kind === 'ok') show(out, 'ok', describe(o.data || {}));
  else show(out, o.kind, o.text);
  // an edit refused because the file was changed by hand: offer to read it again
  if (r.status === 409 && o.text.includes('modifié en dehors du programme') && hooks.offerReload) hooks.offerReload(out);
  return o;
}

// Guards a button while its request runs, so a double click sends one request.
export async function busy(button, fn) {
  if (button.disabled) return;
  button.disabled = true;
  try { return await fn(); } finally { button.disabled = false; }
}
