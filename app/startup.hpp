// The back end's start-up: loading, the one-time initialisation, the HTTP
// application with its route table, and the main sequence on its own loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ground/platform.hpp"  // backend_dir()
#include "http/http.hpp"
#include "recording/tabular_logger.hpp"
#include "state/runtime.hpp"

namespace k418 {

// Load values of the runtime state, and the configuration path resolved from
// the process's arguments (program name excluded) and $K418_CONFIG.
void load_backend(Runtime& rt, const std::vector<std::string>& args);

// The initialisation, in its order; startup_prefix selects the "(startup)"
// forms of the diagnostic lines. Throws when a step fails.
asio::awaitable<void> initialise(Runtime& rt, bool startup_prefix);
// The initialisation unless it already ran.
asio::awaitable<void> init_runtime_once(Runtime& rt);

// What the operator is told, in a message box on Windows, when the
// configuration file exists and could not be read (nothing when it was read
// or is missing). The page's banner says the same.
std::optional<std::string> config_error_notice(const Runtime& rt);

// The application: the route table in registration order, the start-up hook
// and the two static folders on web_dir.
http::App build_web_app(Runtime& rt, std::filesystem::path web_dir);

// Opens the browser on base once GET /healthz answers, from a background
// thread, unless NO_AUTO_OPEN is "1".
void open_browser_when_ready(std::string base = "http://127.0.0.1:8000", double timeout_s = 25);

// GET http://host:port/path within timeout_s; true on status 200 (or the
// redirect to https of a server on TLS).
bool http_probe_ok(const std::string& host, unsigned short port, const std::string& path,
                   double timeout_s);

struct BackendOptions {
    http::ServerOptions server;
    std::filesystem::path web_dir;  // empty: backend_dir()/web
    Durations durations;            // the back end's waits (tests shorten them)
    // Called on the loop once the server listens (tests use it to learn the
    // port and to reach the loop; io.stop() ends backend_main).
    std::function<void(Runtime&, asio::io_context&, unsigned short port)> on_started;
    // After stop_backend, on the back end's thread: what its end waits for
    // now (empty once it is over), so a stop that hangs can say where.
    std::function<void(const char* waiting_for)> on_stop_step;
};

// The polite stop, on the loop: no sensor is polled any more, the logger's
// open window is written and its queued rows get at most bound_s to reach
// the file; the HTTP server closes (its connections end within bound_s) and
// the senders stop. The report names the rows that could not be written.
// backend_main then returns once the loop has run out, the state destroyed
// and every thread of the back end joined.
asio::awaitable<CloseReport> stop_backend(Runtime& rt, double bound_s);

// The back-end main sequence on a new loop owned by the calling thread.
// Returns when the server cannot listen or after stop_backend; throws when
// the initialisation or the application set-up fails.
void backend_main(const std::vector<std::string>& args, BackendOptions opt = {});

}  // namespace k418
