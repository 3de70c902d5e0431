/*
 * Builds the report of one written day from the recording, the alarm log and the notes, as CSV or
 * as a French HTML page. The report handler gathers paths, references and the rate window into
 * ReportInputs, and day_report turns them into a DayReport that report_csv and report_html only
 * format. The day's numbers come from for_each_derived, which also reads the days before so that
 * the rate windows are already filled at midnight. Sensors are worked on at the same time, so each
 * callback keeps to its own index. The eight statistics of a sensor are known by position alone,
 * in the same order throughout.
 */
#include "api/report.hpp"

#include <algorithm>
#include <cmath>

#include "api/history.hpp"
#include "api/rate_history.hpp"
#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "monitor/alarms.hpp"
#include "monitor/rates.hpp"
#include "monitor/registry.hpp"
#include "recording/layout.hpp"
#include "text/text.hpp"

namespace k418::api {

namespace fs = std::filesystem;

// Values that are not finite leave the statistic untouched, last included. Adding 2, NaN, 5 and 3
// gives n 3, min 2, max 5, sum 10 and last 3. The test on n lets the first value set both bounds
// whatever they held.
void DayStat::add(double v) {
    if (!std::isfinite(v)) return;
    if (n == 0 || v < min) min = v;
    if (n == 0 || v > max) max = v;
    sum += v;
    last = v;
    ++n;
}

namespace {

// The sensors of the files' headers ("{name}_X" columns), in order of first appearance.
std::vector<std::string> sensors_of(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const fs::path& f : files) {
        const FirstLine first = read_first_line(f);
        // A file whose header can't be read adds no sensor here; day_report opens the same files
        // again through for_each_derived, which returns such an error.
        if (!first.error.empty()) continue;
        for (std::string_view field : csv_fields(first.text)) {
            const std::string n = csv_unquoted(field);
            // The length test leaves out a column named just "_X", which would give an empty
            // sensor name.
            if (n.size() > 2 && n.compare(n.size() - 2, 2, "_X") == 0) {
                const std::string name = n.substr(0, n.size() - 2);
                if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
            }
        }
    }
    return out;
}

// A log that does not exist means no alarms, not an error. The rows come out in the order of the
// log.
std::vector<AlarmRow> alarms_of(const fs::path& file, const std::string& day) {
    std::vector<AlarmRow> out;
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    bool header = true;
    for_each_line(file, 1 << 16, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first line is dropped whatever it holds.
        if (header) {
            header = false;
            return;
        }
        // The first ten characters are the written date, so the day is that of the stamp as
        // written, with no shift to UTC.
        if (line.substr(0, 10) != day) return;
        const auto f = csv_fields(line);
        if (f.size() < 6) return;
        // The fields are views into the line, so they are copied into strings. Stamp, value and
        // threshold stay as written, which lets report_csv put them back without quoting them
        // again. A row of six fields has no event and counts as "change".
        AlarmRow a{std::string(f[0]),
                   csv_unquoted(f[1]),
                   csv_unquoted(f[2]),
                   csv_unquoted(f[3]),
                   std::string(f[4]),
                   std::string(f[5]),
                   f.size() > 6 ? csv_unquoted(f[6]) : std::string("change")};
        out.push_back(std::move(a));
    });
    return out;
}

// Works one character at a time, so the ampersands it writes are not escaped again. Both kinds of
// quotes are replaced too, which makes the result fit for attribute values; UTF-8 bytes pass
// unchanged.
std::string html_text(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (char c : s) switch (c) {
            case '&':
                o += "&amp;";
                break;
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '"':
                o += "&quot;";
                break;
            case '\'':
                o += "&#39;";
                break;
            default:
                o += c;
        }
    return o;
}

// fixed(12.34567, 4) gives "12.3457". snprintf cuts a longer text to 63 characters rather than
// overrun the buffer.
std::string fixed(double v, int digits) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

// Goes by the position of the statistic in SensorDay, as filled in day_report, so q must be below
// 8. A new quantity needs its entry here, in kReportQuantities and in day_report, at the same
// place.
const char* quantity_label(std::size_t q) {
    static const char* labels[] = {"X (°)",
                                   "Y (°)",
                                   "ΔX (°)",
                                   "ΔY (°)",
                                   "Résultante (°)",
                                   "Vitesse ΔX (°/j)",
                                   "Vitesse ΔY (°/j)",
                                   "Vitesse résultante (°/j)"};
    return labels[q];
}

std::string level_label(const std::string& l) {
    if (l == "alarm") return "alarme";
    if (l == "alert") return "alerte";
    if (l == "normal") return "normal";
    // An unknown level is shown as it was logged.
    return l;
}

}  // namespace

DayReport day_report(const ReportInputs& in, Date date, const std::string& mode) {
    DayReport r;
    r.date = date;
    r.mode = mode;
    r.rate_window_h = in.rate_window_h;
    const std::vector<std::string> names = sensors_of(in.tabular);
    // What a sensor needs during the pass, at the same index as its entry in r.sensors. ref points
    // into in.refs, which outlives the pass, and is null for a sensor without a reference.
    struct Acc {
        monitor::RateWindow window;
        const monitor::Reference* ref;
    };
    std::vector<Acc> acc;
    for (const auto& n : names) {
        SensorDay s;
        s.name = n;
        auto it = in.refs.find(n);
        s.derived = it != in.refs.end();
        r.sensors.push_back(std::move(s));
        acc.push_back({monitor::RateWindow(in.rate_window_h * 3600),
                       it != in.refs.end() ? &it->second : nullptr});
    }
    const std::string day = date.text();
    // Rounded up to whole days: a window of 24 hours reads one day before, one of 30 hours reads
    // two.
    const auto prime = static_cast<long long>(std::ceil(in.rate_window_h / 24));
    const std::string lo = Date::from_ordinal(date.ordinal() - prime).text();
    // Midnight of the day on the scale of wall, the written time counted as UTC. Rows below it
    // serve only to fill the rate windows.
    const double day_start = static_cast<double>(date.ordinal()) * 86400.0;
    std::vector<const monitor::Reference*> refs;
    for (const Acc& a : acc) refs.push_back(a.ref);
    // Each sensor's pass apart, at once with the others: it touches r.sensors[k] and
    // acc[k] only; r.rows is counted by on_row alone.
    r.error = for_each_derived(
        in.tabular, lo, day, names, refs,
        [&](std::size_t k, double t, double wall, const ReadingRow& d) {
            const bool today = wall >= day_start;
            SensorDay& s = r.sensors[k];
            if (today) {
                // Counts rows with both X and Y, since the callback isn't called for others. With
                // r.rows this gives the availability.
                ++s.readings;
                s.stats[0].add(d.x);
                s.stats[1].add(d.y);
            }
            if (!acc[k].ref) return;
            // Before the test on today, so that the earlier rows enter the window too; placed
            // after it, the first rates of the day would rest on almost no readings.
            acc[k].window.add(t, d.dx, d.dy, d.resultant);
            if (!today) return;
            s.stats[2].add(d.dx);
            s.stats[3].add(d.dy);
            s.stats[4].add(d.resultant);
            // Taken after each reading of the day, so min and max cover every position of the
            // window and not just its value at the end of the day.
            const monitor::RateValue v = acc[k].window.value();
            // A rate is missing while the window can't give a slope, so the n of a rate may be
            // lower than the n of its delta.
            if (v.dx) s.stats[5].add(*v.dx);
            if (v.dy) s.stats[6].add(*v.dy);
            if (v.resultant) s.stats[7].add(*v.resultant);
        },
        // The day's rows: every row of that written date, with readings or not.
        [&](double, double wall) {
            if (wall >= day_start) ++r.rows;
        },
        true, 4u << 20, in.workers);
    // These are read whether or not the pass failed; the caller decides by r.error.
    r.alarms = alarms_of(in.alarm_log, day);
    std::string err;
    r.notes = read_notes(in.notes, date, date, err);
    return r;
}

// Four tables in one text, each with its own header and parted by an empty line: statistics,
// availability, alarms and notes. Lines end in CR LF.
std::string report_csv(const DayReport& r) {
    std::string o = "sensor,quantity,n,min,max,mean,last\r\n";
    for (const SensorDay& s : r.sensors)
        for (std::size_t q = 0; q < kReportQuantityCount; ++q) {
            const DayStat& st = s.stats[q];
            // Quantities from index 2 on rest on a reference; without one the sensor gets just its
            // X and Y rows.
            if (q >= 2 && !s.derived) continue;
            o += csv_field(s.name) + "," + kReportQuantities[q] + "," + std::to_string(st.n);
            if (st.n) {
                for (double v : {st.min, st.max, st.mean(), st.last})
                    o.append(",").append(decimal_text(v));
            } else {
                // Four commas make four empty fields, so the row keeps its seven columns when
                // there is no value.
                o += ",,,,";
            }
            o += "\r\n";
        }
    o += "\r\nsensor,readings,rows,availability_pct\r\n";
    // 1296 readings in 1440 rows give 90. With no rows at all the percentage is left empty, which
    // avoids dividing by zero.
    for (const SensorDay& s : r.sensors)
        o += csv_field(s.name) + "," + std::to_string(s.readings) + "," + std::to_string(r.rows) +
             "," +
             (r.rows ? decimal_text(100.0 * static_cast<double>(s.readings) /
                                    static_cast<double>(r.rows))
                     : std::string()) +
             "\r\n";
    o += "\r\ntimestamp_iso,sensor,quantity,level,value,threshold,event\r\n";
    for (const AlarmRow& a : r.alarms)
        o += a.at + "," + csv_field(a.sensor) + "," + csv_field(a.quantity) + "," +
             csv_field(a.level) + "," + a.value + "," + a.threshold + "," + csv_field(a.event) +
             "\r\n";
    o += "\r\ntimestamp_iso,sensors,text\r\n";
    for (const Note& n : r.notes) {
        std::string names;
        // Names are joined with semicolons, so the list stays one field of the row.
        for (const auto& s : n.sensors) names += (names.empty() ? "" : ";") + s;
        o += n.at + "," + csv_field(names) + "," + csv_field(n.text) + "\r\n";
    }
    return o;
}

// Texts from the recording, the log and the notes go through html_text before they enter the page.
// The day comes from a Date and needs none. The style sheet hides the CSV link in print.
std::string report_html(const DayReport& r) {
    const std::string day = r.date.text();
    std::string o;
    o += "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Rapport du " +
         day +
         "</title>\n<style>body{font:13px/1.4 system-ui,sans-serif;margin:18px;color:#111}"
         "table{border-collapse:collapse;margin:6px 0 14px}th,td{border:1px solid #bbb;"
         "padding:2px 6px}td.n{text-align:right;font-variant-numeric:tabular-nums}"
         "h2{margin:18px 0 4px;font-size:15px}.muted{color:#666}"
         "@media print{a.nav{display:none}}</style></head><body>\n";
    o += "<h1>Rapport journalier du " + day + "</h1>\n<p class=\"muted\">Mode " +
         html_text(r.mode) + " · " + std::to_string(r.rows) +
         " instants enregistrés · vitesses : pente sur " + decimal_text(r.rate_window_h) +
         " h · <a class=\"nav\" href=\"/report/" + day + "?format=csv\">CSV</a></p>\n";
    for (const SensorDay& s : r.sensors) {
        // Availability to one decimal, or a dash when the day has no rows.
        o += "<h2>" + html_text(s.name) + "</h2>\n<p>Disponibilité : " +
             (r.rows ? fixed(100.0 * static_cast<double>(s.readings) / static_cast<double>(r.rows),
                             1) +
                           " % (" + std::to_string(s.readings) + " lectures sur " +
                           std::to_string(r.rows) + " instants)"
                     : std::string("—")) +
             "</p>\n<table><tr><th>Grandeur</th><th>n</th><th>Min</th><th>Max</th>"
             "<th>Moyenne</th><th>Dernière</th></tr>\n";
        for (std::size_t q = 0; q < kReportQuantityCount; ++q) {
            if (q >= 2 && !s.derived) continue;
            const DayStat& st = s.stats[q];
            o += "<tr><td>" + std::string(quantity_label(q)) + "</td><td class=\"n\">" +
                 std::to_string(st.n) + "</td>";
            // Four decimals here, while the CSV uses decimal_text. mean() is called even when n is
            // 0, unlike in report_csv, and its result is then replaced by the dash.
            for (double v : {st.min, st.max, st.mean(), st.last})
                o += "<td class=\"n\">" + (st.n ? fixed(v, 4) : std::string("—")) + "</td>";
            o += "</tr>\n";
        }
        o += "</table>\n";
        if (!s.derived) o += "<p class=\"muted\">Sans référence : pas de valeur dérivée.</p>\n";
    }
    o += "<h2>Alarmes du jour</h2>\n";
    if (r.alarms.empty()) {
        o += "<p class=\"muted\">Aucune.</p>\n";
    } else {
        o += "<table><tr><th>Heure</th><th>Capteur</th><th>Grandeur</th><th>Niveau</th>"
             "<th>Valeur</th><th>Seuil</th><th>Événement</th></tr>\n";
        // Only "ack" is shown as an acknowledgement; any other event reads as a change.
        for (const AlarmRow& a : r.alarms)
            o += "<tr><td>" + html_text(a.at) + "</td><td>" + html_text(a.sensor) + "</td><td>" +
                 html_text(a.quantity) + "</td><td>" + html_text(level_label(a.level)) +
                 "</td><td class=\"n\">" + html_text(a.value) + "</td><td class=\"n\">" +
                 html_text(a.threshold) + "</td><td>" +
                 html_text(a.event == "ack" ? "acquittement" : "changement") + "</td></tr>\n";
        o += "</table>\n";
    }
    o += "<h2>Notes</h2>\n";
    if (r.notes.empty()) {
        o += "<p class=\"muted\">Aucune.</p>\n";
    } else {
        o += "<ul>\n";
        for (const Note& n : r.notes) {
            std::string names;
            for (const auto& s : n.sensors) names += (names.empty() ? "" : ", ") + s;
            o += "<li>" + html_text(n.at) + (names.empty() ? "" : " [" + html_text(names) + "]") +
                 " — " + html_text(n.text) + "</li>\n";
        }
        o += "</ul>\n";
    }
    o += "</body></html>\n";
    return o;
}

// Refuses a bad date or format before any file is looked for: 400 for the date, 422 for the
// format, 404 when no recording is found and 500 when reading fails.
http::Response report(Runtime& rt, http::Request& req) {
    const auto date = parse_date_strict(req.params["date"]);
    if (!date) return http::refuse(400, "Bad date format. Use YYYY-MM-DD");
    const std::string format = req.query_value("format").value_or("html");
    if (format != "html" && format != "csv") return http::refuse(422, "format: html ou csv");
    ReportInputs in;
    in.workers = rt.workers;
    std::string dir;
    {
        // Copies out what is needed so that the lock isn't held during the search for files. The
        // first of the configured windows is the one used, so the list must not be empty.
        ReadLock lk(rt.guard);
        dir = config::logging_directory_or_default(rt.full_cfg);
        const auto windows = monitor::rate_windows_of(&rt.full_cfg);
        in.rate_window_h = windows.front();
    }
    const auto prime = static_cast<long long>(std::ceil(in.rate_window_h / 24));
    // The search starts at the priming days, with the same rounding as in day_report, so that the
    // rows it wants are among the files.
    HistoryFiles hf = history_files(rt, req, Date::from_ordinal(date->ordinal() - prime), *date);
    if (hf.files.empty()) return http::refuse(404, "CSV introuvable: " + hf.name + hf.refusal);
    {
        // A second, separate lock: the references depend on the mode, which is known only once
        // history_files has answered.
        ReadLock lk(rt.guard);
        in.refs = monitor::references(rt, hf.mode);
    }
    // hf.files is empty from here on; hf.mode is still used below.
    in.tabular = std::move(hf.files);
    const fs::path folder = platform::path_from_utf8(dir);
    // The log and the notes are named after the mode, so they match the recording that was found.
    in.alarm_log = folder / platform::path_from_utf8(RecordingLayout::alarm_log_name(hf.mode));
    in.notes = folder / platform::path_from_utf8(RecordingLayout::notes_name(hf.mode));
    const DayReport r = day_report(in, *date, hf.mode);
    // Stops here because the statistics may cover just part of the day.
    if (!r.error.empty()) return http::refuse(500, "Read error: " + r.error);
    if (format == "csv") {
        http::Response res = http::text_response(200, report_csv(r), "text/csv; charset=utf-8");
        res.set(http::bhttp::field::content_disposition,
                "attachment; filename=rapport_" + date->text() + "_" + hf.mode + ".csv");
        return res;
    }
    return http::text_response(200, report_html(r), "text/html; charset=utf-8");
}

}  // namespace k418::api
