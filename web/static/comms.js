// The 24 h comms bar of each sensor card, from /comms/timeline (every 60 s):
// green where each period gave a reading, grey where none did, its own
// colour where the operator had stopped the sensor. A server without the
// route (404) shows no bar and no error.
import { timelineSegments, timelineAvailability } from './monitoring.js';
import { el, call } from './dom.js';
import { live } from './state.js';
import { clockText, clockDay } from './clock.js';

const EVERY_MS = 60000;
let answer = null;     // the latest usable answer, null when none
let timer = 0;

const KIND_TEXT = {
  full: 'une lecture à chaque période',
  lost: 'aucune lecture',
  stopped: 'arrêté par l’opérateur',
  none: 'pas interrogé',
};

// The bar starts 24 h ago: on another day, that day is named.
function startLabel(t) {
  return (clockDay(t) === clockDay(Date.now() / 1000) ? '' : clockText('dm', t) + ' ') + clockText('hm', t);
}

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
  return clockText('hm', g.from) + '–' + clockText('hm', g.to) + ' : ' + what;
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
    box.querySelector('.comms-start').textContent = startLabel(Number(answer.start_ts));
    // What a restart of the program resets, and what it keeps.
    const since = Number(answer.counters_since_ts);
    const reset = box.querySelector('.comms-reset');
    if (reset) {
      reset.textContent = Number.isFinite(since) && since > 0
        ? 'Compteurs depuis le démarrage du programme (' + clockText('dm', since) + ' ' + clockText('hm', since) +
          ') : un redémarrage les remet à zéro ; les alarmes et leurs acquittements sont conservés.'
        : '';
      reset.hidden = !reset.textContent;
    }
    box.hidden = false;
  }
}
