// A sensor's communication counters over the last 24 h: buckets of equal
// length on the wall clock (288 of 300 s), kept in a ring on the loop. A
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
// The number of the bucket holding instant t (epoch s).
long long bucket_of(double t);

struct WindowCounts {
    std::uint64_t polls = 0;
    std::uint64_t replies = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t bad_replies = 0;
    std::uint64_t reconnections = 0;
    double longest_gap_s = 0;
};

class CommsWindow {
  public:
    // A reply, time-out or bad reply counts in the bucket of the poll it
    // answers, so no bucket holds more replies than polls.
    void poll(double t);
    void reply(double t);  // a reading taken at t
    void timeout(double t);
    void bad_reply(double t);
    void connected(double t);

    // Sums over the buckets bucket_of(now) - 287 to bucket_of(now). The
    // longest gap between readings, the current one included, is cut at the
    // window's start; a gap begun before the window counts only when a
    // reading came before the window (`first_reading`: the first since start).
    WindowCounts counts(double now, std::optional<double> first_reading) const;
    // replies / polls per bucket of that window, oldest first; nothing where
    // there was no poll. The poll awaiting its outcome is left out until it
    // has one, so a bucket just begun does not show as lost.
    std::vector<std::optional<double>> ratios(double now) const;

  private:
    struct Bucket {
        long long n = -1;  // the bucket number it holds
        std::uint32_t polls = 0, replies = 0, timeouts = 0, bad_replies = 0, connects = 0;
        double first_reading = 0, last_reading = 0;  // valid when readings
        double longest_gap_s = 0;                    // between readings inside the bucket
        bool readings = false;
    };
    Bucket& slot(long long n);
    const Bucket* find(long long n) const;
    // The bucket of the poll awaiting its outcome, else that of t.
    Bucket& outcome_bucket(double t);

    std::array<Bucket, kCommsBuckets> b_{};
    long long pending_ = -1;        // bucket of the poll awaiting its outcome
    long long first_connect_ = -1;  // bucket of the first connection: no reconnection
};

}  // namespace k418::monitor
