// The state the page's modules share, and the calls they make into each
// other (set by app.js), so that no two modules import each other.

// Figures read by the page benchmark; cheap enough to keep in production.
// On globalThis (the window in the page) so node --test can import the modules.
export const stats = (globalThis.k418Stats = {
  inits: 0, points: 0, dropped: 0, draws: 0, drawMs: 0,
  initAt: 0, firstDrawAt: 0, badEvents: 0, resyncs: 0,
  snapshot: {},  // sensor -> points taken from the latest "init"
  drawn: {},     // sensor -> points in its chart at its latest redraw
  range: null,   // the x range of the latest redraw
  alarmEvents: 0,  // "alarm" events received
});

export const live = (globalThis.k418Live = {
  es: null,
  firstEvent: true,   // the first event of a connection is its snapshot
  period: null,
  names: [],
  series: new Map(),  // name -> {t, x, y, temp, dx, dy, res, card, chart, dirty, latest}
  offset: 0,          // server clock minus local clock, seconds
  lastEventAt: 0,
  resyncTimer: 0,
  retryTimer: 0,
  lastResync: 0,
});

export const serverNow = () => Date.now() / 1000 + live.offset;

// The latest /status answer and the sensor table's rows.
export const table = { rows: new Map(), status: null, statusAt: 0, mismatch: 0 };

// The page's links: null before the first answer, then true or false.
export const links = { stream: null, server: null };

// Filled by app.js: resync, pollStatusSoon, setLink, loadConfig, loadTail,
// prefillDiag, refreshSensorNames, cardsBuilt, onAlarm, clockKnown.
export const hooks = {};
