// What the per-reading benchmarks share: the time of one call of f, averaged
// over n calls, and a sink their results go to so that the work is not
// optimised away.
#pragma once

#include <chrono>
#include <cstddef>

namespace k418::bench {

// Written by the timed work; volatile, so that the compiler keeps the work.
inline volatile double sink = 0;

// Nanoseconds per call of f(i), i = 0 .. n-1.
template <class F>
double ns_per(std::size_t n, F&& f) {
    const auto a = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count() /
           static_cast<double>(n);
}

}  // namespace k418::bench
