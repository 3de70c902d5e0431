// One clock for the whole page: the monitor's, a fixed UTC offset, the one
// its files, its CSV rows and its texts are written in. A browser set to
// another zone would otherwise show the same instant two ways. Until
// /status tells the offset, the browser's own zone stands in. No DOM here.

let offsetS = null;

export function setMonitorOffset(s) {
  offsetS = typeof s === 'number' && Number.isFinite(s) ? s : null;
}

// The offset in force for an instant, seconds east of UTC.
function shiftAt(epochS) {
  return offsetS != null ? offsetS : -new Date(epochS * 1000).getTimezoneOffset() * 60;
}

// "UTC+01:00", "UTC-03:30"; null before /status has told it.
export function offsetText(s = offsetS) {
  if (typeof s !== 'number' || !Number.isFinite(s)) return null;
  const a = Math.abs(Math.round(s / 60));
  const pad = (n) => String(n).padStart(2, '0');
  return 'UTC' + (s < 0 ? '-' : '+') + pad(Math.floor(a / 60)) + ':' + pad(a % 60);
}

const FORMATS = {
  hms: { hour: '2-digit', minute: '2-digit', second: '2-digit' },
  hm: { hour: '2-digit', minute: '2-digit' },
  dm: { day: '2-digit', month: '2-digit' },
  dmhm: { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' },
  full: { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' },
};
const formatters = Object.fromEntries(Object.entries(FORMATS).map(([k, o]) =>
  [k, new Intl.DateTimeFormat('fr-FR', { ...o, hour12: false, timeZone: 'UTC' })]));

// The instant (epoch seconds) as the monitor's clock shows it: kind is one
// of hms, hm, dm, dmhm, full.
export function clockText(kind, epochS) {
  return formatters[kind].format(new Date((epochS + shiftAt(epochS)) * 1000));
}

// "YYYY-MM-DD" of the instant on the monitor's calendar.
export function clockDay(epochS) {
  return new Date((epochS + shiftAt(epochS)) * 1000).toISOString().slice(0, 10);
}

// The epoch second at which the monitor's day "YYYY-MM-DD" begins.
export function clockDayStart(day) {
  const utc = Date.parse(day + 'T00:00:00Z') / 1000;
  return utc - shiftAt(utc);
}

// For uPlot's tick placement: a Date whose local fields read the monitor's
// clock, so that ticks fall on its round hours.
export function clockDate(epochS) {
  const shifted = new Date((epochS + shiftAt(epochS)) * 1000);
  return new Date(shifted.getTime() + shifted.getTimezoneOffset() * 60000);
}
