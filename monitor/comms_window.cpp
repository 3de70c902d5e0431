/*
 * Keeps communication statistics over a sliding window in a ring of time buckets. Schedule slots,
 * reading times and link events are each added to the bucket of their time, and counts() and
 * ratios() sum or list the buckets ending at now. Each bucket carries its absolute number, which
 * tells current data from an earlier lap of the ring, so nothing has to be expired by a timer.
 */
#include "monitor/comms_window.hpp"

#include <algorithm>
#include <cmath>

namespace k418::monitor {

// floor rather than a plain cast, which would round negative times toward zero and merge two
// buckets.
long long bucket_of(double t) { return static_cast<long long>(std::floor(t / kCommsBucketS)); }

namespace {
std::size_t index_of(long long n) {
    constexpr auto k = static_cast<long long>(kCommsBuckets);
    // % keeps the sign of n in C++; adding k brings a negative remainder back into 0..k-1.
    return static_cast<std::size_t>(((n % k) + k) % k);
}
}  // namespace

CommsWindow::Bucket& CommsWindow::slot(long long n) {
    Bucket& b = b_[index_of(n)];
    // A different number means the place holds another lap's data, so it is wiped before use.
    // find() makes the same test but only reports nothing, leaving the ring unchanged.
    if (b.n != n) b = Bucket{n};
    return b;
}

const CommsWindow::Bucket* CommsWindow::find(long long n) const {
    const Bucket& b = b_[index_of(n)];
    return b.n == n ? &b : nullptr;
}

// Books n slots, the first at t and the rest one period apart. Only the first can have a reading;
// stopped applies to all n.
void CommsWindow::slots(double t, double period, std::uint64_t n, bool reading, bool stopped) {
    if (n == 0) return;
    auto add = [&](Bucket& b, std::uint64_t m) {
        b.slots += m;
        if (stopped) b.stopped += m;
    };
    Bucket& first = slot(bucket_of(t));
    add(first, 1);
    if (reading) ++first.readings;
    // Written as !(period > 0) so that NaN is caught too: without a usable spacing, all slots go
    // into the first bucket.
    if (n == 1 || !(period > 0)) {
        if (n > 1) add(first, n - 1);
        return;
    }
    // The others bucket by bucket; only the last day of them can be seen.
    double from = t + period;
    std::uint64_t left = n - 1;
    const double span = static_cast<double>(left - 1) * period;
    const double day = static_cast<double>(kCommsBuckets) * kCommsBucketS;
    if (span > day) {
        // With a day of 86400 s, a 60 s period and 2000 slots left, span is 119940 s, so 559 are
        // skipped and 1441 remain.
        const auto skip = static_cast<std::uint64_t>(std::floor((span - day) / period));
        from += static_cast<double>(skip) * period;
        left -= std::min(skip, left - 1);
    }
    while (left > 0) {
        const long long nb = bucket_of(from);
        const double end = static_cast<double>(nb + 1) * kCommsBucketS;
        // Slots strictly before the bucket's end: from 100 to 300 at period 60 gives 4 (100, 160,
        // 220, 280). The minimum of 1 below keeps the loop advancing if rounding yields 0.
        const double fit = std::ceil((end - from) / period);
        const std::uint64_t m = fit >= static_cast<double>(left)
                                    ? left
                                    : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(fit));
        add(slot(nb), m);
        left -= m;
        from += static_cast<double>(m) * period;
    }
}

// Records only times, for the gaps; the number of readings comes from slots().
void CommsWindow::reading(double t) {
    Bucket& b = slot(bucket_of(t));
    if (b.seen) {
        b.longest_gap_s = std::max(b.longest_gap_s, t - b.last_reading);
    } else {
        b.seen = true;
        b.first_reading = t;
    }
    b.last_reading = t;
}

void CommsWindow::event(double t, Comm what) {
    const long long n = bucket_of(t);
    Bucket& b = slot(n);
    switch (what) {
        case Comm::timeout:
            ++b.timeouts;
            break;
        case Comm::bad_reply:
            ++b.bad_replies;
            break;
        case Comm::connected:
            // Remembers the bucket of the first connection, which counts() must not report as a
            // reconnection.
            if (first_connect_ < 0) first_connect_ = n;
            ++b.connects;
            break;
        case Comm::connect_failed:
            ++b.connect_failures;
            break;
        case Comm::lost:
            ++b.losses;
            break;
    }
}

WindowCounts CommsWindow::counts(double now, std::optional<double> first_reading) const {
    WindowCounts c;
    const long long last = bucket_of(now);
    const long long first = last - static_cast<long long>(kCommsBuckets) + 1;
    const double start = static_cast<double>(first) * kCommsBucketS;
    std::optional<double> prev;
    // If readings began before the window, silence at its start counts from the window's edge;
    // otherwise no gap is assumed before the first one.
    if (first_reading && *first_reading < start) prev = start;
    std::uint64_t connects = 0;
    for (long long n = first; n <= last; ++n) {
        const Bucket* b = find(n);
        if (!b) continue;
        c.slots += b->slots;
        c.readings += b->readings;
        c.stopped += b->stopped;
        c.timeouts += b->timeouts;
        c.bad_replies += b->bad_replies;
        c.connect_failures += b->connect_failures;
        c.disconnections += b->losses;
        connects += b->connects;
        // prev survives buckets without readings, so a gap can stretch across several of them.
        if (!b->seen) continue;
        if (prev) c.longest_gap_s = std::max(c.longest_gap_s, b->first_reading - *prev);
        c.longest_gap_s = std::max(c.longest_gap_s, b->longest_gap_s);
        prev = b->last_reading;
    }
    if (prev) c.longest_gap_s = std::max(c.longest_gap_s, now - *prev);
    // Three connects including the very first give 2 reconnections; once the first has left the
    // window, all three count.
    if (connects > 0 && first_connect_ >= first) --connects;
    c.reconnections = connects;
    return c;
}

std::vector<std::optional<CommsWindow::Ratio>> CommsWindow::ratios(double now) const {
    std::vector<std::optional<Ratio>> out(kCommsBuckets);
    const long long first = bucket_of(now) - static_cast<long long>(kCommsBuckets) + 1;
    for (std::size_t i = 0; i < kCommsBuckets; ++i) {
        const Bucket* b = find(first + static_cast<long long>(i));
        // Without due slots there is no ratio, which stays distinct from a ratio of 0. Entries run
        // from the oldest bucket to the current one.
        if (!b || b->slots == 0) continue;
        const auto slots = static_cast<double>(b->slots);
        out[i] = Ratio{static_cast<double>(std::min(b->readings, b->slots)) / slots,
                       static_cast<double>(b->stopped) / slots};
    }
    return out;
}

}  // namespace k418::monitor
