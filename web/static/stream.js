// The live stream (/stream): its snapshot ("init"), the points, the
// keep-alives and the alarm changes, and the stream's state in the header.
import { num, fmtAge } from './util.js';
import { $, setText, setClass } from './dom.js';
import { stats, live, hooks } from './state.js';
import { resetFrom, appendPoint } from './charts.js';

function onInit(ev) {
  const t0 = performance.now();
  const snapshot = live.firstEvent;
  live.firstEvent = false;
  live.lastEventAt = Date.now();
  let d;
  try { d = JSON.parse(ev.data); } catch { stats.badEvents++; return; }
  if (!d || typeof d !== 'object') { stats.badEvents++; return; }
  stats.inits++;
  if (!snapshot && !Array.isArray(d.sensors)) {
    // The start-up announcement (no sensor list) is queued before the
    // server listens, so a page can only ever receive it late: skip it.
    return;
  }
  if (snapshot) stats.initAt = t0;
  resetFrom(d);
  if (!snapshot) {
    // Events queued before this one may be stale, and the server's own
    // buffers are the truth: take a fresh snapshot.
    resync();
  }
}

function onPoint(ev) {
  live.firstEvent = false;
  live.lastEventAt = Date.now();
  let d;
  try { d = JSON.parse(ev.data); } catch { stats.badEvents++; return; }
  if (!appendPoint(d)) stats.dropped++;
}

// A change of state of an alarm (sent on changes only).
function onAlarm(ev) {
  live.firstEvent = false;
  live.lastEventAt = Date.now();
  let d;
  try { d = JSON.parse(ev.data); } catch { stats.badEvents++; return; }
  if (!d || typeof d !== 'object') { stats.badEvents++; return; }
  stats.alarmEvents++;
  hooks.onAlarm(d);
}

function onKeepalive(ev) {
  live.firstEvent = false;
  live.lastEventAt = Date.now();
  try {
    const d = JSON.parse(ev.data);
    const ts = num(d && d.ts);
    if (ts != null) live.offset = ts - Date.now() / 1000;
  } catch { stats.badEvents++; }
}

function setStreamState(kind, text) {
  const e = $('stream-state');
  // written once a second: an unchanged class would still restyle the pill
  setClass(e, 'pill ' + kind);
  setText(e, 'Flux : ' + text);
}

export function connectStream() {
  clearTimeout(live.retryTimer);
  if (live.es) live.es.close();
  const es = new EventSource('/stream');
  live.es = es;
  live.firstEvent = true;
  setStreamState('wait', 'connexion…');
  es.addEventListener('open', () => {
    if (es !== live.es) return;
    live.firstEvent = true;
    live.lastEventAt = Date.now();
    setStreamState('good', 'connecté');
    hooks.setLink('stream', true);
  });
  es.addEventListener('error', () => {
    if (es !== live.es) return;
    hooks.setLink('stream', false);
    if (es.readyState === EventSource.CLOSED) {
      // the browser gave up (an error answer): try again ourselves
      setStreamState('bad', 'fermé, nouvel essai dans 5 s');
      live.retryTimer = setTimeout(connectStream, 5000);
    } else {
      setStreamState('warn', 'reconnexion…');
    }
  });
  es.addEventListener('init', (ev) => { if (es === live.es) onInit(ev); });
  es.addEventListener('point', (ev) => { if (es === live.es) onPoint(ev); });
  es.addEventListener('keepalive', (ev) => { if (es === live.es) onKeepalive(ev); });
  es.addEventListener('alarm', (ev) => { if (es === live.es) onAlarm(ev); });
}

// A fresh connection, hence a fresh snapshot; requests close together make one.
export function resync() {
  if (live.resyncTimer) return;
  live.resyncTimer = setTimeout(() => {
    live.resyncTimer = 0;
    live.lastResync = Date.now();
    stats.resyncs++;
    connectStream();
  }, 250);
}


// Once a second: a stream that stays silent says so.
export function tickStream() {
  const es = live.es;
  if (es && es.readyState === EventSource.OPEN) {
    const quiet = (Date.now() - live.lastEventAt) / 1000;
    // the stream sends a keep-alive after 15 s of silence
    if (quiet > 40) setStreamState('warn', 'connecté, silencieux depuis ' + fmtAge(quiet));
    else setStreamState('good', 'connecté');
  }
}
