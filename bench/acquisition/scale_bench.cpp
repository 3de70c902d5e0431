// Many sensors polling tiltbench over loopback: the lateness the schedule
// measures (end of cycle minus its slot), missed slots and the loop's CPU.
// The baseline, measured first in the same run, is bare timers on the same
// grid: the lateness the loop adds before any I/O.
//
//   acq_scale_bench [--seconds 60] [--sensors 100] [--period 0.1]
//                   [--baseline-seconds 10] [--tiltbench PATH]
// Diagnostic lines go to /dev/null; the figures to standard output.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "acquisition/manager.hpp"
#include "events/bus.hpp"
#include "recording/tabular_logger.hpp"
#include "tests/support/support.hpp"

using namespace k418;
using Clock = std::chrono::steady_clock;

namespace {

// Replaced in main by a stream on the real standard output, before stdout itself is redirected.
FILE* out = stdout;

double cpu_seconds() {
    // User plus system time of the whole process, all threads together; callers subtract two
    // readings.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

double child_cpu_seconds(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The command name, field 2, stands in parentheses and may itself hold spaces or parentheses,
    // so counting starts after the last one. Skipping ") " makes the first token read field 3.
    auto p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks, turned into seconds below. A
    // process whose entry can't be read counts as 0.
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / sysconf(_SC_CLK_TCK);
}

// Lateness values in seconds; print() turns them into milliseconds. All stay 0 when there were no
// samples.
struct Figures {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

// Takes its own copy because it sorts; callers move their samples in.
Figures figures(std::vector<double> v) {
    Figures f;
    f.n = v.size();
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    // Picks an actual sample, rounding the rank down: with 1000 values p99 is index 989 (0.99 x
    // 999 = 989.01). With few samples the high percentiles fall close together.
    auto q = [&](double p) { return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1)))]; };
    f.p50 = q(0.5), f.p99 = q(0.99), f.p999 = q(0.999), f.max = v.back();
    return f;
}

void print(const char* label, const Figures& f) {
    std::fprintf(out, "%-26s n=%zu p50=%.3f ms p99=%.3f ms p99.9=%.3f ms max=%.3f ms\n", label, f.n,
                 f.p50 * 1e3, f.p99 * 1e3, f.p999 * 1e3, f.max * 1e3);
}

// Runs the loop as the program does (run(), not run_for(), whose waits are
// coarser), stopped by a timer.
void run_for(asio::io_context& io, double seconds) {
    // The previous call left the context stopped, and run() would return at once without this.
    // Work still pending then carries on in the next call, so successive calls act as one
    // interrupted run.
    io.restart();
    asio::steady_timer stop(
        io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    stop.async_wait([&](boost::system::error_code) { io.stop(); });
    io.run();
}

// Both references belong to the caller and are used at each wake-up, so they must outlive every
// run of the loop.
asio::awaitable<void> grid_timer(double period, std::vector<double>& lateness,
                                 const bool& measuring) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto base = Clock::now();
    for (std::uint64_t k = 1;; ++k) {
        // Each deadline is computed from base, not from the last wake-up, so delays don't add up:
        // at 0.1 s the third one is base + 0.3 s even if the second woke late. A deadline already
        // past completes at once, so no slot is skipped.
        auto d = base + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(k * period));
        t.expires_at(d);
        co_await t.async_wait(asio::use_awaitable);
        if (measuring) lateness.push_back(std::chrono::duration<double>(Clock::now() - d).count());
    }
}

// Bare timers on the grid base + k * period.
Figures baseline(int sensors, double period, double seconds, double* cpu_share) {
    asio::io_context io(1);
    std::vector<double> lateness;
    bool measuring = false;
    for (int i = 0; i < sensors; ++i)
        asio::co_spawn(io, grid_timer(period, lateness, measuring), asio::detached);
    // One second of warm-up with measuring off, so that starting the coroutines doesn't count.
    run_for(io, 1.0);
    measuring = true;
    // CPU and wall clock are read next to each other around the same run; their ratio is the share
    // of one core.
    double c0 = cpu_seconds();
    auto w0 = Clock::now();
    run_for(io, seconds);
    *cpu_share = (cpu_seconds() - c0) / std::chrono::duration<double>(Clock::now() - w0).count();
    return figures(std::move(lateness));
}

// Tells only whether a connection is accepted; the socket closes on return, so the simulator sees
// a short connection for each successful probe.
bool port_open(unsigned short port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// Result of one measured window: cycles and skipped are differences over it, with_error is the
// state at its end, and the CPU values are fractions of one core.
struct Run {
    Figures lateness;
    std::uint64_t cycles = 0, skipped = 0;
    std::size_t with_error = 0;
    double cpu = 0, sim_cpu = 0;
};

// (Re)starts acquisition on these sensors, lets them connect, then measures.
Run acquire(asio::io_context& io, Runtime& rt, const Doc& sensors, double period, double seconds,
            long sim_pid) {
    Doc profile = {{"sampling", {{"period_s", period}}}, {"serial", {{"sensors", sensors}}}};
    auto started = asio::co_spawn(
        io, start_acquisition_from(rt, profile, "./log", "raw_tcp", noop_modbus_writer),
        asio::use_future);
    // The coroutine advances only while this thread runs the loop, so it is driven in short slices
    // until the future is ready; get() then rethrows a failed start.
    while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        run_for(io, 0.01);
    started.get();

    std::vector<double> lateness;
    // Room for the expected samples plus a tenth, so that the vector needn't grow while measuring:
    // 100 sensors for 60 s at 0.1 s give 66,016.
    lateness.reserve(std::size_t(sensors.size() * seconds / period * 1.1) + 16);
    bool measuring = false;
    // The callbacks refer to this function's locals, so they must be removed before it returns.
    for (auto& [name, task] : rt.sensor_index)
        task->on_cycle_end = [&](double late) {
            if (measuring) lateness.push_back(late);
        };
    run_for(io, 2.0);  // connect and settle

    // The counters also include the settling time, so their values are kept here and subtracted at
    // the end. The two vectors are matched by position, which relies on sensor_index keeping its
    // order during the window.
    std::vector<std::uint64_t> skipped0, cycles0;
    for (auto& [name, task] : rt.sensor_index) {
        skipped0.push_back(task->schedule.skipped_slots);
        cycles0.push_back(task->schedule.cycles);
    }
    // The loop stands still between calls to run_for, so no cycle can end between this flag and
    // the readings below.
    measuring = true;
    double c0 = cpu_seconds(), sim0 = child_cpu_seconds(sim_pid);
    auto w0 = Clock::now();
    run_for(io, seconds);
    // The measured wall time is the divisor, as the run may last a little longer than asked.
    double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    Run r;
    r.cpu = (cpu_seconds() - c0) / wall;
    r.sim_cpu = (child_cpu_seconds(sim_pid) - sim0) / wall;
    measuring = false;
    std::size_t i = 0;
    for (auto& [name, task] : rt.sensor_index) {
        r.skipped += task->schedule.skipped_slots - skipped0[i];
        r.cycles += task->schedule.cycles - cycles0[i];
        // Counts sensors whose last error is set now, not the errors that occurred.
        if (task->last_error) ++r.with_error;
        // Drops the references to lateness and measuring: the poll loops go on after this function
        // returns.
        task->on_cycle_end = nullptr;
        ++i;
    }
    r.lateness = figures(std::move(lateness));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Sensors polling tiltbench over loopback");
    double seconds = 60, period = 0.1, baseline_seconds = 10;
    int sensors = 100;
    std::string tiltbench = (test::program_dir() / "tiltbench").string();
    app.add_option("--seconds", seconds, "Measured duration");
    app.add_option("--sensors", sensors, "Number of sensors");
    app.add_option("--period", period, "Sampling period in seconds");
    app.add_option("--baseline-seconds", baseline_seconds, "Duration of the bare-timer baseline");
    app.add_option("--tiltbench", tiltbench, "The simulator program");
    bool no_logger = false;
    app.add_flag("--no-logger", no_logger, "Run without the tabular logger");
    CLI11_PARSE(app, argc, argv);

    // Figures on the real standard output; diagnostic lines into /dev/null.
    out = fdopen(dup(1), "w");
    // Must follow the dup above, since reopening stdout closes the original stream.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    std::fprintf(out, "%d sensors, period %.3f s, %.0f s measured (baseline %.0f s)\n", sensors,
                 period, seconds, baseline_seconds);
    double base_cpu = 0;
    Figures base = baseline(sensors, period, baseline_seconds, &base_cpu);

    // The port numbers are appended below as the values of --ports, so it has to stay last.
    std::vector<std::string> args{"--delay-mode", "none", "--ports"};
    // Distinct free ports, bound together so that none is handed out twice.
    std::vector<unsigned short> ports(sensors, 0);
    {
        asio::io_context io;
        std::vector<asio::ip::tcp::acceptor> hold;
        for (auto& p : ports) {
            // Port 0 lets the system choose a free port, read back from the bound acceptor. The
            // enclosing scope closes them all before the simulator starts, as it must bind these
            // ports itself.
            hold.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            p = hold.back().local_endpoint().port();
            args.push_back(std::to_string(p));
        }
    }
    test::TempDir dir;
    test::Process sim(tiltbench, args, dir.path);
    // One limit of 20 s for all the ports together. The wait also ends early if the simulator has
    // exited.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (auto p : ports)
        while (!port_open(p)) {
            if (Clock::now() > deadline || !sim.running()) {
                std::fprintf(out, "tiltbench did not open its ports: %s\n", sim.err().c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

    asio::io_context io(1);
    Runtime rt(io.get_executor());
    std::vector<std::string> names;
    Doc list = Doc::array();
    for (int i = 0; i < sensors; ++i) {
        char name[16];
        // Gives s001, s002 and so on; the same names go to the logger and to the sensor list.
        std::snprintf(name, sizeof name, "s%03d", i + 1);
        names.push_back(name);
        list.push_back(Doc{{"name", name},
                           {"address", "127.0.0.1:" + std::to_string(ports[i])},
                           {"format", "SIM"}});
    }
    {
        // The mode, logger, bus and buffers are in place before acquisition starts, set under the
        // exclusive guard as writes to the runtime require.
        std::unique_lock lk(rt.guard);
        rt.mode = "real";
        if (!no_logger)
            rt.tab_logger = std::make_unique<TabularLogger>(rt, (dir.path / "log").string(), rt.tz,
                                                            names, period);
        get_sse_bus(rt);
        rt.buffers.emplace();
    }

    // The same path with one sensor (the exchange's own floor), then all of them.
    Doc one = Doc::array({list[0]});
    // Both runs share one runtime and one simulator; the second call restarts acquisition with the
    // full list.
    Run single = acquire(io, rt, one, period, baseline_seconds, sim.pid());
    Run all = acquire(io, rt, list, period, seconds, sim.pid());

    print("baseline: bare timers", base);
    print("baseline: one sensor", single.lateness);
    print("all sensors", all.lateness);
    // The expected count is sensors x seconds / period: 100 x 60 / 0.1 = 60,000. Cycles are
    // counted as they end, so the edges of the window can shift the total slightly.
    std::fprintf(out,
                 "cycles %llu of %.0f expected, missed slots %llu, sensors with an error %zu\n",
                 (unsigned long long)all.cycles, sensors * seconds / period,
                 (unsigned long long)all.skipped, all.with_error);
    std::fprintf(out,
                 "CPU of one core: loop %.1f%% (bare timers %.1f%%, one sensor %.1f%%), "
                 "tiltbench %.1f%%\n",
                 all.cpu * 100, base_cpu * 100, single.cpu * 100, all.sim_cpu * 100);
    // A ratio prints as 0.00 when its baseline has no samples or a p99 of zero.
    std::fprintf(out, "p99 lateness: %.2f x bare timers, %.2f x one sensor\n",
                 base.p99 > 0 ? all.lateness.p99 / base.p99 : 0.0,
                 single.lateness.p99 > 0 ? all.lateness.p99 / single.lateness.p99 : 0.0);

    for (auto& r : rt.sensor_tasks) r.cancel->emit(asio::cancellation_type::terminal);
    // Cancellation takes effect only as the loop runs, so it is driven until each task has set its
    // finished flag, for at most 200 x 10 ms, about 2 s. This lets the poll loops end before the
    // runtime and the context are destroyed.
    for (int n = 0; n < 200; ++n) {
        bool ended = std::all_of(rt.sensor_tasks.begin(), rt.sensor_tasks.end(),
                                 [](auto& r) { return *r.finished; });
        if (ended) break;
        run_for(io, 0.01);
    }
    return 0;
}
