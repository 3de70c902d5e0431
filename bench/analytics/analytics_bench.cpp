// Costs of the derived analytics beside what a reading already costs:
// the rates over three windows per reading against the ring-buffer push
// (goal under 100 ns).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "monitor/rates.hpp"
#include "state/runtime.hpp"

using namespace k418;
using namespace k418::monitor;
using Clock = std::chrono::steady_clock;

namespace {

volatile double sink = 0;

template <class F>
double ns_per(std::size_t n, F&& f) {
    const auto a = Clock::now();
    for (std::size_t i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - a).count() /
           static_cast<double>(n);
}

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

}  // namespace

int main() {
    rates(0.1);
    rates(10);
    return 0;
}
