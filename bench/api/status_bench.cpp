// GET /status and /healthz under 50 keep-alive connections, beside nginx
// serving a 2 KB static file in the same run, and the sensors' schedule
// lateness meanwhile. Each rate comes with the CPU seconds its server used
// (utime + stime from /proc, nginx's worker included) and the requests per
// CPU-second; the rates are taken again with each server pinned to one CPU
// (wrk kept off it). The lateness windows (with and without load) are
// --seconds long, 60 by default.
//
// Three sensors at 0.1 s poll a tiltbench over TCP (or, with "internal",
// use the internal generator). Lateness is read from the points themselves:
// each point's time stamp against its slot on the fixed grid of its sensor
// (slot = nearest multiple of the period from the first point; the least
// late point of the window is taken as on time). Over TCP it therefore also
// includes the simulator's reply time; with the generator it is the
// schedule's own lateness.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "bench/goal.hpp"
#include "ground/platform.hpp"
#include "ground/timeutil.hpp"
#include "state/runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

int report_fd = -1;  // the terminal; standard output carries the back end's diagnostics

void say(const std::string& s) {
    std::string line = s + "\n";
    ssize_t w = ::write(report_fd, line.data(), line.size());
    (void)w;
}

unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool port_answers(unsigned short port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

void write_text(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

struct WrkResult {
    double rps = 0;
    std::string latency_line;
    std::string error;
};

// wrk, kept off the CPU given by cpus when that is not empty ("taskset -c cpus").
WrkResult run_wrk(unsigned short port, const std::string& path, int seconds,
                  const std::string& cpus = {}) {
    std::vector<std::string> argv;
    if (!cpus.empty()) argv = {"taskset", "-c", cpus};
    for (std::string a :
         {std::string("wrk"), std::string("-t2"), std::string("-c50"),
          "-d" + std::to_string(seconds) + "s", "http://127.0.0.1:" + std::to_string(port) + path})
        argv.push_back(a);
    auto r = k418::platform::run_capture(argv);
    WrkResult w;
    if (!r.error.empty()) {
        w.error = r.error;
        return w;
    }
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        w.rps = std::stod(m[1].str());
    else
        w.error = "no figure in: " + r.out;
    if (std::regex_search(r.out, m, std::regex(R"(\n\s*(Latency[^\n]*))"))) w.latency_line = m[1];
    if (std::regex_search(r.out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
        w.error = "non-2xx answers: " + m[1].str();
    return w;
}

// Fields of /proc/<pid>/stat after the command name: [1] ppid, [11] utime, [12] stime.
std::vector<std::string> stat_fields(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(") ");
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::istringstream in(line.substr(close + 2));
    for (std::string x; in >> x;) out.push_back(x);
    return out;
}

// The process and its direct children (nginx's worker).
std::vector<long> family(long pid) {
    std::vector<long> out{pid};
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long p = std::strtol(e->d_name, &end, 10);
            if (*end || p <= 0 || p == pid) continue;
            auto f = stat_fields("/proc/" + std::to_string(p) + "/stat");
            if (f.size() > 1 && std::stol(f[1]) == pid) out.push_back(p);
        }
        ::closedir(d);
    }
    return out;
}

// CPU seconds used so far by the process and its direct children.
double cpu_seconds(long pid) {
    double ticks = 0;
    for (long p : family(pid)) {
        auto f = stat_fields("/proc/" + std::to_string(p) + "/stat");
        if (f.size() > 12) ticks += std::stod(f[11]) + std::stod(f[12]);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPUs the benchmark was started on (taskset -c 12-14 bench_status keeps
// every server, wrk and tiltbench within them), read once at the start.
const std::vector<int>& allowed_cpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> v;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) v.push_back(c);
        return v;
    }();
    return cpus;
}

// Pins every thread of the processes to cpu (cpu < 0: every CPU again);
// skip is a thread left as it is (the benchmark's own).
void pin(const std::vector<long>& pids, int cpu, long skip = 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : allowed_cpus())
        if (cpu < 0 || c == cpu) CPU_SET(c, &set);
    for (long pid : pids) {
        DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
            long tid = std::atol(e->d_name);
            if (tid > 0 && tid != skip)
                ::sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set);
        }
        ::closedir(d);
    }
}

// Every CPU but one of those given to the benchmark, as taskset -c wants them.
std::string cpus_but(int cpu) {
    std::string s;
    for (int c : allowed_cpus())
        if (c != cpu) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s.empty() ? std::to_string(cpu) : s;
}

struct Rate {
    WrkResult wrk;
    double cpu_s = 0;
    int seconds = 0;
    double per_cpu_s() const { return cpu_s > 0 ? wrk.rps * seconds / cpu_s : 0; }
};

Rate measure(long pid, unsigned short port, const std::string& path, int seconds,
             const std::string& cpus = {}) {
    Rate r;
    r.seconds = seconds;
    double c0 = cpu_seconds(pid);
    r.wrk = run_wrk(port, path, seconds, cpus);
    r.cpu_s = cpu_seconds(pid) - c0;
    return r;
}

struct Lateness {
    std::size_t points = 0, slots = 0;
    double p50_ms = 0, p99_ms = 0, p999_ms = 0, max_ms = 0;
};

// Lateness of the points stamped within [from, to), over all sensors.
Lateness lateness(const std::map<std::string, std::vector<k418::Point>>& pts, double period,
                  double from, double to) {
    std::vector<double> all;
    Lateness l;
    for (const auto& [name, v] : pts) {
        std::vector<double> t;
        for (const auto& p : v)
            if (p.t >= from && p.t < to) t.push_back(p.t);
        if (t.size() < 2) continue;
        std::vector<double> r;
        for (double x : t) {
            double k = std::round((x - t.front()) / period);
            r.push_back(x - t.front() - k * period);
        }
        double base = *std::min_element(r.begin(), r.end());
        for (double x : r) all.push_back((x - base) * 1000.0);
        l.slots += static_cast<std::size_t>(std::llround((t.back() - t.front()) / period)) + 1;
    }
    l.points = all.size();
    if (all.empty()) return l;
    std::sort(all.begin(), all.end());
    auto pct = [&](double q) {
        return all[std::min(all.size() - 1, static_cast<std::size_t>(q * (all.size() - 1) + 0.5))];
    };
    l.p50_ms = pct(0.50);
    l.p99_ms = pct(0.99);
    l.p999_ms = pct(0.999);
    l.max_ms = all.back();
    return l;
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string describe(const Lateness& l) {
    return "p50 " + fixed(l.p50_ms, 2) + " ms, p99 " + fixed(l.p99_ms, 2) + " ms, p99.9 " +
           fixed(l.p999_ms, 2) + " ms, max " + fixed(l.max_ms, 2) + " ms (" +
           std::to_string(l.points) + " points for " + std::to_string(l.slots) + " slots)";
}

}  // namespace

int main(int argc, char** argv) {
    // bench_status [--seconds N] [--rate-seconds M] [--cpu K] [--internal] [--readers-first]
    // --readers-first: the state's lock lets new readers overtake a waiting
    // writer, as std::shared_mutex does under glibc (the former lock).
    int seconds = 60;       // each lateness window, idle and under load on /status
    int rate_seconds = 10;  // each other wrk run
    int cpu = allowed_cpus().empty() ? 0 : allowed_cpus().back();  // the one to pin to
    bool internal = false;
    bool readers_first = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--seconds")
            seconds = next();
        else if (a == "--rate-seconds")
            rate_seconds = next();
        else if (a == "--cpu")
            cpu = next();
        else if (a == "--internal" || a == "internal")
            internal = true;
        else if (a == "--readers-first")
            readers_first = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_status [--seconds N] [--rate-seconds M] [--cpu K] "
                         "[--internal] [--readers-first]\n");
            return 2;
        }
    }
    if (readers_first) k418::StateGuard::prefer_readers_for_benchmark(true);
    if (seconds <= 0) seconds = 60;
    if (rate_seconds <= 0) rate_seconds = 10;
    const std::string others = cpus_but(cpu);
    auto load_average = [] {
        auto r = k418::platform::run_capture({"uptime"});
        auto p = r.out.find("load average: ");
        std::string s = p == std::string::npos ? r.out : r.out.substr(p + 14);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    };
    const std::string load_before = load_average();
    const fs::path program_dir = K418_PROGRAM_DIR;
    const fs::path tmp =
        fs::temp_directory_path() / ("k418-bench-status-" + std::to_string(getpid()));
    fs::create_directories(tmp / "www");
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);

    // Keep the report on the terminal and send the back end's lines to a file.
    report_fd = ::dup(1);
    const fs::path diag_path = tmp / "backend.out";
    int diag_fd = ::open(diag_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(diag_fd, 1);
    ::close(diag_fd);
    int status = 0;
    std::vector<long> children;
    auto cleanup = [&] {
        for (long pid : children) ::kill(static_cast<pid_t>(pid), SIGTERM);
        std::error_code ec;
        fs::remove_all(tmp, ec);
    };

    // 1. nginx, one worker, a 2 KB file.
    const unsigned short nginx_port = free_port();
    {
        std::string body = "{\"pad\":\"";
        body.append(2048 - body.size() - 3, 'x');
        body += "\"}\n";
        write_text(tmp / "www" / "status.json", body);
        for (const char* d : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            fs::create_directories(tmp / "nginx" / d);
        const std::string t = (tmp / "nginx").string();
        write_text(
            tmp / "nginx.conf",
            "daemon off;\nworker_processes 1;\npid " + t + "/nginx.pid;\nerror_log " + t +
                "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                "  keepalive_requests 100000000;\n  client_body_temp_path " +
                t +
                "/client_body;\n"
                "  proxy_temp_path " +
                t + "/proxy;\n  fastcgi_temp_path " + t +
                "/fastcgi;\n"
                "  uwsgi_temp_path " +
                t + "/uwsgi;\n  scgi_temp_path " + t +
                "/scgi;\n"
                "  server { listen 127.0.0.1:" +
                std::to_string(nginx_port) + "; root " + (tmp / "www").string() + "; }\n}\n");
    }
    auto nginx = k418::platform::spawn_detached(
        "/usr/sbin/nginx", {"-p", (tmp / "nginx").string(), "-c", (tmp / "nginx.conf").string()},
        tmp);
    if (!nginx.error.empty() || !wait_for([&] { return port_answers(nginx_port); }, 10s)) {
        say("nginx did not start: " + nginx.error);
        cleanup();
        return 1;
    }
    children.push_back(nginx.pid);
    Rate base = measure(nginx.pid, nginx_port, "/status.json", rate_seconds);
    pin(family(nginx.pid), cpu);
    Rate base_pinned = measure(nginx.pid, nginx_port, "/status.json", rate_seconds, others);
    ::kill(static_cast<pid_t>(nginx.pid), SIGTERM);
    children.clear();

    // 2. A tiltbench for three TCP sensors, on ports of its own; with
    // "internal", the sensors use the internal generator instead, so that a
    // point's time stamp is the moment its cycle ran.
    std::vector<std::string> addresses(3, "sim:0");
    if (!internal) {
        std::vector<std::string> ports;
        for (int i = 0; i < 3; ++i) ports.push_back(std::to_string(free_port()));
        auto sim = k418::platform::spawn_detached(
            program_dir / "tiltbench",
            {"--ports", ports[0], ports[1], ports[2], "--delay-mode", "none", "--delay-s", "0"},
            tmp);
        auto all_open = [&] {
            for (auto& p : ports)
                if (!port_answers(static_cast<unsigned short>(std::stoi(p)))) return false;
            return true;
        };
        if (!sim.error.empty() || !wait_for(all_open, 10s)) {
            say("tiltbench did not start: " + sim.error);
            cleanup();
            return 1;
        }
        children.push_back(sim.pid);
        for (int i = 0; i < 3; ++i) addresses[i] = "127.0.0.1:" + ports[i];
    }

    // 3. The back end in this process, on a free port.
    std::string cfg =
        "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
        "      mode: raw_tcp\n      sensors:\n";
    const char* formats[] = {"SIM", "XDR", "TCM"};
    for (int i = 0; i < 3; ++i)
        cfg += "        - {name: s" + std::to_string(i + 1) + ", address: '" + addresses[i] +
               "', format: " + formats[i] + "}\n";
    cfg += "logging: {directory: '" + (tmp / "log").string() + "'}\n";
    write_text(tmp / "config.yaml", cfg);
    ::setenv("NO_AUTO_OPEN", "1", 1);
    ::unsetenv("K418_CONFIG");
    std::promise<std::tuple<k418::Runtime*, asio::io_context*, unsigned short>> started;
    k418::BackendOptions opt;
    opt.server.address = "127.0.0.1";
    opt.server.port = 0;
    opt.web_dir = program_dir / "web";
    opt.on_started = [&](k418::Runtime& rt, asio::io_context& io, unsigned short port) {
        started.set_value({&rt, &io, port});
    };
    std::thread backend([&] {
        try {
            k418::backend_main({"--config", (tmp / "config.yaml").string()}, opt);
        } catch (const std::exception& e) {
            say(std::string("back end failed: ") + e.what());
        }
    });
    auto fut = started.get_future();
    if (fut.wait_for(30s) != std::future_status::ready) {
        say("back end did not start");
        cleanup();
        std::_Exit(1);
    }
    auto [rt, io, port] = fut.get();

    auto points = [&, rt = rt, io = io] {
        std::promise<std::map<std::string, std::vector<k418::Point>>> p;
        asio::post(*io, [&] {
            std::map<std::string, std::vector<k418::Point>> m;
            if (rt->buffers)
                for (const auto& [name, buf] : *rt->buffers) m[name] = buf->to_vector();
            p.set_value(std::move(m));
        });
        auto f = p.get_future();
        if (f.wait_for(10s) != std::future_status::ready) {
            say("the back end's loop does not answer any more");
            for (long pid : children) ::kill(static_cast<pid_t>(pid), SIGTERM);
            std::_Exit(1);
        }
        return f.get();
    };
    // Wait until every sensor delivers, then let the schedule settle.
    bool flowing = wait_for(
        [&] {
            auto m = points();
            return m.size() == 3 &&
                   std::all_of(m.begin(), m.end(), [](auto& e) { return e.second.size() >= 10; });
        },
        30s);
    if (!flowing) {
        say("the sensors deliver no readings; see " + diag_path.string());
        status = 1;
    }

    const long self = ::getpid();
    const long me = static_cast<long>(::gettid());
    double idle_from = k418::now_epoch();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double idle_to = k418::now_epoch();
    Rate load = measure(self, port, "/status", seconds);
    double load_to = k418::now_epoch();
    // The server's ceiling for a route on the worker threads: a handler that does nothing.
    Rate ceiling = measure(self, port, "/healthz", rate_seconds);
    double ceiling_to = k418::now_epoch();
    // The back end's threads on one CPU, the benchmark's own thread and wrk off it.
    pin({self}, cpu, me);
    Rate load_pinned = measure(self, port, "/status", rate_seconds, others);
    Rate ceiling_pinned = measure(self, port, "/healthz", rate_seconds, others);
    pin({self}, -1, me);
    double load_from = idle_to + 0.2;  // wrk's own start-up
    auto pts = points();
    Lateness idle = lateness(pts, 0.1, idle_from, idle_to);
    Lateness busy = lateness(pts, 0.1, load_from, load_to - 0.2);
    // The same load on a route that takes no lock of the state, over its shorter run.
    Lateness busy_ceiling = lateness(pts, 0.1, load_to + 0.2, ceiling_to - 0.2);
    const std::string load_after = load_average();

    std::string diag_text;
    {
        std::ifstream f(diag_path);
        std::stringstream ss;
        ss << f.rdbuf();
        diag_text = ss.str();
    }
    std::size_t late_lines = 0;
    for (auto p = diag_text.find("cycle late by"); p != std::string::npos;
         p = diag_text.find("cycle late by", p + 1))
        ++late_lines;

    say("GET /status and /healthz, 3 sensors (" +
        std::string(internal ? "internal generator" : "TCP to tiltbench") +
        "), wrk -t2 -c50 (keep-alive), " + std::to_string(rate_seconds) + " s per rate, " +
        std::to_string(seconds) + " s per lateness window; the state's lock lets " +
        (readers_first ? "new readers overtake a waiting writer (former lock)"
                       : "no reader overtake a waiting writer"));
    say("  load average before: " + load_before + "; after: " + load_after + "; on CPUs " +
        cpus_but(-1));
    for (auto [name, r] : {std::pair<const char*, const Rate*>{"nginx", &base},
                           {"nginx pinned", &base_pinned},
                           {"/status", &load},
                           {"/healthz", &ceiling},
                           {"/status pinned", &load_pinned},
                           {"/healthz pinned", &ceiling_pinned}})
        if (!r->wrk.error.empty()) say(std::string("  ") + name + ": " + r->wrk.error);
    auto row = [&](const std::string& label, const Rate& r) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "  %-34s %9.0f req/s %7.2f CPU-s %9.0f req per CPU-s  [%s]",
                      label.c_str(), r.wrk.rps, r.cpu_s, r.per_cpu_s(), r.wrk.latency_line.c_str());
        say(buf);
    };
    auto ratio = [](const Rate& a, const Rate& b, bool per_cpu) {
        double x = per_cpu ? a.per_cpu_s() : a.wrk.rps, y = per_cpu ? b.per_cpu_s() : b.wrk.rps;
        double r = k418::bench::ratio_of(x, y);
        return std::isfinite(r) ? fixed(r, 2) : std::string("not measured");
    };
    say(" free to use every CPU:");
    row("nginx, 2 KB static file, 1 worker:", base);
    row("K418Monitor GET /status:", load);
    row("K418Monitor GET /healthz:", ceiling);
    say("  ratio to nginx: /status " + ratio(load, base, false) + " req/s, " +
        ratio(load, base, true) + " per CPU-s; /healthz " + ratio(ceiling, base, false) +
        " req/s, " + ratio(ceiling, base, true) + " per CPU-s");
    say(" each server pinned to CPU " + std::to_string(cpu) + ", wrk on the others:");
    row("nginx, 2 KB static file, 1 worker:", base_pinned);
    row("K418Monitor GET /status:", load_pinned);
    row("K418Monitor GET /healthz:", ceiling_pinned);
    say("  ratio to nginx, pinned: /status " + ratio(load_pinned, base_pinned, false) + " req/s, " +
        ratio(load_pinned, base_pinned, true) + " per CPU-s; /healthz " +
        ratio(ceiling_pinned, base_pinned, false) + " req/s, " +
        ratio(ceiling_pinned, base_pinned, true) + " per CPU-s");
    say("  schedule lateness, 3 sensors at 0.1 s, no HTTP load: " + describe(idle));
    say("  schedule lateness, 50 connections on /status:     " + describe(busy) + "");
    say("  schedule lateness, 50 connections on /healthz:    " + describe(busy_ceiling) + " (" +
        std::to_string(rate_seconds) + " s)");
    say("  \"cycle late\" lines (over 50 ms) during the run: " + std::to_string(late_lines));
    std::fflush(stdout);
    {
        auto goal = [](auto&&... a) { say(k418::bench::goal_line(a...)); };
        using k418::bench::ratio_of;
        goal("/status pinned / nginx pinned, req/s",
             ratio_of(load_pinned.wrk.rps, base_pinned.wrk.rps), false, 0.8);
        goal("/healthz pinned / nginx pinned, req/s",
             ratio_of(ceiling_pinned.wrk.rps, base_pinned.wrk.rps), false, 1.0);
        const bool measured = busy.points > 0;
        goal("lateness p99 under 50 connections on /status",
             measured ? busy.p99_ms : k418::bench::kMissing, true, 2, " ms");
        goal("lateness max under 50 connections on /status",
             measured ? busy.max_ms : k418::bench::kMissing, true, 10, " ms");
        std::fflush(stdout);
    }
    for (std::size_t p = diag_text.find("[http] "); p != std::string::npos;) {
        say("  back end: " + diag_text.substr(p, diag_text.find('\n', p) - p));
        break;
    }

    // The process ends here without taking the back end down: its shutdown is
    // not what is measured, and the loop may still be serving.
    cleanup();
    std::fflush(stdout);
    std::_Exit(status);
}
