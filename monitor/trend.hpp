// The inverse-velocity trend of a sensor's resultant: its rate over
// consecutive windows, 1/v against time, and a straight line fitted to the
// points after the acceleration began. When 1/v falls along that line
// (R² at least kTrendMinR2 over at least kTrendMinWindows windows), the time
// at which the line reaches zero is the classical estimate of a failure
// time: an estimate for the engineer to judge, never a forecast. Pure; the
// route reads the readings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace k418::monitor {

inline constexpr double kTrendMinR2 = 0.8;
inline constexpr std::size_t kTrendMinWindows = 6;
// Readings a window needs for its slope.
inline constexpr std::size_t kTrendMinReadings = 3;

struct TrendPoint {
    double t = 0;               // middle of the window, epoch s
    double v = 0;               // degrees per day
    std::optional<double> inv;  // days per degree; none when v <= 0
};

struct TrendFit {
    double from_t = 0;     // the first point of the fit (the acceleration's start)
    std::size_t n = 0;     // points fitted
    double slope = 0;      // (days/degree) per day
    double intercept = 0;  // at t = from_t, days/degree
    double r2 = 0;
    double sse = 0;  // sum of squared residuals, (days/degree)²
};

struct Trend {
    std::vector<TrendPoint> points;
    std::optional<TrendFit> fit;
    std::optional<double> t_zero;  // epoch s at which the fit reaches 1/v = 0
    std::string reason;            // why there is no estimate (French), empty with one
};

// Accumulates readings (t in epoch s, in time order) into windows of
// window_s from `start`, then computes the trend.
class TrendBuilder {
  public:
    TrendBuilder(double start, double window_s) : start_(start), window_s_(window_s) {}
    void add(double t, double resultant);
    Trend finish() const;

  private:
    struct Win {
        double n = 0, t = 0, tt = 0, y = 0, ty = 0;
        double t0 = 0;  // times from the window's start
    };
    double start_, window_s_;
    std::vector<Win> wins_;
};

// The fit and estimate of given points (those with an inverse velocity).
Trend trend_of(std::vector<TrendPoint> points);

}  // namespace k418::monitor
