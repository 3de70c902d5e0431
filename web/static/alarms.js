// Active alarms: the list fed by GET /alarms (at load and after each
// snapshot of the stream) and by the stream's `alarm` events, the
// acknowledgements, and the marks on the sensor cards. A mark is a text as
// well as a colour, so that alert and alarm differ without colour.
import {
  LEVELS, QUANTITY_LABELS, reduceAlarm, alarmsFrom, worstLevels, sortedAlarms, alarmValueText,
} from './monitoring.js';
import { $, el, setText, show, call, outcome, busy } from './dom.js';
import { live } from './state.js';
import { clockText } from './clock.js';

let alarms = new Map();
let loading = 0;       // requests of /alarms on their way
let pending = [];      // events received meanwhile, newer than the list

function since(a) {
  if (a.since_ts != null) return clockText('full', a.since_ts);
  return a.since || '—';
}

export async function reloadAlarms() {
  loading++;
  const r = await call('GET', '/alarms');
  loading--;
  const o = outcome(r);
  if (o.kind === 'ok' && o.data && Array.isArray(o.data.alarms)) {
    alarms = alarmsFrom(o.data.alarms, pending);
    setText($('alarm-out'), '');
  } else if (o.kind !== 'ok') {
    show($('alarm-out'), o.kind, 'Liste des alarmes : ' + o.text);
  }
  if (!loading) pending = [];
  render();
}

export function onAlarmEvent(d) {
  if (loading) pending.push(d);
  alarms = reduceAlarm(alarms, d);
  render();
}

async function acknowledge(a, out) {
  show(out, 'busy', 'En cours…');
  const url = '/alarms/' + encodeURIComponent(a.sensor) + '/' + encodeURIComponent(a.quantity) + '/ack';
  const o = outcome(await call('POST', url));
  if (o.kind !== 'ok') { show(out, o.kind, o.text); return; }
  show(out, 'ok', a.sensor + ' : ' + (QUANTITY_LABELS[a.quantity] || a.quantity) + ' acquittée');
  if (o.data && o.data.alarm) onAlarmEvent(o.data.alarm);
}

function row(a) {
  const level = LEVELS[a.level];
  const out = $('alarm-out');
  return el('tr', { 'data-key': a.sensor + '/' + a.quantity, 'data-level': a.level, 'data-ack': String(a.acknowledged) },
    el('th', { scope: 'row', text: a.sensor }),
    el('td', { text: QUANTITY_LABELS[a.quantity] || a.quantity }),
    el('td', { class: 'level' }, el('span', { class: 'level-mark ' + a.level, text: level.mark })),
    el('td', { class: 'num', text: alarmValueText(a.quantity, a.value) }),
    el('td', { class: 'num', text: alarmValueText(a.quantity, a.threshold) }),
    el('td', { class: 'since', text: since(a) }),
    el('td', { class: 'ack' }, a.acknowledged
      ? el('span', { class: 'acked', text: '✓ acquitté' })
      : el('button', {
        type: 'button', class: 'small', title: "Acquitter : l'alarme reste listée jusqu'à son retour à la normale",
        onclick: (e) => busy(e.currentTarget, () => acknowledge(a, out)),
      }, 'Acquitter')));
}

function render() {
  const list = sortedAlarms(alarms);
  $('alarm-table').tBodies[0].replaceChildren(...list.map(row));
  $('alarm-table').hidden = list.length === 0;
  $('alarm-empty').hidden = list.length > 0;
  const count = { alarm: 0, alert: 0 };
  for (const a of list) count[a.level]++;
  const pill = $('alarm-state');
  const parts = [];
  if (count.alarm) parts.push(count.alarm + ' alarme' + (count.alarm > 1 ? 's' : ''));
  if (count.alert) parts.push(count.alert + ' alerte' + (count.alert > 1 ? 's' : ''));
  pill.className = 'pill ' + (count.alarm ? 'bad' : count.alert ? 'warn' : 'good');
  setText(pill, 'Alarmes : ' + (parts.length ? parts.join(', ') : 'aucune'));
  paintCards();
}

// Each card: its worst level as an attribute (the colour) and a mark (the text).
export function paintCards() {
  const worst = worstLevels(alarms);
  for (const [name, s] of live.series) {
    const level = worst[name] || 'normal';
    if (s.card.dataset.level !== level) s.card.dataset.level = level;
    const mark = s.card.querySelector('.alarm-mark');
    if (level === 'normal') { mark.hidden = true; mark.className = 'alarm-mark'; continue; }
    const mine = [...alarms.values()].filter((a) => a.sensor === name);
    const acked = mine.filter((a) => a.level === level).every((a) => a.acknowledged);
    mark.hidden = false;
    mark.className = 'alarm-mark ' + level;
    setText(mark, LEVELS[level].mark + (acked ? ' · acquitté' : ''));
    mark.title = mine.map((a) => LEVELS[a.level].label + ' ' + (QUANTITY_LABELS[a.quantity] || a.quantity) + ' : ' +
      alarmValueText(a.quantity, a.value) + ' (seuil ' + alarmValueText(a.quantity, a.threshold) + ')' +
      (a.acknowledged ? ', acquittée' : '')).join('\n');
  }
}
