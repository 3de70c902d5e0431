#include "api/monitoring.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "acquisition/sensor_task.hpp"
#include "api/config_edit.hpp"
#include "events/bus.hpp"
#include "ground/config.hpp"
#include "ground/json_writer.hpp"
#include "monitor/registry.hpp"

namespace k418::api {

namespace {

constexpr std::size_t kTimelineEntryBytes = 6;  // "0.667," on average, or "null,"

// A JSON number that is finite; booleans and texts are not.
std::optional<double> finite_number(const Doc& body, const char* key) {
    const Doc* v = config::get_value(body, key);
    if (!v || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

}  // namespace

Doc* sensor_entry(Doc& doc, const std::string& mode, const std::string& name) {
    Doc* target = &doc;
    if (config::has_profiles(doc)) {
        auto p = doc.find("profiles");
        if (p == doc.end() || !p->is_object()) return nullptr;
        auto m = p->find(mode);
        if (m == p->end() || !m->is_object()) return nullptr;
        target = &*m;
    }
    auto serial = target->find("serial");
    if (serial == target->end() || !serial->is_object()) return nullptr;
    auto sensors = serial->find("sensors");
    if (sensors == serial->end() || !sensors->is_array()) return nullptr;
    for (auto& e : *sensors) {
        if (!e.is_object()) continue;
        auto it = e.find("name");
        if (it != e.end() && config::scalar_text(*it) == name) return &e;
    }
    return nullptr;
}

LOOP_ONLY asio::awaitable<http::Response> sensor_reference(Runtime& rt, http::Request& req) {
    const std::string name = req.params["name"];
    const auto* t = rt.sensor_index.find(name);
    if (!t || !*t) co_return http::refuse(404, "capteur inconnu: " + name);
    const Doc& body = req.body;

    Doc ref = nullptr;
    const Doc* clear = config::get_value(body, "clear");
    if (clear && clear->is_boolean() && clear->get<bool>()) {
        // ref stays null: the reference is removed.
    } else if (config::get_value(body, "x") || config::get_value(body, "y")) {
        auto x = finite_number(body, "x");
        auto y = finite_number(body, "y");
        if (!x || !y) co_return http::refuse(400, "x et y doivent être des nombres finis");
        ref = Doc::object();
        ref["x"] = *x;
        ref["y"] = *y;
    } else {
        long long n = 10;
        if (const Doc* v = config::get_value(body, "n")) {
            if (!v->is_number_integer() || v->get<long long>() < 1)
                co_return http::refuse(400, "n doit être un entier supérieur ou égal à 1");
            n = v->get<long long>();
        }
        const RingBuffer& buf = *(*t)->buffer;
        if (buf.empty()) co_return http::refuse(409, "aucune lecture pour " + name);
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), buf.size());
        double sx = 0, sy = 0;
        for (std::size_t i = buf.size() - count; i < buf.size(); ++i) {
            sx += buf.at(i).x;
            sy += buf.at(i).y;
        }
        ref = Doc::object();
        ref["x"] = sx / static_cast<double>(count);
        ref["y"] = sy / static_cast<double>(count);
        ref["n"] = count;
    }
    if (ref.is_object()) ref["at"] = iso_timestamp(now_epoch(), rt.tz);

    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.full_cfg_path)) co_return write_failed(*why);
    Doc doc = rt.full_cfg;
    Doc* entry = sensor_entry(doc, rt.mode, name);
    if (!entry) co_return http::refuse(409, "capteur absent de la configuration: " + name);
    if (ref.is_null()) {
        entry->erase("reference");
    } else {
        Doc stored = Doc::object();
        stored["x"] = ref["x"];
        stored["y"] = ref["y"];
        stored["at"] = ref["at"];
        (*entry)["reference"] = std::move(stored);
    }
    // The reference in force follows the file: a refused write keeps the old one.
    auto reconfigure = [&rt, name] { monitor::reconfigure(rt, name); };
    if (auto err = co_await commit_config(rt, turn, std::move(doc), reconfigure))
        co_return write_failed(*err);

    Doc d = Doc::object();
    d["ok"] = true;
    d["reference"] = std::move(ref);
    co_return http::json_response(d);
}

http::Response alarms_list(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    {
        ReadLock lk(rt.guard);
        d["alarms"] = monitor::active_alarms(rt);
    }
    return http::json_response(d);
}

LOOP_ONLY http::Response alarm_ack(Runtime& rt, http::Request& req) {
    const std::string sensor = req.params["sensor"];
    const std::string qname = req.params["quantity"];
    auto q = monitor::quantity_of(qname);
    std::optional<monitor::AlarmState> st;
    if (q) {
        WriteLock lk(rt.guard);
        st = monitor::acknowledge(rt, sensor, *q, req.peer);
        if (st && rt.outputs) rt.outputs->alarm(sensor, monitor::alarm_json(rt, sensor, *q, *st));
    }
    if (!st) return http::refuse(404, "aucune alarme active: " + sensor + "/" + qname);
    sse_publish(rt, "alarm", monitor::alarm_json(rt, sensor, *q, *st));
    Doc d = Doc::object();
    d["ok"] = true;
    d["alarm"] = monitor::alarm_json(rt, sensor, *q, *st);
    return http::json_response(d);
}

http::Response comms_timeline(Runtime& rt, http::Request&) {
    const double bucket = monitor::kCommsBucketS;
    double now = 0, wall = 0, since = 0;
    std::vector<std::pair<std::string, std::vector<std::optional<monitor::CommsWindow::Ratio>>>>
        rows;
    {
        ReadLock lk(rt.guard);
        now = now_mono();
        wall = now_epoch();
        since = rt.monitor ? rt.monitor->started_ts : wall;
        // The sensors of /status, in its order: those acquired and those
        // with a buffer, by name.
        std::vector<std::string> names = rt.sensor_index.sorted_keys();
        if (rt.buffers) {
            std::vector<std::string> more = rt.buffers->sorted_keys();
            std::vector<std::string> all;
            std::set_union(names.begin(), names.end(), more.begin(), more.end(),
                           std::back_inserter(all));
            names = std::move(all);
        }
        rows.reserve(names.size());
        for (auto& name : names) {
            auto ratios = monitor::comms_timeline(rt, name, now);
            rows.emplace_back(std::move(name), std::move(ratios));
        }
    }
    const long long first =
        monitor::bucket_of(now) - static_cast<long long>(monitor::kCommsBuckets) + 1;
    // Whole seconds are written as integers (300, not 300.0).
    auto number = [](json::Writer& w, double v) -> json::Writer& {
        if (v == std::floor(v) && std::fabs(v) < 9e15) return w.value(static_cast<long long>(v));
        return w.value(v);
    };
    std::string out;
    out.reserve(256 + rows.size() * (kTimelineEntryBytes * monitor::kCommsBuckets));
    json::Writer w(out);
    w.begin_object();
    number(w.key("bucket_s"), bucket);
    // The buckets lie on the monotonic clock; the page places them on the
    // wall clock of now.
    number(w.key("start_ts"), wall - (now - static_cast<double>(first) * bucket));
    w.key("sensors").begin_array();
    for (const auto& [name, ratios] : rows) {
        w.begin_object();
        w.member("name", name);
        w.key("buckets").begin_array();
        for (const auto& r : ratios) r ? w.value(r->readings) : w.value(nullptr);
        w.end_array();
        w.key("stopped").begin_array();
        for (const auto& r : ratios) r ? w.value(r->stopped) : w.value(nullptr);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    number(w.key("counters_since_ts"), since);
    w.end_object();
    return http::json_text_response(std::move(out));
}

}  // namespace k418::api
