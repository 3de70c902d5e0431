// The 24 h comms bar of each sensor card, from /comms/timeline (every 60 s):
// green where each period gave a reading, grey where none did, its own
// colour where the operator had stopped the sensor. A server without the
// route (404) shows no bar and no error.
import { timelineSegments, timelineAvailability } from './monitoring.js';
import { el, call } from './dom.js';
import { live } from './state.js';

const EVERY_MS = 60000;
let answer = null;     // the latest usable answer, null when none
let timer = 0;

const hm = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit', hour12: false });
const KIND_TEXT = {
  full: 'une lecture à chaque période',
  lost: 'aucune lecture',
  stopped: 'arrêté par l’opérateur',
  none: 'pas interrogé',
};
const dayHm = new Intl.DateTimeFormat('fr-FR', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });

export async function pollComms() {
  clearTimeout(timer);
  const r = await call('GET', '/comms/timeline');
  if (r.status === 200 && r.data && Array.isArray(r.data.sensors)) answer = r.data;
  else if (r.status === 404) answer = null;
  // another failure keeps the bars of the last answer until the next poll
  paintComms();
  timer = setTimeout(pollComms, EVERY_MS);
}

function segmentTitle(g) {
  const what = g.kind === 'part' ? Math.round(100 * g.ratio) + ' % des périodes avec une lecture' : KIND_TEXT[g.kind];
  return hm.format(new Date(g.from * 1000)) + '–' + hm.format(new Date(g.to * 1000)) + ' : ' + what;
}

export function paintComms() {
  for (const [name, s] of live.series) {
    const box = s.card.querySelector('.comms');
    const entry = answer && answer.sensors.find((x) => x && String(x.name) === name);
    if (!entry || !Array.isArray(entry.buckets) || !entry.buckets.length) { box.hidden = true; continue; }
    const w = Number(answer.bucket_s);
    const segs = timelineSegments(entry.buckets, answer.start_ts, w, entry.stopped);
    const total = entry.buckets.length * w;
    const bar = box.querySelector('.comms-bar');
    bar.replaceChildren(...segs.map((g) => {
      const e = el('span', { class: 'cseg ' + g.kind, title: segmentTitle(g) });
      e.style.width = (100 * (g.to - g.from) / total) + '%';
      return e;
    }));
    const pct = timelineAvailability(entry.buckets);
    bar.setAttribute('aria-label', 'Communications sur 24 h : ' +
      (pct == null ? 'aucune interrogation' : pct.toFixed(1) + ' % des périodes avec une lecture'));
    box.querySelector('.comms-start').textContent = hm.format(new Date(Number(answer.start_ts) * 1000));
    // What a restart of the program resets, and what it keeps.
    const since = Number(answer.counters_since_ts);
    const reset = box.querySelector('.comms-reset');
    if (reset) {
      reset.textContent = Number.isFinite(since) && since > 0
        ? 'Compteurs depuis le démarrage du programme (' + dayHm.format(new Date(since * 1000)) +
          ') : un redémarrage les remet à zéro ; les alarmes et leurs acquittements sont conservés.'
        : '';
      reset.hidden = !reset.textContent;
    }
    box.hidden = false;
  }
}
