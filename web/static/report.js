// Links to the daily report (GET /report/{date}) of today and yesterday on
// the monitor's calendar, kept current as the day turns.
import { clockDay } from './clock.js';

export function reportDays(nowS) {
  return { today: clockDay(nowS), yesterday: clockDay(nowS - 86400) };
}

export function setupReportLinks(serverNow) {
  const today = document.getElementById('report-today');
  const yesterday = document.getElementById('report-yesterday');
  if (!today || !yesterday) return;
  const set = () => {
    const d = reportDays(serverNow());
    today.href = '/report/' + d.today;
    yesterday.href = '/report/' + d.yesterday;
  };
  set();
  setInterval(set, 60000);
}
