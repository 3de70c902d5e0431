#include "api/control.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "acquisition/manager.hpp"
#include "acquisition/protocol.hpp"
#include "acquisition/sensor_task.hpp"
#include "acquisition/sim_starter.hpp"
#include "api/config_edit.hpp"
#include "api/status.hpp"
#include "events/bus.hpp"
#include "ground/config.hpp"
#include "monitor/registry.hpp"
#include "recording/tabular_logger.hpp"
#include "text/sensor_name.hpp"

namespace k418::api {

namespace {

constexpr const char* kBlanks = " \t\n\r\f\v";

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// A body member as trimmed text; missing or null is empty.
std::string text_member(const Doc& body, const char* key) {
    const Doc* v = config::get_value(body, key);
    return v ? trim(config::scalar_text(*v)) : "";
}

// parent[key] as a mapping, created when missing or null.
Doc& ensure_map(Doc& parent, const std::string& key) {
    if (!parent.is_object()) throw config::ShapeError("expected a mapping holding '" + key + "'");
    Doc& v = parent[key];
    if (v.is_null()) v = Doc::object();
    if (!v.is_object()) throw config::ShapeError("'" + key + "' is not a mapping");
    return v;
}

Doc& ensure_list(Doc& parent, const std::string& key) {
    if (!parent.is_object()) throw config::ShapeError("expected a mapping holding '" + key + "'");
    Doc& v = parent[key];
    if (v.is_null()) v = Doc::array();
    if (!v.is_array()) throw config::ShapeError("'" + key + "' is not a list");
    return v;
}

// What a restart needs, read from the document before anything changes.
// The serial mode is the configured one: a TCP address is polled over TCP
// (normally against the simulator program). An edit keeps the source of the
// start it replaces, so a sim profile that a start in mode "sim" put on the
// internal generator stays there.
RestartPlan plan_restart(const Runtime& rt, const Doc& doc, Doc profile) {
    rt.guard.on_loop();
    RestartPlan p;
    p.serial_mode = rt.mode == "sim" && rt.sim_on_generator
                        ? std::string("sim")
                        : config::configured_serial_mode(doc, profile);
    p.logging_dir = config::logging_directory(doc);
    p.profile = std::move(profile);
    return p;
}

// The logging settings a start would read, of the kinds it needs.
std::optional<std::string> logging_problem(const Doc& doc) {
    const Doc* logging = config::get_map(doc, "logging");
    if (!logging) return std::nullopt;
    if (const Doc* d = config::get_value(*logging, "directory"); d && d->is_structured())
        return "logging.directory is not a text";
    // The start-up's own rule: what it would refuse is no target either.
    for (const config::NumberKey* key : {&config::kSkewTolKey, &config::kFlushMarginKey}) {
        std::string why;
        if (!config::number_in_range(*key, config::get_value(*logging, key->key), &why) &&
            !why.empty())
            return "logging." + why;
    }
    return std::nullopt;
}

// The whole target of a restart checked before anything is stopped or
// written: the profile's entries and sections, the logging settings, and
// what the plan reads. The plan, or the reason for refusing.
struct Checked {
    std::optional<RestartPlan> plan;
    std::string problem;
};
Checked check_target(const Runtime& rt, const Doc& doc, const Doc& profile) {
    Checked c;
    try {
        if (auto p = profile_problem(profile)) {
            c.problem = *p;
        } else if (auto l = logging_problem(doc)) {
            c.problem = *l;
        } else {
            c.plan = plan_restart(rt, doc, profile);
        }
    } catch (const config::ShapeError& e) {
        c.problem = e.what();
    }
    return c;
}
// The target of an edit: the document's profile for the mode, checked.
Checked check_target(const Runtime& rt, const Doc& doc, const std::string& mode) {
    try {
        return check_target(rt, doc, config::resolve_profile(doc, mode));
    } catch (const config::ShapeError& e) {
        return {std::nullopt, e.what()};
    }
}

http::Response refused_target(const std::string& problem) {
    return http::refuse(400, "configuration refusée: " + problem);
}

std::shared_ptr<SensorTask> find_task(Runtime& rt, const std::string& name) {
    rt.guard.on_loop();
    const auto* t = rt.sensor_index.find(name);
    return t ? *t : nullptr;
}

http::Response unknown_sensor(const std::string& name) {
    return http::refuse(404, "capteur inconnu: " + name);
}

http::Response set_running(Runtime& rt, http::Request& req, bool running) {
    const std::string name = req.params["name"];
    auto task = find_task(rt, name);
    if (!task) return unknown_sensor(name);
    if (task->not_started) return http::refuse(409, "capteur non démarré : " + *task->not_started);
    {
        WriteLock lk(rt.guard);
        task->running = running;
    }
    Doc d = Doc::object();
    d["ok"] = true;
    d["running"] = running;
    return http::json_response(d);
}

// Whenever the sim profile polls local TCP addresses, the simulator is
// started as a switch to "sim" does (it returns at once when it runs).
asio::awaitable<void> start_simulator_if_polled(Runtime& rt) {
    rt.guard.on_loop();
    if (rt.mode != "sim") co_return;
    bool polled = false;
    for (const auto& [name, task] : rt.sensor_index) {
        const char* source = task ? task->source() : nullptr;
        polled = polled || (source && std::string_view(source) == "simulator");
    }
    if (!polled) co_return;
    auto start_simulator = [] { start_sensor_simulator_once(); };
    co_await off_loop(start_simulator);
}

// What the sensor route refuses of a posted entry beyond its name: a format
// outside the table (stored in upper case otherwise), and in the real
// profile an address that is not host:port. The refusal, or nothing.
std::optional<std::string> sensor_entry_problem(const Runtime& rt, const std::string& address,
                                                std::string& format, const Doc* existing) {
    rt.guard.on_loop();
    if (!format.empty()) {
        auto f = format_keyword(format);
        if (!f) return "format inconnu : " + format + " (formats : " + formats_text() + ")";
        format = *f;
    } else if (!existing) {
        return "format requis pour un nouveau capteur (formats : " + formats_text() + ")";
    }
    // An existing entry given no address keeps its own, as it is.
    if (rt.mode != "sim" && (!address.empty() || !existing))
        if (auto why = real_address_problem(Doc(address))) return why;
    return std::nullopt;
}

// A sensor posted to /config/sensor, its members trimmed.
struct PostedSensor {
    std::string name, address, format;
};

// Reads the posted members into out, or the refusal of a body whose name is
// missing, not a text or not a valid name, or whose address or format is a
// list or a mapping.
std::optional<http::Response> read_posted_sensor(const Doc& body, PostedSensor& out) {
    // A name that is not a text (5, true, a list) would be stored as another
    // kind than every other name: refused.
    if (const Doc* n = config::get_value(body, "name"); n && !n->is_string())
        return http::refuse(400, "name doit être un texte");
    // A list or a mapping has no text to store (its JSON text, nested deep
    // enough, would also exhaust the stack): refused the same way.
    for (const char* key : {"address", "format"})
        if (const Doc* v = config::get_value(body, key); v && v->is_structured())
            return http::refuse(400, std::string(key) + " doit être un texte");
    out.name = text_member(body, "name");
    out.address = text_member(body, "address");
    out.format = text_member(body, "format");
    if (out.name.empty()) return http::refuse(400, "name requis");
    if (auto why = sensor_name_problem(out.name)) return http::refuse(400, *why);
    return std::nullopt;
}

// The posted sensor written into the profile's list: its entry updated
// (an empty address or format keeps the entry's), or a new one added. The
// refusal when an entry is not a mapping, the name is another entry's in
// another kind, or the entry would be refused.
std::optional<http::Response> put_sensor_entry(const Runtime& rt, Doc& sensors, PostedSensor p) {
    Doc* entry = nullptr;
    for (auto& e : sensors) {
        if (!e.is_object()) return refused_target("a sensor entry is not a mapping");
        auto it = e.find("name");
        if (it != e.end() && it->is_string() && it->get<std::string>() == p.name) {
            entry = &e;
            break;
        }
    }
    // Another entry whose name reads as the same text (5 and "5"): a second
    // device under that name.
    if (!entry)
        for (const auto& e : sensors)
            if (const Doc* n = config::get_value(e, "name"); n && sensor_identity(*n) == p.name)
                return http::refuse(400, "name déjà utilisé dans le profil: " + p.name);
    if (auto why = sensor_entry_problem(rt, p.address, p.format, entry))
        return http::refuse(400, *why);
    if (entry) {
        if (!p.address.empty()) (*entry)["address"] = p.address;
        if (!p.format.empty()) (*entry)["format"] = p.format;
    } else {
        Doc e = Doc::object();
        e["name"] = p.name;
        e["address"] = p.address;
        e["format"] = p.format;
        sensors.push_back(std::move(e));
    }
    return std::nullopt;
}

// The answer to a reread that found no file or no document in it.
std::optional<http::Response> unreadable_file(const config::ReadResult& read,
                                              const std::string& path) {
    if (read.missing) return http::refuse(409, "fichier de configuration introuvable: " + path);
    if (!read.error) return std::nullopt;
    std::string where;
    if (read.line) {
        where = " (ligne " + std::to_string(*read.line);
        if (read.column) where += ", colonne " + std::to_string(*read.column);
        where += ")";
    }
    return http::refuse(400, "fichier illisible" + where + ": " + *read.error);
}

// The target of a reread document (a mapping): its mode (set in mode) and
// profile checked as an edit's, and a period the start would replace by its
// fallback refused as the sampling edit refuses it.
Checked check_reload_target(const Runtime& rt, const Doc& doc, std::string& mode) {
    Checked target;
    std::string why;
    try {
        mode = config::runtime_mode(doc);
        target = check_target(rt, doc, mode);
        if (target.plan) {
            if (const Doc* sampling = config::get_map(target.plan->profile, "sampling"))
                config::number_in_range(config::kPeriodKey,
                                        config::get_value(*sampling, "period_s"), &why);
            if (const Doc* sampling = config::get_map(doc, "sampling"); why.empty() && sampling)
                config::number_in_range(config::kPeriodKey,
                                        config::get_value(*sampling, "period_s"), &why);
        }
    } catch (const config::ShapeError& e) {
        target.plan.reset();
        target.problem = e.what();
    }
    if (target.plan && !why.empty()) {
        target.plan.reset();
        target.problem = why;
    }
    return target;
}

}  // namespace

asio::awaitable<std::optional<http::Response>> apply_profile_edit(Runtime& rt, EditTurn& turn,
                                                                  Doc doc) {
    rt.guard.on_loop();
    Checked target = check_target(rt, doc, rt.mode);
    if (!target.plan) co_return refused_target(target.problem);
    if (auto err = co_await commit_config(rt, turn, std::move(doc))) co_return write_failed(*err);
    turn.release();

    // The latest document when the write is done: later edits may have come.
    co_await restart_acquisition(
        rt, plan_restart(rt, rt.full_cfg, config::resolve_profile(rt.full_cfg, rt.mode)));
    co_await start_simulator_if_polled(rt);
    co_return std::nullopt;
}

LOOP_ONLY asio::awaitable<http::Response> set_mode(Runtime& rt, http::Request& req) {
    const std::string new_mode = req.params["new_mode"];
    if (new_mode != "sim" && new_mode != "real")
        co_return http::refuse(400, "mode must be 'sim' or 'real'");

    // Everything that can refuse or fail on the document's shape comes
    // before the mode changes, so a refused switch leaves all as it was.
    // A profile of the wrong kind is refused like any invalid one.
    auto invalid = [&](const std::string& problem) {
        return http::refuse(400, "profil invalide pour mode=" + new_mode + ": " + problem);
    };
    EditTurn turn = co_await edit_turn(rt);
    const Doc* found = nullptr;
    try {
        const Doc* profiles =
            config::has_profiles(rt.full_cfg) ? config::get_map(rt.full_cfg, "profiles") : nullptr;
        found = profiles ? config::get_value(*profiles, new_mode) : nullptr;
    } catch (const config::ShapeError& e) {
        co_return invalid(e.what());
    }
    if (!found || (found->is_object() && found->empty()))
        co_return http::refuse(400, "profil introuvable pour mode=" + new_mode);
    if (!found->is_object()) co_return invalid("profile '" + new_mode + "' is not a mapping");
    Checked target = check_target(rt, rt.full_cfg, *found);
    if (!target.plan) co_return invalid(target.problem);
    // A copy: the write-back below replaces the document `found` points into.
    const Doc profile = *found;

    // The choice outlives a restart of the program: written back like the
    // other edits, and a write that fails switches nothing.
    if (const Doc* m = config::get_value(rt.full_cfg, "mode");
        !m || !m->is_string() || config::runtime_mode(rt.full_cfg) != new_mode) {
        if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
            co_return write_failed(*why);
        Doc doc = rt.full_cfg;
        doc["mode"] = new_mode;
        if (auto err = co_await commit_config(rt, turn, std::move(doc)))
            co_return write_failed(*err);
    }
    turn.release();
    // The old mode's sensors stop and their last window is written to the
    // old mode's file before the mode changes: none of their readings can
    // land in the new mode's file during the restart's wait.
    cancel_acquisition(rt);
    if (rt.tab_logger) rt.tab_logger->end_window();
    {
        WriteLock lk(rt.guard);
        rt.mode = new_mode;
    }
    // A switch polls the profile's configured source (and starts the
    // simulator for "sim"); the edits after it keep that source.
    rt.sim_on_generator = false;
    target.plan->serial_mode = config::configured_serial_mode(rt.full_cfg, profile);
    co_await restart_acquisition(rt, std::move(*target.plan));
    // The probe of the ports and the start of the program wait on sockets
    // and on the system: off the loop.
    if (new_mode == "sim") {
        auto start_simulator = [] { start_sensor_simulator_once(); };
        co_await off_loop(start_simulator);
    }
    sse_publish_text(rt, "init", init_payload_json(rt, true));

    Doc d = Doc::object();
    d["ok"] = true;
    d["mode"] = rt.mode;
    d["period_s"] = rt.period_s;
    d["sensors"] = rt.sensor_index.sorted_keys();
    co_return http::json_response(d);
}

http::Response sensor_reconnect(Runtime& rt, http::Request& req) {
    const std::string name = req.params["name"];
    auto task = find_task(rt, name);
    if (!task) return unknown_sensor(name);
    Doc d = Doc::object();
    try {
        task->close();
        d["ok"] = true;
    } catch (const std::exception& e) {
        d["ok"] = false;
        d["error"] = e.what();
    }
    return http::json_response(d);
}

http::Response sensor_start(Runtime& rt, http::Request& req) { return set_running(rt, req, true); }
http::Response sensor_stop(Runtime& rt, http::Request& req) { return set_running(rt, req, false); }

asio::awaitable<http::Response> cfg_set_sampling(Runtime& rt, http::Request& req) {
    rt.guard.on_loop();
    std::optional<double> period = config::number_value(config::get_value(req.body, "period_s"));
    if (!period) co_return http::refuse(400, "period_s doit être un nombre");
    // Above the bound, the schedule's clock could not hold the slots.
    if (!config::number_in_range(config::kPeriodKey, config::get_value(req.body, "period_s")))
        co_return http::refuse(400,
                               "period_s doit être un nombre fini, supérieur à 0 et au plus 1e9 s");

    EditTurn turn = co_await edit_turn(rt);
    // A document that is not the file's (its read was refused) never replaces it.
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);
    // Edit a copy: a document of the wrong shape fails the request unchanged.
    Doc doc = rt.full_cfg;
    std::string shape;
    try {
        if (config::has_profiles(doc)) {
            Doc& profile = ensure_map(ensure_map(doc, "profiles"), rt.mode);
            ensure_map(profile, "sampling")["period_s"] = *period;
        } else {
            ensure_map(doc, "sampling")["period_s"] = *period;
        }
    } catch (const config::ShapeError& e) {
        shape = e.what();
    }
    if (!shape.empty()) co_return refused_target(shape);
    if (auto refused = co_await apply_profile_edit(rt, turn, std::move(doc)))
        co_return std::move(*refused);
    Doc d = Doc::object();
    d["ok"] = true;
    d["period_s"] = *period;
    co_return http::json_response(d);
}

asio::awaitable<http::Response> cfg_set_sensor(Runtime& rt, http::Request& req) {
    rt.guard.on_loop();
    PostedSensor posted;
    if (auto refused = read_posted_sensor(req.body, posted)) co_return std::move(*refused);
    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);

    Doc doc = rt.full_cfg;
    Doc* sensors = nullptr;
    try {
        Doc* target = &doc;
        if (config::has_profiles(doc)) target = &ensure_map(ensure_map(doc, "profiles"), rt.mode);
        sensors = &ensure_list(ensure_map(*target, "serial"), "sensors");
    } catch (const config::ShapeError& e) {
        co_return refused_target(e.what());
    }
    if (auto refused = put_sensor_entry(rt, *sensors, std::move(posted)))
        co_return std::move(*refused);
    if (auto refused = co_await apply_profile_edit(rt, turn, std::move(doc)))
        co_return std::move(*refused);
    Doc d = Doc::object();
    d["ok"] = true;
    co_return http::json_response(d);
}

asio::awaitable<http::Response> cfg_remove_sensor(Runtime& rt, http::Request& req) {
    rt.guard.on_loop();
    if (const Doc* n = config::get_value(req.body, "name"); n && !n->is_string())
        co_return http::refuse(400, "name doit être un texte");
    const std::string name = text_member(req.body, "name");
    if (name.empty()) co_return http::refuse(400, "name requis");
    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);

    Doc doc = rt.full_cfg;
    Doc* target = &doc;
    Doc* sensors = nullptr;
    try {
        if (config::has_profiles(doc)) {
            Doc* profiles = &doc["profiles"];
            target = profiles->is_object() && profiles->contains(rt.mode) ? &(*profiles)[rt.mode]
                                                                          : nullptr;
        }
        const Doc* serial = target ? config::get_map(*target, "serial") : nullptr;
        if (serial && config::get_list(*serial, "sensors"))
            sensors = &(*target)["serial"]["sensors"];
    } catch (const config::ShapeError& e) {
        co_return refused_target(e.what());
    }
    // Every entry of that name goes: a later one, left out while the first
    // ran, would otherwise take its place.
    std::size_t removed = 0, kept = 0;
    if (sensors) {
        Doc rest = Doc::array();
        for (auto& e : *sensors) {
            const Doc* n = config::get_value(e, "name");
            if (n && sensor_identity(*n) == name)
                ++removed;
            else
                rest.push_back(std::move(e));
        }
        kept = rest.size();
        *sensors = std::move(rest);
    }
    if (!removed) co_return http::refuse(404, "capteur absent de la configuration: " + name);
    // An empty list would start the placeholder sensors in mode "sim".
    if (!kept)
        co_return http::refuse(409,
                               "le dernier capteur du profil ne peut pas être retiré: " + name);
    if (auto refused = co_await apply_profile_edit(rt, turn, std::move(doc)))
        co_return std::move(*refused);
    Doc d = Doc::object();
    d["ok"] = true;
    d["removed"] = name;
    co_return http::json_response(d);
}

LOOP_ONLY asio::awaitable<http::Response> cfg_reload(Runtime& rt, http::Request&) {
    if (rt.config_error)
        co_return http::refuse(
            409,
            "le programme a démarré sans pouvoir lire le fichier : redémarrez-le pour le relire");
    EditTurn turn = co_await edit_turn(rt);
    // In the writer's order: a write-back still pending lands before the read.
    auto reread = [path = rt.full_cfg_path, &presence = rt.cfg_presence] {
        auto read = config::reread_file(path);
        presence.set(file_exists(path));
        return read;
    };
    const config::ReadResult read = co_await off_loop_in_order(std::move(reread));
    if (auto refused = unreadable_file(read, rt.full_cfg_path)) co_return std::move(*refused);
    const Doc& doc = read.doc;
    if (!doc.is_object()) co_return refused_target("the configuration document is not a mapping");
    std::string mode;
    Checked target = check_reload_target(rt, doc, mode);
    if (!target.plan) co_return refused_target(target.problem);

    // Accepted: from now on this is the file the edits compare with.
    config::accept_read(rt.cfg_records, rt.full_cfg_path, read);
    // The version text stays the start's: it is read without the guard.
    {
        WriteLock lk(rt.guard);
        rt.full_cfg = doc;
    }
    set_trace_readings(config::trace_readings(doc));
    turn.release();
    if (mode != rt.mode) {
        // As a switch: the old mode's last window goes to the old mode's file.
        cancel_acquisition(rt);
        if (rt.tab_logger) rt.tab_logger->end_window();
        WriteLock lk(rt.guard);
        rt.mode = mode;
    }
    // A start polls the internal generator in mode "sim", the configured
    // source otherwise.
    rt.sim_on_generator = mode == "sim";
    target.plan->serial_mode = mode == "sim"
                                   ? std::string("sim")
                                   : config::configured_serial_mode(doc, target.plan->profile);
    co_await restart_acquisition(rt, std::move(*target.plan));
    {
        WriteLock lk(rt.guard);
        for (const auto& name : rt.sensor_index.sorted_keys()) monitor::reconfigure(rt, name);
    }
    sse_publish_text(rt, "init", init_payload_json(rt, true));

    Doc d = Doc::object();
    d["ok"] = true;
    d["mode"] = rt.mode;
    d["period_s"] = rt.period_s;
    d["sensors"] = rt.sensor_index.sorted_keys();
    co_return http::json_response(d);
}

}  // namespace k418::api
