#include "api/status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "acquisition/sensor_task.hpp"
#include "ground/config.hpp"
#include "ground/diag_log.hpp"
#include "ground/json_writer.hpp"
#include "ground/platform.hpp"
#include "ground/timeutil.hpp"
#include "influx/writer.hpp"
#include "monitor/registry.hpp"
#include "notify/notifier.hpp"
#include "publish/outputs.hpp"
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

// The members profile_serial_mode and profile_sensors_cfg: the profile's
// serial mode as stored, else the top level's, else "raw_tcp", and the
// profile's sensor list. Read in place (the profile is not copied, as
// config::resolve_profile would); throws on a document of the wrong shape
// where resolve_profile does.
void write_profile_serial(json::Writer& w, const Doc& doc, const std::string& mode) {
    const Doc* serial = nullptr;
    if (!doc.is_object()) throw config::ShapeError("the document is not a mapping");
    if (config::has_profiles(doc)) {
        const Doc* profiles = config::get_map(doc, "profiles");
        const Doc* p = profiles ? config::get_value(*profiles, mode) : nullptr;
        if (p && !p->is_object())
            throw config::ShapeError("profile '" + mode + "' is not a mapping");
        if (p) serial = config::get_map(*p, "serial");
    } else {
        serial = config::get_map(doc, "serial");
    }
    w.key("profile_serial_mode");
    if (const Doc* applied = config::applied_serial_mode(doc, serial))
        w.value(*applied);
    else
        w.value("raw_tcp");
    const Doc* list = serial ? config::get_list(*serial, "sensors") : nullptr;
    w.key("profile_sensors_cfg");
    if (list)
        w.value(*list);
    else
        w.begin_array().end_array();
}

// One sensor's values, copied under the guard.
struct SensorView {
    std::string name;
    Doc addr;
    std::size_t points = 0;
    std::optional<double> newest_t;
    bool has_task = false;
    bool running = false;
    // Fed by the internal generator.
    bool synthetic = false;
    const char* source = nullptr;  // SensorTask::source(): a static text or null
    std::string last_raw;          // already cut
    std::optional<std::string> last_error;
    std::optional<double> last_seen_ts;
    Doc monitor;  // reference and alarms, members after the others
    Doc levels;   // alarm levels, after source
};

}  // namespace

double DiskFree::gb(const std::string& path) {
    // Asked on every /status; the volume is asked at most once a second.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(m_);
    if (!asked_ || now - *asked_ >= std::chrono::seconds(1) || path_ != path) {
        gb_ = disk_free_gb(path);
        path_ = path;
        asked_ = now;
    }
    return gb_;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(platform::path_from_utf8(path), ec) && !ec;
}

double disk_free_gb(const std::string& path) {
    std::error_code ec;
    fs::space_info si = fs::space(platform::path_from_utf8(path), ec);
    if (ec || si.available == static_cast<std::uintmax_t>(-1)) return -1.0;
    return std::round(static_cast<double>(si.available) / 1073741824.0 * 10.0) / 10.0;
}

// What /status shows of the state, copied under the guard, and the figures
// kept beside it that change without the guard (the logger's writer, the
// publisher, the log folder). Answers are written from the latest view: a view is
// used while no writer released the guard since it was copied (so the loop's
// changes show at once) and for kViewLife at most (the rest). The loop thus
// meets a reader on the guard only when a view is being copied, at most
// once per change and per kViewLife, however many requests come.
struct StatusView {
    std::uint64_t writes = 0;
    std::chrono::steady_clock::time_point taken;
    std::string version, mode, cfg_path;
    double period = 0;
    std::string profile_part;
    std::vector<SensorView> views;
    std::optional<RecordingState> recording;
    Doc publisher;
    Doc notify;
    Doc influx;
    std::optional<std::string> log_folder;
    std::string logging_dir;  // where the rows go: its volume is the one that fills
    // The file being written as the operating system names it: the logger
    // keeps the configured, possibly relative, text.
    std::string recording_path;
    int utc_offset_s = 0;
    std::optional<ConfigError> config_error;
    bool cfg_exists = false;

    // The answer written once per view: every member but those that change
    // with the instant of the request (disk_free_gb, and each sensor's
    // last_age_s and online), whose places are holes filled per request.
    std::string body;
    std::vector<std::size_t>
        holes;  // offsets in body: disk_free_gb, then age and online per sensor
};

namespace {

constexpr auto kViewLife = std::chrono::milliseconds(10);
constexpr std::int64_t kPresenceLife_ns = 1'000'000'000;

void write_body(StatusView& sv);

std::shared_ptr<const StatusView> take_view(Runtime& rt) {
    auto v = std::make_shared<StatusView>();
    v->taken = std::chrono::steady_clock::now();
    {
        ReadLock lk(rt.guard);
        v->writes = rt.guard.writes();
        if (rt.tab_logger) {
            v->recording = rt.tab_logger->recording();
            v->logging_dir = rt.tab_logger->base_dir;
        }
        v->version = rt.app_version;
        v->utc_offset_s = rt.tz.offset_s;
        v->mode = rt.mode;
        v->period = rt.period_s;
        v->cfg_path = rt.full_cfg_path;
        v->config_error = rt.config_error;
        try {
            json::Writer pw(v->profile_part);
            write_profile_serial(pw, rt.full_cfg, rt.mode);
        } catch (const config::ShapeError&) {
            // Left out of the answer; the shape is reported where the document is
            // read, not once per view.
            v->profile_part.clear();
        } catch (const nlohmann::json::exception&) {
            v->profile_part.clear();  // as above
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

        auto& views = v->views;
        views.reserve(names.size());
        for (const auto& name : names) {
            SensorView sv;
            sv.name = name;
            if (const Doc* a = rt.sensor_addr.find(name)) sv.addr = *a;
            if (rt.buffers)
                if (const auto* b = rt.buffers->find(name); b && *b) {
                    sv.points = (*b)->size();
                    if (!(*b)->empty()) sv.newest_t = (*b)->back().t;
                }
            if (const auto* t = rt.sensor_index.find(name); t && *t) {
                const SensorTask& task = **t;
                sv.has_task = true;
                sv.running = task.running;
                sv.synthetic = task.uses_generator() && !task.not_started;
                sv.source = task.source();
                sv.last_raw = cut_code_points(task.last_raw, kRawCut);
                sv.last_error = task.last_error;
                sv.last_seen_ts = task.last_seen_ts;
            }
            sv.monitor = monitor::status_members(rt, name);
            sv.levels = monitor::level_members(rt, name);
            views.push_back(std::move(sv));
        }
    }
    // Off the guard: the path is the logger's text made absolute (a system call).
    if (v->recording && !v->recording->file.empty()) {
        std::error_code ec;
        fs::path p = fs::absolute(platform::path_from_utf8(v->recording->file), ec);
        if (!ec) v->recording_path = platform::path_to_utf8(p.lexically_normal().make_preferred());
    }
    v->publisher = publish::publisher_status(rt);
    v->notify = notify::status_json(rt);
    v->influx = influx::status_json(rt);
    if (fs::path log = diag_log_path(); !log.empty())
        v->log_folder = platform::path_to_utf8(log.parent_path());
    // The file's existence as the state knows it, looked at again when a
    // second old (by the first view after that second).
    const std::int64_t now_ns = v->taken.time_since_epoch().count();
    if (now_ns - rt.cfg_presence.checked_ns.load() >= kPresenceLife_ns)
        rt.cfg_presence.set(file_exists(v->cfg_path));
    v->cfg_exists = rt.cfg_presence.exists.load();
    write_body(*v);
    return v;
}

void write_body(StatusView& sv) {
    const std::vector<SensorView>& views = sv.views;
    const double period = sv.period;
    std::string& out = sv.body;
    // A hole: the member's name is written, its value is not.
    auto hole = [&](json::Writer& w, std::string_view key) {
        w.key(key);
        sv.holes.push_back(out.size());
        w.raw("");
    };
    out.reserve(1024 + 512 * views.size());
    sv.holes.reserve(1 + 2 * views.size());
    json::Writer w(out);
    w.begin_object();
    w.member("version", sv.version);
    w.member("mode", sv.mode);
    w.member("period_s", period);
    w.member("samples_per_hour", samples_per_hour(period));
    hole(w, "disk_free_gb");
    w.key("sensors").begin_array();
    for (const auto& v : views) {
        w.begin_object();
        w.member("name", v.name);
        w.member("addr", v.addr);
        w.member("points", static_cast<unsigned long long>(v.points));
        hole(w, "last_age_s");
        hole(w, "online");
        if (v.has_task) {
            w.member("running", v.running);
            if (v.last_raw.empty())
                w.member("last_raw", nullptr);
            else
                w.member("last_raw", v.last_raw);
            w.member("last_error", v.last_error);
            w.member("last_seen_ts", v.last_seen_ts);
        } else {
            for (const char* k : {"running", "last_raw", "last_error", "last_seen_ts"})
                w.member(k, nullptr);
        }
        w.member("synthetic", v.synthetic);
        for (const auto& [k, m] : v.monitor.items()) w.member(k, m);
        w.key("source");
        if (v.source)
            w.value(std::string_view(v.source));
        else
            w.value(nullptr);
        w.member("levels", v.levels);
        w.end_object();
    }
    w.end_array();
    w.key("config").begin_object();
    w.member("path", sv.cfg_path);
    w.member("exists", sv.cfg_exists);
    w.end_object();
    if (sv.profile_part.empty())
        w.member("profile_serial_mode", nullptr)
            .key("profile_sensors_cfg")
            .begin_array()
            .end_array();
    else
        w.raw(sv.profile_part);
    // The logger's writer: whether rows are waiting for the file, and why.
    w.key("recording");
    if (sv.recording) {
        const RecordingState& r = *sv.recording;
        w.begin_object();
        w.member("held_up", r.held_up);
        w.member("held_up_since_ts", r.held_up_since);
        if (r.held_up)
            w.member("reason", r.reason);
        else
            w.member("reason", nullptr);
        w.member("rows_queued", r.rows_queued);
        w.member("rows_written", r.rows_written);
        w.member("rows_dropped", r.rows_dropped);
        w.member("queue_capacity", r.queue_capacity);
        w.member("file", r.file);
        w.member("path", sv.recording_path);
        w.end_object();
    } else {
        w.value(nullptr);
    }
    // How much history the buffers keep at this period: 24 h, or less where
    // the cap on points per sensor applies (periods below 0.1 s).
    w.member("history_capacity", static_cast<unsigned long long>(RingBuffer::capacity_for(period)));
    w.member("history_max_points", static_cast<unsigned long long>(kMaxHistoryPoints));
    w.member("publisher", sv.publisher);
    // Where the log files went: beside the program, or the user's own folder
    // when the program folder cannot be written.
    w.member("log_folder", sv.log_folder);
    // The program's own version; `version` above is the configuration's text.
    w.member("program_version", std::string_view(K418_PROGRAM_VERSION));
    // The zone of every time stamp the program writes, so the page shows
    // its times in that zone whatever the browser's.
    w.member("utc_offset_s", sv.utc_offset_s);
    // A file that exists and was not read: acquisition and recording stopped.
    w.key("config_error");
    if (const auto& e = sv.config_error) {
        w.begin_object();
        w.member("path", e->path);
        w.member("message", e->message);
        w.member("line", e->line);
        w.member("column", e->column);
        w.end_object();
    } else {
        w.value(nullptr);
    }
    // Alarm changes sent to people (the `notify` section's outbox).
    w.member("notify", sv.notify);
    // Readings and alarm changes to InfluxDB (the `influx` section's outbox).
    w.member("influx", sv.influx);
    w.end_object();
}

}  // namespace

std::shared_ptr<const StatusView> StatusCache::view(Runtime& rt) {
    auto usable = [&]() -> std::shared_ptr<const StatusView> {
        std::shared_ptr<const StatusView> v;
        {
            std::lock_guard lk(m_);
            v = latest_;
        }
        if (v && v->writes == rt.guard.writes() &&
            std::chrono::steady_clock::now() - v->taken < kViewLife)
            return v;
        return nullptr;
    };
    if (auto v = usable()) return v;
    // One view is taken at a time; the other workers wait for it here, off
    // the guard, and answer from it. A reader inside the guard may be
    // preempted (the workers run niced), and the loop waits for every reader
    // inside: one, not one per worker.
    std::lock_guard one(taking_);
    if (auto v = usable()) return v;
    auto v = take_view(rt);
    std::lock_guard lk(m_);
    latest_ = v;
    return v;
}

http::Response status(Runtime& rt, StatusCache& cache, http::Request& req) {
    std::shared_ptr<const StatusView> view = cache.view(rt);
    const StatusView& sv = *view;
    const double now = now_epoch();
    std::string out = std::move(req.buffer);
    out.clear();
    out.reserve(sv.body.size() + 32 * sv.holes.size() + 32);
    std::size_t at = 0;
    auto fill = [&](std::size_t hole, auto value) {
        out.append(sv.body, at, sv.holes[hole] - at);
        json::Writer(out).value(value);
        at = sv.holes[hole];
    };
    fill(0, cache.disk.gb(sv.logging_dir.empty() ? "." : sv.logging_dir));
    for (std::size_t i = 0; i < sv.views.size(); ++i) {
        std::optional<double> age;
        if (const auto& t = sv.views[i].newest_t) age = std::max(0.0, now - *t);
        fill(1 + 2 * i, age);
        fill(2 + 2 * i, age.has_value() && *age < 2.0 * sv.period);
    }
    // The body up to its closing brace; then what depends on who asks.
    out.append(sv.body, at, sv.body.size() - 1 - at);
    // With logins configured: who asks (the signed-in user or token), its
    // role. Absent without them, as before they existed.
    if (req.logins) {
        out += ",\"access\":";
        json::Writer w(out);
        w.begin_object();
        w.member("enabled", req.logins);
        w.key("user");
        if (req.caller.empty())
            w.value(nullptr);
        else
            w.value(req.caller);
        w.key("role");
        if (req.caller_role.empty())
            w.value(nullptr);
        else
            w.value(req.caller_role);
        w.end_object();
    }
    out += '}';
    return http::json_text_response(std::move(out));
}

http::Response get_mode(Runtime& rt, http::Request&) {
    std::string out;
    json::Writer w(out);
    ReadLock lk(rt.guard);
    w.begin_object().member("mode", rt.mode).end_object();
    lk.unlock();
    return http::json_text_response(std::move(out));
}

http::Response raw_latest(Runtime& rt, http::Request&) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    {
        ReadLock lk(rt.guard);
        for (const auto& [name, task] : rt.sensor_index)
            w.member(name, task ? std::string_view(task->last_raw) : std::string_view());
    }
    w.end_object();
    return http::json_text_response(std::move(out));
}

http::Response debug_config(Runtime& rt, http::Request&) {
    std::string out;
    json::Writer w(out);
    {
        ReadLock lk(rt.guard);
        w.begin_object();
        w.member("mode", rt.mode);
        w.member("profile", config::resolve_profile(rt.full_cfg, rt.mode));
        w.member("config_path", rt.full_cfg_path);
        w.end_object();
    }
    return http::json_text_response(std::move(out));
}

http::Response debug_runtime(Runtime& rt, http::Request&) {
    std::string out;
    json::Writer w(out);
    auto names = [&](const std::vector<std::string>& v) {
        w.begin_array();
        for (const auto& n : v) w.value(n);
        w.end_array();
    };
    {
        ReadLock lk(rt.guard);
        w.begin_object();
        w.key("sensor_index");
        names(rt.sensor_index.sorted_keys());
        w.key("buffers");
        names(rt.buffers ? rt.buffers->sorted_keys() : std::vector<std::string>{});
        w.member("period_s", rt.period_s);
        w.member("mode", rt.mode);
        w.end_object();
    }
    return http::json_text_response(std::move(out));
}

http::Response cfg_current(Runtime& rt, http::Request&) {
    std::string out;
    json::Writer w(out);
    {
        ReadLock lk(rt.guard);
        Doc profile = config::resolve_profile(rt.full_cfg, rt.mode);
        const Doc* sampling = config::get_map(profile, "sampling");
        const Doc* serial = config::get_map(profile, "serial");
        const Doc* sensors = config::sensor_list(profile);
        w.begin_object();
        w.member("mode", rt.mode);
        w.key("sampling");
        if (sampling)
            w.value(*sampling);
        else
            w.begin_object().end_object();
        w.key("sensors");
        if (sensors)
            w.value(*sensors);
        else
            w.begin_array().end_array();
        // Unlike /status, the top-level serial.mode is not consulted here.
        w.key("serial_mode");
        if (serial && serial->contains("mode"))
            w.value((*serial)["mode"]);
        else
            w.value("raw_tcp");
        w.member("config_path", rt.full_cfg_path);
        w.end_object();
    }
    return http::json_text_response(std::move(out));
}

}  // namespace k418::api
