// Rate of change of ΔX, ΔY and the resultant: the least-squares slope over
// a sliding window, kept incrementally. A window is cut into kBuckets slices
// of time; a reading adds to its slice and to the window's running sums, a
// slice that leaves the window is subtracted. So a reading costs O(1)
// whatever the window holds, and a window may be longer than the ring
// buffer (the 168 h one is). The window's start moves by whole slices: it
// spans between (kBuckets-1)/kBuckets of its length and its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace k418::monitor {

inline constexpr std::size_t kMaxRateWindows = 8;
// Fewer readings than this in a window give no rate.
inline constexpr std::uint64_t kMinRateReadings = 10;

// One window's rates in degrees per day; nothing below kMinRateReadings.
struct RateValue {
    double window_h = 0;
    std::uint64_t n = 0;  // readings the slope rests on
    double span_s = 0;    // from the window's first reading to its last
    std::optional<double> dx, dy, resultant;
};

class RateWindow {
  public:
    static constexpr std::size_t kBuckets = 64;
    explicit RateWindow(double window_s);

    void add(double t, double dx, double dy, double resultant);
    void clear();
    double window_s() const { return window_s_; }
    RateValue value() const;

  private:
    // Sums of one slice or of the window: times from the slice's start or
    // from origin_, values from value0_ (so that neither epoch seconds nor
    // a large constant tilt eat the digits of a slope).
    struct Sums {
        double n = 0, t = 0, tt = 0;
        std::array<double, 3> y{}, ty{};
    };
    // Adds (sign +1) or subtracts (-1) slice b, whose times are from b_origin,
    // into the window's sums.
    void merge(const Sums& b, double b_origin, double sign);
    void rebuild();
    std::int64_t index_of(double t) const;

    double window_s_;
    double width_s_;
    std::array<Sums, kBuckets> buckets_{};
    std::array<double, kBuckets> first_t_{};  // each slice's first reading
    std::int64_t newest_ = 0;                 // slice index of the newest reading
    double newest_start_ = 0;                 // epoch s of its start
    bool any_ = false;
    Sums total_;
    double origin_ = 0;  // epoch s the window's times are taken from
    std::array<double, 3> value0_{};
    double most_n_ = 0;        // the most readings held since the last rebuild
    std::size_t evicted_ = 0;  // slices passed since the last rebuild
    double last_t_ = 0;
};

// The windows of one sensor: those shown (`rate_windows_h`) first, then
// those only the rate alarms use.
class Rates {
  public:
    void set_windows(const std::vector<double>& hours);
    const std::vector<double>& hours() const { return hours_; }
    void add(double t, double dx, double dy, double resultant) {
        for (auto& w : windows_) w.add(t, dx, dy, resultant);
    }
    void clear() {
        for (auto& w : windows_) w.clear();
    }
    std::size_t size() const { return windows_.size(); }
    RateValue value(std::size_t i) const;
    // The index of the window of `hours`, if one.
    std::optional<std::size_t> find(double hours) const;

  private:
    std::vector<double> hours_;
    std::vector<RateWindow> windows_;
};

}  // namespace k418::monitor
