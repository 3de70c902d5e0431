#include "api/diag.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "api/diag_text.hpp"
#include "ground/platform.hpp"

namespace k418::api {

namespace {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Threads on which ping children are waited for, so the loop and its sensor
// tasks go on meanwhile. A service of the loop's context: the loop's
// shutdown joins them before the context goes, so no completion is ever
// posted to a context that no longer exists.
class PingThreads : public asio::execution_context::service {
  public:
    using key_type = PingThreads;
    static inline asio::execution_context::id id;

    explicit PingThreads(asio::execution_context& ctx) : service(ctx) {}
    asio::thread_pool& pool() { return pool_; }
    // Touched on the loop only.
    std::size_t running = 0;        // pings under way
    std::size_t ports_running = 0;  // port checks under way
    ClientRate port_rate{kPortChecksBurst, kPortChecksPerS};

  private:
    void shutdown() override { pool_.join(); }
    asio::thread_pool pool_{kPingsAtOnce};
};

// Gives the ping's place back however the request ends.
struct PingPlace {
    explicit PingPlace(std::size_t& n) : n_(n) { ++n_; }
    PingPlace(const PingPlace&) = delete;
    PingPlace& operator=(const PingPlace&) = delete;
    ~PingPlace() { --n_; }
    std::size_t& n_;
};

std::mutex ping_program_mutex;
std::string ping_program_override;

std::string ping_program() {
    std::lock_guard lk(ping_program_mutex);
    return ping_program_override.empty() ? system_ping_program() : ping_program_override;
}

struct PingRun {
    platform::RunResult result;
    long long elapsed_ms = 0;
};

// Runs the command to its end on the thread it is spawned on. A coroutine
// function, not a lambda: g++ 12 destroys the by-value captures of a lambda
// handed to co_spawn twice.
asio::awaitable<PingRun> run_ping(std::vector<std::string> argv) {
    PingRun run;
    auto start = std::chrono::steady_clock::now();
    run.result = platform::run_capture(argv);
    auto end = std::chrono::steady_clock::now();
    run.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    co_return run;
}

Doc failure(const std::string& error) {
    Doc d = Doc::object();
    d["ok"] = false;
    d["error"] = error;
    return d;
}

// One connection attempt, shared by the request, which stops waiting after
// the limit, and the attempt, which may outlive it: a name lookup cannot be
// interrupted, so its late result is dropped.
struct PortAttempt {
    explicit PortAttempt(const asio::any_io_executor& ex) : timer(ex), resolver(ex), socket(ex) {}
    asio::steady_timer timer;
    tcp::resolver resolver;
    tcp::socket socket;
    bool done = false;
    bool abandoned = false;
    boost::system::error_code error;
};

asio::awaitable<void> attempt_connect(std::shared_ptr<PortAttempt> st, std::string host,
                                      std::string port) {
    auto [rec, results] =
        co_await st->resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
    boost::system::error_code ec = rec;
    if (!ec && !st->abandoned) {
        auto [cec, ep] =
            co_await asio::async_connect(st->socket, results, asio::as_tuple(use_awaitable));
        (void)ep;
        ec = cec;
    }
    boost::system::error_code ignored;
    st->socket.close(ignored);
    if (st->abandoned) co_return;
    st->done = true;
    st->error = ec;
    st->timer.cancel();
}

}  // namespace

std::string system_ping_program() {
#ifdef _WIN32
    const char* root = std::getenv("SystemRoot");
    std::string dir = root && *root ? root : "C:\\Windows";
    return dir + "\\System32\\ping.exe";
#else
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::path(dir) / "ping";
        if (std::filesystem::is_regular_file(p, ec)) return p.string();
    }
    return "/usr/bin/ping";  // missing: the attempt to start it says so
#endif
}

void set_ping_program(const std::string& path) {
    std::lock_guard lk(ping_program_mutex);
    ping_program_override = path;
}

asio::awaitable<http::Response> diag_ping(Runtime& rt, http::Request& req) {
    (void)rt;  // touches no runtime state
    const std::string os = platform::os_name();
    const std::string host = req.query_value("host").value_or("");
    if (!acceptable_host(host)) co_return http::json_response(failure("invalid host: " + host));

    auto ex = co_await asio::this_coro::executor;
    auto& threads = asio::use_service<PingThreads>(asio::query(ex, asio::execution::context));
    // Each ping holds a thread for up to its reply limit; past the bound a
    // page's burst is refused rather than queued behind the others.
    if (threads.running >= kPingsAtOnce)
        co_return http::refuse(429, "too many pings at once (at most " +
                                        std::to_string(kPingsAtOnce) + "); try again shortly");
    PingPlace place(threads.running);
    PingRun run = co_await asio::co_spawn(
        threads.pool(), run_ping(ping_argv(os, ping_program(), host)), use_awaitable);

    if (!run.result.error.empty()) co_return http::json_response(failure(run.result.error));
    auto text = output_text(run.result.out);
    if (!text) co_return http::json_response(failure("ping output is not valid UTF-8 text"));
    Doc d = Doc::object();
    d["ok"] = run.result.exit_code == 0 && ping_replied(*text);
    d["latency_ms"] = run.elapsed_ms;
    d["platform"] = os;
    d["stdout"] = last_chars(*text, 400);
    co_return http::json_response(d);
}

asio::awaitable<http::Response> diag_port(Runtime& rt, http::Request& req) {
    (void)rt;
    const std::string host = req.query_value("host").value_or("");
    const long long port = req.query_int("port");
    // An empty host is the machine itself to the resolver; controls and the
    // like are no host at all.
    if (!acceptable_host(host)) co_return http::json_response(failure("invalid host: " + host));
    if (port < 0 || port > 65535) co_return http::json_response(failure("port must be 0-65535"));

    auto ex = co_await asio::this_coro::executor;
    auto& bounds = asio::use_service<PingThreads>(asio::query(ex, asio::execution::context));
    // Bounded like the ping, and per client address, so that the route is
    // no port scanner for a page or a script.
    if (bounds.ports_running >= kPortChecksAtOnce)
        co_return http::refuse(429, "too many port checks at once (at most " +
                                        std::to_string(kPortChecksAtOnce) + "); try again shortly");
    if (!bounds.port_rate.take(req.client.to_string(), std::chrono::steady_clock::now()))
        co_return http::refuse(
            429, "too many port checks from this address; try again in a few seconds");
    PingPlace place(bounds.ports_running);
    auto st = std::make_shared<PortAttempt>(ex);
    // One limit for the whole attempt, name resolution included.
    st->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(rt.durations.port_check_limit_s)));
    asio::co_spawn(ex, attempt_connect(st, host, std::to_string(port)), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            spdlog::error("port check attempt failed: {}", x.what());
        }
    });
    co_await st->timer.async_wait(asio::as_tuple(use_awaitable));

    if (!st->done) {
        st->abandoned = true;
        st->resolver.cancel();
        boost::system::error_code ignored;
        st->socket.close(ignored);  // ends a connect in progress
        co_return http::json_response(failure(""));
    }
    if (st->error) co_return http::json_response(failure(st->error.message()));
    Doc d = Doc::object();
    d["ok"] = true;
    co_return http::json_response(d);
}

}  // namespace k418::api
