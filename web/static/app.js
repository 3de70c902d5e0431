// The operator's page: the entry module. It wires the modules together
// (stream, charts, status table, forms, alarms, comms bars, views) and starts
// them. Everything that comes from sensors, files or the configuration is
// inserted as text, never as HTML.
import { $, el, setText, show, call, outcome, autoDate } from './dom.js';
import { live, hooks, serverNow } from './state.js';
import { setupLiveControls, timeLabel, rebuildCharts, applyViewAll, tickCharts, atTextFrame } from './charts.js';
import { connectStream, resync, tickStream } from './stream.js';
import { pollStatus, pollStatusSoon, setLink, refreshSensorNames, renderCards, tickAges } from './status.js';
import { setupModeAndSettings, setupRecording, setupDiag, loadConfig, loadTail, prefillDiag, recordingDates, offerReload } from './forms.js';
import { reloadAlarms, onAlarmEvent, paintCards } from './alarms.js';
import { pollComms, paintComms } from './comms.js';
import { setupViews, historyDates, chartTheme } from './views.js';
import { setupNotify } from './notify.js';
import { showLevels } from './levels.js';
import { setupNotifySettings, alertOnRise } from './notify_settings.js';
import { setupAccess } from './login.js';
import { setupTempFit } from './tempfit.js';
import { setupNotes } from './notes.js';
import { setupReportLinks } from './report.js';
import { setupTrend } from './trend.js';
import { clockText, clockDay, clockDate } from './clock.js';

Object.assign(hooks, {
  resync, pollStatusSoon, setLink, loadConfig, loadTail, prefillDiag, refreshSensorNames, offerReload, showLevels,
  onAlarm: (d) => { onAlarmEvent(d); alertOnRise(d); },
  // the monitor's offset known: date fields on its calendar, and the texts
  // drawn before it in the browser's zone drawn again
  clockKnown: () => { recordingDates(); historyDates(autoDate); paintComms(); reloadAlarms(); },
  // cards built afresh from a snapshot: their states, references, marks and
  // bars at once, and the alarms again (events may have been missed)
  cardsBuilt: () => { renderCards(); paintCards(); paintComms(); reloadAlarms(); },
});

// Anchors land below the sticky header whatever its height (it wraps).
const topbar = document.querySelector('.topbar');
new ResizeObserver(() => document.documentElement.style.setProperty('--head-h', topbar.offsetHeight + 'px')).observe(topbar);

setupLiveControls();
setupModeAndSettings();
setupRecording();
setupDiag();
historyDates(autoDate);
setupViews({ series: () => [...live.series.values()], call, show, el, setText, timeLabel, onTheme: rebuildCharts });
connectStream();
pollStatus();
loadConfig();
loadTail();
reloadAlarms();
pollComms();
setupNotify();
setupNotifySettings();
setupAccess();
setupReportLinks(serverNow);
setupTrend({ el, show, call, names: () => [...live.series.keys()], clockText, clockDay, serverNow, chartTheme, clockDate });
setupNotes({ el, show, call, outcome, names: () => [...live.series.keys()], serverNow });
setupTempFit({
  el, show, call, outcome, names: () => [...live.series.keys()],
  dates: () => ({ from: $('hist-from').value, to: $('hist-to').value, mode: $('hist-mode').value }),
});
const tickTexts = () => { tickStream(); tickAges(); };
setInterval(() => { tickCharts(); atTextFrame(tickTexts); }, 1000);
document.addEventListener('visibilitychange', () => { if (!document.hidden) { applyViewAll(); pollStatusSoon(); } });
