// Notes on the time line: the list and its form (POST /notes, GET /notes),
// and a marker on every chart (live, comparison, history) at each note's
// instant, its text in the marker's tooltip. A note is never edited: a
// correction is a new note. Text from the server goes in as text only.
import { num } from './util.js';
import { clockDay, clockDayStart } from './clock.js';

const DAY_S = 86400;
export const notes = { list: [], plots: new Set(), loaded: new Set() };

// The notes of one answer of GET /notes, in time order, duplicates (the
// same note read twice from two ranges) once.
export function mergeNotes(list, more) {
  const seen = new Map();
  for (const n of [...list, ...(Array.isArray(more) ? more : [])]) {
    if (!n || typeof n !== 'object') continue;
    const t = num(n.t);
    if (t == null) continue;
    const note = { t, text: String(n.text ?? ''), sensors: Array.isArray(n.sensors) ? n.sensors.map(String) : [],
      at: String(n.at ?? ''), added: String(n.added ?? ''), author: n.author == null ? null : String(n.author) };
    seen.set(note.t + '\u0000' + note.added + '\u0000' + note.text, note);
  }
  return [...seen.values()].sort((a, b) => a.t - b.t);
}

// The notes a chart of `sensor` (null: a chart of every sensor) marks
// within [min, max].
export function notesIn(list, min, max, sensor = null) {
  return list.filter((n) => n.t >= min && n.t <= max &&
    (sensor == null || n.sensors.length === 0 || n.sensors.includes(sensor)));
}

// A uPlot plugin: a thin mark per note over the plot, with its text as the
// title (a tooltip). sensor: the chart's sensor, or null.
export function notesPlugin(sensor = null) {
  let layer = null;
  return {
    hooks: {
      init: [(u) => {
        layer = document.createElement('div');
        layer.className = 'note-layer';
        u.over.append(layer);
        notes.plots.add(u);
      }],
      destroy: [(u) => { notes.plots.delete(u); }],
      draw: [(u) => {
        if (!layer) return;
        const min = u.scales.x.min, max = u.scales.x.max;
        const marks = notesIn(notes.list, min, max, sensor).map((n) => {
          const m = document.createElement('div');
          m.className = 'note-mark';
          m.style.left = Math.round(u.valToPos(n.t, 'x')) + 'px';
          m.title = (n.at || '') + ' — ' + n.text;
          m.dataset.t = String(n.t);
          return m;
        });
        layer.replaceChildren(...marks);
      }],
    },
  };
}

function redrawAll() {
  for (const u of notes.plots) u.redraw(false, false);
}

// Loads the notes of [from, to] (YYYY-MM-DD) unless already loaded.
export async function loadNotes(call, from, to, force = false) {
  const key = from + '/' + to;
  if (!force && notes.loaded.has(key)) return;
  const r = await call('GET', '/notes?' + new URLSearchParams({ from, to }));
  if (r.status !== 200 || !r.data) return;
  notes.loaded.add(key);
  notes.list = mergeNotes(notes.list, r.data.notes);
  render();
  redrawAll();
}

// "YYYY-MM-DDTHH:MM[:SS]" on the monitor's clock -> epoch seconds.
export function clockEpoch(v) {
  const day = v.slice(0, 10);
  const full = v.length === 16 ? v + ':00' : v;
  const secs = (Date.parse(full + 'Z') - Date.parse(day + 'T00:00:00Z')) / 1000;
  return clockDayStart(day) + secs;
}

let renderList = () => {};
function render() { renderList(); }

export function setupNotes({ el, show, call, outcome, names, serverNow }) {
  const today = () => clockDay(serverNow());
  const box = document.getElementById('notes');
  if (!box) return;
  const form = box.querySelector('form');
  const text = box.querySelector('#note-text');
  const when = box.querySelector('#note-t');
  const which = box.querySelector('#note-sensors');
  const out = box.querySelector('#note-out');
  const ul = box.querySelector('#note-list');
  renderList = () => {
    const items = [...notes.list].reverse().slice(0, 50).map((n) =>
      el('li', null, el('time', { text: n.at }), ' ',
        el('span', { class: 'muted', text: n.sensors.length ? '[' + n.sensors.join(', ') + '] ' : '' }),
        el('span', { class: 'note-text', text: n.text })));
    ul.replaceChildren(...items);
    box.querySelector('#note-empty').hidden = items.length > 0;
  };
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const body = { text: text.value };
    // the field is the monitor's clock time; empty: now
    if (when.value) body.t = clockEpoch(when.value);
    const picked = which.value.split(',').map((s) => s.trim()).filter(Boolean);
    if (picked.length) body.sensors = picked;
    show(out, 'busy', 'En cours…');
    const o = outcome(await call('POST', '/notes', body));
    if (o.kind !== 'ok') { show(out, o.kind, o.text); return; }
    show(out, 'ok', 'Note ajoutée');
    text.value = '';
    notes.list = mergeNotes(notes.list, [o.data.note]);
    render();
    redrawAll();
  });
  which.setAttribute('placeholder', 'tous (ou : ' + names().slice(0, 3).join(', ') + ')');
  const d = today();
  const yesterday = new Date(Date.parse(d + 'T00:00:00Z') - DAY_S * 1000).toISOString().slice(0, 10);
  loadNotes(call, yesterday, d);
  setInterval(() => loadNotes(call, yesterday, today(), true), 60000);
}
