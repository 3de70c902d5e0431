#include "api/status.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "acquisition/sensor_task.hpp"
#include "backend/config.hpp"
#include "backend/platform.hpp"
#include "backend/timeutil.hpp"
#include "monitor/registry.hpp"
#include "recording/tabular_logger.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRawCut = 160;

// The first n code points of UTF-8 text. Stray continuation bytes stay with
// the character before them, so a cut never splits a sequence.
std::string cut_code_points(const std::string& s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool lead = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
        if (lead && count++ == n) return s.substr(0, i);
    }
    return s;
}

long long samples_per_hour(double period_s) {
    double q = std::trunc(3600.0 / period_s);
    // A tiny period gives a quotient beyond any integer; report the largest.
    if (!(q < 9.2e18)) return std::numeric_limits<long long>::max();
    return std::max(1LL, static_cast<long long>(q));
}

// The profile's serial mode as stored, else the top level's, else "raw_tcp",
// and a copy of the profile's sensor list. Throws on a document of the wrong shape.
void profile_serial(const Doc& doc, const std::string& mode, Doc& serial_mode, Doc& sensors) {
    Doc profile = config::resolve_profile(doc, mode);
    const Doc* serial = config::get_map(profile, "serial");
    Doc smode = "raw_tcp";
    if (serial && serial->contains("mode")) {
        smode = (*serial)["mode"];
    } else if (const Doc* top = config::get_map(doc, "serial"); top && top->contains("mode")) {
        smode = (*top)["mode"];
    }
    Doc list = Doc::array();
    if (serial)
        if (const Doc* s = config::get_list(*serial, "sensors")) list = *s;
    serial_mode = std::move(smode);
    sensors = std::move(list);
}

Doc optional_number(const std::optional<double>& v) { return v ? Doc(*v) : Doc(nullptr); }
Doc optional_text(const std::optional<std::string>& v) { return v ? Doc(*v) : Doc(nullptr); }

// One sensor's values, copied under the guard.
struct SensorView {
    std::string name;
    Doc addr;
    std::size_t points = 0;
    std::optional<double> newest_t;
    bool has_task = false;
    bool running = false;
    std::string last_raw;  // already cut
    std::optional<std::string> last_error;
    std::optional<double> last_seen_ts;
    Doc monitor;  // reference and alarms, members after the others
};

}  // namespace

double disk_free_gb(const std::string& path) {
    std::error_code ec;
    fs::space_info si = fs::space(platform::path_from_utf8(path), ec);
    if (ec || si.available == static_cast<std::uintmax_t>(-1)) return -1.0;
    return std::round(static_cast<double>(si.available) / 1073741824.0 * 10.0) / 10.0;
}

http::Response status(Runtime& rt, http::Request&) {
    // Copy everything under one shared lock so the answer shows one state of
    // the loop; build the JSON afterwards, so that writers on the loop wait
    // no longer than the copy takes.
    std::string version, mode, cfg_path;
    double period = 0, now = 0;
    Doc serial_mode = nullptr, sensors_cfg = Doc::array();
    std::vector<SensorView> views;
    std::optional<RecordingState> recording;
    {
        std::shared_lock lk(rt.guard);
        if (rt.tab_logger) recording = rt.tab_logger->recording();
        version = rt.app_version;
        mode = rt.mode;
        period = rt.period_s;
        cfg_path = rt.full_cfg_path;
        try {
            profile_serial(rt.full_cfg, rt.mode, serial_mode, sensors_cfg);
        } catch (const config::ShapeError&) {
            serial_mode = nullptr;
            sensors_cfg = Doc::array();
        } catch (const nlohmann::json::exception&) {
            serial_mode = nullptr;
            sensors_cfg = Doc::array();
        }

        std::vector<std::string> names = rt.sensor_index.sorted_keys();
        if (rt.buffers) {
            std::vector<std::string> more = rt.buffers->sorted_keys();
            std::vector<std::string> all;
            all.reserve(names.size() + more.size());
            std::set_union(names.begin(), names.end(), more.begin(), more.end(),
                           std::back_inserter(all));
            names = std::move(all);
        }

        now = now_epoch();
        views.reserve(names.size());
        for (const auto& name : names) {
            SensorView v;
            v.name = name;
            if (const Doc* a = rt.sensor_addr.find(name)) v.addr = *a;
            if (rt.buffers)
                if (const auto* b = rt.buffers->find(name); b && *b) {
                    v.points = (*b)->size();
                    if (!(*b)->empty()) v.newest_t = (*b)->back().t;
                }
            if (const auto* t = rt.sensor_index.find(name); t && *t) {
                const SensorTask& task = **t;
                v.has_task = true;
                v.running = task.running;
                v.last_raw = cut_code_points(task.last_raw, kRawCut);
                v.last_error = task.last_error;
                v.last_seen_ts = task.last_seen_ts;
            }
            v.monitor = monitor::status_members(rt, name);
            views.push_back(std::move(v));
        }
    }

    Doc sensors = Doc::array();
    for (auto& v : views) {
        Doc s = Doc::object();
        s["name"] = v.name;
        s["addr"] = std::move(v.addr);
        s["points"] = v.points;
        std::optional<double> age;
        if (v.newest_t) age = std::max(0.0, now - *v.newest_t);
        s["last_age_s"] = optional_number(age);
        s["online"] = age.has_value() && *age < 2.0 * period;
        if (v.has_task) {
            s["running"] = v.running;
            s["last_raw"] = v.last_raw.empty() ? Doc(nullptr) : Doc(v.last_raw);
            s["last_error"] = optional_text(v.last_error);
            s["last_seen_ts"] = optional_number(v.last_seen_ts);
        } else {
            s["running"] = nullptr;
            s["last_raw"] = nullptr;
            s["last_error"] = nullptr;
            s["last_seen_ts"] = nullptr;
        }
        for (auto& [k, m] : v.monitor.items()) s[k] = std::move(m);
        sensors.push_back(std::move(s));
    }

    std::error_code ec;
    bool exists = fs::exists(platform::path_from_utf8(cfg_path), ec) && !ec;

    Doc d = Doc::object();
    d["version"] = version;
    d["mode"] = mode;
    d["period_s"] = period;
    d["samples_per_hour"] = samples_per_hour(period);
    d["disk_free_gb"] = disk_free_gb(".");
    d["sensors"] = std::move(sensors);
    d["config"] = Doc::object();
    d["config"]["path"] = cfg_path;
    d["config"]["exists"] = exists;
    d["profile_serial_mode"] = std::move(serial_mode);
    d["profile_sensors_cfg"] = std::move(sensors_cfg);
    // The logger's writer: whether rows are waiting for the file, and why.
    if (recording) {
        Doc r = Doc::object();
        r["held_up"] = recording->held_up;
        r["held_up_since_ts"] = optional_number(recording->held_up_since);
        r["reason"] = recording->held_up ? Doc(recording->reason) : Doc(nullptr);
        r["rows_queued"] = recording->rows_queued;
        r["rows_written"] = recording->rows_written;
        r["rows_dropped"] = recording->rows_dropped;
        r["queue_capacity"] = recording->queue_capacity;
        r["file"] = recording->file;
        d["recording"] = std::move(r);
    } else {
        d["recording"] = nullptr;
    }
    // How much history the buffers keep at this period: 24 h, or less where
    // the cap on points per sensor applies (periods below 0.1 s).
    d["history_capacity"] = RingBuffer::capacity_for(period);
    d["history_max_points"] = kMaxHistoryPoints;
    return http::json_response(d);
}

http::Response get_mode(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    std::shared_lock lk(rt.guard);
    d["mode"] = rt.mode;
    lk.unlock();
    return http::json_response(d);
}

http::Response raw_latest(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    {
        std::shared_lock lk(rt.guard);
        for (const auto& [name, task] : rt.sensor_index) d[name] = task ? task->last_raw : "";
    }
    return http::json_response(d);
}

http::Response debug_config(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    {
        std::shared_lock lk(rt.guard);
        d["mode"] = rt.mode;
        d["profile"] = config::resolve_profile(rt.full_cfg, rt.mode);
        d["config_path"] = rt.full_cfg_path;
    }
    return http::json_response(d);
}

http::Response debug_runtime(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    {
        std::shared_lock lk(rt.guard);
        d["sensor_index"] = rt.sensor_index.sorted_keys();
        d["buffers"] = rt.buffers ? Doc(rt.buffers->sorted_keys()) : Doc::array();
        d["period_s"] = rt.period_s;
        d["mode"] = rt.mode;
    }
    return http::json_response(d);
}

http::Response cfg_current(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    {
        std::shared_lock lk(rt.guard);
        Doc profile = config::resolve_profile(rt.full_cfg, rt.mode);
        const Doc* sampling = config::get_map(profile, "sampling");
        const Doc* serial = config::get_map(profile, "serial");
        const Doc* sensors = serial ? config::get_list(*serial, "sensors") : nullptr;
        d["mode"] = rt.mode;
        d["sampling"] = sampling ? *sampling : Doc::object();
        d["sensors"] = sensors ? *sensors : Doc::array();
        // Unlike /status, the top-level serial.mode is not consulted here.
        d["serial_mode"] = serial && serial->contains("mode") ? (*serial)["mode"] : Doc("raw_tcp");
        d["config_path"] = rt.full_cfg_path;
    }
    return http::json_response(d);
}

}  // namespace k418::api
