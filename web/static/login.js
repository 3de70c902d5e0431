// Logins (optional): the header's notice when the monitor has none, the
// signed-in user with "Se déconnecter", or "Se connecter" and its form.
// The session is an HttpOnly cookie: the page never sees it.
import { $, el, setText, call, refusalText } from './dom.js';
import { openAudit } from './audit.js';
import { openAdmin } from './admin.js';

const OPEN_NOTICE = 'Sans identification : toute personne du réseau peut modifier les réglages';

// What the bar shows for /status' `access` member (absent without logins):
// {notice} without logins, else {user, role} or {signIn}.
export function accessView(a) {
  if (!a || typeof a !== 'object' || !a.enabled) return { notice: OPEN_NOTICE };
  if (a.user) return { user: String(a.user), role: String(a.role || '') };
  return { signIn: true };
}

function bar() {
  let node = $('access-bar');
  if (!node) {
    node = el('div', { id: 'access-bar', class: 'access-bar' });
    // Above the first section, out of the sticky header (kept compact).
    $('main').prepend(node);
  }
  return node;
}

function loginForm(node, message) {
  const name = el('input', { name: 'name', autocomplete: 'username', required: true, 'aria-label': 'Nom' });
  const password = el('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true, 'aria-label': 'Mot de passe' });
  const out = el('span', { class: 'out', role: 'status', text: message || '' });
  const form = el('form', { id: 'login-form', class: 'login-form' },
    el('label', null, 'Nom ', name), ' ',
    el('label', null, 'Mot de passe ', password), ' ',
    el('button', { type: 'submit', text: 'Se connecter' }), ' ', out);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    setText(out, 'Vérification…');
    const r = await call('POST', '/login', { name: name.value, password: password.value });
    password.value = '';
    if (r.status === 200) { refreshAccess(); return; }
    setText(out, r.error || refusalText(r));
  });
  node.replaceChildren(form);
  name.focus();
}

function render(view, node) {
  if (!view) return;
  const journal = el('button', { type: 'button', class: 'link', text: 'Journal des modifications', onclick: () => openAudit() });
  if (view.notice) {
    node.replaceChildren(el('a', { class: 'access-notice', href: '/static/acces.html', target: '_blank', rel: 'noopener', text: view.notice }), ' ', journal);
  } else if (view.user) {
    const out = el('button', { type: 'button', text: 'Se déconnecter', onclick: async () => { await call('POST', '/logout'); refreshAccess(); } });
    const accounts = view.role === 'admin' ? [' ', el('button', { type: 'button', class: 'link', text: 'Comptes', onclick: () => openAdmin() })] : [];
    node.replaceChildren(el('span', { class: 'pill good', text: view.user + (view.role ? ' (' + view.role + ')' : '') }), ' ', out, ' ', journal, ...accounts);
  } else {
    const open = el('button', { type: 'button', text: 'Se connecter', onclick: () => loginForm(node) });
    node.replaceChildren(el('span', { class: 'pill wait', text: 'Non connecté : lecture seule' }), ' ', open, ' ', journal);
  }
}

export async function refreshAccess() {
  const r = await call('GET', '/status');
  const node = bar();
  // Viewing needs a login on this monitor.
  if (r.status === 401) { loginForm(node, refusalText(r)); return; }
  if (r.status === 200 && r.data) render(accessView(r.data.access), node);
}

export function setupAccess() {
  refreshAccess();
}
