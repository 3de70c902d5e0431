// Displacement from a reference reading: the pure computation, no state.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "monitor/rates.hpp"

namespace k418::monitor {

// A sensor's tilt change per °C (`temp_coeff`): the derived values use
// x - x_per_c·(T - t0), y - y_per_c·(T - t0); the raw readings stay as read.
struct TempCoeff {
    double x = 0;
    double y = 0;
    double t0 = 0;
    bool operator==(const TempCoeff&) const = default;
};

struct Reference {
    double x = 0;
    double y = 0;
    std::string at;  // ISO 8601 text of the instant it was taken
    // The sensor's `gauge_length_m`: Δ angles also as displacements.
    std::optional<double> gauge_length_m = std::nullopt;
    // The sensor's `temp_coeff`, applied before the reference is taken off.
    std::optional<TempCoeff> temp_coeff = std::nullopt;
};

struct Derived {
    double dx = 0;
    double dy = 0;
    double resultant = 0;
    double direction_deg = 0;           // [0, 360), from +X towards +Y; 0 without displacement
    std::optional<double> bearing_deg;  // with a mounting azimuth: (azimuth + direction) mod 360
    // With a gauge length L: L·sin(Δ) in millimetres for ΔX, ΔY, resultant.
    std::optional<double> dx_mm, dy_mm, resultant_mm;
    // Rates over the shown windows (monitor/rates.hpp), set by the monitoring.
    std::array<RateValue, kMaxRateWindows> rates{};
    std::size_t n_rates = 0;
};

// d mod 360 in [0, 360).
double normalise_deg(double d);

// temp: the reading's temperature (NaN when the format carries none: no correction).
Derived derive(double x, double y, const Reference& ref, std::optional<double> azimuth_deg,
               double temp = std::numeric_limits<double>::quiet_NaN());
// ΔX, ΔY and the resultant alone, exactly as derive gives them: for readers
// of many recorded rows that need no direction nor displacement.
struct Delta {
    double dx, dy, resultant;
};
Delta derive_delta(double x, double y, const Reference& ref,
                   double temp = std::numeric_limits<double>::quiet_NaN());
// 1000 · length_m · sin(angle_deg): the displacement over a gauge length in mm.
double displacement_mm(double length_m, double angle_deg);

}  // namespace k418::monitor
