/*
 * Lets tests run a program or a back end and talk to it over TCP, with reserved ports, a blocking
 * HTTP request, a server-sent-events client, a child process and a back end on a thread of the
 * test itself. Monitor builds on Process and polls over HTTP until its own configuration is being
 * served. The events client passes data from its reader thread to the test through a queue under a
 * mutex. The in-process back end publishes its port when it has started, and its Runtime is then
 * reached through work posted to its event loop.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

#include "app/startup.hpp"
#include "tests/support/support_net.hpp"

extern char** environ;

namespace k418::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Binding with sin_port left at zero lets the kernel choose a free port. The socket stays bound
// but never listens, which holds the number until release().
ReservedPort::ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("reserving a port: ") + std::strerror(errno));
    port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
}

unsigned short ReservedPort::release() {
    if (fd_ >= 0) ::close(fd_);
    // -1 keeps the destructor from closing the same descriptor number again, which may by then
    // belong to something else. From here on another program can take the port.
    fd_ = -1;
    return port_;
}

void detail::set_timeouts(tcp::socket& s, double timeout_s) {
    // Splits the time into whole seconds and microseconds: 1.25 becomes {1, 250000}. To the
    // kernel, zero in both means no time-out at all.
    timeval tv{static_cast<long>(timeout_s),
               static_cast<long>((timeout_s - static_cast<long>(timeout_s)) * 1e6)};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

using detail::connect_with_timeout;
using detail::lower;

namespace {

// The socket as Beast's synchronous stream, reads and writes resumed when a
// signal (a child process ending elsewhere in the test) interrupts them and,
// until `deadline`, when the receive time-out passes with nothing read.
struct ResumingStream {
    tcp::socket& sock;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return sock.get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
        // Only the first non-empty buffer is filled, which is a valid partial read. A zero-length
        // recv would return 0 and be taken for the end of the stream.
        asio::mutable_buffer into;
        for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it)
            if (asio::mutable_buffer(*it).size() != 0) {
                into = *it;
                break;
            }
        for (;;) {
            ssize_t n = ::recv(sock.native_handle(), into.data(), into.size(), 0);
            if (n > 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                std::chrono::steady_clock::now() < deadline)
                continue;
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        boost::system::error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
        for (;;) {
            std::size_t n = sock.write_some(b, ec);
            if (ec != asio::error::interrupted) return n;
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        boost::system::error_code ec;
        std::size_t n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

}  // namespace

// Opens a new connection for each call. Once a whole header is in, the status and whatever body
// was read are returned without an error, even if the body broke off.
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, double timeout_s, const std::string& content_type,
                        const std::string& extra_headers) {
    namespace http = boost::beast::http;
    HttpResult r;
    const std::string req = detail::request_text(method, target, body, content_type, extra_headers);
    asio::io_context io;
    auto s = connect_with_timeout(io, port, timeout_s);
    if (!s) {
        r.error = "no answer";
        return r;
    }
    ResumingStream stream{*s};
    boost::system::error_code ec;
    // The result of the write is not examined and the read reuses ec: a server may answer and
    // close before taking the whole request, and that answer still counts.
    asio::write(stream, asio::buffer(req), ec);
    // Beast's parser reads the answer: chunked bodies decoded, no body for HEAD.
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // An answer to HEAD may announce a Content-Length without sending a body; without the skip the
    // parser would wait for those bytes.
    parser.skip(method == "HEAD");
    http::read(stream, buf, parser, ec);
    if (!parser.is_header_done()) {
        r.error = buf.size() == 0 && !parser.got_some() ? "no answer" : "malformed answer";
        return r;
    }
    auto& res = parser.get();
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
        r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = std::move(res.body());
    return r;
}

// Shared by the reader thread and the test. `m` guards `events` and `done`; the reader uses `sock`
// without the lock, so it may be closed only after the reader has been joined.
struct SseClient::Impl {
    asio::io_context io;
    std::optional<tcp::socket> sock;
    std::thread reader;
    std::mutex m;
    std::condition_variable cv;
    std::deque<SseEvent> events;
    bool done = false;
};

SseClient::SseClient(unsigned short port, const std::string& target) : impl_(new Impl) {
    impl_->sock = connect_with_timeout(impl_->io, port, 60);
    if (!impl_->sock) return;
    // Receives give up after 0.2 s, so on a silent stream the reader looks at `done` about five
    // times a second and close() can end it.
    timeval tv{0, 200000};
    setsockopt(impl_->sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    boost::system::error_code ec;
    asio::write(*impl_->sock, asio::buffer(req), ec);
    // The header, read synchronously to learn the status, through Beast's
    // parser; what it read beyond the header is the start of the stream.
    namespace http = boost::beast::http;
    // The header may take longer than one 0.2 s receive, so time-outs are resumed for up to 30 s.
    ResumingStream stream{*impl_->sock,
                          std::chrono::steady_clock::now() + std::chrono::seconds(30)};
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    http::read_header(stream, buf, parser, ec);
    if (!parser.is_header_done()) return;
    status_ = static_cast<int>(parser.get().result_int());
    std::string rest = boost::beast::buffers_to_string(buf.data());
    Impl* im = impl_.get();
    // The thread holds the raw Impl pointer, which stays valid because close(), also called by the
    // destructor, joins the thread before impl_ is destroyed.
    im->reader = std::thread([im, rest]() mutable {
        std::string pending = std::move(rest);
        char t[65536];
        SseEvent cur;
        while (true) {
            std::size_t pos;
            // Takes complete lines only; a line cut by the end of a receive stays in `pending`
            // until the rest arrives.
            while ((pos = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, pos);
                pending.erase(0, pos + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) {
                    if (!cur.event.empty() || !cur.data.empty()) {
                        std::lock_guard lk(im->m);
                        im->events.push_back(cur);
                        im->cv.notify_all();
                    }
                    cur = {};
                } else if (line.rfind("event:", 0) == 0) {
                    // "event: tick" and "event:tick" both give "tick". For a bare "event:",
                    // line[6] is the terminating null, so the index is still valid.
                    cur.event = line.substr(line[6] == ' ' ? 7 : 6);
                } else if (line.rfind("data:", 0) == 0) {
                    // Several data lines form one value: "data: a" and "data: b" give a and b
                    // separated by a line feed.
                    if (!cur.data.empty()) cur.data += "\n";
                    cur.data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
                }
            }
            {
                // The inner braces release the mutex before the recv, so next() is not blocked
                // meanwhile, and before the lock after the loop, which would otherwise deadlock on
                // the break.
                std::lock_guard lk(im->m);
                if (im->done) break;
            }
            ssize_t n = ::recv(im->sock->native_handle(), t, sizeof t, 0);
            if (n > 0)
                pending.append(t, static_cast<std::size_t>(n));
            else if (n == 0)
                break;
            else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
        }
        std::lock_guard lk(im->m);
        im->done = true;
        im->cv.notify_all();
    });
}

SseClient::~SseClient() { close(); }

void SseClient::close() {
    {
        std::lock_guard lk(impl_->m);
        impl_->done = true;
    }
    // Joined without holding the mutex, which the reader needs to finish. Only then is the socket
    // closed; a second call finds neither thread nor socket.
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->sock) {
        boost::system::error_code ec;
        impl_->sock->close(ec);
        impl_->sock.reset();
    }
}

// Events already queued are still handed out after the stream has ended. An empty result means
// either the end or that the limit passed.
std::optional<SseEvent> SseClient::next(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->m);
    impl_->cv.wait_for(lk, limit, [&] { return !impl_->events.empty() || impl_->done; });
    if (impl_->events.empty()) return std::nullopt;
    SseEvent e = impl_->events.front();
    impl_->events.pop_front();
    return e;
}

Process::Process(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                 const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& unset_env) {
    static std::atomic<int> n{0};
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(n++);
    out_path_ = fs::temp_directory_path() / ("k418-proc-" + tag + ".out");
    err_path_ = fs::temp_directory_path() / ("k418-proc-" + tag + ".err");
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_s, so it must not change from here until the spawn. The same
    // holds for env_s below.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> envmap;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Removals come before additions, so a name given in both ends up set.
    for (auto& u : unset_env) envmap.erase(u);
    for (auto& [k, v] : env) envmap[k] = v;
    std::vector<std::string> env_s;
    for (auto& [k, v] : envmap) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so the child changes folder after its output files are
    // opened. A relative program path would then be looked up from `cwd`.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
    if (running()) {
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
        wait(std::chrono::seconds(10));
    }
    std::error_code ec;
    fs::remove(out_path_, ec);
    fs::remove(err_path_, ec);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    // waitpid delivers the status only once, so it is kept for later calls.
    if (status_ || pid_ < 0) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        int st = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
        if (r == pid_) {
            // A child killed by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // Tested after the waitpid, so a limit of 0 still makes one check, on which running()
        // relies.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Process::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

void Process::signal(int sig) {
    // running() also reaps a child that has ended, so its id is not signalled after the system may
    // have given it to another process.
    if (running()) ::kill(static_cast<pid_t>(pid_), sig);
}

std::string Process::out() const { return read_text(out_path_); }
std::string Process::err() const { return read_text(err_path_); }

Monitor::Monitor(const TempDir& dir, const std::string& config_text) {
    // Absolute, because the child runs in dir.path and the path is compared as text with the one
    // it reports.
    const fs::path config = fs::absolute(dir / "config.yaml");
    write_text(config, config_text);
    fs::create_directories(dir / "bin");
    // An xdg-open that does nothing, found first through the PATH set below, so that a call to it
    // opens no browser.
    write_text(dir / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    proc = std::make_unique<Process>(
        program_dir() / "K418Monitor", std::vector<std::string>{"-c", config.string()}, dir.path,
        std::map<std::string, std::string>{
            {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}},
        std::vector<std::string>{"NO_AUTO_OPEN", "K418_CONFIG", "K418_SIM_DELAY_S",
                                 "K418_SIM_DELAY_MODE"});
    std::string served;  // the configuration file of whatever answers on 8000
    auto ours = [&] {
        if (http_get(8000, "/healthz", 1).status != 200) return false;
        auto d = Doc::parse(http_get(8000, "/debug/config", 1).body, nullptr, false);
        served = d.is_object() && d["config_path"].is_string() ? d["config_path"].get<std::string>()
                                                               : "(no configuration path)";
        return served == config.string();
    };
    bool answered =
        wait_until([&] { return ours() || !proc->running(); }, std::chrono::seconds(30));
    // The wait also ends when the child exits, so that is checked again here: another program may
    // be the one answering on port 8000.
    ready = answered && proc->running() && served == config.string();
    if (!ready && !served.empty() && served != config.string())
        std::fprintf(stderr,
                     "Monitor: port 8000 serves another program (configuration %s, not %s)\n",
                     served.c_str(), config.string().c_str());
}

InProcessBackend::InProcessBackend(const fs::path& config_path, const fs::path& web_dir,
                                   const Durations& durations) {
    ::unsetenv("K418_CONFIG");
    ::setenv("NO_AUTO_OPEN", "1", 1);
    BackendOptions opt;
    opt.server.port = 0;
    opt.server.address = "127.0.0.1";
    opt.web_dir = web_dir.empty() ? program_dir() / "web" : web_dir;
    opt.durations = durations;
    opt.on_started = [this](Runtime& rt, asio::io_context& io, unsigned short port) {
        rt_ = &rt;
        io_ = &io;
        // Stored last, because the constructor waits for a non-zero port_, after which rt_ and io_
        // must already be set.
        port_ = port;
    };
    std::vector<std::string> args{"--config", config_path.string()};
    thread_ = std::thread([args, opt] {
        try {
            backend_main(args, opt);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "backend failed: %s\n", e.what());
        }
    });
    wait_until([this] { return port_ != 0; }, std::chrono::seconds(30));
}

InProcessBackend::~InProcessBackend() {
    if (!thread_.joinable()) return;
    if (auto* io = static_cast<asio::io_context*>(io_.load())) io->stop();
    thread_.join();
}

CloseReport InProcessBackend::stop(double bound_s) {
    auto* io = static_cast<asio::io_context*>(io_.load());
    if (!io || !thread_.joinable()) return {};
    std::promise<CloseReport> done;
    // The close runs on the back end's own loop. `done` can be captured by reference because this
    // thread blocks on its future until the handler has set it.
    asio::co_spawn(*io, stop_backend(*rt_, bound_s), [&](std::exception_ptr e, CloseReport r) {
        if (e)
            done.set_exception(e);
        else
            done.set_value(std::move(r));
    });
    // get() rethrows a failure of the close; the thread is then left for the destructor to stop
    // and join.
    auto report = done.get_future().get();
    // Its loop runs out, its state is destroyed: nothing of it is left to reach.
    thread_.join();
    // Cleared so that a later on_loop() or stop() returns at once instead of touching destroyed
    // objects.
    rt_ = nullptr;
    io_ = nullptr;
    port_ = 0;
    return report;
}

// Runs fn on the loop's thread, in turn with the back end's other handlers, and blocks until it
// has finished. Called from the loop's thread itself, it would wait for ever.
void InProcessBackend::on_loop(const std::function<void(Runtime&)>& fn) {
    auto* io = static_cast<asio::io_context*>(io_.load());
    if (!io) return;
    std::promise<void> done;
    asio::post(*io, [&] {
        fn(*rt_);
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace k418::test
