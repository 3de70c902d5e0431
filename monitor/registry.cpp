/*
 * Keeps a monitor, the last derived values and communication counters for each sensor name, and
 * turns them into JSON and alarm log rows. Readings enter through on_reading and passed slots
 * through on_slots; both put level changes into the caller's Outcome, and publish sends such
 * changes to the event stream, the outputs and the log. Settings are read lazily: reconfigure
 * marks an entry stale and the next entry_for reads them again. restore rebuilds alarm states by
 * replaying the log's text. Log rows are queued under a lock and written by a single drain job on
 * the blocking pool.
 */
#include "monitor/registry.hpp"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "events/bus.hpp"
#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "recording/layout.hpp"
#include "recording/tabular_logger.hpp"
#include "text/text.hpp"

namespace k418::monitor {

namespace {

Registry& registry(Runtime& rt) {
    if (!rt.monitor) rt.monitor = std::make_shared<Registry>();
    return *rt.monitor;
}

// The monitoring settings of each sensor entry of a mode's profile, in
// list order; nothing for a document of the wrong shape.
template <class F>
void for_each_entry(const Runtime& rt, const std::string& mode, F&& f) REQUIRES_SHARED(rt.guard) {
    // f returns true to end the walk. An exception ends it too, for the entries still to come;
    // what f did with earlier ones stands.
    try {
        Doc profile = config::resolve_profile(rt.full_cfg, mode);
        const Doc* list = config::sensor_list(profile);
        if (!list) return;
        for (const auto& e : *list) {
            if (!e.is_object()) continue;
            auto it = e.find("name");
            if (it != e.end() && f(config::scalar_text(*it), e)) return;
        }
    } catch (const std::exception& e) {
        // A document of the wrong shape: no monitoring settings.
        diag(std::string("[alarms] monitoring settings of mode ") + mode +
             " unreadable: " + e.what());
    }
}

// The sensor's entry in the profile in force; no settings for a sensor the
// configuration does not list (real mode's fallback sensors).
Settings read_settings(const Runtime& rt, const std::string& name) REQUIRES_SHARED(rt.guard) {
    Settings s;
    for_each_entry(rt, rt.mode, [&](const std::string& n, const Doc& e) {
        // The walk stops at the first entry of this name, so among duplicates the first in list
        // order decides.
        if (n != name) return false;
        s = settings_of(&e, &rt.full_cfg);
        return true;
    });
    return s;
}

// Settings are read from the configuration only when the task changed or reconfigure marked the
// entry, so an ordinary reading does not resolve the profile again.
Registry::Entry& entry_for(Runtime& rt, const Source& task) {
    rt.guard.on_loop();
    Registry::Entry& e = registry(rt).sensors[task.name];
    const std::weak_ptr<const void>& w = task.task;
    // Two weak pointers of which neither orders before the other share one owner, so this compares
    // tasks without locking them. A new entry's empty pointer counts as expired, which gets it
    // configured on first use.
    const bool same = !e.task.owner_before(w) && !w.owner_before(e.task) && !e.task.expired();
    if (!same || e.stale) {
        e.mon.configure(read_settings(rt, task.name));
        e.task = w;
        e.stale = false;
    }
    return e;
}

// One set of comms counters as /status shows them (since start, last 24 h):
// every slot counts, and the availability is slots with a reading over slots.
Doc comms_members(const WindowCounts& w) {
    Doc d = Doc::object();
    d["polls"] = w.slots - w.stopped;  // slots in which a reading was due
    d["replies"] = w.readings;
    d["timeouts"] = w.timeouts;
    d["bad_replies"] = w.bad_replies;
    d["reconnections"] = w.reconnections;
    // Stopped slots lower the availability: 288 slots, 48 of them stopped, with 216 readings give
    // 240 polls and 75 %. The cap at the slot count keeps the result at 100 or below; without
    // slots it is null, not 0.
    d["availability_pct"] = w.slots > 0
                                ? Doc(100.0 * static_cast<double>(std::min(w.readings, w.slots)) /
                                      static_cast<double>(w.slots))
                                : Doc(nullptr);
    d["longest_gap_s"] = w.longest_gap_s;
    d["slots"] = w.slots;
    d["stopped"] = w.stopped;
    d["connect_failures"] = w.connect_failures;
    d["disconnections"] = w.disconnections;
    return d;
}

// Inverse of level_name; other text gives nothing, and restore then skips the row.
std::optional<Level> level_of(std::string_view name) {
    for (Level l : {Level::normal, Level::alert, Level::alarm})
        if (name == level_name(l)) return l;
    return std::nullopt;
}

// The order of these eight fields is a contract with restore, which reads them by position: level
// is f[3] and the event f[6]. Sensor and address are quoted by csv_field, and restore undoes that
// for the sensor with csv_unquoted.
std::string log_line(const Runtime& rt, double at, const std::string& sensor, Quantity q,
                     const AlarmState& st, const char* event, const std::string& address)
    REQUIRES_SHARED(rt.guard) {
    return iso_timestamp(at, rt.tz) + "," + csv_field(sensor) + "," + quantity_name(q) + "," +
           level_name(st.level) + "," + decimal_text(st.value) + "," + decimal_text(st.threshold) +
           "," + event + "," + csv_field(address);
}

// Needs rt.monitor to exist: acknowledge tests it and restore makes it before calling. The path is
// worked out for each row, so a new logging folder or mode applies from the next row on.
void append_log(Runtime& rt, std::string line) {
    rt.guard.on_loop();
    if (!rt.monitor->log) rt.monitor->log = std::make_shared<AlarmLog>();
    rt.monitor->log->append(alarm_log_path(rt), std::move(line));
}

std::optional<double> number_of(std::string_view f) {
    std::string t(f);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // The whole field must be a number: "1.5x" and the empty text give nothing.
    if (t.empty() || end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string alarm_log_path(const Runtime& rt) {
    std::string dir = config::kDefaultLoggingDirectory;
    if (rt.tab_logger) {
        dir = rt.tab_logger->base_dir;
    } else {
        // Without a logger the configured folder is used; if reading it throws, dir still holds
        // the default, so there is a path to log to in either case.
        try {
            dir = config::logging_directory(rt.full_cfg);
        } catch (const std::exception& e) {
            diag("[alarms] logging folder unreadable (" + std::string(e.what()) +
                 "); alarm log in " + dir);
        }
    }
    return (std::filesystem::path(dir) / RecordingLayout::alarm_log_name(rt.mode)).string();
}

void on_reading(Runtime& rt, const Source& task, double t, double x, double y, double temp,
                Outcome& out) {
    Registry::Entry& e = entry_for(rt, task);
    e.mon.on_reading(t, x, y, temp, out.derived, out.changes);
    // Kept for status_members. An empty result also replaces the former one, so old values do not
    // linger.
    e.last = out.derived;
    // Gaps on the monotonic clock: a step of the wall clock is no gap.
    const double m = now_mono();
    Comms& c = e.comms;
    // The first reading opens no gap, it only sets the start. Readings at 100, 160 and 400 s give
    // gaps of 60 and 240, so the longest is 240.
    if (c.last_reading)
        c.longest_gap_s = std::max(c.longest_gap_s, m - *c.last_reading);
    else
        c.first_reading = m;
    c.last_reading = m;
    e.window.reading(m);
}

void on_slots(Runtime& rt, const Source& task, double slot_t, double period, std::uint64_t slots,
              bool reading, bool stopped, Outcome& out) {
    if (slots == 0) return;
    Registry::Entry& e = entry_for(rt, task);
    WindowCounts& c = e.comms.counts;
    // At most one of the slots gave a reading, whatever their number: 4 slots with a reading add 4
    // to slots and 1 to readings, while the stopped flag applies to all 4.
    c.slots += slots;
    if (reading) ++c.readings;
    if (stopped) c.stopped += slots;
    e.window.slots(slot_t, period, slots, reading, stopped);
    // The wall clock is used here, unlike for the counters, since alarm times are shown and logged
    // as dates.
    if (!reading) e.mon.on_missed(now_epoch(), slots, out.changes);
}

void on_comm(Runtime& rt, const Source& task, Comm what) {
    // Bypasses entry_for, so no settings are read for a connection event; an entry first made here
    // is configured by its first reading or slot.
    Registry::Entry& e = registry(rt).sensors[task.name];
    WindowCounts& c = e.comms.counts;
    switch (what) {
        case Comm::timeout:
            ++c.timeouts;
            break;
        case Comm::bad_reply:
            ++c.bad_replies;
            break;
        case Comm::connected:
            // Counts the first connection as well; status_members takes it off to get the
            // reconnections.
            ++e.comms.connects;
            break;
        case Comm::connect_failed:
            ++c.connect_failures;
            break;
        case Comm::lost:
            ++c.disconnections;
            break;
    }
    e.window.event(now_mono(), what);
}

// Only marks the entry; the monitor itself takes the new settings in the next entry_for. Until
// then settings_in_force reads them from the configuration. A sensor without an entry needs
// nothing, as its first use reads them anyway.
void reconfigure(Runtime& rt, const std::string& sensor) {
    if (!rt.monitor) return;
    auto it = rt.monitor->sensors.find(sensor);
    if (it != rt.monitor->sensors.end()) {
        it->second.stale = true;
        // The values derived from the old reference no longer hold.
        it->second.last.reset();
    }
}

std::optional<AlarmState> acknowledge(Runtime& rt, const std::string& sensor, Quantity q,
                                      const std::string& address) {
    rt.guard.on_loop();
    if (!rt.monitor) return std::nullopt;
    auto it = rt.monitor->sensors.find(sensor);
    // find rather than operator[], so an unknown name makes no entry. When the monitor does not
    // accept the acknowledgement, nothing is logged.
    if (it == rt.monitor->sensors.end() || !it->second.mon.acknowledge(q)) return std::nullopt;
    const AlarmState& st = it->second.mon.state(q);
    append_log(rt, log_line(rt, now_epoch(), sensor, q, st, "ack", address));
    return st;
}

// Replays the rows in file order, so that an acknowledgement meets the state built by the rows
// above it. Two layouts are accepted, told apart by the header: the former has six fields and no
// event, the present one eight. Another header stops the restore before any state is touched.
void restore(Runtime& rt, const std::string& content) {
    Registry& reg = registry(rt);
    std::size_t pos = 0;
    bool header = true, former = false;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        // A last line without a newline is still read.
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (header) {
            header = false;
            if (line == AlarmLog::kFormerHeader) {
                former = true;
                continue;
            }
            if (line == AlarmLog::kHeader) continue;
            diag("[alarms] " + alarm_log_path(rt) + ": unknown header, states not restored");
            return;
        }
        const auto f = csv_fields(line);
        if (f.size() != (former ? 6u : 8u)) continue;  // a cut or foreign line
        const auto at = parse_iso_timestamp(f[0]);
        const auto q = quantity_of(std::string(f[2]));
        const auto level = level_of(f[3]);
        const auto value = number_of(f[4]);
        const auto threshold = number_of(f[5]);
        // One unreadable field drops the row; the rows after it are still replayed.
        if (!at || !q || !level || !value || !threshold) continue;
        // May make an entry for a sensor that is no longer configured; active_alarms leaves such
        // names out.
        SensorMonitor& mon = reg.sensors[csv_unquoted(f[1])].mon;
        // The tests of former come first because a former row has no f[6]; there each row is a
        // change.
        if (!former && f[6] == "ack")
            mon.replay_ack(*q);
        else if (former || f[6] == "change")
            mon.replay_change(*q, *at, *level, *value, *threshold);
    }
    if (!former) return;
    // The new file begins with the states that are still active, so that
    // the next start finds them without the file set aside.
    for (const auto& [name, e] : reg.sensors)
        for (std::size_t i = 0; i < kQuantities; ++i) {
            const auto q = static_cast<Quantity>(i);
            const AlarmState& st = e.mon.state(q);
            if (st.level == Level::normal) continue;
            // Dated with the state's own start, not the present, so that replay_change is given
            // the same instant at the next start. The drain finds the former header and renames
            // that file before writing these rows.
            append_log(rt, log_line(rt, st.since, name, q, st, "change", ""));
        }
}

// Members without a value are left out here, whereas rates_json writes null for a missing slope.
// Existing members of data stay, which lets status_members add these to its reference object.
void add_point_members(const Outcome& out, Doc& data) {
    if (!out.derived) return;
    const Derived& d = *out.derived;
    data["dx"] = d.dx;
    data["dy"] = d.dy;
    data["resultant"] = d.resultant;
    data["direction_deg"] = d.direction_deg;
    if (d.bearing_deg) data["bearing_deg"] = *d.bearing_deg;
    if (d.n_rates > 0) data["rates"] = rates_json(d);
    // One test stands for all three: derive sets them together, when there is a gauge length.
    if (d.dx_mm) {
        data["dx_mm"] = *d.dx_mm;
        data["dy_mm"] = *d.dy_mm;
        data["resultant_mm"] = *d.resultant_mm;
    }
}

Doc rates_json(const Derived& d) {
    Doc list = Doc::array();
    auto opt = [](const std::optional<double>& v) { return v ? Doc(*v) : Doc(nullptr); };
    for (std::size_t i = 0; i < d.n_rates; ++i) {
        const RateValue& r = d.rates[i];
        Doc o = Doc::object();
        o["window_h"] = r.window_h;
        o["n"] = r.n;
        o["dx"] = opt(r.dx);
        o["dy"] = opt(r.dy);
        o["resultant"] = opt(r.resultant);
        list.push_back(std::move(o));
    }
    return list;
}

Doc alarm_json(const Runtime& rt, const std::string& sensor, Quantity q, const AlarmState& s) {
    Doc a = Doc::object();
    a["sensor"] = sensor;
    a["quantity"] = quantity_name(q);
    a["level"] = level_name(s.level);
    a["value"] = s.value;
    a["threshold"] = s.threshold;
    a["since"] = iso_timestamp(s.since, rt.tz);
    a["acknowledged"] = s.acknowledged;
    a["since_ts"] = s.since;
    return a;
}

// Must run on the loop. Changes have to come from on_reading or on_slots, which make rt.monitor,
// since it is used below as existing.
void publish(Runtime& rt, const std::string& sensor, const Changes& changes) {
    rt.guard.on_loop();
    if (changes.n == 0) return;
    const std::string path = alarm_log_path(rt);
    for (std::size_t i = 0; i < changes.n; ++i) {
        const Change& c = changes.items[i];
        // One document serves both stream and outputs, so they show the same state.
        const Doc event = alarm_json(rt, sensor, c.quantity, c.state);
        sse_publish(rt, "alarm", event);
        if (rt.outputs) rt.outputs->alarm(sensor, event);
        if (!rt.monitor->log) rt.monitor->log = std::make_shared<AlarmLog>();
        rt.monitor->log->append(path,
                                log_line(rt, c.at, sensor, c.quantity, c.state, "change", ""));
    }
}

namespace {

// Looks up without making an entry, so asking for the status of an unknown sensor leaves the
// registry as it was.
const Registry::Entry* entry_of(const Runtime& rt, const std::string& sensor)
    REQUIRES_SHARED(rt.guard) {
    if (rt.monitor)
        if (auto it = rt.monitor->sensors.find(sensor); it != rt.monitor->sensors.end())
            return &it->second;
    return nullptr;
}

// The settings in force; before the first reading (or after an edit) they
// are read here from the entry (nothing is cached).
const Settings& settings_in_force(const Runtime& rt, const std::string& sensor,
                                  const Registry::Entry* e, Settings& fresh)
    REQUIRES_SHARED(rt.guard) {
    // The result refers either to the monitor's own settings or to the caller's fresh, so fresh
    // must live as long as the result is used.
    if (e && !e->stale) return e->mon.settings();
    fresh = read_settings(rt, sensor);
    return fresh;
}

}  // namespace

Doc status_members(const Runtime& rt, const std::string& sensor) {
    Doc m = Doc::object();
    const Registry::Entry* e = entry_of(rt, sensor);
    Settings fresh;
    const Settings* s = &settings_in_force(rt, sensor, e, fresh);
    if (s->reference) {
        Doc r = Doc::object();
        r["x"] = s->reference->x;
        r["y"] = s->reference->y;
        r["at"] = s->reference->at;
        if (e && e->last) {
            add_point_members(Outcome{e->last, {}}, r);
        }
        if (s->reference->gauge_length_m) r["gauge_length_m"] = *s->reference->gauge_length_m;
        m["reference"] = std::move(r);
    } else {
        m["reference"] = nullptr;
    }
    m["azimuth_deg"] = s->azimuth_deg ? Doc(*s->azimuth_deg) : Doc(nullptr);
    Doc alarms = Doc::array();
    if (e)
        for (std::size_t i = 0; i < kQuantities; ++i) {
            const AlarmState& st = e->mon.state(static_cast<Quantity>(i));
            if (st.level != Level::normal)
                alarms.push_back(alarm_json(rt, sensor, static_cast<Quantity>(i), st));
        }
    m["alarms"] = std::move(alarms);
    // A sensor without an entry reports zero counters and null availability.
    const Comms c = e ? e->comms : Comms{};
    const double now = now_mono();
    WindowCounts all = c.counts;
    all.longest_gap_s = c.longest_gap_s;
    // The gap still running counts too: with the last reading at 1000 s, now at 1500 s and 300 s
    // as the longest so far, 500 is shown.
    if (c.last_reading) all.longest_gap_s = std::max(all.longest_gap_s, now - *c.last_reading);
    // Three connections are two reconnections; the test keeps a count of 0 from going below zero.
    all.reconnections = c.connects > 0 ? c.connects - 1 : 0;
    Doc comms = comms_members(all);
    comms["last_24h"] = comms_members(e ? e->window.counts(now, c.first_reading) : WindowCounts{});
    m["comms"] = std::move(comms);
    return m;
}

Doc level_members(const Runtime& rt, const std::string& sensor) {
    Settings fresh;
    return levels_json(settings_in_force(rt, sensor, entry_of(rt, sensor), fresh));
}

std::vector<std::optional<CommsWindow::Ratio>> comms_timeline(const Runtime& rt,
                                                              const std::string& sensor,
                                                              double now) {
    if (rt.monitor)
        if (auto it = rt.monitor->sensors.find(sensor); it != rt.monitor->sensors.end())
            return it->second.window.ratios(now);
    // An unknown sensor gets as many buckets as a known one, all empty. now must be on the
    // monotonic clock, like the buckets.
    return std::vector<std::optional<CommsWindow::Ratio>>(kCommsBuckets);
}

std::map<std::string, Reference> references(const Runtime& rt, const std::string& mode) {
    std::map<std::string, Reference> out;
    // Remembers names even when their entry has no reference: if the first entry of a name has
    // none and a second has one, the name is left out of the result.
    std::set<std::string> seen;
    for_each_entry(rt, mode, [&](const std::string& n, const Doc& e) {
        // The first entry of a name is the one acquired.
        if (seen.insert(n).second)
            if (auto r = settings_of(&e).reference) out.emplace(n, *r);
        return false;
    });
    return out;
}

std::map<std::string, Settings> settings_by_sensor(const Runtime& rt, const std::string& mode) {
    std::map<std::string, Settings> out;
    for_each_entry(rt, mode, [&](const std::string& n, const Doc& e) {
        // try_emplace keeps the first entry of a name and ignores later ones.
        out.try_emplace(n, settings_of(&e));
        return false;
    });
    return out;
}

Doc active_alarms(const Runtime& rt) {
    Doc list = Doc::array();
    if (!rt.monitor) return list;
    for (const auto& [name, e] : rt.monitor->sensors) {
        // A sensor no longer acquired (removed, or of the other mode) has no active alarm.
        if (!rt.sensor_index.find(name)) continue;
        for (std::size_t i = 0; i < kQuantities; ++i) {
            const AlarmState& st = e.mon.state(static_cast<Quantity>(i));
            if (st.level != Level::normal)
                list.push_back(alarm_json(rt, name, static_cast<Quantity>(i), st));
        }
    }
    return list;
}

namespace {

// A log written with another header (the former layout) is renamed aside,
// with the UTC time of the change, so that every row of a file has its header's fields.
void set_aside_other_header(const std::string& path) {
    const std::filesystem::path p = platform::path_from_utf8(path);
    std::ifstream in(p, std::ios::binary);
    std::string first;
    // A missing or empty file has no line to read and is left alone; drain then writes the header
    // itself.
    if (!in || !std::getline(in, first)) return;
    if (!first.empty() && first.back() == '\r') first.pop_back();
    // Closed before the rename, because Windows refuses to rename a file that is open this way.
    in.close();
    if (first == AlarmLog::kHeader) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    // The time has no colons, as Windows does not allow them in file names.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%SZ", &utc);
    // The stamp goes between stem and extension: log.csv becomes log_STAMP.csv in the same folder.
    std::filesystem::path name = p.stem();
    name += platform::path_from_utf8(std::string("_") + stamp);
    name += p.extension();
    const auto aside = p.parent_path() / name;
    std::error_code ec;
    // With the error code a failed rename does not throw; it is only reported.
    std::filesystem::rename(p, aside, ec);
    diag("[alarms] " + path +
         (ec ? ": cannot set aside (" + ec.message() + ")"
             : " had another header; renamed " + platform::path_to_utf8(aside)));
}

}  // namespace

// Returns without touching the disk, so the loop does not wait for it. draining_ allows one job at
// a time, which keeps the rows in the order they were appended.
void AlarmLog::append(std::string path, std::string line) {
    std::lock_guard lk(m_);
    queue_.emplace_back(std::move(path), std::move(line));
    if (draining_) return;
    draining_ = true;
    // The captured shared pointer keeps the log alive until the job ends; the object must
    // therefore be owned by a shared_ptr.
    asio::post(blocking_pool(), [self = shared_from_this()] { self->drain(); });
}

void AlarmLog::drain() {
    for (;;) {
        std::vector<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lk(m_);
            // The empty test and the clearing of draining_ share one lock. Were they apart, a row
            // appended in between would see a job still running and stay queued until the next
            // append.
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
            // Taking the whole queue lets the files be written without the lock, so append is not
            // held up by a slow disk.
            batch.swap(queue_);
        }
        for (const auto& [path, line] : batch) {
            // UTF-8 text: a narrow path would be read in the ANSI code page
            // on Windows and make a folder of garbled name.
            const std::filesystem::path file = platform::path_from_utf8(path);
            std::error_code ec;
            std::filesystem::create_directories(file.parent_path(), ec);
            // Done once per path, and before fresh is worked out: a file just renamed is then seen
            // as missing and the new one gets its header. checked_ needs no lock here, since only
            // one drain runs at a time.
            if (checked_.insert(path).second) set_aside_other_header(path);
            const bool fresh =
                !std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0;
            std::string why;
            auto f = platform::open_append(file, why);
            // Appended: GCC 12 warns falsely (array-bounds) on `string(header) + ...`.
            std::string text;
            if (fresh) text.append(kHeader).append("\n");
            // Header and first row go out in the same write_all call.
            text += line;
            text += '\n';
            // write_all returns true on failure. The row is then reported and not queued again,
            // and the batch goes on.
            if (!f || platform::write_all(f.get(), text)) diag("[alarms] cannot append to " + path);
        }
    }
}

}  // namespace k418::monitor
