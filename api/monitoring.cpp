/*
 * Answers the requests that change a sensor's alarm levels, azimuth and reference point, list and
 * acknowledge alarms, and draw the communication timeline. The two configuration edits share one
 * path: wait for the edit turn, check that editing is not blocked, change a copy of rt.full_cfg
 * through sensor_entry, then commit it with a callback that reconfigures the monitor. The body is
 * judged before the wait, so a bad request is refused without queuing. The alarm and timeline
 * handlers leave the configuration alone: they work on the monitor's state under rt.guard and
 * write most of their answer after releasing it.
 */
#include "api/monitoring.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "acquisition/sensor_task.hpp"
#include "api/config_edit.hpp"
#include "events/bus.hpp"
#include "ground/config.hpp"
#include "ground/json_writer.hpp"
#include "monitor/alarms.hpp"
#include "monitor/registry.hpp"

namespace k418::api {

namespace {

// Serves only to size the reserve in comms_timeline; a poor estimate costs memory or
// reallocations, not correctness.
constexpr std::size_t kTimelineEntryBytes = 6;  // "0.667," on average, or "null,"

// A JSON number that is finite; booleans and texts are not.
std::optional<double> finite_number(const Doc& body, const char* key) {
    // An absent key, a wrong type and a non-finite value all come back as nothing, so the caller
    // has one refusal for the three cases.
    const Doc* v = config::get_value(body, key);
    if (!v || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

}  // namespace

// Finds the sensor's mapping at serial.sensors, under profiles.<mode> when the document has
// profiles and at its root otherwise, where mode plays no part. A missing level or one of the
// wrong type gives nullptr. The pointer refers into doc: it must not be used once doc has been
// moved or its sensor list changed.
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
    // Items that are not mappings are skipped, and the first entry with the name wins if it
    // appears twice.
    for (auto& e : *sensors) {
        if (!e.is_object()) continue;
        auto it = e.find("name");
        if (it != e.end() && config::scalar_text(*it) == name) return &e;
    }
    return nullptr;
}

namespace {

// How each quantity is named in the refusals.
const char* quantity_label(const std::string& key) {
    // Any key not tested here is labelled as the temperature, so callers must filter keys first;
    // edit_alarm_levels does so with its list of accepted names. A new quantity has to be added in
    // both places.
    if (key == "dx") return "ΔX";
    if (key == "dy") return "ΔY";
    if (key == "resultant") return "résultante";
    if (key == "rate_dx") return "vitesse de ΔX";
    if (key == "rate_dy") return "vitesse de ΔY";
    if (key == "rate_resultant") return "vitesse de la résultante";
    return "température";
}

// Default stream formatting keeps six significant digits (0.1234567 reads 0.123457). That suits
// messages; stored values do not pass through here.
std::string number_text(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// A member that is absent or null (nothing), or a finite JSON number.
// False (and why) for anything else.
bool optional_number(const Doc& parent, const char* key, std::optional<double>& out,
                     const std::string& what, std::string& why) {
    // Cleared first, so that true with an empty out means absent or null: sending null for a
    // member is the same as leaving it out. why is written only on failure.
    out.reset();
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return true;
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
        why = what + " doit être un nombre";
        return false;
    }
    out = it->get<double>();
    return true;
}

// One quantity's levels from the body; nothing when both thresholds are
// empty (the levels are removed), else the mapping to store.
bool is_rate_key(const std::string& key) { return key.rfind("rate_", 0) == 0; }

// A rate's window among those the program keeps (`rate_windows_h`).
std::string windows_text(const std::vector<double>& windows) {
    // The windows 1 and 24 give "1, 24".
    std::string o;
    for (double h : windows) o += (o.empty() ? "" : ", ") + number_text(h);
    return o;
}

// The returned text is a refusal. When nothing is returned, out tells the two accepted outcomes
// apart: empty means remove the levels, a mapping means store it. For example {"alert": 1,
// "alarm": 2, "hysteresis": 0.5} is stored, {"alert": null} removes, and {"hysteresis": 0.5} alone
// is refused.
std::optional<std::string> quantity_levels(const std::string& key, const Doc& v,
                                           const std::vector<double>& rate_windows_h,
                                           std::optional<Doc>& out) {
    out.reset();
    const std::string q = quantity_label(key);
    const bool rate = is_rate_key(key);
    const char* keys_text =
        rate ? "alert, alarm, hysteresis, window_h" : "alert, alarm, hysteresis";
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) return q + " : attendu {" + keys_text + "} ou null pour retirer ses seuils";
    // An unknown key is refused rather than ignored, so a misspelt threshold cannot vanish
    // unnoticed. window_h passes for the rate quantities only, which is why it is always empty
    // further down for the others.
    for (const auto& [k, _] : v.items())
        if (k != "alert" && k != "alarm" && k != "hysteresis" && (!rate || k != "window_h"))
            return q + " : clé inconnue « " + k + " » (clés : " + keys_text + ")";
    std::optional<double> alert, alarm, hysteresis, window_h;
    std::string why;
    // The chain stops at the first bad member, and why then describes that one.
    if (!optional_number(v, "alert", alert, q + " : le seuil d'alerte", why) ||
        !optional_number(v, "alarm", alarm, q + " : le seuil d'alarme", why) ||
        !optional_number(v, "hysteresis", hysteresis, q + " : l'hystérésis", why) ||
        !optional_number(v, "window_h", window_h, q + " : la fenêtre", why))
        return why;
    if (!alert && !alarm) {
        if (hysteresis) return q + " : une hystérésis sans seuil d'alerte ni d'alarme";
        if (window_h) return q + " : une fenêtre sans seuil d'alerte ni d'alarme";
        return std::nullopt;
    }
    // Only a window the program keeps has its slope at hand.
    if (window_h &&
        std::find(rate_windows_h.begin(), rate_windows_h.end(), *window_h) == rate_windows_h.end())
        return q + " : la fenêtre (" + number_text(*window_h) +
               " h) doit être l'une de rate_windows_h (" + windows_text(rate_windows_h) + ")";
    // ΔX, ΔY and the resultant are compared as magnitudes: a threshold of 0
    // or below would hold the level for ever.
    const bool magnitude = key != "temperature";
    // The rates count as magnitudes too. Temperature is signed, so its thresholds may be zero or
    // negative.
    if (magnitude && alert && *alert <= 0)
        return q + " : le seuil d'alerte doit être supérieur à 0 (" + number_text(*alert) + ")";
    if (magnitude && alarm && *alarm <= 0)
        return q + " : le seuil d'alarme doit être supérieur à 0 (" + number_text(*alarm) + ")";
    // Equal thresholds are accepted. NaN cannot slip through these comparisons, because
    // optional_number has already refused non-finite values.
    if (alert && alarm && *alarm < *alert)
        return q + " : le seuil d'alarme (" + number_text(*alarm) +
               ") doit être supérieur ou égal au seuil d'alerte (" + number_text(*alert) + ")";
    if (hysteresis && *hysteresis < 0)
        return q + " : l'hystérésis doit être positive ou nulle (" + number_text(*hysteresis) + ")";
    // A level is left below threshold − hysteresis: for a magnitude, at or
    // below 0 it would never be left.
    const double lowest = alert ? *alert : *alarm;
    // At least one threshold is set by now, and the alarm is not below the alert, so lowest is the
    // smaller of those given. With an alert at 2, a hysteresis of 1.5 lets the level go below 0.5,
    // while 2 would require a magnitude below 0 and is refused.
    if (magnitude && hysteresis && *hysteresis >= lowest)
        return q + " : l'hystérésis (" + number_text(*hysteresis) +
               ") doit être inférieure au plus petit seuil (" + number_text(lowest) +
               "), sinon le niveau ne retomberait jamais";
    // Members that were not given stay absent from the mapping instead of being written with a
    // default.
    Doc m = Doc::object();
    if (alert) m["alert"] = *alert;
    if (alarm) m["alarm"] = *alarm;
    if (hysteresis) m["hysteresis"] = *hysteresis;
    if (window_h) m["window_h"] = *window_h;
    out = std::move(m);
    return std::nullopt;
}

}  // namespace

// Merges the body into the entry, all or nothing: the work is done on a copy that replaces the
// entry at the very end, so a refusal halfway leaves it as it was. Quantities the body does not
// name keep their levels, while a named one has its levels replaced as a whole. Returns the
// refusal, or nothing on success.
std::optional<std::string> edit_alarm_levels(Doc& entry, const Doc& body,
                                             const std::vector<double>& rate_windows_h) {
    if (!body.is_object() || body.empty())
        return "attendu {\"alarms\": {…}, \"azimuth_deg\": …} (au moins l'un des deux)";
    for (const auto& [k, _] : body.items())
        if (k != "alarms" && k != "azimuth_deg")
            return "clé inconnue « " + k + " » (clés : alarms, azimuth_deg)";
    // Everything is checked before the entry changes.
    Doc next = entry;
    // null removes the azimuth. The range is half open: 0 is accepted, and 360, the same
    // direction, is refused.
    if (auto a = body.find("azimuth_deg"); a != body.end()) {
        if (a->is_null()) {
            next.erase("azimuth_deg");
        } else {
            if (!a->is_number() || !std::isfinite(a->get<double>()) || a->get<double>() < 0 ||
                a->get<double>() >= 360)
                return "l'azimut doit être un nombre de degrés, au moins 0 et moins de 360";
            next["azimuth_deg"] = a->get<double>();
        }
    }
    if (auto a = body.find("alarms"); a != body.end()) {
        if (!a->is_object()) return "alarms doit être un objet";
        Doc alarms = Doc::object();
        // Starting from the stored levels is what makes this a merge. A stored value that is not a
        // mapping is dropped in favour of an empty one.
        if (auto it = next.find("alarms"); it != next.end() && it->is_object()) alarms = *it;
        for (const auto& [k, v] : a->items()) {
            if (k == "no_data_periods") {
                if (v.is_null()) {
                    alarms.erase(k);
                    continue;
                }
                // A number written with a decimal point, such as 5.0, is not an integer to the
                // JSON library and is refused.
                if (!v.is_number_integer() || v.get<long long>() < 1 ||
                    v.get<long long>() > 1000000)
                    return "périodes sans données : un nombre entier de 1 à 1000000";
                alarms[k] = v.get<long long>();
                continue;
            }
            if (k != "dx" && k != "dy" && k != "resultant" && k != "temperature" &&
                k != "rate_dx" && k != "rate_dy" && k != "rate_resultant")
                return "alarms : clé inconnue « " + k +
                       " » (clés : dx, dy, resultant, temperature, rate_dx, rate_dy, "
                       "rate_resultant, no_data_periods)";
            std::optional<Doc> levels;
            if (auto why = quantity_levels(k, v, rate_windows_h, levels)) return why;
            // Accepted without levels means removal: the quantity's whole mapping goes, including
            // keys this edit does not know.
            if (!levels) {
                alarms.erase(k);
                continue;
            }
            // Keys of the mapping this edit does not know stay.
            Doc& stored = alarms[k];
            // alarms[k] inserts a null for a quantity not stored before, and a scalar left in its
            // place could not be indexed by key.
            if (!stored.is_object()) stored = Doc::object();
            // The known keys go before the new ones are copied, so that old thresholds do not
            // linger: with {alert: 1, alarm: 2} stored, a body of {alarm: 3} leaves only the
            // alarm.
            for (const char* key : {"alert", "alarm", "hysteresis", "window_h"}) stored.erase(key);
            for (const auto& [lk, lv] : levels->items()) stored[lk] = lv;
        }
        // Removing the last level also removes the alarms key, so no empty mapping is left in the
        // entry.
        if (alarms.empty())
            next.erase("alarms");
        else
            next["alarms"] = std::move(alarms);
    }
    entry = std::move(next);
    return std::nullopt;
}

// Refuses with 400 for a bad body and 404 for a sensor without a configuration entry. On success
// it answers with the levels and azimuth as committed.
LOOP_ONLY asio::awaitable<http::Response> sensor_alarm_levels(Runtime& rt, http::Request& req) {
    const std::string name = req.params["name"];
    {
        // Checked on a copy first: a refused body never waits for the turn.
        Doc probe = Doc::object();
        // An empty entry is enough here, since the verdict depends on the body and the rate
        // windows. The check is repeated on the real entry because the configuration, and with it
        // the windows, may change while this request waits.
        if (auto why = edit_alarm_levels(probe, req.body, monitor::rate_windows_of(&rt.full_cfg)))
            co_return http::refuse(400, *why);
    }
    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);
    // Copied after the wait, not before: an earlier copy could miss an edit committed in the
    // meantime and undo it.
    Doc doc = rt.full_cfg;
    Doc* entry = sensor_entry(doc, rt.mode, name);
    if (!entry) co_return http::refuse(404, "capteur absent de la configuration: " + name);
    if (auto why = edit_alarm_levels(*entry, req.body, monitor::rate_windows_of(&doc)))
        co_return http::refuse(400, *why);
    // entry points into doc, which is moved into the commit below, so the answer needs a copy of
    // its own.
    const Doc stored = *entry;
    // The monitor reads the entry again at the sensor's next slot; alarm
    // states and acknowledgements stay, and are evaluated on the new levels.
    auto reconfigure = [&rt, name] { monitor::reconfigure(rt, name); };
    if (auto err = co_await commit_config(rt, turn, std::move(doc), reconfigure))
        co_return write_failed(*err);

    Doc d = Doc::object();
    d["ok"] = true;
    d["levels"] = monitor::levels_json(monitor::settings_of(&stored, &rt.full_cfg));
    // The test comes first because stored is const, and indexing a const document with a missing
    // key is not allowed.
    d["azimuth_deg"] = stored.contains("azimuth_deg") ? stored["azimuth_deg"] : Doc(nullptr);
    co_return http::json_response(d);
}

// Takes one of three forms, in this order of precedence: clear set to true removes the reference,
// x and y give it outright, and otherwise the mean of the last n readings becomes the reference. A
// sensor missing from the index is a 404; one that is indexed but has no configuration entry is a
// 409.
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
        // Either key alone selects this form, so a body with x but no y is refused instead of
        // falling through to the mean.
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
        // With fewer readings than asked, the mean is taken over those there are: 8 buffered and n
        // at 10 gives a count of 8. The count is at least 1, since the buffer is not empty and n
        // is at least 1, so the divisions below are defined.
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), buf.size());
        double sx = 0, sy = 0;
        // Covers the last count entries: with 50 buffered and a count of 10, indexes 40 to 49.
        for (std::size_t i = buf.size() - count; i < buf.size(); ++i) {
            sx += buf.at(i).x;
            sy += buf.at(i).y;
        }
        ref = Doc::object();
        ref["x"] = sx / static_cast<double>(count);
        ref["y"] = sy / static_cast<double>(count);
        ref["n"] = count;
    }
    // Stamped before the wait for the turn, so the time is that of the values and not of the
    // write.
    if (ref.is_object()) ref["at"] = iso_timestamp(now_epoch(), rt.tz);

    // ref holds plain copies of the numbers, so nothing read from the buffer has to stay valid
    // across this suspension.
    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);
    Doc doc = rt.full_cfg;
    Doc* entry = sensor_entry(doc, rt.mode, name);
    if (!entry) co_return http::refuse(409, "capteur absent de la configuration: " + name);
    if (ref.is_null()) {
        entry->erase("reference");
    } else {
        // n is left out of the configuration; it appears only in the answer, to tell how many
        // readings were averaged.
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
    // null after a removal.
    d["reference"] = std::move(ref);
    co_return http::json_response(d);
}

// The lock covers building the list; turning it into text happens after its release.
http::Response alarms_list(Runtime& rt, http::Request&) {
    Doc d = Doc::object();
    {
        ReadLock lk(rt.guard);
        d["alarms"] = monitor::active_alarms(rt);
    }
    return http::json_response(d);
}

// An unknown quantity and a quantity without an active alarm both leave st empty and get the same
// 404. Past that test st is set, which implies that q is too, so both can be dereferenced.
LOOP_ONLY http::Response alarm_ack(Runtime& rt, http::Request& req) {
    const std::string sensor = req.params["sensor"];
    const std::string qname = req.params["quantity"];
    auto q = monitor::quantity_of(qname);
    std::optional<monitor::AlarmState> st;
    if (q) {
        // The acknowledgement and its hand-over to the outputs share one write lock, so the state
        // cannot change between them. The event for the pages is published after the lock is
        // released.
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

// Gathers the ratios under the read lock, then writes the JSON from those copies without it.
http::Response comms_timeline(Runtime& rt, http::Request&) {
    const double bucket = monitor::kCommsBucketS;
    double now = 0, wall = 0, since = 0;
    std::vector<std::pair<std::string, std::vector<std::optional<monitor::CommsWindow::Ratio>>>>
        rows;
    {
        ReadLock lk(rt.guard);
        // The two clocks are read together because start_ts below rests on the offset between
        // them.
        now = now_mono();
        wall = now_epoch();
        // Without a monitor the counters are dated from now.
        since = rt.monitor ? rt.monitor->started_ts : wall;
        // The sensors of /status, in its order: those acquired and those
        // with a buffer, by name.
        std::vector<std::string> names = rt.sensor_index.sorted_keys();
        if (rt.buffers) {
            std::vector<std::string> more = rt.buffers->sorted_keys();
            std::vector<std::string> all;
            // set_union needs both lists sorted, which sorted_keys provides, and writes a name
            // found in both once.
            std::set_union(names.begin(), names.end(), more.begin(), more.end(),
                           std::back_inserter(all));
            names = std::move(all);
        }
        rows.reserve(names.size());
        for (auto& name : names) {
            // The name is used here before the next line moves it away.
            auto ratios = monitor::comms_timeline(rt, name, now);
            rows.emplace_back(std::move(name), std::move(ratios));
        }
    }
    // The oldest bucket shown, the current one being the last: if there were 4 buckets and the
    // current one were 100, this would be 97. The cast keeps the subtraction signed.
    const long long first =
        monitor::bucket_of(now) - static_cast<long long>(monitor::kCommsBuckets) + 1;
    // Whole seconds are written as integers (300, not 300.0).
    auto number = [](json::Writer& w, double v) -> json::Writer& {
        // The bound lies just under 2^53, up to which a double holds whole numbers exactly, and it
        // keeps infinities and values too large for the cast out of it.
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
        // A bucket without a ratio is written as null rather than skipped, so that position i
        // still stands for start_ts + i * bucket_s, here and in the stopped array.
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
