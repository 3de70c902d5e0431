// tiltbench under load: many ports, many clients polling at a fixed rate with
// no delay mode. Prints the reply latency and the simulator's CPU share.
//
//   tiltbench_bench [seconds=10] [ports=100] [connections=300] [rate_hz=10]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 lets the kernel choose. All acceptors are held until the list is complete, so
// no port can come up twice; returning closes them and frees the ports for the simulator.
std::vector<int> free_ports(std::size_t n) {
    asio::io_context io;
    std::vector<tcp::acceptor> held;
    std::vector<int> ports;
    for (std::size_t i = 0; i < n; ++i) {
        held.emplace_back(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
        ports.push_back(held.back().local_endpoint().port());
    }
    return ports;
}

// Starts the simulator and returns once every port message is out.
pid_t start_simulator(const std::string& program, const std::vector<int>& ports) {
    std::vector<std::string> args{program, "--delay-mode", "none", "--ports"};
    for (int p : ports) args.push_back(std::to_string(p));
    // These pointers lead into the strings of args, which must stay unchanged until execv. The
    // closing null ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec shuts both pipe ends in the simulator. The copy made by dup2 does not inherit
    // the flag, so its standard output survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit leaves without flushing the stdio buffers copied from
        // the parent; the closed pipe then ends the parent's read loop.
        _exit(127);
    }
    // While the parent held a write end, a dead simulator would never show up as end of file and
    // the read below would hang.
    close(out[1]);
    std::string text;
    std::size_t lines = 0;
    char buf[4096];
    // One line is expected per port. A read may bring part of a line or several, so newlines are
    // counted over all the text so far.
    while (lines < ports.size()) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            std::cerr << "simulator did not start:\n" << text;
            std::exit(1);
        }
        text.append(buf, static_cast<std::size_t>(n));
        lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Its later output is not read; the pipe stays open so that it never blocks.
    return pid;
}

// User plus system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
    // Counting starts after the last ')', since the name may hold spaces. The loop drops fields 3
    // to 13, which leaves user and system ticks next.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Shared by all clients without a lock, because a single thread runs their loop.
struct Stats {
    std::vector<double> latencies_ms;
    std::size_t missed = 0;
};

// One connection with at most one poll in flight. Slots are counted from the start plus phase, not
// from the last reply, so slow replies do not shift the rhythm. Failures leave as exceptions
// through the completion handler.
asio::awaitable<void> client(int port, Clock::duration period, Clock::duration phase,
                             Clock::time_point measure_from, Clock::time_point end, Stats& stats) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    co_await sock.async_connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, asio::use_awaitable);
    // Turns off Nagle's algorithm, which could hold a small poll back and add to the latency.
    sock.set_option(tcp::no_delay(true));
    asio::steady_timer timer(ex);
    std::string buffer;
    const std::string poll = "*9900XY\r\n";
    for (auto slot = Clock::now() + phase; slot < end; slot += period) {
        timer.expires_at(slot);
        co_await timer.async_wait(asio::use_awaitable);
        auto sent = Clock::now();
        co_await asio::async_write(sock, asio::buffer(poll), asio::use_awaitable);
        // The read may take in bytes past the newline. n counts up to and including it, so erasing
        // n keeps the rest for the next reply.
        std::size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buffer), '\n',
                                                        asio::use_awaitable);
        buffer.erase(0, n);
        auto got = Clock::now();
        // Polls sent during the warm-up are answered but kept out of the latencies.
        if (sent >= measure_from)
            stats.latencies_ms.push_back(
                std::chrono::duration<double, std::milli>(got - sent).count());
        // Slots that passed while waiting are skipped, as a fixed-rate poller does.
        while (slot + period < got) {
            // With a 100 ms period, a poll of slot 0 answered at 250 ms passes slots 100 and 200:
            // two are missed, and the loop's own step goes on to 300.
            slot += period;
            ++stats.missed;
        }
    }
}

// Selects in place, so the caller's vector is reordered. For 1000 values and q 0.99 the index is
// 989, from 0.99 * 999 cut down. An empty vector gives 0.
double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::size_t nports = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    std::size_t nconns = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 300;
    double rate_hz = argc > 4 ? std::atof(argv[4]) : 10.0;
    std::string program = std::string(K418_PROGRAM_DIR) + "/tiltbench";

    auto ports = free_ports(nports);
    pid_t pid = start_simulator(program, ports);

    asio::io_context io(1);
    Stats stats;
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_hz));
    // The first second takes in connecting and the first polls, so that start-up does not weigh on
    // the figures.
    auto warmup = 1s;
    auto start = Clock::now();
    auto measure_from = start + warmup;
    auto end = measure_from +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (std::size_t i = 0; i < nconns; ++i) {
        // Spreads the clients evenly over one period: at 10 Hz with 300 connections, number 150
        // starts 50 ms in. Multiplying before dividing keeps the rounding from building up.
        auto phase = period * static_cast<long>(i) / static_cast<long>(nconns);
        // Connections go round the ports in turn, so 300 on 100 ports makes three each. An
        // exception in a client is rethrown out of io.run() and ends the benchmark.
        asio::co_spawn(io, client(ports[i % nports], period, phase, measure_from, end, stats),
                       [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                       });
    }
    // CPU is sampled over the measured window only.
    double cpu_start = 0, cpu_end = 0;
    // The real sampling instants are kept because a timer handler can run late; the CPU share is
    // divided by the time between them.
    Clock::time_point cpu_t0, cpu_t1;
    asio::steady_timer mark(io);
    mark.expires_at(measure_from);
    mark.async_wait([&](boost::system::error_code) {
        cpu_start = cpu_seconds(pid);
        cpu_t0 = Clock::now();
        // The same timer is set again only from inside its first handler, since changing the
        // expiry earlier would cancel the wait still pending.
        mark.expires_at(end);
        mark.async_wait([&](boost::system::error_code) {
            cpu_end = cpu_seconds(pid);
            cpu_t1 = Clock::now();
        });
    });
    // Returns once every client has passed the end and the second CPU sample is taken, so the
    // simulator must still be alive until here.
    io.run();

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    double wall = std::chrono::duration<double>(cpu_t1 - cpu_t0).count();
    std::size_t replies = stats.latencies_ms.size();
    // max_element on an empty vector returns end(), which must not be dereferenced, so no replies
    // gives 0.
    double max_ms =
        replies ? *std::max_element(stats.latencies_ms.begin(), stats.latencies_ms.end()) : 0;
    std::printf("tiltbench: %zu ports, %zu connections at %.1f Hz, %.1f s measured\n", nports,
                nconns, rate_hz, wall);
    std::printf("replies %zu (%.0f/s), missed slots %zu\n", replies,
                static_cast<double>(replies) / wall, stats.missed);
    std::printf("latency p50 %.3f ms  p99 %.3f ms  max %.3f ms\n",
                percentile(stats.latencies_ms, 0.50), percentile(stats.latencies_ms, 0.99), max_ms);
    std::printf("simulator CPU %.2f %% of one core\n", 100.0 * (cpu_end - cpu_start) / wall);
    return 0;
}
