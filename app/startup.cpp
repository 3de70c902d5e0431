/*
 * Takes the program from its configuration file to a running server and back down again.
 * backend_main() owns the loop, the state and the worker pool; on the loop it runs initialise(),
 * which reads the settings, installs the logger and outputs and starts acquisition, and only then
 * build_web_app(), which reads what initialise() stored in the Runtime. State that workers also
 * read is changed under rt.guard. An unreadable configuration still brings up the web server, but
 * with no logger and no sensor task. At the end, stop_backend() closes the recording while the
 * loop still runs, and backend_main() takes the rest down.
 */
#include "app/startup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "access/access.hpp"
#include "access/audit.hpp"
#include "acquisition/manager.hpp"
#include "acquisition/sensor_task.hpp"
#include "api/accounts.hpp"
#include "api/control.hpp"
#include "api/debug_log.hpp"
#include "api/diag.hpp"
#include "api/export.hpp"
#include "api/history.hpp"
#include "api/monitoring.hpp"
#include "api/notes.hpp"
#include "api/notifications.hpp"
#include "api/rate_history.hpp"
#include "api/report.hpp"
#include "api/status.hpp"
#include "api/temp_fit.hpp"
#include "api/trend.hpp"
#include "events/bus.hpp"
#include "events/stream.hpp"
#include "ground/config.hpp"
#include "ground/json_writer.hpp"
#include "ground/platform.hpp"
#include "influx/writer.hpp"
#include "monitor/registry.hpp"
#include "notify/notifier.hpp"
#include "publish/outputs.hpp"
#include "recording/layout.hpp"
#include "recording/tabular_logger.hpp"

namespace k418 {

namespace fs = std::filesystem;
using http::bhttp::verb;

// Gives the state usable values before any file is read: simulation mode, a 10 s period and an
// empty document. Only the path of the configuration is settled here, from the arguments,
// K418_CONFIG and the program's folder; initialise() reads it later.
LOOP_ONLY void load_backend(Runtime& rt, const std::vector<std::string>& args) {
    rt.full_cfg = Doc::object();
    rt.app_version = "1.0.0";
    rt.mode = "sim";
    rt.period_s = 10.0;
    rt.tz = local_timezone();
    rt.init_done = false;
    rt.full_cfg_path = config::resolve_path(
        rt.cfg_records, args, platform::get_env("K418_CONFIG").value_or("").c_str(), backend_dir());
}

namespace {

// What start-up takes from the configuration file.
struct StartSettings {
    // Kept whole, because adopt_start_settings() copies it into rt.full_cfg and the later steps of
    // initialise() look up their own sections in it.
    Doc doc;
    // The operator's file is there but unread: its defaults are not what
    // the operator set (real mode on placeholder sensors), so nothing is
    // acquired or recorded until the file is mended.
    std::optional<ConfigError> unreadable;
    std::string version;
    std::string mode;
    Doc profile;
    TimeZone tz;
    double period_s = 10.0;
};

// The document, and one line that says what became of the file.
config::ReadResult read_configuration(config::FileRecords& records, const std::string& path,
                                      std::optional<ConfigError>& unreadable) {
    config::ReadResult read = config::read_file(records, path);
    // Two failures are told apart. A missing file is an ordinary first start and runs on defaults,
    // with a warning; a file that exists but cannot be read fills `unreadable`, which later sends
    // initialise() into start_stopped().
    if (read.error && !read.missing) {
        std::error_code ec;
        // The absolute path is for the notice shown to the operator. If it cannot be worked out,
        // ec is set and the path is reported as it was given.
        fs::path abs = fs::absolute(platform::path_from_utf8(path), ec);
        unreadable = ConfigError{ec ? path : platform::path_to_utf8(abs.lexically_normal()),
                                 *read.error, read.line, read.column};
        diag("[cfg] ERROR: cannot read " + path + " (" + *read.error +
             "); acquisition and recording stay stopped until the file is corrected and the "
             "program restarted");
    } else if (read.error) {
        diag("[cfg] WARNING: cannot read " + path + " (" + *read.error + "); using defaults");
    } else {
        diag("[cfg] loaded: " + path);
    }
    return read;
}

// The profile's period, else the top level's, else 10.
double sampling_period(const Doc& doc, const Doc& profile) {
    const Doc* psampling = config::get_map(profile, "sampling");
    const Doc* tsampling = config::get_map(doc, "sampling");
    // A period the clock cannot schedule is refused like any unusable one,
    // with a message, and the fallback applies.
    std::string prefused, trefused;
    // A section that is absent and a period that is refused both leave pperiod empty, but only a
    // refusal puts a text in prefused, so only that one is warned about.
    std::optional<double> pperiod =
        psampling ? config::usable_period(config::get_value(*psampling, "period_s"), &prefused)
                  : std::nullopt;
    double period = 10.0;
    // The top level is consulted only when the profile gives no usable period. With a refused
    // value in the profile and 30 at the top level, the result is 30 and the warning names the
    // profile's value.
    if (pperiod)
        period = *pperiod;
    else if (tsampling)
        period = config::usable_period(config::get_value(*tsampling, "period_s"), &trefused)
                     .value_or(10.0);
    // Done last because each message states the period finally used, which is not known while the
    // values are being read. Both levels can be refused, which gives two warnings and a period of
    // 10.
    for (const std::string* why : {&prefused, &trefused})
        if (!why->empty())
            diag("[cfg] WARNING: " + *why + "; using period_s=" + decimal_text(period) + "s");
    return period;
}

LOOP_ONLY StartSettings read_start_settings(Runtime& rt) {
    StartSettings s;
    config::ReadResult read = read_configuration(rt.cfg_records, rt.full_cfg_path, s.unreadable);
    s.doc = std::move(read.doc);
    // A file can parse well and still hold a list or a single value. Everything below looks up
    // keys, so such a document ends the start-up with an exception instead of taking the stopped
    // path.
    if (!s.doc.is_object()) throw config::ShapeError("the configuration document is not a mapping");
    s.version = rt.app_version;
    if (const Doc* v = config::get_value(s.doc, "version")) s.version = config::scalar_text(*v);
    // The mode comes before the profile, which is resolved for that mode, and the profile before
    // the period, which looks in the profile first.
    s.mode = config::runtime_mode(s.doc);
    s.profile = config::resolve_profile(s.doc, s.mode);
    s.tz = local_timezone();
    s.period_s = sampling_period(s.doc, s.profile);
    return s;
}

LOOP_ONLY void adopt_start_settings(Runtime& rt, const StartSettings& s) {
    {
        // All fields change under one lock, so a worker never sees the new mode beside the old
        // period or document. Copies are taken because the caller goes on using `s` after this.
        WriteLock lk(rt.guard);
        rt.full_cfg = s.doc;
        rt.app_version = s.version;
        rt.mode = s.mode;
        rt.tz = s.tz;
        rt.period_s = s.period_s;
        rt.config_error = s.unreadable;
    }
    rt.cfg_presence.set(api::file_exists(rt.full_cfg_path));
}

// The first "init": no sensors yet.
LOOP_ONLY void publish_init_without_sensors(Runtime& rt, const StartSettings& s) {
    // Built by hand from the settings, with an empty map of buffers, so it does not depend on any
    // sensor being known. A second "init" follows once the sensors are there.
    Doc init = Doc::object();
    init["version"] = s.version;
    init["period_s"] = s.period_s;
    init["buffers"] = Doc::object();
    sse_publish(rt, "init", init);
}

// Stopped: no logger (no file created, renamed aside or written), no sensor
// task. The page and /status say why.
LOOP_ONLY void start_stopped(Runtime& rt, const StartSettings& s) {
    {
        WriteLock lk(rt.guard);
        // The bus and the map of buffers are put in place before the first publish below, as
        // install_logger() does on the normal path. The lock ends with this block, so the
        // publishing is done without it.
        get_sse_bus(rt);
        rt.buffers.emplace();
    }
    publish_init_without_sensors(rt, s);
    publish::configure(rt, s.doc);
    sse_publish_text(rt, "init", init_payload_json(rt, true));
    WriteLock lk(rt.guard);
    // Set last, once both "init" messages are out. From here on init_runtime_once() returns at
    // once, so the server's start-up hook does not run the initialisation again.
    rt.init_done = true;
}

// The profile's own sensors and serial mode, without fallbacks.
void log_profile_sensors(const std::string& cfg, const Doc& profile) {
    // This only feeds a log line, so an entry of the wrong shape must not stop the start-up: the
    // exception becomes a message, and logger_columns() makes its own check of the list.
    try {
        const Doc* pserial = config::get_map(profile, "serial");
        std::vector<Doc> names;
        std::string own_mode = "None";
        if (pserial) {
            if (const Doc* s = config::get_list(*pserial, "sensors"))
                names = config::entry_names(*s);
            if (pserial->contains("mode")) own_mode = config::scalar_text((*pserial)["mode"]);
        }
        diag(cfg + "sensors in profile: " + config::names_text(names) +
             " (serial_mode=" + own_mode + ")");
    } catch (const std::exception& e) {
        // Entries that cannot be read leave the line out.
        diag(cfg + "sensors in profile unreadable: " + e.what());
    }
}

// The logging directory, created; the readings' trace set from the document.
std::string prepare_logging_directory(const Doc& doc) {
    const std::string log_dir = config::logging_directory(doc);
    {
        // A refusal does not stop the start: the value returned by trace_readings() is applied
        // either way, and the text in `refused` only decides whether a warning is logged.
        std::string refused;
        set_trace_readings(config::trace_readings(doc, &refused));
        if (!refused.empty()) diag("[cfg] WARNING: " + refused + "; readings are not traced");
    }
    std::error_code ec;
    fs::create_directories(platform::path_from_utf8(log_dir), ec);
    return log_dir;
}

// The logger's columns: the sensor list at initialisation, the profile's,
// else the top level's; a null list counts as absent.
std::vector<std::string> logger_columns(const Doc& doc, const Doc& profile) {
    std::vector<std::string> columns;
    const Doc* pserial = config::get_map(profile, "serial");
    const Doc* tserial = config::get_map(doc, "serial");
    const Doc* list = pserial ? config::get_list(*pserial, "sensors") : nullptr;
    if (!list && tserial) list = config::get_list(*tserial, "sensors");
    // The list is used whole or not at all. An empty list, or one entry without a name, clears
    // `readable`, and the three default names then replace even the columns already collected.
    bool readable = list && !list->empty();
    if (readable) {
        for (const auto& e : *list) {
            if (!e.is_object() || !e.contains("name") || e["name"].is_null()) {
                readable = false;
                break;
            }
            // A later entry of a name already listed is left out of the
            // columns as it is of acquisition.
            std::string name = config::scalar_text(e["name"]);
            // The first occurrence keeps its place, so sensors a, b, a give the columns a, b. The
            // search is linear.
            if (std::find(columns.begin(), columns.end(), name) == columns.end())
                columns.push_back(std::move(name));
        }
    }
    if (!readable) columns = {"sensor1", "sensor2", "sensor3"};
    return columns;
}

// The logger, then the bus and an empty map of buffers.
LOOP_ONLY void install_logger(Runtime& rt, const StartSettings& s, const std::string& log_dir,
                              const std::vector<std::string>& columns) {
    // This period is looked up apart from s.period_s and can differ from it: only the profile
    // counts here, not the top level, and the fallback is 5 s instead of 10 s. It is read without
    // a reason text because sampling_period() has already warned about a refused value.
    const Doc* psampling = config::get_map(s.profile, "sampling");
    double min_period =
        psampling ? config::usable_period(config::get_value(*psampling, "period_s")).value_or(5.0)
                  : 5.0;
    double skew = 0, margin = 0;
    // Each pair ties a key to the variable it fills, so both numbers go through the same read and
    // the same warning. When `why` is filled, the number returned is the one used in place of the
    // refused value.
    for (auto [key, value] :
         {std::pair{&config::kSkewTolKey, &skew}, std::pair{&config::kFlushMarginKey, &margin}}) {
        std::string why;
        *value = config::logging_number(s.doc, *key, &why);
        if (!why.empty())
            diag("[cfg] WARNING: " + why + "; using " + key->key + "=" + decimal_text(*value));
    }
    // The logger is built before the lock is taken, so its construction does not hold up readers.
    // Under the lock there is only the handover, with the bus and the buffers, so readers see all
    // three appear together.
    auto logger = std::make_unique<TabularLogger>(rt, log_dir, s.tz, columns, min_period, skew,
                                                  margin, RecordingLayout::tabular_names());
    WriteLock lk(rt.guard);
    rt.tab_logger = std::move(logger);
    get_sse_bus(rt);
    rt.buffers.emplace();
}

LOOP_ONLY void configure_outputs(Runtime& rt, const Doc& doc, const std::string& log_dir) {
    publish::configure(rt, doc);          // the MQTT publisher and the metrics' counters
    notify::configure(rt, doc, log_dir);  // alarm changes to people, through the outbox
    influx::configure(rt, doc, log_dir);  // readings to InfluxDB, through its own outbox
}

// Alarm states and their acknowledgements as the last run left them.
LOOP_ONLY asio::awaitable<void> restore_alarm_states(Runtime& rt) {
    // The path is worked out on the loop and moved into the job, so the worker thread reads the
    // file without touching the Runtime. A log that does not exist or cannot be opened gives an
    // empty text.
    auto read = [path = monitor::alarm_log_path(rt)] {
        std::ifstream f(platform::path_from_utf8(path), std::ios::binary);
        std::ostringstream text;
        if (f) text << f.rdbuf();
        return text.str();
    };
    const std::string content = co_await off_loop(std::move(read));
    // Taken only after the co_await: a lock held across a suspension would stay closed to the
    // workers for as long as the file read lasts.
    WriteLock lk(rt.guard);
    monitor::restore(rt, content);
}

// The second "init", with the sensors.
LOOP_ONLY void publish_init_with_sensors(Runtime& rt) {
    // A payload that cannot be made or sent costs the page one message, not the start-up. The
    // exception is caught here so that init_done is still set below.
    try {
        sse_publish_text(rt, "init", init_payload_json(rt, true));
    } catch (const std::exception& e) {
        diag(std::string("[sse] init with the sensors not sent: ") + e.what());
    }
    WriteLock lk(rt.guard);
    rt.init_done = true;
}

}  // namespace

// The order matters. The settings are adopted before anything reads them from the Runtime, and the
// logger, bus and buffers exist before the first publish. Outputs and restored alarm states are in
// place before acquisition starts, so the first readings find them ready. The "init" with sensors
// comes last because it needs the sensor index.
LOOP_ONLY asio::awaitable<void> initialise(Runtime& rt, bool startup_prefix) {
    const std::string cfg = startup_prefix ? "[cfg] (startup) " : "[cfg] ";
    const StartSettings s = read_start_settings(rt);
    adopt_start_settings(rt, s);
    diag(cfg + "mode=" + s.mode + " period_s=" + decimal_text(s.period_s) + "s");
    // Leaves before the logging directory is created or the logger built, so nothing is written
    // where the defaults would point. The web server still starts afterwards and can show
    // config_error_notice().
    if (s.unreadable) {
        start_stopped(rt, s);
        co_return;
    }
    log_profile_sensors(cfg, s.profile);
    const std::string configured = config::configured_serial_mode(s.doc, s.profile);
    diag(cfg + "resolved serial_mode=" + configured);
    const std::string log_dir = prepare_logging_directory(s.doc);
    install_logger(rt, s, log_dir, logger_columns(s.doc, s.profile));
    // Simulation overrides whatever serial mode the document asks for. The configured mode is
    // still logged above, so the log can show a serial mode that is not the one running.
    const std::string serial_mode = s.mode == "sim" ? "sim" : configured;
    rt.sim_on_generator = s.mode == "sim";
    publish_init_without_sensors(rt, s);
    configure_outputs(rt, s.doc, log_dir);
    co_await restore_alarm_states(rt);
    co_await start_acquisition_from(rt, s.profile, log_dir, serial_mode, noop_modbus_writer);
    diag((startup_prefix ? "[startup] " : "[main] ") +
         std::string("after start_acquisition_from -> sensors: ") +
         names_list(rt.sensor_index.sorted_keys()));
    publish_init_with_sensors(rt);
}

std::optional<std::string> config_error_notice(const Runtime& rt) {
    ReadLock lk(rt.guard);
    if (!rt.config_error) return std::nullopt;
    const ConfigError& e = *rt.config_error;
    std::string where;
    if (e.line) {
        where = "ligne " + std::to_string(*e.line);
        if (e.column) where += ", colonne " + std::to_string(*e.column);
        where += " : ";
    }
    return "Le fichier de configuration n'a pas pu être lu :\n" + e.path + "\n" + where +
           e.message +
           "\n\nL'acquisition et l'enregistrement sont arrêtés : rien n'est écrit dans les "
           "fichiers CSV.\nCorrigez le fichier (texte UTF-8, nom config.yaml), puis redémarrez "
           "K418Monitor.";
}

// The server's start-up hook. In backend_main() the state is already initialised when the server
// starts, and both paths through initialise() set init_done, so this does nothing there. It does
// the work for a caller that serves the app without having initialised first.
asio::awaitable<void> init_runtime_once(Runtime& rt) {
    if (rt.init_done) co_return;
    co_await initialise(rt, true);
}

namespace {

// The page is looked up at every request, and the request itself is passed along to build the
// answer. No answer means the file could not be read, which is raised as an exception.
http::Response index_page(const fs::path& index_path, http::Request& q) {
    auto answer = http::file_answer(index_path, q.raw);
    if (!answer) throw std::runtime_error("cannot read " + index_path.string());
    return std::move(*answer);
}

// Made once, when the server starts: the version is written before, never
// after.
http::Response healthz(const Runtime& rt) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .member("ok", true)
        .member("version", rt.app_version)
        .end_object();
    return http::json_text_response(std::move(out));
}

bool is_date_text(const std::string& s) {
    // The length is tested first, which keeps every index below inside the string. Only the shape
    // is checked, not the calendar: 2024-13-40 passes.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// GET /audit?from=&to= (days YYYY-MM-DD, both optional): the trail's rows.
http::Response audit_rows(const std::string& path, http::Request& req) {
    const std::string from = req.query_value("from").value_or("");
    const std::string to = req.query_value("to").value_or("");
    // An empty text means no bound on that side and is passed on as such, so from=&to=2024-03-15
    // is accepted. A bound that is given must have the date's shape.
    if ((!from.empty() && !is_date_text(from)) || (!to.empty() && !is_date_text(to)))
        return http::refuse(422, "from and to must be dates YYYY-MM-DD");
    access::AuditRows r = access::read_audit(path, from, to);
    if (r.error) return http::refuse(500, *r.error);
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("rows").begin_array();
    for (const auto& row : r.rows) {
        w.begin_object();
        w.member("time", row[0]);
        w.member("user", row[1]);
        w.member("address", row[2]);
        w.member("route", row[3]);
        w.member("change", row[4]);
        w.member("status", row[5]);
        w.end_object();
    }
    w.end_array();
    w.member("truncated", r.truncated);
    w.end_object();
    return http::json_text_response(std::move(out));
}

// The optional logins (access/) and the audit trail: the role check of every
// route, then one row per state-changing request once it is answered.
LOOP_ONLY void wire_access(Runtime& rt, http::App& app, std::shared_ptr<access::Gate> gate,
                           std::string audit_path) {
    // The log is handed a way to run its jobs on the blocking pool, so a write to disk does not
    // hold the loop. The shared pointer keeps it alive for as long as the after_change hook that
    // captures it.
    auto audit = std::make_shared<access::AuditLog>(
        [](std::function<void()> job) { asio::post(blocking_pool(), std::move(job)); });
    app.admit = [&rt, gate](const http::Route& r, http::Request& req) {
        // For anything but GET and HEAD the configuration is copied before the handler can touch
        // it. after_change compares this copy with the state after the answer, so taking it any
        // later would hide the change. The copy is of the whole document, which is why plain reads
        // skip it.
        if (req.raw.method() != http::bhttp::verb::get &&
            req.raw.method() != http::bhttp::verb::head) {
            ReadLock lk(rt.guard);
            req.before = std::make_shared<const Doc>(rt.full_cfg);
        }
        return gate->admit(http::required_role(r), req);
    };
    app.after_change = [&rt, audit, audit_path](const http::Request& req, const http::Route*,
                                                const http::Response& res) {
        std::string change, when;
        bool unread = false;
        {
            // The document and the time zone are read under one lock and turned into text there,
            // so the lock is free again before anything is logged or queued.
            ReadLock lk(rt.guard);
            unread = rt.config_error.has_value();
            // Without a copy from admit there is nothing to compare with, so the current document
            // is withheld too and both arguments are null. The request's body is passed in either
            // case.
            change = access::change_text(req.before.get(), req.before ? &rt.full_cfg : nullptr,
                                         req.raw.body());
            when = iso_timestamp(now_epoch(), rt.tz);
        }
        // The path is preferred and the raw target stands in when it is empty, so the row always
        // names something, such as "POST /mode/sim".
        std::string route = std::string(req.raw.method_string()) + " " +
                            (req.path.empty() ? std::string(req.raw.target()) : req.path);
        std::string line =
            access::audit_line(when, req.caller.empty() ? access::kAnonymous : req.caller,
                               req.client.to_string(), route, change, res.result_int());
        // A start that could not read its configuration creates no file in
        // the logging folder (which may not be the operator's).
        if (unread)
            diag("[audit] " + line);
        else
            audit->append(audit_path, std::move(line));
    };
}

}  // namespace

// Must run on the loop after initialise(): the access settings, the audit folder and the host
// names come from the document and logger stored there, and /healthz reads a version that must be
// settled by then. The app refers to the Runtime by reference, so the Runtime has to outlive it.
http::App build_web_app(Runtime& rt, fs::path web_dir) {
    using http::AsyncOnLoop;
    using http::OnLoop;
    using http::OnWorker;
    using http::StreamedOnWorker;
    using http::StreamOnLoop;
    constexpr auto integer = http::ParamType::integer;
    // A handler of the state: the function itself, given the state first.
    auto of_rt = [&rt](auto handler) { return std::bind_front(handler, std::ref(rt)); };

    constexpr auto anyone = http::Role::anyone;
    std::shared_ptr<access::Gate> gate;
    std::string audit_path;
    {
        rt.guard.on_loop();  // built on the loop, before the server starts
        std::vector<std::string> problems;
        access::GateOptions go;
        go.log = [](const std::string& line) { diag(line); };
        // Problems in the access section are collected, not thrown, and logged once the gate
        // exists. The gate is shared because the routes below and the admit hook all use this one
        // object.
        gate = std::make_shared<access::Gate>(access::read_settings(rt.full_cfg, problems), go);
        for (const auto& p : problems) diag("[cfg] WARNING: " + p);
        if (gate->enabled()) diag("[access] logins on: changes need a signed-in user or a token");
        // The audit trail lies in the logger's own folder. Without a logger, as after an
        // unreadable configuration, the folder comes from the document or its default, and only
        // serves for reading since no row is then appended.
        const std::string dir = rt.tab_logger ? rt.tab_logger->base_dir
                                              : config::logging_directory_or_default(rt.full_cfg);
        audit_path = platform::path_to_utf8(platform::path_from_utf8(dir) / access::kAuditFile);
    }

    http::App app;
    // The handler's wrapper decides where it runs: a worker thread for the OnWorker kinds, the
    // loop for the others. A handler on the loop must not block, and one on a worker must lock
    // rt.guard for what it reads of the state. The role that counts is the one
    // http::required_role() gives for the route. The /status cache is held by a shared pointer, so
    // copies of that handler still share one cache.
    app.routes = {
        {.method = verb::get,
         .pattern = "/",
         .handler = OnWorker{std::bind_front(index_page, web_dir / "index.html")},
         .role = anyone},
        {.method = verb::get,
         .pattern = "/healthz",
         .handler = http::Fixed{std::bind_front(healthz, std::cref(rt))},
         .role = anyone},
        {.method = verb::get,
         .pattern = "/status",
         .handler = OnWorker{[&rt, cache = std::make_shared<api::StatusCache>()](
                                 http::Request& req) { return api::status(rt, *cache, req); }}},
        {.method = verb::get,
         .pattern = "/notifications",
         .handler = OnWorker{of_rt(api::notifications)}},
        {.method = verb::post,
         .pattern = "/notifications/test",
         .handler = AsyncOnLoop{of_rt(api::notifications_test)}},
        {.method = verb::get,
         .pattern = "/notifications/settings",
         .handler = OnWorker{of_rt(api::notify_settings)}},
        {.method = verb::post,
         .pattern = "/notifications/settings",
         .handler = AsyncOnLoop{of_rt(api::set_notify_settings)},
         .json_body = true,
         .role = http::Role::admin},
        {.method = verb::get,
         .pattern = "/debug/config",
         .handler = OnWorker{of_rt(api::debug_config)}},
        {.method = verb::get,
         .pattern = "/download/{date_str}",
         .handler = StreamedOnWorker{of_rt(api::download)},
         .heavy = true},
        {.method = verb::get,
         .pattern = "/history",
         .handler = OnWorker{of_rt(api::history)},
         .query = {{.name = "points", .type = integer}, {.name = "delta", .type = integer}},
         .heavy = true},
        {.method = verb::get, .pattern = "/stream", .handler = StreamOnLoop{of_rt(stream)}},
        {.method = verb::get, .pattern = "/mode", .handler = OnWorker{of_rt(api::get_mode)}},
        {.method = verb::post,
         .pattern = "/mode/{new_mode}",
         .handler = AsyncOnLoop{of_rt(api::set_mode)}},
        {.method = verb::get,
         .pattern = "/diag/ping",
         .handler = AsyncOnLoop{of_rt(api::diag_ping)},
         .query = {{.name = "host", .required = true}}},
        {.method = verb::get,
         .pattern = "/diag/port",
         .handler = AsyncOnLoop{of_rt(api::diag_port)},
         .query = {{.name = "host", .required = true},
                   {.name = "port", .type = integer, .required = true}}},
        {.method = verb::get,
         .pattern = "/csv/tail",
         .handler = OnWorker{of_rt(api::csv_tail)},
         .query = {{.name = "n", .type = integer}, {.name = "mode"}, {.name = "date"}},
         .heavy = true},
        {.method = verb::get,
         .pattern = "/logs/csv",
         .handler = StreamedOnWorker{of_rt(api::logs_csv)},
         .query = {{.name = "from", .required = true},
                   {.name = "to", .required = true},
                   {.name = "mode"}},
         .heavy = true},
        {.method = verb::get,
         .pattern = "/logs/zip",
         .handler = StreamedOnWorker{of_rt(api::logs_zip)},
         .query = {{.name = "from", .required = true}, {.name = "to", .required = true}},
         .heavy = true},
        {.method = verb::post,
         .pattern = "/sensor/{name}/reconnect",
         .handler = OnLoop{of_rt(api::sensor_reconnect)}},
        {.method = verb::post,
         .pattern = "/sensor/{name}/start",
         .handler = OnLoop{of_rt(api::sensor_start)}},
        {.method = verb::post,
         .pattern = "/sensor/{name}/stop",
         .handler = OnLoop{of_rt(api::sensor_stop)}},
        {.method = verb::get,
         .pattern = "/config/current",
         .handler = OnWorker{of_rt(api::cfg_current)}},
        {.method = verb::post,
         .pattern = "/config/sampling",
         .handler = AsyncOnLoop{of_rt(api::cfg_set_sampling)},
         .json_body = true},
        {.method = verb::post,
         .pattern = "/config/sensor",
         .handler = AsyncOnLoop{of_rt(api::cfg_set_sensor)},
         .json_body = true},
        {.method = verb::post,
         .pattern = "/config/sensor/remove",
         .handler = AsyncOnLoop{of_rt(api::cfg_remove_sensor)},
         .json_body = true},
        {.method = verb::post,
         .pattern = "/config/reload",
         .handler = AsyncOnLoop{of_rt(api::cfg_reload)}},
        {.method = verb::get,
         .pattern = "/raw/latest",
         .handler = OnWorker{of_rt(api::raw_latest)}},
        {.method = verb::get,
         .pattern = "/debug/runtime",
         .handler = OnWorker{of_rt(api::debug_runtime)}},
        {.method = verb::get,
         .pattern = "/debug/log",
         .handler = OnWorker{api::debug_log},
         .query = {{.name = "n", .type = integer}}},
        {.method = verb::get, .pattern = "/metrics", .handler = OnWorker{of_rt(publish::metrics)}},
        {.method = verb::post,
         .pattern = "/sensor/{name}/reference",
         .handler = AsyncOnLoop{of_rt(api::sensor_reference)},
         .json_body = true},
        {.method = verb::get, .pattern = "/alarms", .handler = OnWorker{of_rt(api::alarms_list)}},
        {.method = verb::post,
         .pattern = "/alarms/{sensor}/{quantity}/ack",
         .handler = OnLoop{of_rt(api::alarm_ack)}},
        {.method = verb::get,
         .pattern = "/comms/timeline",
         .handler = OnWorker{of_rt(api::comms_timeline)}},
        {.method = verb::post,
         .pattern = "/sensor/{name}/alarms",
         .handler = AsyncOnLoop{of_rt(api::sensor_alarm_levels)},
         .json_body = true},
        {.method = verb::post,
         .pattern = "/login",
         .handler = OnWorker{std::bind_front(access::login_route, std::ref(*gate))},
         .json_body = true,
         .role = anyone},
        {.method = verb::post,
         .pattern = "/logout",
         .handler = OnWorker{std::bind_front(access::logout_route, std::ref(*gate))},
         .role = anyone},
        {.method = verb::get,
         .pattern = "/audit",
         .handler = OnWorker{std::bind_front(audit_rows, audit_path)},
         .query = {{.name = "from"}, {.name = "to"}},
         .heavy = true},
        {.method = verb::get,
         .pattern = "/access/accounts",
         .handler = OnWorker{of_rt(api::access_accounts)},
         .role = http::Role::admin},
        {.method = verb::post,
         .pattern = "/access/users",
         .handler =
             AsyncOnLoop{std::bind_front(api::access_add_user, std::ref(rt), std::ref(*gate))},
         .json_body = true,
         .role = http::Role::admin},
        {.method = verb::post,
         .pattern = "/access/users/remove",
         .handler =
             AsyncOnLoop{std::bind_front(api::access_remove_user, std::ref(rt), std::ref(*gate))},
         .json_body = true,
         .role = http::Role::admin},
        {.method = verb::post,
         .pattern = "/access/tokens",
         .handler =
             AsyncOnLoop{std::bind_front(api::access_add_token, std::ref(rt), std::ref(*gate))},
         .json_body = true,
         .role = http::Role::admin},
        {.method = verb::post,
         .pattern = "/access/tokens/remove",
         .handler =
             AsyncOnLoop{std::bind_front(api::access_remove_token, std::ref(rt), std::ref(*gate))},
         .json_body = true,
         .role = http::Role::admin},
        {.method = verb::get,
         .pattern = "/history/rates",
         .handler = OnWorker{of_rt(api::history_rates)},
         .query = {{.name = "from", .required = true},
                   {.name = "to", .required = true},
                   {.name = "points", .type = integer},
                   {.name = "window_h"},
                   {.name = "mode"}},
         .heavy = true},
        {.method = verb::post,
         .pattern = "/sensor/{name}/temp_fit",
         .handler = OnWorker{of_rt(api::sensor_temp_fit)},
         .query = {{.name = "from", .required = true},
                   {.name = "to", .required = true},
                   {.name = "mode"}},
         .heavy = true},
        {.method = verb::post,
         .pattern = "/sensor/{name}/temp_coeff",
         .handler = AsyncOnLoop{of_rt(api::sensor_temp_coeff)},
         .json_body = true},
        {.method = verb::post,
         .pattern = "/notes",
         .handler = OnWorker{of_rt(api::post_note)},
         .json_body = true},
        {.method = verb::get,
         .pattern = "/notes",
         .handler = OnWorker{of_rt(api::get_notes)},
         .query = {{.name = "from", .required = true},
                   {.name = "to", .required = true},
                   {.name = "mode"}}},
        {.method = verb::get,
         .pattern = "/report/{date}",
         .handler = OnWorker{of_rt(api::report)},
         .query = {{.name = "format"}, {.name = "mode"}},
         .heavy = true},
        {.method = verb::get,
         .pattern = "/trend",
         .handler = OnWorker{of_rt(api::trend)},
         .query = {{.name = "sensor", .required = true},
                   {.name = "from"},
                   {.name = "to"},
                   {.name = "window_h"},
                   {.name = "mode"}},
         .heavy = true},
    };
    // The admit hook set here takes a share of the gate. The login, logout and account routes hold
    // it by plain reference, so this share is what keeps the gate alive once this function has
    // returned.
    wire_access(rt, app, gate, audit_path);

    // Requests must name this machine (DNS rebinding): its addresses,
    // localhost, its own names and those the configuration adds.
    app.hosts.enabled = true;
    app.hosts.names = platform::own_host_names();
    {
        rt.guard.on_loop();  // built on the loop, before the server starts
        std::string refused;
        // The configured names are added to the machine's own and do not replace them. A refused
        // entry leads to a warning, and the names that were returned are still used.
        for (auto& n : config::allowed_hosts(rt.full_cfg, &refused)) app.hosts.names.push_back(n);
        if (!refused.empty()) diag("[cfg] WARNING: " + refused);
        // TLS on the same port: the files named relative to the configuration's folder.
        const Doc* h = nullptr;
        // The lookup can throw on a section of the wrong shape. `h` then stays null, file_of()
        // returns empty names for both files, and the start goes on.
        try {
            h = rt.full_cfg.is_object() ? config::get_map(rt.full_cfg, "http") : nullptr;
        } catch (const std::exception&) {
            // allowed_hosts said what is wrong with the section
        }
        // An absent key and a value that is not a string both give an empty name. A relative name
        // is taken from the configuration's folder, not the working directory: with
        // /etc/k418/config.yaml, "cert.pem" becomes /etc/k418/cert.pem.
        auto file_of = [&](const char* key) {
            rt.guard.on_loop();
            if (!h || !h->contains(key) || !(*h)[key].is_string()) return std::string();
            fs::path p = platform::path_from_utf8((*h)[key].template get<std::string>());
            if (p.is_relative()) p = platform::path_from_utf8(rt.full_cfg_path).parent_path() / p;
            return platform::path_to_utf8(p);
        };
        app.tls_cert_file = file_of("tls_cert_file");
        app.tls_key_file = file_of("tls_key_file");
    }
    diag("[http] host names answered besides addresses and localhost: " +
         names_list(app.hosts.names));

    app.on_startup = std::bind_front(init_runtime_once, std::ref(rt));

    std::error_code ec;
    // The error code is not looked at here because the test below settles the matter: the folder
    // may have existed already, and only its absence after this attempt stops the start.
    fs::create_directories(web_dir / "static", ec);
    if (!fs::is_directory(web_dir / "static", ec))
        throw std::runtime_error("web folder missing and cannot be created: " + web_dir.string());
    // Moved last, after the checks that use it. The route for "/" is not affected, since it was
    // given its own path to index.html when the table was built.
    app.web_dir = std::move(web_dir);
    return app;
}

bool http_probe_ok(const std::string& host, unsigned short port, const std::string& path,
                   double timeout_s) {
    namespace bhttp = http::bhttp;
    // The probe has a loop of its own, run by the calling thread, so it blocks its caller and must
    // not be called from the server's loop.
    asio::io_context io(1);
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::ip::tcp::socket sock(io);
            // The host must be a numeric address, since no name is resolved here.
            asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
            // as_tuple turns a failed connection into a value instead of an exception. A server
            // that is not up yet is the expected case, and it simply leaves `ok` false.
            auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            bhttp::request<bhttp::empty_body> req{verb::get, path, 11};
            req.set(bhttp::field::host, host);
            req.keep_alive(false);
            auto [wec, wn] =
                co_await bhttp::async_write(sock, req, asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec) co_return;
            http::beast::flat_buffer buf;
            bhttp::response<bhttp::string_body> res;
            auto [rec, rn] =
                co_await bhttp::async_read(sock, buf, res, asio::as_tuple(asio::use_awaitable));
            (void)rn;
            // A server on TLS answers a plain request with its https address.
            if (!rec)
                ok = res.result_int() == 200 ||
                     (res.result_int() == 308 &&
                      res[http::bhttp::field::location].starts_with("https://"));
        },
        asio::detached);
    // One limit covers connecting, sending and reading together. When it runs out the coroutine is
    // left suspended, `ok` is still false, and the coroutine is destroyed with `io` on return.
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout_s)));
    return ok;
}

void open_browser_when_ready(std::string base, double timeout_s) {
    // Only the exact value "1" turns the opening off; an empty value or "true" does not.
    const char* v = std::getenv("NO_AUTO_OPEN");
    if (v && std::string(v) == "1") return;
    // The thread is detached and outlives this call, so it takes its own copies of the address and
    // the limit. It touches nothing of the Runtime, which may be gone before it ends.
    std::thread([base, timeout_s] {
        auto start = std::chrono::steady_clock::now();
        auto limit = std::chrono::duration<double>(timeout_s);
        // The limit is checked between attempts, so the last one can run past it by up to the
        // probe's second and the half-second pause. If no probe succeeds the thread ends without a
        // word.
        while (std::chrono::steady_clock::now() - start < limit) {
            if (http_probe_ok("127.0.0.1", 8000, "/healthz", 1.0)) {
                platform::open_browser(base);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

// Runs while the loop is still alive, because closing the logger and stopping the notifier are
// awaited on it. Acquisition is cancelled first so that no new readings are started while the
// logger closes. The report tells the caller which rows were not written.
LOOP_ONLY asio::awaitable<CloseReport> stop_backend(Runtime& rt, double bound_s) {
    cancel_acquisition(rt);
    // The connections end meanwhile, within the same bound.
    if (rt.stop_server) rt.stop_server(bound_s);
    CloseReport report;
    // There is no logger after a start with an unreadable configuration. The report then stays as
    // it was constructed, and the InfluxDB step is skipped as well.
    if (rt.tab_logger) {
        // Readings that complete meanwhile still join the last window.
        report = co_await rt.tab_logger->close(bound_s);
        if (!report.unwritten.empty())
            diag("[tablog] " + std::to_string(report.unwritten.size()) +
                 " rows not written at the stop (" + report.reason + ")");
        // The points still in memory go to the outbox, for the next start.
        co_await off_loop([&rt] { influx::stop(rt); });
    }
    co_await notify::stop(rt);
    co_return report;
}

// Blocks until the back end has ended. The loop runs on the calling thread, and a failure inside
// it is kept and thrown again from here, once the threads are down.
void backend_main(const std::vector<std::string>& args, BackendOptions opt) {
    auto io = std::make_unique<asio::io_context>(1);
    auto rt = std::make_unique<Runtime>(io->get_executor());
    rt->durations = opt.durations;
    load_backend(*rt, args);
    // The loop runs ahead of the HTTP workers, which get the cores to spare.
    unsigned hw = platform::usable_cpus();
    // One core is left to the loop, with one worker at least and four at most: 1 or 2 cores give
    // one worker, 4 give three, 16 give four.
    unsigned workers = std::clamp(hw > 1 ? hw - 1 : 1u, 1u, 4u);
    asio::thread_pool pool(workers);
    rt->workers = Workers{&pool, workers};
    std::string worker_prio;
    {
        // Each task holds its thread until every thread has one. Shared: a
        // task may still be inside the wait after the one below returns.
        // A mutex and a condition rather than std::latch, whose wait can miss
        // its wake-up with MinGW's GCC 12 (no futex: a second start under Wine
        // hung here for good).
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            unsigned left;
        };
        auto all = std::make_shared<Gate>();
        all->left = workers;
        for (unsigned i = 0; i < workers; ++i)
            asio::post(pool, [&worker_prio, all, i] {
                std::string p = platform::lower_thread_priority();
                std::unique_lock lk(all->m);
                if (i == 0) worker_prio = p;
                if (--all->left == 0) all->cv.notify_all();
                all->cv.wait(lk, [&] { return all->left == 0; });
            });
        std::unique_lock lk(all->m);
        all->cv.wait(lk, [&] { return all->left == 0; });
    }
    diag("[http] " + std::to_string(workers) + " workers (" + worker_prio + "), loop thread " +
         platform::raise_thread_priority());
    std::exception_ptr failure;
    fs::path web_dir = opt.web_dir.empty() ? backend_dir() / "web" : opt.web_dir;
    // A control is made when the caller gave none, so rt->stop_server can rely on having one. It
    // captures a share of the control by value.
    if (!opt.server.control) opt.server.control = std::make_shared<http::ServerControl>();
    auto step = [&opt](const char* what) {
        if (opt.on_stop_step) opt.on_stop_step(what);
    };
    rt->stop_server = [control = opt.server.control, step](double bound_s) {
        step("the HTTP connections");
        // Seconds become whole milliseconds, the fraction cut off: 2.5 gives 2500.
        control->stop(std::chrono::milliseconds(static_cast<long long>(bound_s * 1000)));
    };
    bool stopped = false;  // the server was stopped: every task ends and the loop runs out
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
            // Has to finish before the app is built, since build_web_app() reads the document, the
            // logger and the version that this stores in the Runtime.
            co_await initialise(*rt, false);
            http::App app = build_web_app(*rt, web_dir);
            bool listening = co_await http::serve(app, pool, opt.server, [&](unsigned short port) {
                // Only once this server listens: another program's answers
                // on the port must not open the browser.
                open_browser_when_ready();
                if (opt.on_started) opt.on_started(*rt, *io, port);
            });
            // Could not listen: the back end stops, every task with it.
            if (!listening) io->stop();
            // Reached with `listening` true only after the server has served and been stopped.
            // This flag alone selects the orderly teardown below; a failed start or an outside
            // io.stop() leaves it false.
            stopped = listening;
            if (stopped) step("the loop's last tasks");
        },
        [&](std::exception_ptr e) {
            // An exception cannot leave the coroutine through io->run(), so it is stored for the
            // end of this function. The loop is stopped because other tasks would otherwise keep
            // it running without a server.
            if (e) {
                failure = e;
                io->stop();
            }
        });
    // Returns in two ways: the loop has run out of work after the server stopped, or someone
    // called io->stop() and tasks are still suspended. The two need different teardowns.
    io->run();
    if (stopped) {
        // Nothing runs on the loop any more, nothing of it waits on the
        // workers: the state goes down in order, each thread joined.
        step("the HTTP workers");
        pool.join();
        step("the MQTT publisher");
        // Comes after the join, so no request is still using the publisher, and before the state
        // that owns it goes. With no outputs configured or no publisher there is nothing to stop.
        if (auto* o = publish::outputs_of(*rt); o && o->publisher()) o->publisher()->stop();
        step("the state's threads (logger, notifications, InfluxDB)");
        // The state goes before the loop because it was built on the loop's executor; what it
        // holds must be destroyed while the loop's services still exist.
        rt.reset();
        step("the loop's services");
        io.reset();
        step("");
        return;
    }
    // Work still queued is dropped here, unlike on the path above, and join() waits only for the
    // jobs already running. After it no worker reads the state any more.
    pool.stop();
    pool.join();
    // The publisher alone is stopped: its thread owns nothing of the loop,
    // and the broker gets the retained "offline" before the connection ends.
    if (auto* o = publish::outputs_of(*rt); o && o->publisher()) o->publisher()->stop();
    // A loop stopped from outside (io.stop(), a failed start) is not torn
    // down: suspended tasks, the logger, the bus and the sensor tasks own
    // I/O objects of the loop and refer to the state and to each other, so
    // no order of destruction is safe. Its loop and state stay parked,
    // reachable, until the process ends.
    // (Held through a pointer that is never freed, so that no destructor
    // runs at exit either.)
    static std::mutex parked_mutex;
    // Suspended coroutines here may still refer to locals of this function, which are gone once it
    // returns. That does no harm as long as nobody runs a parked loop again.
    static auto* parked =
        new std::vector<std::pair<std::unique_ptr<asio::io_context>, std::unique_ptr<Runtime>>>;
    {
        // A process may call backend_main() more than once, even from several threads, so the list
        // is filled under its own mutex. Both pointers move in together, since the state needs its
        // loop.
        std::lock_guard lk(parked_mutex);
        parked->emplace_back(std::move(io), std::move(rt));
    }
    // Thrown only now, after the pool is joined and the loop and state are parked, so that
    // unwinding does not destroy them.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace k418
