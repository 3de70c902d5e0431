/*
 * Counts polls and their outcomes in a ring of time buckets that is cleaned as it is used: slot
 * resets a place when another bucket number claims it, and find ignores a place still holding an
 * old one. poll remembers its bucket in pending_ and the next outcome takes it from there, so each
 * outcome is expected to follow its own poll. counts and ratios only read the ring.
 */
#include "monitor/comms_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace k418::monitor {

long long bucket_of(double t) { return static_cast<long long>(std::floor(t / kCommsBucketS)); }

namespace {
std::size_t index_of(long long n) {
    constexpr auto k = static_cast<long long>(kCommsBuckets);
    // The second modulo keeps a negative number in range: -1 gives 287.
    return static_cast<std::size_t>(((n % k) + k) % k);
}
}  // namespace

CommsWindow::Bucket& CommsWindow::slot(long long n) {
    Bucket& b = b_[index_of(n)];
    if (b.n != n) b = Bucket{n};
    return b;
}

const CommsWindow::Bucket* CommsWindow::find(long long n) const {
    const Bucket& b = b_[index_of(n)];
    return b.n == n ? &b : nullptr;
}

CommsWindow::Bucket& CommsWindow::outcome_bucket(double t) {
    // Taken once: a second outcome with no poll in between falls to the bucket of t.
    const long long p = std::exchange(pending_, -1);
    // A poll older than the ring (never in practice) counts where the outcome came.
    if (p >= 0 && find(p)) return slot(p);
    return slot(bucket_of(t));
}

void CommsWindow::poll(double t) {
    pending_ = bucket_of(t);
    ++slot(pending_).polls;
}

void CommsWindow::reply(double t) {
    // A poll at 299 s answered at 301 s counts its reply in bucket 0, while the reading's times go
    // to bucket 1.
    ++outcome_bucket(t).replies;
    Bucket& b = slot(bucket_of(t));
    if (b.readings) {
        b.longest_gap_s = std::max(b.longest_gap_s, t - b.last_reading);
    } else {
        b.readings = true;
        b.first_reading = t;
    }
    b.last_reading = t;
}

void CommsWindow::timeout(double t) { ++outcome_bucket(t).timeouts; }

void CommsWindow::bad_reply(double t) { ++outcome_bucket(t).bad_replies; }

void CommsWindow::connected(double t) {
    const long long n = bucket_of(t);
    if (first_connect_ < 0) first_connect_ = n;
    ++slot(n).connects;
}

WindowCounts CommsWindow::counts(double now, std::optional<double> first_reading) const {
    WindowCounts c;
    const long long last = bucket_of(now);
    const long long first = last - static_cast<long long>(kCommsBuckets) + 1;
    const double start = static_cast<double>(first) * kCommsBucketS;
    std::optional<double> prev;
    // At now = 90000 the window begins with bucket 13, so start is 3900; if the readings all came
    // before it, the gap is 86100, not the whole silence.
    if (first_reading && *first_reading < start) prev = start;
    std::uint64_t connects = 0;
    for (long long n = first; n <= last; ++n) {
        const Bucket* b = find(n);
        if (!b) continue;
        c.polls += b->polls;
        c.replies += b->replies;
        c.timeouts += b->timeouts;
        c.bad_replies += b->bad_replies;
        connects += b->connects;
        if (!b->readings) continue;
        if (prev) c.longest_gap_s = std::max(c.longest_gap_s, b->first_reading - *prev);
        c.longest_gap_s = std::max(c.longest_gap_s, b->longest_gap_s);
        prev = b->last_reading;
    }
    if (prev) c.longest_gap_s = std::max(c.longest_gap_s, now - *prev);
    // The first connection is taken off only while its bucket is in the window; after that, every
    // connect counted here is a reconnection.
    if (connects > 0 && first_connect_ >= first) --connects;
    c.reconnections = connects;
    return c;
}

std::vector<std::optional<double>> CommsWindow::ratios(double now) const {
    std::vector<std::optional<double>> out(kCommsBuckets);
    const long long first = bucket_of(now) - static_cast<long long>(kCommsBuckets) + 1;
    for (std::size_t i = 0; i < kCommsBuckets; ++i) {
        const long long n = first + static_cast<long long>(i);
        const Bucket* b = find(n);
        if (!b) continue;
        // The poll still awaiting its reply is not yet a lost one.
        const std::uint32_t polls = b->polls - (n == pending_ && b->polls > 0 ? 1 : 0);
        if (polls > 0)
            out[i] = static_cast<double>(std::min(b->replies, polls)) / static_cast<double>(polls);
    }
    return out;
}

}  // namespace k418::monitor
