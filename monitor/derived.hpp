// Displacement from a reference reading: the pure computation, no state.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "monitor/rates.hpp"

namespace k418::monitor {

struct Reference {
    double x = 0;
    double y = 0;
    std::string at;  // ISO 8601 text of the instant it was taken
    // The sensor's `gauge_length_m`: Δ angles also as displacements.
    std::optional<double> gauge_length_m = std::nullopt;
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

Derived derive(double x, double y, const Reference& ref, std::optional<double> azimuth_deg);
// 1000 · length_m · sin(angle_deg): the displacement over a gauge length in mm.
double displacement_mm(double length_m, double angle_deg);

}  // namespace k418::monitor
