#include "launcher/launcher.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include "app/startup.hpp"
#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "launcher/accounts.hpp"
#include "launcher/guard.hpp"
#include "launcher/messages.hpp"
#include "launcher/tray.hpp"

namespace k418::launcher {

namespace fs = std::filesystem;

namespace {

const char* kBaseUrl = "http://127.0.0.1:8000";

// Level names as the records show them.
class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const char* name = "INFO";
        switch (msg.level) {
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::trace:
                name = "DEBUG";
                break;
            default:
                break;
        }
        dest.append(name, name + std::strlen(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::shared_ptr<spdlog::logger> root() { return spdlog::get("root"); }

// The log file, opened for appending and not inherited by child programs
// (spdlog's own file sink leaves its descriptor to every child: a browser
// started from here would keep the file open after this process ended).
class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LogFileSink(const fs::path& path) {
        std::string why;
        file_ = platform::open_append(path, why).release();
        if (!file_)
            throw std::runtime_error("cannot open " + path.string() + " for appending: " + why);
    }
    ~LogFileSink() override { std::fclose(file_); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), file_);
    }
    void flush_() override { std::fflush(file_); }

  private:
    std::FILE* file_ = nullptr;
};

void set_env(const char* name, const std::string& value) { platform::set_env(name, value); }

// Log file beside the program and standard output when there is one. The
// HTTP server's channel shares the same sinks.
void setup_logging() {
    std::vector<spdlog::sink_ptr> sinks;
    std::string failure;
    const platform::LogHome home = platform::choose_log_home(app_dir());
    fs::path log_path = home.dir / "K418Monitor.log";
    try {
        sinks.push_back(std::make_shared<LogFileSink>(log_path));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (has_stdout()) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    for (auto& s : sinks) {
        auto f = std::make_unique<spdlog::pattern_formatter>();
        f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d %H:%M:%S,%e] %* %n: %v");
        s->set_formatter(std::move(f));
        s->set_level(spdlog::level::info);
    }
    auto make = [&](const std::string& name, spdlog::level::level_enum lvl) {
        auto l = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        l->set_level(lvl);
        l->flush_on(spdlog::level::info);
        spdlog::drop(name);
        spdlog::register_logger(l);
        return l;
    };
    auto r = make("root", spdlog::level::info);
    make("k418.http", spdlog::level::info);
    make("k418.http.access", spdlog::level::warn);
    spdlog::set_default_logger(r);
    if (!failure.empty()) {
        std::fprintf(stderr, "WARNING: failed to set up logging: %s\n", failure.c_str());
        return;
    }
    r->info("Logging initialized \xe2\x86\x92 {}", platform::path_to_utf8(log_path));
    settle_log_home(home, *r);
}

// The records and the standard streams written out; the status to end with.
int finish(int status) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

// Ends the process at once: a back end is still running (a start that
// failed or timed out, an interrupt before it listened, a stop that did not
// end within its bound), so nothing may be torn down under it.
[[noreturn]] void exit_now(int status) { std::_Exit(finish(status)); }

// Thrown by the main thread's waits once the back end stopped politely and
// ended: run() returns the status.
struct Stopped {
    int status;
};

std::string text_or_none(const config::Doc* v) { return v ? config::scalar_text(*v) : "None"; }

// The simulator's delay settings and the logger's, for the back end and the
// simulator it may start.
void export_settings(const fs::path& cfg) {
    std::error_code ec;
    if (!fs::is_regular_file(cfg, ec)) return;
    try {
        auto read = config::reread_file(platform::path_to_utf8(cfg));
        if (read.error) throw std::runtime_error(*read.error);
        const config::Doc& doc = read.doc;
        if (!doc.is_object()) throw config::ShapeError("the document is not a mapping");
        const config::Doc* profiles = config::get_map(doc, "profiles");
        const config::Doc* sim = profiles ? config::get_map(*profiles, "sim") : nullptr;
        const config::Doc* simulator = sim ? config::get_map(*sim, "simulator") : nullptr;
        const config::Doc* mode = simulator ? config::get_value(*simulator, "delay_mode") : nullptr;
        const config::Doc* delay = simulator ? config::get_value(*simulator, "delay_s") : nullptr;
        bool given = false;
        if (mode && !config::scalar_text(*mode).empty()) {
            set_env("K418_SIM_DELAY_MODE", config::scalar_text(*mode));
            given = true;
        }
        if (delay) {
            set_env("K418_SIM_DELAY_S", config::scalar_text(*delay));
            given = true;
        }
        if (given)
            root()->info("Simulator params from YAML \xe2\x86\x92 mode={} delay={}",
                         text_or_none(mode), text_or_none(delay));
    } catch (const std::exception& e) {
        root()->error("Failed to parse simulator settings from YAML\n{}", e.what());
    }
    try {
        auto read = config::reread_file(platform::path_to_utf8(cfg));
        if (read.error || !read.doc.is_object()) return;
        const config::Doc* logging = config::get_map(read.doc, "logging");
        if (!logging) return;
        if (logging->contains("skew_tol_s"))
            set_env("K418_LOG_SKEW_TOL_S", config::scalar_text((*logging)["skew_tol_s"]));
        if (logging->contains("flush_margin_s"))
            set_env("K418_LOG_FLUSH_MARGIN_S", config::scalar_text((*logging)["flush_margin_s"]));
    } catch (const std::exception& e) {
        root()->warn("Failed to read logging settings from YAML\n{}", e.what());
    }
}

using Clock = std::chrono::steady_clock;

// What the main thread waits on once the back end runs: an interrupt, the
// back end's word (listening, or failed before it could serve) and the end of
// work handed to a helper thread, so that it is never stuck in a probe, a
// browser start or a pause when one of the others comes. Never destroyed:
// detached threads use it until the process ends.
struct Board {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> interrupted;  // the cause
    bool listening = false;
    std::optional<std::string> failure;
    // The back end once it listens: a polite stop is posted to its loop.
    Runtime* rt = nullptr;
    asio::io_context* io = nullptr;
    std::optional<CloseReport> stopped;
    bool stopping = false;    // stop_backend posted
    bool ended = false;       // backend_main returned after it
    std::string waiting_for;  // what the back end's end waits for now

    template <class Change>
    void post(Change change) {
        {
            std::lock_guard lk(m);
            change(*this);
        }
        cv.notify_all();
    }
};

class MainThread {
  public:
    MainThread(Board& board, Guard& guard) : b_(board), guard_(guard) {}
    // The back end's thread, joined once it ended after a polite stop.
    std::thread* backend = nullptr;

    // Waits until done() holds or the deadline passes (none: no deadline).
    // An interrupt meanwhile stops the program politely here and ends it
    // with status 0 (Stopped, or at once when the back end cannot end).
    template <class Done>
    void wait(std::optional<Clock::time_point> deadline, Done done) {
        std::unique_lock lk(b_.m);
        auto ready = [&] { return b_.interrupted || done(); };
        if (deadline)
            b_.cv.wait_until(lk, *deadline, ready);
        else
            b_.cv.wait(lk, ready);
        if (b_.interrupted) {
            lk.unlock();
            stop_politely();
        }
    }

    // Runs work on a helper thread and waits for its result like wait().
    template <class T>
    T on_helper(std::function<T()> work) {
        auto slot = std::make_shared<std::optional<T>>();
        Board* b = &b_;
        std::thread([b, slot, work = std::move(work)] {
            T v = work();
            b->post([&](Board&) { *slot = std::move(v); });
        }).detach();
        wait(std::nullopt, [&] { return slot->has_value(); });
        return std::move(**slot);
    }

    void pause(std::chrono::milliseconds d) {
        wait(Clock::now() + d, [] { return false; });
    }

    enum class Start { ready, failed, timed_out };

    // GET /healthz until it answers 200, within limit. Only an answer
    // after this back end said it listens counts: another program on the
    // port would otherwise pass for it. The back end's failure ends the wait.
    Start wait_http_ok(std::chrono::milliseconds limit, std::string& failure) {
        auto deadline = Clock::now() + limit;
        while (true) {
            bool listening = false;
            {
                std::lock_guard lk(b_.m);
                if (b_.failure) {
                    failure = *b_.failure;
                    return Start::failed;
                }
                listening = b_.listening;
            }
            if (listening &&
                on_helper<bool>([] { return http_probe_ok("127.0.0.1", 8000, "/healthz", 1.5); }))
                return Start::ready;
            // The pause ends early when the back end reports.
            wait(Clock::now() + std::chrono::milliseconds(500),
                 [&] { return b_.failure || b_.listening != listening; });
            if (Clock::now() >= deadline) return Start::timed_out;
        }
    }

  private:
    // The rows the logger holds reach the file first, within the bound (and
    // a second for the rest of the stop); what could not be written is named.
    // Then the back end ends (server closed, loop run out, state destroyed,
    // threads joined) within the same time, else the process ends at once.
    [[noreturn]] void stop_politely() {
        std::unique_lock lk(b_.m);
        root()->info("arr\xc3\xaat demand\xc3\xa9 ({})", *b_.interrupted);
        bool ended = false;
        if (b_.rt && b_.io) {
            const double bound = stop_bound_s();
            Board* b = &b_;
            b_.stopping = true;
            asio::co_spawn(*b_.io, stop_backend(*b_.rt, bound),
                           [b](std::exception_ptr e, CloseReport r) {
                               if (e) root()->error("Recording: the stop failed");
                               b->post([&](Board& board) { board.stopped = std::move(r); });
                           });
            auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(bound + 1.0));
            if (!b_.cv.wait_until(lk, limit, [&] { return b_.stopped.has_value(); })) {
                root()->error("Recording: the stop did not finish within {} s", bound + 1.0);
            } else {
                if (!b_.stopped->unwritten.empty()) log_unwritten(*b_.stopped);
                ended = b_.cv.wait_until(lk, limit, [&] { return b_.ended; });
                if (!ended)
                    root()->error("Stop: the back end did not end within {} s (waiting for {})",
                                  bound + 1.0, b_.waiting_for.empty() ? "?" : b_.waiting_for);
            }
        }
        lk.unlock();
        release_guard(guard_);
        root()->info("arr\xc3\xaat\xc3\xa9");
        if (!ended) exit_now(0);
        if (backend && backend->joinable()) backend->join();
        throw Stopped{0};
    }

    static std::string absolute_text(const std::string& file) {
        std::error_code ec;
        fs::path p = fs::absolute(platform::path_from_utf8(file), ec);
        return ec ? file : platform::path_to_utf8(p.lexically_normal());
    }

    static void log_unwritten(const CloseReport& r) {
        // Rows follow each other in time: the first and last stamps and the
        // count name them all.
        auto stamp = [](const std::string& row) { return row.substr(0, row.find(',')); };
        root()->error(
            "Recording: {} rows could not be written to {} before the stop ({}): "
            "from {} to {}",
            r.unwritten.size(), absolute_text(r.file), r.reason, stamp(r.unwritten.front()),
            stamp(r.unwritten.back()));
    }

    // How long the queued rows may take at a polite stop: a few seconds,
    // within what Windows grants a closing console or session.
    static double stop_bound_s() {
        if (auto v = platform::get_env("K418_STOP_BOUND_S")) {
            char* end = nullptr;
            double d = std::strtod(v->c_str(), &end);
            if (end && *end == '\0' && std::isfinite(d) && d >= 0 && d <= 3600) return d;
        }
        return 3.0;
    }

    Board& b_;
    Guard& guard_;
};

int serve_until_stopped(MainThread& main_thread, Board* board, int argc, char** argv);

}  // namespace

fs::path app_dir() {
    fs::path exe = platform::executable_path();
    return exe.empty() ? fs::current_path() : exe.parent_path();
}

int run(int argc, char** argv) {
    block_interrupts();
    setup_logging();

    CLI::App cli{"K418Monitor"};
    cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string config_value = "config.yaml";
    std::string add_user_name, add_token_name, role;
    cli.add_option("-c,--config", config_value, "Chemin du fichier de configuration YAML");
    auto* add_user_opt = cli.add_option(
        "--add-user", add_user_name,
        "Ajoute un utilisateur (mot de passe demandé deux fois) à la configuration, puis quitte");
    auto* add_token_opt =
        cli.add_option("--add-token", add_token_name,
                       "Ajoute un jeton (affiché une seule fois) à la configuration, puis quitte");
    auto* role_opt = cli.add_option("--role", role, "Rôle de l'utilisateur ou du jeton")
                         ->check(CLI::IsMember({"viewer", "operator", "admin"}));
    add_user_opt->excludes(add_token_opt);
    add_user_opt->needs(role_opt);
    add_token_opt->needs(role_opt);
    try {
        cli.parse(argc, argv);
        if (*role_opt && !*add_user_opt && !*add_token_opt)
            throw CLI::RequiresError("--role", "--add-user or --add-token");
    } catch (const CLI::CallForHelp& e) {
        cli.exit(e);
        return finish(0);
    } catch (const CLI::ParseError& e) {
        // An unknown option is a mistake, not something to start past.
        cli.exit(e);
        std::cerr << cli.help();
        return finish(2);
    }

    fs::path cfg = fs::absolute(platform::path_from_utf8(config_value)).lexically_normal();
    if (*add_user_opt || *add_token_opt) {
        const std::string path = platform::path_to_utf8(cfg);
        return finish(*add_user_opt ? add_user(path, add_user_name, role)
                                    : add_token(path, add_token_name, role));
    }
    set_env("K418_CONFIG", platform::path_to_utf8(cfg));
    root()->info("Using config file: {}", platform::path_to_utf8(cfg));
    export_settings(cfg);
    leave_unwritable_working_folder(*root());
    if (!std::getenv("NO_AUTO_OPEN")) set_env("NO_AUTO_OPEN", "1");

    Guard guard;
    if (!take_guard(guard)) {
        platform::open_browser(kBaseUrl);
        root()->info("Another instance seems to be running. Exiting this launcher.");
        return finish(0);
    }
    start_tray(kBaseUrl, log_folder());

    // Never freed, and held where the leak check sees it: the helper threads
    // below use it until the process ends, after main has returned too.
    static auto* board = new Board;
    MainThread main_thread(*board, guard);
    try {
        return serve_until_stopped(main_thread, board, argc, argv);
    } catch (const Stopped& s) {
        return finish(s.status);
    }
}

namespace {

// From the back end's start to its stop: returns (through Stopped) only once
// the back end stopped politely and ended.
int serve_until_stopped(MainThread& main_thread, Board* board, int argc, char** argv) {
    std::thread([board] {
        std::optional<std::string> cause;
        while (!(cause = wait_for_interrupt(60))) {
        }
        board->post([&](Board& b) { b.interrupted = std::move(cause); });
    }).detach();

    // The back end tells the launcher when it listens and when it cannot.
    BackendOptions backend;
    backend.on_started = [board](Runtime& rt, asio::io_context& io, unsigned short) {
        board->post([&](Board& b) {
            b.listening = true;
            b.rt = &rt;
            b.io = &io;
        });
        // The page says it too, but no page may be open yet: a box (Windows)
        // that waits for the operator on a thread of its own.
        if (auto notice = config_error_notice(rt)) {
            root()->error("{}", *notice);
            std::thread([text = *notice] {
                platform::show_error_message("K418Monitor", text);
            }).detach();
        }
    };
    struct ListenError {
        std::string text;
        boost::system::error_code code;
    };
    auto listen_error = std::make_shared<ListenError>();
    backend.server.on_listen_error = [listen_error](const std::string& text,
                                                    const boost::system::error_code& ec) {
        *listen_error = {text, ec};
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    backend.on_stop_step = [board](const char* waiting_for) {
        board->post([&](Board& b) { b.waiting_for = waiting_for; });
    };
    std::thread backend_thread([args, board, backend, listen_error] {
        std::string failure;
        try {
            backend_main(args, backend);
            // It returns when the server could not listen, or after the polite stop.
            failure = listen_error->text.empty() ? "the server stopped" : listen_error->text;
        } catch (const std::exception& e) {
            root()->error("Backend crashed\n{}", e.what());
            failure = std::string("Backend crashed: ") + e.what();
        } catch (...) {
            root()->error("Backend crashed\nan exception of an unknown kind");
            failure = "Backend crashed";
        }
        board->post([&](Board& b) {
            if (b.stopping)
                b.ended = true;
            else
                b.failure = failure;
        });
    });
    main_thread.backend = &backend_thread;

    const std::string health = std::string(kBaseUrl) + "/healthz";
    std::string failure;
    auto start = main_thread.wait_http_ok(std::chrono::seconds(40), failure);
    if (start != MainThread::Start::ready) {
        std::string text;
        StartFailure box;
        box.log_dir = log_folder();
        if (start == MainThread::Start::failed) {
            text = "The server could not start: " + failure;
            box.kind =
                listen_error->code ? StartFailure::Kind::listen : StartFailure::Kind::crashed;
            box.error = listen_error->code;
        } else {
            text = "HTTP server did not become ready at " + health;
            box.kind = StartFailure::Kind::timed_out;
        }
        box.technical = text;
        root()->error("{}", text);
        if (has_stdout()) {
            std::printf(
                "\nERREUR: le serveur local ne s'est pas initialis\xc3\xa9. Voir "
                "K418Monitor.log.\n\n");
            std::fflush(stdout);
        }
        platform::show_error_message("K418Monitor", start_failure_text(box));
        main_thread.pause(std::chrono::seconds(6));
        exit_now(2);
    }
    auto opened = main_thread.on_helper<std::optional<std::string>>(
        [] { return platform::open_browser(kBaseUrl); });
    if (opened) {
        root()->error("Failed to open system browser\n{}", *opened);
    } else if (has_stdout()) {
        std::printf(
            "Ouverture du navigateur par d\xc3\xa9"
            "faut sur %s\n",
            kBaseUrl);
        std::fflush(stdout);
    }

    // Idle until interrupted; the interrupt stops politely and ends the
    // process with status 0.
    main_thread.wait(std::nullopt, [] { return false; });
    exit_now(0);  // not reached
}

}  // namespace

}  // namespace k418::launcher
