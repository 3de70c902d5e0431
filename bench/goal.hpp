// A goal line computed from the benchmark's own figures: "goal <what>: <value>
// met" or "NOT met", and "not measured" (never met) when a figure is missing.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace k418::bench {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// a / b, or missing when either side was not measured (not finite, or not
// above zero where a rate or a time is expected).
inline double ratio_of(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b) || a < 0 || b <= 0) return kMissing;
    return a / b;
}

// The goal's line, without its end of line. less: value < bound, else
// value >= bound.
inline std::string goal_line(const std::string& what, double value, bool less, double bound,
                             const char* unit = "") {
    char buf[320];
    if (!std::isfinite(value))
        std::snprintf(buf, sizeof buf, "goal %s %s %g%s: not measured, NOT met", what.c_str(),
                      less ? "<" : ">=", bound, unit);
    else
        std::snprintf(buf, sizeof buf, "goal %s %s %g%s: %.3g%s %s", what.c_str(),
                      less ? "<" : ">=", bound, unit, value, unit,
                      (less ? value < bound : value >= bound) ? "met" : "NOT met");
    return buf;
}

// Prints the goal's line on out.
inline void goal(const std::string& what, double value, bool less, double bound,
                 const char* unit = "", std::FILE* out = stdout) {
    std::fprintf(out, "%s\n", goal_line(what, value, less, bound, unit).c_str());
}

}  // namespace k418::bench
