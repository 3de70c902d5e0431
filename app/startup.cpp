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
#include <mutex>
#include <sstream>
#include <thread>

#include "acquisition/manager.hpp"
#include "acquisition/sensor_task.hpp"
#include "api/control.hpp"
#include "api/debug_log.hpp"
#include "api/diag.hpp"
#include "api/export.hpp"
#include "api/history.hpp"
#include "api/monitoring.hpp"
#include "api/status.hpp"
#include "events/bus.hpp"
#include "events/stream.hpp"
#include "ground/config.hpp"
#include "ground/json_writer.hpp"
#include "ground/platform.hpp"
#include "publish/outputs.hpp"
#include "recording/tabular_logger.hpp"

namespace k418 {

namespace fs = std::filesystem;
using http::bhttp::verb;

LOOP_ONLY void load_backend(Runtime& rt, const std::vector<std::string>& args) {
    rt.full_cfg = Doc::object();
    rt.app_version = "1.0.0";
    rt.mode = "sim";
    rt.period_s = 10.0;
    rt.tz = local_timezone();
    rt.init_done = false;
    rt.full_cfg_path = config::resolve_path(
        args, platform::get_env("K418_CONFIG").value_or("").c_str(), backend_dir());
}

namespace {

// Python-like repr of a list of names: strings quoted, anything else bare.
std::string repr_names(const std::vector<Doc>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        if (names[i].is_string())
            s += "'" + names[i].get<std::string>() + "'";
        else
            s += config::scalar_text(names[i]);
    }
    return s + "]";
}

std::vector<Doc> entry_names(const Doc& sensors) {
    std::vector<Doc> names;
    for (const auto& e : sensors) {
        if (!e.is_object()) throw config::ShapeError("a sensor entry is not a mapping");
        names.push_back(e.contains("name") ? e["name"] : Doc(nullptr));
    }
    return names;
}

// A number setting: a number or a text holding one; absent or null gives def.
double number_setting(const Doc* v, double def, const char* key) {
    if (!v) return def;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        try {
            std::size_t pos = 0;
            std::string s = v->get<std::string>();
            double d = std::stod(s, &pos);
            if (s.find_first_not_of(" \t", pos) == std::string::npos) return d;
        } catch (const std::exception&) {
        }
    }
    throw config::ShapeError(std::string("'") + key + "' is not a number");
}

}  // namespace

LOOP_ONLY asio::awaitable<void> initialise(Runtime& rt, bool startup_prefix) {
    const std::string cfg = startup_prefix ? "[cfg] (startup) " : "[cfg] ";
    // 1. The document.
    auto read = config::read_file(rt.full_cfg_path);
    if (read.error)
        diag("[cfg] WARNING: cannot read " + rt.full_cfg_path + " (" + *read.error +
             "); using defaults");
    else
        diag("[cfg] loaded: " + rt.full_cfg_path);
    const Doc& doc = read.doc;
    if (!doc.is_object()) throw config::ShapeError("the configuration document is not a mapping");

    std::string version = rt.app_version;
    if (const Doc* v = config::get_value(doc, "version")) version = config::scalar_text(*v);
    std::string mode = "real";
    if (const Doc* m = config::get_value(doc, "mode")) {
        std::string t = config::scalar_text(*m);
        if (!t.empty()) mode = t;
    }
    Doc profile = config::resolve_profile(doc, mode);
    TimeZone tz = local_timezone();

    // 6. The period: the profile's, else the top level's, else 10.
    const Doc* psampling = config::get_map(profile, "sampling");
    const Doc* tsampling = config::get_map(doc, "sampling");
    // A period the clock cannot schedule is refused like any unusable one,
    // with a message, and the fallback applies.
    std::string prefused, trefused;
    std::optional<double> pperiod =
        psampling ? config::usable_period(config::get_value(*psampling, "period_s"), &prefused)
                  : std::nullopt;
    double period = 10.0;
    if (pperiod)
        period = *pperiod;
    else if (tsampling)
        period = config::usable_period(config::get_value(*tsampling, "period_s"), &trefused)
                     .value_or(10.0);
    for (const std::string* why : {&prefused, &trefused})
        if (!why->empty())
            diag("[cfg] WARNING: " + *why + "; using period_s=" + decimal_text(period) + "s");

    {
        WriteLock lk(rt.guard);
        rt.full_cfg = doc;
        rt.app_version = version;
        rt.mode = mode;
        rt.tz = tz;
        rt.period_s = period;
    }
    diag(cfg + "mode=" + mode + " period_s=" + decimal_text(period) + "s");

    // 7. The profile's own sensors and serial mode, without fallbacks.
    try {
        const Doc* pserial = config::get_map(profile, "serial");
        std::vector<Doc> names;
        std::string own_mode = "None";
        if (pserial) {
            if (const Doc* s = config::get_list(*pserial, "sensors")) names = entry_names(*s);
            if (pserial->contains("mode")) own_mode = config::scalar_text((*pserial)["mode"]);
        }
        diag(cfg + "sensors in profile: " + repr_names(names) + " (serial_mode=" + own_mode + ")");
    } catch (const std::exception&) {
        // Entries that cannot be read leave the line out.
    }

    // 8. The configured serial mode.
    std::string configured = config::configured_serial_mode(doc, profile);
    diag(cfg + "resolved serial_mode=" + configured);

    // 9. The logging directory.
    std::string log_dir = "./log";
    const Doc* logging = config::get_map(doc, "logging");
    if (logging)
        if (const Doc* d = config::get_value(*logging, "directory"))
            log_dir = config::scalar_text(*d);
    {
        std::error_code ec;
        fs::create_directories(platform::path_from_utf8(log_dir), ec);
    }

    // 10. The logger's columns: the sensor list at initialisation.
    std::vector<std::string> columns;
    {
        // The profile's list, else the top level's; a null list counts as absent.
        const Doc* pserial = config::get_map(profile, "serial");
        const Doc* tserial = config::get_map(doc, "serial");
        const Doc* list = pserial ? config::get_list(*pserial, "sensors") : nullptr;
        if (!list && tserial) list = config::get_list(*tserial, "sensors");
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
                if (std::find(columns.begin(), columns.end(), name) == columns.end())
                    columns.push_back(std::move(name));
            }
        }
        if (!readable) columns = {"sensor1", "sensor2", "sensor3"};
    }

    // 11. The logger.
    double min_period =
        psampling ? config::usable_period(config::get_value(*psampling, "period_s")).value_or(5.0)
                  : 5.0;
    double skew = 1.2, margin = 0.3;
    if (logging) {
        skew = number_setting(config::get_value(*logging, "skew_tol_s"), 1.2, "skew_tol_s");
        margin =
            number_setting(config::get_value(*logging, "flush_margin_s"), 0.3, "flush_margin_s");
    }
    auto logger = std::make_unique<TabularLogger>(
        rt, log_dir, tz, columns, min_period, skew, margin,
        std::map<std::string, std::string>{{"sim", "data_inclinos_sim.csv"},
                                           {"real", "data_inclinos_real.csv"}});
    {
        WriteLock lk(rt.guard);
        rt.tab_logger = std::move(logger);
        // 12. The bus and an empty map of buffers.
        get_sse_bus(rt);
        rt.buffers.emplace();
    }

    // 13. Serial mode for acquisition.
    std::string serial_mode = mode == "sim" ? "sim" : configured;

    // 14. The first "init": no sensors yet.
    {
        Doc init = Doc::object();
        init["version"] = version;
        init["period_s"] = period;
        init["buffers"] = Doc::object();
        sse_publish(rt, "init", init);
    }

    publish::configure(rt, doc);  // the MQTT publisher and the metrics' counters

    // 15. Acquisition.
    std::string acq_dir = "./log";
    if (logging)
        if (const Doc* d = config::get_value(*logging, "directory"))
            acq_dir = config::scalar_text(*d);
    co_await start_acquisition_from(rt, profile, acq_dir, serial_mode, noop_modbus_writer);

    diag((startup_prefix ? "[startup] " : "[main] ") +
         std::string("after start_acquisition_from -> sensors: ") +
         names_list(rt.sensor_index.sorted_keys()));

    // 17. The second "init", with the sensors.
    try {
        sse_publish_text(rt, "init", init_payload_json(rt, true));
    } catch (const std::exception&) {
    }
    {
        WriteLock lk(rt.guard);
        rt.init_done = true;
    }
}

asio::awaitable<void> init_runtime_once(Runtime& rt) {
    if (rt.init_done) co_return;
    co_await initialise(rt, true);
}

http::App build_web_app(Runtime& rt, fs::path web_dir) {
    using http::ParamType;
    using http::QueryParam;
    using http::Runs;
    using R = http::Request;
    http::App app;
    auto on_loop = [&](verb m, std::string p, http::SyncHandler h, std::vector<QueryParam> q = {},
                       bool body = false) {
        app.routes.push_back(
            {m, std::move(p), std::move(q), body, Runs::loop, std::move(h), {}, {}});
    };
    auto on_worker = [&](verb m, std::string p, http::SyncHandler h,
                         std::vector<QueryParam> q = {}) {
        app.routes.push_back(
            {m, std::move(p), std::move(q), false, Runs::worker, std::move(h), {}, {}});
    };
    auto async = [&](verb m, std::string p, http::AsyncHandler h, std::vector<QueryParam> q = {},
                     bool body = false) {
        app.routes.push_back(
            {m, std::move(p), std::move(q), body, Runs::loop, {}, std::move(h), {}});
    };
    Runtime* r = &rt;
    fs::path index_path = web_dir / "index.html";

    on_loop(verb::get, "/", [index_path](R&) {
        std::ifstream f(index_path, std::ios::binary);
        if (!f) throw std::runtime_error("cannot read " + index_path.string());
        std::ostringstream ss;
        ss << f.rdbuf();
        return http::text_response(200, ss.str(), "text/html; charset=utf-8");
    });
    on_worker(verb::get, "/healthz", [r](R& q) {
        std::string out = std::move(q.buffer);
        json::Writer(out)
            .begin_object()
            .member("ok", true)
            // written before the server starts, never after
            .member("version", r->app_version)
            .end_object();
        return http::json_text_response(std::move(out));
    });
    on_worker(verb::get, "/status", [r](R& q) { return api::status(*r, q); });
    on_worker(verb::get, "/debug/config", [r](R& q) { return api::debug_config(*r, q); });
    auto streamed = [&](std::string p, http::StreamedHandler h, std::vector<QueryParam> q = {}) {
        app.routes.push_back(
            {verb::get, std::move(p), std::move(q), false, Runs::worker, {}, {}, {}, std::move(h)});
    };
    streamed("/download/{date_str}", [r](R& q) { return api::download(*r, q); });
    on_worker(verb::get, "/history", [r](R& q) { return api::history(*r, q); },
              {{"points", ParamType::integer, false}});
    app.routes.push_back({verb::get,
                          "/stream",
                          {},
                          false,
                          Runs::loop,
                          {},
                          {},
                          [r](R& q, http::beast::tcp_stream& s) { return stream(*r, q, s); }});
    on_worker(verb::get, "/mode", [r](R& q) { return api::get_mode(*r, q); });
    async(verb::post, "/mode/{new_mode}", [r](R& q) { return api::set_mode(*r, q); });
    async(verb::get, "/diag/ping", [r](R& q) { return api::diag_ping(*r, q); },
          {{"host", ParamType::text, true}});
    async(verb::get, "/diag/port", [r](R& q) { return api::diag_port(*r, q); },
          {{"host", ParamType::text, true}, {"port", ParamType::integer, true}});
    on_worker(verb::get, "/csv/tail", [r](R& q) { return api::csv_tail(*r, q); },
              {{"n", ParamType::integer, false},
               {"mode", ParamType::text, false},
               {"date", ParamType::text, false}});
    streamed("/logs/csv", [r](R& q) { return api::logs_csv(*r, q); },
             {{"from", ParamType::text, true},
              {"to", ParamType::text, true},
              {"mode", ParamType::text, false}});
    streamed("/logs/zip", [r](R& q) { return api::logs_zip(*r, q); },
             {{"from", ParamType::text, true}, {"to", ParamType::text, true}});
    on_loop(verb::post, "/sensor/{name}/reconnect",
            [r](R& q) { return api::sensor_reconnect(*r, q); });
    on_loop(verb::post, "/sensor/{name}/start", [r](R& q) { return api::sensor_start(*r, q); });
    on_loop(verb::post, "/sensor/{name}/stop", [r](R& q) { return api::sensor_stop(*r, q); });
    on_worker(verb::get, "/config/current", [r](R& q) { return api::cfg_current(*r, q); });
    async(
        verb::post, "/config/sampling", [r](R& q) { return api::cfg_set_sampling(*r, q); }, {},
        true);
    async(
        verb::post, "/config/sensor", [r](R& q) { return api::cfg_set_sensor(*r, q); }, {}, true);
    on_worker(verb::get, "/raw/latest", [r](R& q) { return api::raw_latest(*r, q); });
    on_worker(verb::get, "/debug/runtime", [r](R& q) { return api::debug_runtime(*r, q); });
    on_worker(verb::get, "/debug/log", [](R& q) { return api::debug_log(q); },
              {{"n", ParamType::integer, false}});
    on_worker(verb::get, "/metrics", [r](R& q) { return publish::metrics(*r, q); });
    async(
        verb::post, "/sensor/{name}/reference", [r](R& q) { return api::sensor_reference(*r, q); },
        {}, true);
    on_worker(verb::get, "/alarms", [r](R& q) { return api::alarms_list(*r, q); });
    on_loop(verb::post, "/alarms/{sensor}/{quantity}/ack",
            [r](R& q) { return api::alarm_ack(*r, q); });
    on_worker(verb::get, "/comms/timeline", [r](R& q) { return api::comms_timeline(*r, q); });

    app.on_startup = [r]() { return init_runtime_once(*r); };

    std::error_code ec;
    fs::create_directories(web_dir / "static", ec);
    if (!fs::is_directory(web_dir / "static", ec))
        throw std::runtime_error("web folder missing and cannot be created: " + web_dir.string());
    app.web_dir = std::move(web_dir);
    return app;
}

bool http_probe_ok(const std::string& host, unsigned short port, const std::string& path,
                   double timeout_s) {
    namespace bhttp = http::bhttp;
    asio::io_context io(1);
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::ip::tcp::socket sock(io);
            asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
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
            if (!rec) ok = res.result_int() == 200;
        },
        asio::detached);
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout_s)));
    return ok;
}

void open_browser_when_ready(std::string base, double timeout_s) {
    const char* v = std::getenv("NO_AUTO_OPEN");
    if (v && std::string(v) == "1") return;
    std::thread([base, timeout_s] {
        auto start = std::chrono::steady_clock::now();
        auto limit = std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() - start < limit) {
            if (http_probe_ok("127.0.0.1", 8000, "/healthz", 1.0)) {
                platform::open_browser(base);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }).detach();
}

void backend_main(const std::vector<std::string>& args, BackendOptions opt) {
    auto io = std::make_unique<asio::io_context>(1);
    auto rt = std::make_unique<Runtime>(io->get_executor());
    load_backend(*rt, args);
    // The loop runs ahead of the HTTP workers, which get the cores to spare.
    unsigned hw = std::thread::hardware_concurrency();
    unsigned workers = std::clamp(hw > 1 ? hw - 1 : 1u, 1u, 4u);
    asio::thread_pool pool(workers);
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
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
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
        },
        [&](std::exception_ptr e) {
            if (e) {
                failure = e;
                io->stop();
            }
        });
    io->run();
    pool.stop();
    pool.join();
    // The back end is never torn down: suspended tasks, the logger, the bus
    // and the sensor tasks own I/O objects of the loop and refer to the
    // state and to each other, so no order of destruction is safe. In the
    // program the process ends here; a test that stops a back end leaves its
    // loop and state parked, reachable, until the process ends.
    // (Held through a pointer that is never freed, so that no destructor
    // runs at exit either.)
    static std::mutex parked_mutex;
    static auto* parked =
        new std::vector<std::pair<std::unique_ptr<asio::io_context>, std::unique_ptr<Runtime>>>;
    {
        std::lock_guard lk(parked_mutex);
        parked->emplace_back(std::move(io), std::move(rt));
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace k418
