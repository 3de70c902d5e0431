/*
 * Holds up the shared runtime state with a point ring that finds its slots by offset from the
 * oldest one, modulo a capacity kept at one or more, and with diagnostic output written under a
 * lock.
 */
#include "backend/runtime.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "acquisition/sensor_task.hpp"
#include "events/bus.hpp"
#include "recording/tabular_logger.hpp"

namespace k418 {

RingBuffer::RingBuffer(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), data_(new Point[capacity_]) {}

std::size_t RingBuffer::capacity_for(double period_s) {
    double n = 86400.0 / period_s;
    // Negated so that NaN also gives 1; a period of 0.0 yields infinity and takes the cap below.
    if (!(n >= 1.0)) return 1;
    if (n > 1e9) return 1000000000;
    return static_cast<std::size_t>(n);
}

void RingBuffer::push(const Point& p) {
    ++pushed_;
    if (size_ < capacity_) {
        data_[(head_ + size_) % capacity_] = p;
        ++size_;
    } else {
        // When full, head_ is the oldest slot, so overwriting it and then advancing keeps at(0)
        // the oldest.
        data_[head_] = p;
        head_ = (head_ + 1) % capacity_;
    }
}

std::vector<Point> RingBuffer::to_vector() const {
    std::vector<Point> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(at(i));
    return out;
}

Runtime::Runtime(asio::any_io_executor l) : loop(std::move(l)) {}
// Defined here because destroying the unique_ptr members needs their complete types, which the
// header only declares.
Runtime::~Runtime() = default;

Durations& durations() {
    static Durations d;
    return d;
}

void diag(const std::string& line) {
    static std::mutex m;
    std::lock_guard lk(m);
    std::string s = line;
    s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace k418
