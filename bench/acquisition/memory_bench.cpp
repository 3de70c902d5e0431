// Resident memory with a full day of points in memory: 3 sensors at 0.5 s
// (172,800 points each) started by the acquisition manager, their buffers
// then filled. The baseline is the same process before acquisition starts.
//
//   acq_memory_bench [--sensors 3] [--period 0.5]
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "acquisition/manager.hpp"
#include "bench/goal.hpp"
#include "events/bus.hpp"

using namespace k418;

namespace {

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The match must start the line and include the colon. std::stod skips the padding and stops
    // at the unit, so "VmRSS:   20480 kB" gives 20480 / 1024 = 20.0.
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    // Stands for "no such field"; main tests full > 0 so that it is never judged as a tiny,
    // passing figure.
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Resident memory with full ring buffers");
    int sensors = 3;
    double period = 0.5;
    app.add_option("--sensors", sensors, "Number of sensors");
    app.add_option("--period", period, "Sampling period in seconds");
    CLI11_PARSE(app, argc, argv);
    // The duplicate has to be taken before freopen redirects stdout: the report goes to the
    // original output while anything else printed to stdout is dropped.
    FILE* out = fdopen(dup(1), "w");
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    asio::io_context io(1);
    Runtime rt(io.get_executor());
    {
        // Held for this block only. The bus and the empty buffer container are created here so
        // that the baseline already includes them.
        std::unique_lock lk(rt.guard);
        get_sse_bus(rt);
        rt.buffers.emplace();
    }
    const double before = status_mib("VmRSS");

    Doc list = Doc::array();
    for (int i = 0; i < sensors; ++i)
        list.push_back(Doc{{"name", "sensor" + std::to_string(i + 1)}, {"address", "sim:0"}});
    Doc profile = {{"sampling", {{"period_s", period}}}, {"serial", {{"sensors", list}}}};
    // Nothing of the coroutine runs until this thread runs io, so waiting on the future alone
    // would block forever; hence the loop of short runs.
    auto started =
        asio::co_spawn(io, start_acquisition_from(rt, profile, "./log", "sim", noop_modbus_writer),
                       asio::use_future);
    while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_for(std::chrono::milliseconds(10));
    // Rethrows here whatever exception ended the start-up.
    started.get();
    io.run_for(std::chrono::milliseconds(100));  // the tasks take their first readings
    const double empty = status_mib("VmRSS");

    std::size_t points = 0;
    {
        std::unique_lock lk(rt.guard);
        double t0 = 1.7e9;
        for (auto& [name, buf] : *rt.buffers) {
            // Starts at size() because the tasks have already pushed some readings, and stops at
            // capacity. At 0.5 s, point 172,799 is stamped t0 + 86,399.5 s.
            for (std::size_t i = buf->size(); i < buf->capacity(); ++i)
                buf->push(Point{t0 + i * period, 0.01 * i, -0.01 * i, 25.0});
            points += buf->size();
        }
    }
    io.run_for(std::chrono::milliseconds(100));
    const double full = status_mib("VmRSS");
    const double data_mib = points * sizeof(Point) / 1048576.0;

    auto t0 = std::chrono::steady_clock::now();
    // The string lives until main returns, so the next resident figure includes it.
    std::string snapshot = init_payload_json(rt, true);
    double snap_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double with_snapshot = status_mib("VmRSS");

    std::fprintf(out, "%d sensors at %.3f s: %zu points in buffers (%.1f MiB of points)\n", sensors,
                 period, points, data_mib);
    std::fprintf(out,
                 "resident: %.1f MiB before acquisition, %.1f MiB with empty buffers, "
                 "%.1f MiB with full buffers\n",
                 before, empty, full);
    // The goal is that of the default site (3 sensors at 0.5 s).
    if (sensors == 3 && period == 0.5)
        k418::bench::goal("resident with full buffers (40 MB)",
                          full > 0 ? full : k418::bench::kMissing, true, 38.1, " MiB", out);
    else
        std::fprintf(out, "goal resident < 40 MB: for 3 sensors at 0.5 s, not this run\n");
    // The difference also covers the sensor tasks and whatever else was set up after the baseline,
    // not just the points.
    std::fprintf(out, "full buffers cost %.1f MiB over the baseline: %.2f x the points' own size\n",
                 full - before, (full - before) / data_mib);
    // VmHWM is the peak since the process started, so it includes temporary memory used while
    // building the snapshot.
    std::fprintf(out,
                 "connect-time snapshot of them: %.1f MiB of JSON in %.0f ms, resident %.1f MiB "
                 "while it is held (peak %.1f MiB)\n",
                 snapshot.size() / 1048576.0, snap_ms, with_snapshot, status_mib("VmHWM"));

    // Emitting only requests cancellation; the run that follows lets the tasks unwind while rt and
    // io still exist.
    for (auto& r : rt.sensor_tasks) r.cancel->emit(asio::cancellation_type::terminal);
    io.run_for(std::chrono::milliseconds(200));
    return 0;
}
