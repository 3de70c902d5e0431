#include "launcher/launcher.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "backend/config.hpp"
#include "backend/platform.hpp"
#include "backend/startup.hpp"
#include "launcher/guard.hpp"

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

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// Log file beside the program and standard output when there is one. The
// HTTP server's channel shares the same sinks.
void setup_logging() {
    std::vector<spdlog::sink_ptr> sinks;
    std::string failure;
    fs::path log_path = app_dir() / "K418Monitor.log";
    try {
        sinks.push_back(
            std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path.string(), false));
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
    r->info("Logging initialized \xe2\x86\x92 {}", log_path.string());
}

[[noreturn]] void finish(int status) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    // The back-end thread and its loop end with the process, with no
    // shutdown of their own.
    std::_Exit(status);
}

std::string text_or_none(const config::Doc* v) { return v ? config::scalar_text(*v) : "None"; }

// The simulator's delay settings and the logger's, for the back end and the
// simulator it may start.
void export_settings(const fs::path& cfg) {
    std::error_code ec;
    if (!fs::is_regular_file(cfg, ec)) return;
    try {
        auto read = config::read_file(cfg.string());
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
        auto read = config::read_file(cfg.string());
        if (read.error || !read.doc.is_object()) return;
        const config::Doc* logging = config::get_map(read.doc, "logging");
        if (!logging) return;
        if (logging->contains("skew_tol_s"))
            set_env("K418_LOG_SKEW_TOL_S", config::scalar_text((*logging)["skew_tol_s"]));
        if (logging->contains("flush_margin_s"))
            set_env("K418_LOG_FLUSH_MARGIN_S", config::scalar_text((*logging)["flush_margin_s"]));
    } catch (const std::exception&) {
    }
}

bool wait_http_ok(double limit_s) {
    auto start = std::chrono::steady_clock::now();
    while (true) {
        if (http_probe_ok("127.0.0.1", 8000, "/healthz", 1.5)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(limit_s))
            return false;
    }
}

}  // namespace

fs::path app_dir() {
    fs::path exe = platform::executable_path();
    return exe.empty() ? fs::current_path() : exe.parent_path();
}

int run(int argc, char** argv) {
    block_interrupts();
    setup_logging();

    CLI::App cli{"K418Monitor"};
    cli.allow_extras();
    cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string config_value = "config.yaml";
    cli.add_option("-c,--config", config_value, "Chemin du fichier de configuration YAML");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        cli.exit(e);
        finish(0);
    } catch (const CLI::ParseError& e) {
        cli.exit(e);
        finish(2);
    }

    fs::path cfg = fs::absolute(fs::path(config_value)).lexically_normal();
    set_env("K418_CONFIG", cfg.string());
    root()->info("Using config file: {}", cfg.string());
    export_settings(cfg);
    if (!std::getenv("NO_AUTO_OPEN")) set_env("NO_AUTO_OPEN", "1");

    Guard guard;
    if (!take_guard(guard)) {
        platform::open_browser(kBaseUrl);
        root()->info("Another instance seems to be running. Exiting this launcher.");
        finish(0);
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    std::thread([args] {
        try {
            backend_main(args);
        } catch (const std::exception& e) {
            root()->error("Backend crashed\n{}", e.what());
        }
    }).detach();

    const std::string health = std::string(kBaseUrl) + "/healthz";
    if (!wait_http_ok(40.0)) {
        root()->error("HTTP server did not become ready at {}", health);
        if (has_stdout()) {
            std::printf(
                "\nERREUR: le serveur local ne s'est pas initialis\xc3\xa9. Voir "
                "K418Monitor.log.\n\n");
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::seconds(6));
        finish(2);
    }
    if (auto err = platform::open_browser(kBaseUrl)) {
        root()->error("Failed to open system browser\n{}", *err);
    } else if (has_stdout()) {
        std::printf(
            "Ouverture du navigateur par d\xc3\xa9"
            "faut sur %s\n",
            kBaseUrl);
        std::fflush(stdout);
    }

    while (!wait_for_interrupt(60)) {
    }
    release_guard(guard);
    finish(0);
}

}  // namespace k418::launcher
