#include "monitor/registry.hpp"

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "events/bus.hpp"
#include "ground/config.hpp"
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
    try {
        Doc profile = config::resolve_profile(rt.full_cfg, mode);
        const Doc* serial = config::get_map(profile, "serial");
        const Doc* list = serial ? config::get_list(*serial, "sensors") : nullptr;
        if (!list) return;
        for (const auto& e : *list) {
            if (!e.is_object()) continue;
            auto it = e.find("name");
            if (it != e.end() && f(config::scalar_text(*it), e)) return;
        }
    } catch (const std::exception&) {
        // A document of the wrong shape: no monitoring settings.
    }
}

// The sensor's entry in the profile in force; no settings for a sensor the
// configuration does not list (real mode's fallback sensors).
Settings read_settings(const Runtime& rt, const std::string& name) REQUIRES_SHARED(rt.guard) {
    Settings s;
    for_each_entry(rt, rt.mode, [&](const std::string& n, const Doc& e) {
        if (n != name) return false;
        s = settings_of(&e);
        return true;
    });
    return s;
}

Registry::Entry& entry_for(Runtime& rt, const Source& task) {
    rt.guard.on_loop();
    Registry::Entry& e = registry(rt).sensors[task.name];
    const std::weak_ptr<const void>& w = task.task;
    const bool same = !e.task.owner_before(w) && !w.owner_before(e.task) && !e.task.expired();
    if (!same || e.stale) {
        e.mon.configure(read_settings(rt, task.name));
        e.task = w;
        e.stale = false;
    }
    return e;
}

// One set of comms counters as /status shows them (since start, last 24 h).
Doc comms_members(const WindowCounts& w) {
    Doc d = Doc::object();
    d["polls"] = w.polls;
    d["replies"] = w.replies;
    d["timeouts"] = w.timeouts;
    d["bad_replies"] = w.bad_replies;
    d["reconnections"] = w.reconnections;
    d["availability_pct"] = w.polls > 0
                                ? Doc(100.0 * static_cast<double>(std::min(w.replies, w.polls)) /
                                      static_cast<double>(w.polls))
                                : Doc(nullptr);
    d["longest_gap_s"] = w.longest_gap_s;
    return d;
}

std::string alarm_log_path(const Runtime& rt) REQUIRES_SHARED(rt.guard) {
    std::string dir = "./log";
    if (rt.tab_logger) {
        dir = rt.tab_logger->base_dir;
    } else {
        try {
            dir = config::logging_directory(rt.full_cfg);
        } catch (const std::exception&) {
        }
    }
    return (std::filesystem::path(dir) / RecordingLayout::alarm_log_name(rt.mode)).string();
}

}  // namespace

void on_reading(Runtime& rt, const Source& task, double t, double x, double y, double temp,
                Outcome& out) {
    Registry::Entry& e = entry_for(rt, task);
    e.mon.on_reading(t, x, y, temp, out.derived, out.changes);
    e.last = out.derived;
    Comms& c = e.comms;
    ++c.replies;
    if (c.last_reading)
        c.longest_gap_s = std::max(c.longest_gap_s, t - *c.last_reading);
    else
        c.first_reading = t;
    c.last_reading = t;
    e.window.reply(t);
}

void on_comm(Runtime& rt, const Source& task, Comm what) {
    Registry::Entry& e = registry(rt).sensors[task.name];
    Comms& c = e.comms;
    const double now = now_epoch();
    switch (what) {
        case Comm::poll:
            ++c.polls;
            e.window.poll(now);
            break;
        case Comm::timeout:
            ++c.timeouts;
            e.window.timeout(now);
            break;
        case Comm::bad_reply:
            ++c.bad_replies;
            e.window.bad_reply(now);
            break;
        case Comm::connected:
            ++c.connects;
            e.window.connected(now);
            break;
    }
}

void on_missed(Runtime& rt, const Source& task, double t, std::uint64_t periods, Outcome& out) {
    entry_for(rt, task).mon.on_missed(t, periods, out.changes);
}

void reconfigure(Runtime& rt, const std::string& sensor) {
    if (!rt.monitor) return;
    auto it = rt.monitor->sensors.find(sensor);
    if (it != rt.monitor->sensors.end()) {
        it->second.stale = true;
        // The values derived from the old reference no longer hold.
        it->second.last.reset();
    }
}

std::optional<AlarmState> acknowledge(Runtime& rt, const std::string& sensor, Quantity q) {
    if (!rt.monitor) return std::nullopt;
    auto it = rt.monitor->sensors.find(sensor);
    if (it == rt.monitor->sensors.end() || !it->second.mon.acknowledge(q)) return std::nullopt;
    return it->second.mon.state(q);
}

void add_point_members(const Outcome& out, Doc& data) {
    if (!out.derived) return;
    const Derived& d = *out.derived;
    data["dx"] = d.dx;
    data["dy"] = d.dy;
    data["resultant"] = d.resultant;
    data["direction_deg"] = d.direction_deg;
    if (d.bearing_deg) data["bearing_deg"] = *d.bearing_deg;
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

void publish(Runtime& rt, const std::string& sensor, const Changes& changes) {
    rt.guard.on_loop();
    if (changes.n == 0) return;
    const std::string path = alarm_log_path(rt);
    for (std::size_t i = 0; i < changes.n; ++i) {
        const Change& c = changes.items[i];
        const Doc event = alarm_json(rt, sensor, c.quantity, c.state);
        sse_publish(rt, "alarm", event);
        if (rt.outputs) rt.outputs->alarm(sensor, event);
        if (!rt.monitor->log) rt.monitor->log = std::make_shared<AlarmLog>();
        const double at = c.state.level == Level::normal ? now_epoch() : c.state.since;
        rt.monitor->log->append(
            path, iso_timestamp(at, rt.tz) + "," + csv_field(sensor) + "," +
                      quantity_name(c.quantity) + "," + level_name(c.state.level) + "," +
                      decimal_text(c.state.value) + "," + decimal_text(c.state.threshold));
    }
}

Doc status_members(const Runtime& rt, const std::string& sensor) {
    Doc m = Doc::object();
    const Registry::Entry* e = nullptr;
    if (rt.monitor)
        if (auto it = rt.monitor->sensors.find(sensor); it != rt.monitor->sensors.end())
            e = &it->second;
    // Before the first reading the settings are read here (nothing is cached).
    Settings fresh;
    const Settings* s = nullptr;
    if (e && !e->stale) {
        s = &e->mon.settings();
    } else {
        fresh = read_settings(rt, sensor);
        s = &fresh;
    }
    if (s->reference) {
        Doc r = Doc::object();
        r["x"] = s->reference->x;
        r["y"] = s->reference->y;
        r["at"] = s->reference->at;
        if (e && e->last) {
            add_point_members(Outcome{e->last, {}}, r);
        }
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
    const Comms c = e ? e->comms : Comms{};
    const double now = now_epoch();
    double gap = c.longest_gap_s;
    if (c.last_reading) gap = std::max(gap, now - *c.last_reading);
    Doc comms = comms_members(
        {c.polls, c.replies, c.timeouts, c.bad_replies, c.connects > 0 ? c.connects - 1 : 0, gap});
    comms["last_24h"] = comms_members(e ? e->window.counts(now, c.first_reading) : WindowCounts{});
    m["comms"] = std::move(comms);
    return m;
}

std::vector<std::optional<double>> comms_timeline(const Runtime& rt, const std::string& sensor,
                                                  double now) {
    if (rt.monitor)
        if (auto it = rt.monitor->sensors.find(sensor); it != rt.monitor->sensors.end())
            return it->second.window.ratios(now);
    return std::vector<std::optional<double>>(kCommsBuckets);
}

std::map<std::string, Reference> references(const Runtime& rt, const std::string& mode) {
    std::map<std::string, Reference> out;
    std::set<std::string> seen;
    for_each_entry(rt, mode, [&](const std::string& n, const Doc& e) {
        // The first entry of a name is the one acquired.
        if (seen.insert(n).second)
            if (auto r = settings_of(&e).reference) out.emplace(n, *r);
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

void AlarmLog::append(std::string path, std::string line) {
    std::lock_guard lk(m_);
    queue_.emplace_back(std::move(path), std::move(line));
    if (draining_) return;
    draining_ = true;
    asio::post(blocking_pool(), [self = shared_from_this()] { self->drain(); });
}

void AlarmLog::drain() {
    for (;;) {
        std::vector<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lk(m_);
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
            batch.swap(queue_);
        }
        for (const auto& [path, line] : batch) {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            const bool fresh =
                !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
            std::ofstream f(path, std::ios::binary | std::ios::app);
            if (fresh) f << kHeader << "\n";
            f << line << "\n";
            f.flush();
            if (!f) diag("[alarms] cannot append to " + path);
        }
    }
}

}  // namespace k418::monitor
