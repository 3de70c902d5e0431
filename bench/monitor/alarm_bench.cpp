// Cost per reading of monitoring: the alarm evaluation (reference, four
// quantities with levels, no-data reset) and the derived members added to the
// point event, side by side with what a reading already costs without them
// (the ring-buffer push; the point event's members). Goal: evaluation under 1 µs.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "bench/goal.hpp"
#include "bench/timing.hpp"
#include "monitor/alarms.hpp"
#include "monitor/comms_window.hpp"
#include "monitor/registry.hpp"
#include "state/runtime.hpp"

using namespace k418;
using namespace k418::monitor;
using k418::bench::ns_per;
using k418::bench::sink;

namespace {

// A displacement that crosses the levels back and forth, so changes happen.
double wave(std::size_t i) { return 2.5 * std::sin(static_cast<double>(i) * 1e-3); }

}  // namespace

int main() {
    constexpr std::size_t n = 2'000'000;
    Settings s;
    s.reference = Reference{0.1, -0.2, {}};
    s.azimuth_deg = 30;
    for (auto& l : s.levels) l = Thresholds{1.0, 2.0, 0.1};
    s.levels[3] = Thresholds{40.0, 45.0, 0.5};
    s.no_data_periods = 3;
    SensorMonitor m;
    m.configure(s);

    RingBuffer ring(RingBuffer::capacity_for(0.1));
    const double base_push = ns_per(n, [&](std::size_t i) {
        ring.push(Point{static_cast<double>(i), wave(i), -wave(i), 20.0});
    });
    std::size_t changes = 0;
    const double eval = ns_per(n, [&](std::size_t i) {
        std::optional<Derived> d;
        Changes ch;
        m.on_reading(static_cast<double>(i), wave(i), -wave(i), 20.0, d, ch);
        changes += ch.n;
        sink = sink + d->resultant;
    });

    // Readings 0.1 s apart from a recent instant: a new bucket every 3000.
    CommsWindow window;
    const double t0 = 1.8e9;
    const double counters = ns_per(n, [&](std::size_t i) {
        const double t = t0 + 0.1 * static_cast<double>(i);
        window.slots(t, 0.1, 1, true, false);
        window.reading(t + 0.01);
    });
    sink = sink + static_cast<double>(window.counts(t0 + 0.1 * n, t0).readings);

    const double base_doc = ns_per(n / 10, [&](std::size_t i) {
        Doc data = Doc::object();
        data["sensor"] = "sensor1";
        data["ts"] = static_cast<double>(i);
        data["x"] = wave(i);
        data["y"] = -wave(i);
        data["temp"] = 20.0;
        data["raw"] = "$0.123,-0.456,20.000,SIM0001";
        sink = sink + static_cast<double>(data.size());
    });
    const double with_members = ns_per(n / 10, [&](std::size_t i) {
        Doc data = Doc::object();
        data["sensor"] = "sensor1";
        data["ts"] = static_cast<double>(i);
        data["x"] = wave(i);
        data["y"] = -wave(i);
        data["temp"] = 20.0;
        data["raw"] = "$0.123,-0.456,20.000,SIM0001";
        Outcome o;
        m.on_reading(static_cast<double>(i), wave(i), -wave(i), 20.0, o.derived, o.changes);
        add_point_members(o, data);
        sink = sink + static_cast<double>(data.size());
    });

    std::printf("alarm evaluation per reading (%zu readings, %zu level changes)\n", n, changes);
    std::printf("  %-44s %8.1f ns\n", "baseline: ring-buffer push", base_push);
    std::printf("  %-44s %8.1f ns   ratio %.2f\n", "evaluation (reference, 4 levels, no-data)",
                eval, eval / base_push);
    k418::bench::goal("evaluation per reading", eval > 0 ? eval : k418::bench::kMissing, true, 1000,
                      " ns");
    std::printf("  %-44s %8.1f ns   ratio %.2f\n", "24 h comms counters (slot and reading)",
                counters, counters / base_push);
    std::printf("  %-44s %8.1f ns\n", "baseline: point event members", base_doc);
    std::printf("  %-44s %8.1f ns   ratio %.2f\n", "point event with evaluation and members",
                with_members, with_members / base_doc);
    return 0;
}
