#include "monitor/rates.hpp"

#include <cmath>

namespace k418::monitor {

namespace {

// The ring slot of slice i; times before 1970 (and the slices before the
// first) have negative indices.
std::size_t slot_of(std::int64_t i) {
    const auto n = static_cast<std::int64_t>(RateWindow::kBuckets);
    return static_cast<std::size_t>(((i % n) + n) % n);
}

}  // namespace

RateWindow::RateWindow(double window_s)
    : window_s_(window_s), width_s_(window_s / static_cast<double>(kBuckets)) {}

std::int64_t RateWindow::index_of(double t) const {
    return static_cast<std::int64_t>(std::floor(t / width_s_));
}

void RateWindow::clear() {
    buckets_ = {};
    total_ = {};
    any_ = false;
    evicted_ = 0;
}

void RateWindow::merge(const Sums& b, double b_origin, double s) {
    // Times of b are from b_origin; shift them by d to the window's origin.
    const double d = b_origin - origin_;
    total_.n += s * b.n;
    total_.t += s * (b.t + b.n * d);
    total_.tt += s * (b.tt + 2 * d * b.t + b.n * d * d);
    for (std::size_t q = 0; q < 3; ++q) {
        total_.y[q] += s * b.y[q];
        total_.ty[q] += s * (b.ty[q] + d * b.y[q]);
    }
}

// Sums again from the slices, times from the oldest reading left: running
// sums that were added to and subtracted from for a whole window carry the
// subtractions' rounding, and readings far from the origin (after most of
// the window left) would lose digits to it.
void RateWindow::rebuild() {
    total_ = {};
    evicted_ = 0;
    const auto n = static_cast<std::int64_t>(kBuckets);
    bool first = true;
    for (std::int64_t i = newest_ - n + 1; i <= newest_; ++i) {
        const std::size_t slot = slot_of(i);
        const Sums& b = buckets_[slot];
        if (b.n == 0) continue;
        if (first) origin_ = first_t_[slot];
        first = false;
        merge(b, static_cast<double>(i) * width_s_, +1);
    }
    most_n_ = total_.n;
}

void RateWindow::add(double t, double dx, double dy, double resultant) {
    if (!std::isfinite(t) || !std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(resultant))
        return;
    // Most readings fall in the newest slice: no division for them.
    const std::int64_t idx =
        any_ && t >= newest_start_ && t < newest_start_ + width_s_ ? newest_ : index_of(t);
    const auto n = static_cast<std::int64_t>(kBuckets);
    if (any_ && (idx <= newest_ - n || idx >= newest_ + n)) {
        // A step of the clock by more than the window (or a return after a
        // gap that long): nothing of the window is left.
        clear();
    }
    if (!any_) {
        newest_ = idx;
        any_ = true;
        origin_ = t;
        value0_ = {dx, dy, resultant};
        most_n_ = 0;
    }
    if (newest_ < idx) {
        bool evicted = false;
        do {
            ++newest_;
            // The slot of the new slice held the slice one window older.
            Sums& b = buckets_[slot_of(newest_)];
            if (b.n > 0) {
                merge(b, static_cast<double>(newest_ - n) * width_s_, -1);
                evicted = true;
            }
            b = {};
            ++evicted_;
        } while (newest_ < idx);
        // Once per window length, and when half of the readings left.
        if (evicted && (evicted_ >= kBuckets || total_.n < 0.5 * most_n_)) rebuild();
    }
    newest_start_ = static_cast<double>(newest_) * width_s_;
    const std::size_t slot = slot_of(idx);
    Sums& b = buckets_[slot];
    const double bt = t - static_cast<double>(idx) * width_s_;
    const double wt = t - origin_;
    if (b.n == 0) first_t_[slot] = t;
    const double v[3] = {dx - value0_[0], dy - value0_[1], resultant - value0_[2]};
    b.n += 1;
    b.t += bt;
    b.tt += bt * bt;
    total_.n += 1;
    total_.t += wt;
    total_.tt += wt * wt;
    for (std::size_t q = 0; q < 3; ++q) {
        b.y[q] += v[q];
        b.ty[q] += bt * v[q];
        total_.y[q] += v[q];
        total_.ty[q] += wt * v[q];
    }
    if (t > last_t_ || total_.n == 1) last_t_ = t;
    if (total_.n > most_n_) most_n_ = total_.n;
}

RateValue RateWindow::value() const {
    RateValue r;
    r.window_h = window_s_ / 3600.0;
    if (!any_) return r;
    // Counts are whole numbers however the sums were rounded.
    r.n = total_.n < 0.5 ? 0 : static_cast<std::uint64_t>(total_.n + 0.5);
    if (r.n == 0) return r;
    const auto n = static_cast<std::int64_t>(kBuckets);
    for (std::int64_t i = newest_ - n + 1; i <= newest_; ++i) {
        const std::size_t slot = slot_of(i);
        if (buckets_[slot].n > 0) {
            r.span_s = std::max(0.0, last_t_ - first_t_[slot]);
            break;
        }
    }
    if (r.n < kMinRateReadings) return r;
    const double N = static_cast<double>(r.n);
    const double den = N * total_.tt - total_.t * total_.t;
    // Readings all at one instant (or as good as): no slope.
    if (!(den > 1e-9 * N * N)) return r;
    const double per_day = 86400.0 / den;
    auto slope = [&](std::size_t q) {
        return (N * total_.ty[q] - total_.t * total_.y[q]) * per_day;
    };
    r.dx = slope(0);
    r.dy = slope(1);
    r.resultant = slope(2);
    return r;
}

void Rates::set_windows(const std::vector<double>& hours) {
    if (hours == hours_) return;
    hours_ = hours;
    windows_.clear();
    for (double h : hours) windows_.emplace_back(h * 3600.0);
}

RateValue Rates::value(std::size_t i) const { return windows_[i].value(); }

std::optional<std::size_t> Rates::find(double hours) const {
    for (std::size_t i = 0; i < hours_.size(); ++i)
        if (hours_[i] == hours) return i;
    return std::nullopt;
}

}  // namespace k418::monitor
