// Costs of the derived analytics: the rates over three windows per reading
// against the ring-buffer push (goal under 100 ns); the inverse-velocity
// trend over 7 days at 1 s for 3 sensors, from readings in memory (goal
// under 200 ms); the report of a day at 0.1 s for 3 sensors against
// `grep -c` over that day's bytes (goal: at least 1×, i.e. no slower).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/report.hpp"
#include "bench/timing.hpp"
#include "monitor/derived.hpp"
#include "monitor/rates.hpp"
#include "monitor/trend.hpp"
#include "state/runtime.hpp"

using namespace k418;
using namespace k418::monitor;
using k418::bench::ns_per;
using k418::bench::sink;
using Clock = std::chrono::steady_clock;

namespace {

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void rates(double period) {
    // Two days of readings: every window evicts and rebuilds along the way.
    const auto n = static_cast<std::size_t>(2 * 86400 / period);
    const double t0 = 1.8e9;
    // The readings made beforehand, so that only the work itself is timed.
    std::vector<Point> in(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = t0 + static_cast<double>(i) * period;
        in[i] = Point{t, 0.1 * std::sin(t * 1e-4), 0.2, std::hypot(0.1 * std::sin(t * 1e-4), 0.2)};
    }
    RingBuffer buf(RingBuffer::capacity_for(period));
    const double push = ns_per(n, [&](std::size_t i) { buf.push(in[i]); });
    sink = sink + buf.back().x;
    Rates r;
    r.set_windows({1, 24, 168});
    // (temp holds the resultant here)
    const double add =
        ns_per(n, [&](std::size_t i) { r.add(in[i].t, in[i].x, in[i].y, in[i].temp); });
    // What a reading asks for besides: the three values (the point's members).
    const double value = ns_per(n / 10, [&](std::size_t) {
        for (std::size_t w = 0; w < r.size(); ++w) sink = sink + r.value(w).dx.value_or(0);
    });
    std::printf("rates over 1, 24, 168 h per reading at %g s (%zu readings)\n", period, n);
    std::printf("  %-40s %8.1f ns\n", "baseline: ring-buffer push", push);
    std::printf("  %-40s %8.1f ns   ratio %.2f   goal < 100 ns: %s\n", "rates: add to 3 windows",
                add, add / push, verdict(add < 100));
    std::printf("  %-40s %8.1f ns   ratio %.2f\n", "rates: the 3 windows' slopes", value,
                value / push);
    std::printf("  %-40s %8.1f ns   ratio %.2f   goal < 100 ns: %s\n", "rates: add and slopes",
                add + value, (add + value) / push, verdict(add + value < 100));
}

double ms_since(Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

void trend() {
    const double t0 = 1.8e9, day = 86400, tf = t0 + 8 * day;
    const monitor::Reference ref{0, 0, {}};
    const auto a = Clock::now();
    double sink_t = 0;
    for (int s = 0; s < 3; ++s) {
        TrendBuilder b(t0, 6 * 3600);
        for (double t = t0; t < t0 + 7 * day; t += 1) {
            const double x = 0.01 - 0.05 * std::log((tf - t) / day);
            b.add(t, derive(x, 0.001 * s, ref, std::nullopt, 20).resultant);
        }
        const Trend tr = b.finish();
        sink_t += tr.t_zero.value_or(0);
    }
    const double ms = ms_since(a);
    sink = sink + sink_t;
    std::printf("inverse-velocity trend, 7 days at 1 s, 3 sensors (3 x 604800 readings)\n");
    std::printf("  %-40s %8.1f ms   goal < 200 ms: %s\n", "windows, fit and estimate", ms,
                verdict(ms < 200));
}

void report() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "k418_analytics_bench";
    fs::create_directories(dir);
    const fs::path csv = dir / "data_inclinos_real.csv";
    {
        std::ofstream o(csv, std::ios::binary);
        o << "timestamp_iso,s1_X,s1_Y,s1_temperature,s2_X,s2_Y,s2_temperature,s3_X,s3_Y,"
             "s3_temperature\n";
        char line[256];
        for (int i = 0; i < 864000; ++i) {
            const int s = i / 10;
            const double v = 0.1 * std::sin(i * 1e-4);
            std::snprintf(line, sizeof line,
                          "2025-09-12T%02d:%02d:%02d.%d+00:00,%.6f,%.6f,20.5,%.6f,%.6f,21.0,%.6f,"
                          "-0.2,19.5\n",
                          s / 3600, s / 60 % 60, s % 60, i % 10, v, -v, v * 2, v / 2, v + 1);
            o << line;
        }
    }
    const auto bytes = fs::file_size(csv);
    api::ReportInputs in;
    in.tabular = {csv};
    in.alarm_log = dir / "alarms_real.csv";
    in.notes = dir / "notes_real.csv";
    in.refs = {{"s1", {0, 0, {}}}, {"s2", {0.1, 0.1, {}}}, {"s3", {1, -0.2, {}}}};
    auto a = Clock::now();
    const api::DayReport r = api::day_report(in, api::Date{2025, 9, 12}, "real");
    const double report_ms = ms_since(a);
    sink = sink + static_cast<double>(r.rows);
    // Not to /dev/null: GNU grep then stops at the first match.
    const std::string cmd =
        "grep -c 2025-09-12 '" + csv.string() + "' > '" + (dir / "count").string() + "'";
    a = Clock::now();
    const int rc = std::system(cmd.c_str());
    const double grep_ms = ms_since(a);
    std::printf("day report at 0.1 s, 3 sensors (%llu rows, %.1f MB)\n",
                static_cast<unsigned long long>(r.rows), static_cast<double>(bytes) / 1e6);
    std::printf("  %-40s %8.1f ms\n", "grep -c over the day's bytes", grep_ms);
    std::printf("  %-40s %8.1f ms   ratio grep/report %.2f   goal >= 1: %s%s\n", "the report",
                report_ms, grep_ms / report_ms, verdict(grep_ms / report_ms >= 1),
                rc == 0 ? "" : "   (grep failed)");
    fs::remove_all(dir);
}

}  // namespace

int main() {
    rates(0.1);
    rates(10);
    trend();
    report();
    return 0;
}
