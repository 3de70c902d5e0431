// A sensor's communication counters over the last 24 h: buckets of equal
// length on the monotonic clock (288 of 300 s), kept in a ring on the loop,
// so that a step of the wall clock neither opens a gap nor drops counts. A
// count costs a division and an add; the sums are made when asked for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace k418::monitor {

inline constexpr std::size_t kCommsBuckets = 288;
inline constexpr double kCommsBucketS = 300.0;  // seconds per bucket
// The number of the bucket holding instant t (monotonic s).
long long bucket_of(double t);

struct WindowCounts {
    std::uint64_t slots = 0;     // schedule slots passed, stopped ones included
    std::uint64_t readings = 0;  // slots that gave a reading
    std::uint64_t stopped = 0;   // slots passed while the operator had stopped the sensor
    std::uint64_t timeouts = 0;
    std::uint64_t bad_replies = 0;
    std::uint64_t connect_failures = 0;
    std::uint64_t disconnections = 0;  // connections lost while polling
    std::uint64_t reconnections = 0;
    double longest_gap_s = 0;
};

// What happened to the connection, counted at the instant it happened.
enum class Comm { timeout, bad_reply, connected, connect_failed, lost };

class CommsWindow {
  public:
    // `n` slots of the grid, the first at t and the others `period` apart;
    // `reading`: the first one gave a reading. Each slot counts in the bucket
    // of its own instant.
    void slots(double t, double period, std::uint64_t n, bool reading, bool stopped);
    void reading(double t);  // a reading taken at t (for the gaps)
    void event(double t, Comm what);

    // Sums over the buckets bucket_of(now) - 287 to bucket_of(now). The
    // longest gap between readings, the current one included, is cut at the
    // window's start; a gap begun before the window counts only when a
    // reading came before the window (`first_reading`: the first since start).
    WindowCounts counts(double now, std::optional<double> first_reading) const;
    // Per bucket of that window, oldest first: readings / slots, and the
    // share of slots the sensor was stopped; nothing where no slot passed.
    struct Ratio {
        double readings;
        double stopped;
    };
    std::vector<std::optional<Ratio>> ratios(double now) const;

  private:
    struct Bucket {
        long long n = -1;  // the bucket number it holds
        std::uint64_t slots = 0, readings = 0, stopped = 0;
        std::uint32_t timeouts = 0, bad_replies = 0, connects = 0, connect_failures = 0, losses = 0;
        double first_reading = 0, last_reading = 0;  // valid when `seen`
        double longest_gap_s = 0;                    // between readings inside the bucket
        bool seen = false;
    };
    Bucket& slot(long long n);
    const Bucket* find(long long n) const;

    std::array<Bucket, kCommsBuckets> b_{};
    long long first_connect_ = -1;  // bucket of the first connection: no reconnection
};

}  // namespace k418::monitor
