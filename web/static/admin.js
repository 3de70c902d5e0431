// The admin panel (role admin): the users and tokens of the monitor, names
// and roles only; add or remove either. A new token is shown once, in the
// answer that made it. Every name goes in as text.
import { $, el, setText, call, refusalText } from './dom.js';

const ROLES = ['viewer', 'operator', 'admin'];

function roleSelect(id) {
  return el('select', { id, 'aria-label': 'Rôle' }, ...ROLES.map((r) => el('option', { value: r, text: r })));
}

function answerText(r, done) {
  if (r.status === 200) return done;
  return r.error || refusalText(r);
}

function accountRows(list, kind) {
  return (Array.isArray(list) ? list : []).map((a) => el('tr', null,
    el('td', { text: String(a.name ?? '') }), el('td', { text: String(a.role ?? '') }),
    el('td', null, el('button', {
      type: 'button', text: 'Retirer', 'aria-label': 'Retirer ' + String(a.name ?? ''),
      onclick: async () => {
        const r = await call('POST', '/access/' + kind + '/remove', { name: a.name });
        setText($('admin-out'), answerText(r, '« ' + a.name + ' » retiré.'));
        loadAccounts();
      },
    }))));
}

function table(id, head) {
  return el('table', { class: 'data' },
    el('thead', null, el('tr', null, ...[head, 'Rôle', ''].map((t) => el('th', { text: t })))),
    el('tbody', { id }));
}

function dialog() {
  let d = $('admin-dialog');
  if (d) return d;
  const userName = el('input', { id: 'admin-user-name', required: true, autocomplete: 'off', 'aria-label': 'Nom' });
  const pw = el('input', { id: 'admin-user-password', type: 'password', required: true, autocomplete: 'new-password', 'aria-label': 'Mot de passe' });
  const pw2 = el('input', { id: 'admin-user-password2', type: 'password', required: true, autocomplete: 'new-password', 'aria-label': 'Mot de passe (encore)' });
  const userRole = roleSelect('admin-user-role');
  const addUser = el('form', { id: 'admin-add-user' },
    el('label', null, 'Nom ', userName), ' ', el('label', null, 'Rôle ', userRole), ' ',
    el('label', null, 'Mot de passe ', pw), ' ', el('label', null, 'encore ', pw2), ' ',
    el('button', { type: 'submit', text: 'Ajouter l\'utilisateur' }));
  addUser.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = $('admin-out');
    if (pw.value !== pw2.value) { setText(out, 'Les deux mots de passe diffèrent.'); return; }
    setText(out, 'Enregistrement…');
    const r = await call('POST', '/access/users', { name: userName.value, role: userRole.value, password: pw.value, password2: pw2.value });
    pw.value = '';
    pw2.value = '';
    setText(out, answerText(r, 'Utilisateur « ' + userName.value + ' » enregistré.'));
    if (r.status === 200) userName.value = '';
    loadAccounts();
  });
  const tokenName = el('input', { id: 'admin-token-name', required: true, autocomplete: 'off', 'aria-label': 'Nom du jeton' });
  const tokenRole = roleSelect('admin-token-role');
  const tokenOut = el('output', { id: 'admin-token', class: 'token' });
  const addToken = el('form', { id: 'admin-add-token' },
    el('label', null, 'Jeton ', tokenName), ' ', el('label', null, 'Rôle ', tokenRole), ' ',
    el('button', { type: 'submit', text: 'Créer le jeton' }), ' ', tokenOut);
  addToken.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const r = await call('POST', '/access/tokens', { name: tokenName.value, role: tokenRole.value });
    if (r.status === 200 && r.data && r.data.token) {
      // Shown this once: the monitor keeps only its hash.
      setText(tokenOut, 'Jeton (affiché cette seule fois) : ' + r.data.token);
      setText($('admin-out'), 'Jeton « ' + tokenName.value + ' » créé.');
      tokenName.value = '';
    } else {
      setText(tokenOut, '');
      setText($('admin-out'), answerText(r, ''));
    }
    loadAccounts();
  });
  const close = el('button', { type: 'button', text: 'Fermer', onclick: () => { setText(tokenOut, ''); d.close(); } });
  d = el('dialog', { id: 'admin-dialog', class: 'audit-dialog', 'aria-labelledby': 'admin-title' },
    el('h2', { id: 'admin-title', text: 'Comptes' }),
    el('p', { id: 'admin-out', class: 'out', role: 'status' }),
    el('h3', { text: 'Utilisateurs' }), table('admin-users', 'Nom'), addUser,
    el('h3', { text: 'Jetons' }), table('admin-tokens', 'Jeton'), addToken,
    el('p', null, close));
  document.body.append(d);
  return d;
}

export async function loadAccounts() {
  const r = await call('GET', '/access/accounts');
  if (r.status !== 200 || !r.data) {
    setText($('admin-out'), r.error || refusalText(r));
    return;
  }
  $('admin-users').replaceChildren(...accountRows(r.data.users, 'users'));
  $('admin-tokens').replaceChildren(...accountRows(r.data.tokens, 'tokens'));
}

export function openAdmin() {
  const d = dialog();
  if (!d.open) d.showModal();
  loadAccounts();
}
