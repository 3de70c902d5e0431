/*
 * Turns a raw reading into its change from a reference. The temperature correction comes first,
 * then the differences and the direction; bearing and millimetres follow only when an azimuth or a
 * gauge length is given. derive takes its differences from derive_delta, so the two agree exactly.
 */
#include "monitor/derived.hpp"

#include <cmath>
#include <numbers>

namespace k418::monitor {

double normalise_deg(double d) {
    double r = std::fmod(d, 360.0);
    if (r < 0) r += 360.0;
    // A tiny negative input rounds up to exactly 360 after the addition.
    if (r >= 360.0) r = 0.0;
    return r;
}

Delta derive_delta(double x, double y, const Reference& ref, double temp) {
    // A NaN temperature leaves the reading uncorrected. With a coefficient of 0.01 per °C, t0 = 20
    // and temp = 30, 0.1 is taken off.
    if (ref.temp_coeff && std::isfinite(temp)) {
        x -= ref.temp_coeff->x * (temp - ref.temp_coeff->t0);
        y -= ref.temp_coeff->y * (temp - ref.temp_coeff->t0);
    }
    const double dx = x - ref.x, dy = y - ref.y;
    return {dx, dy, std::hypot(dx, dy)};
}

Derived derive(double x, double y, const Reference& ref, std::optional<double> azimuth_deg,
               double temp) {
    const Delta delta = derive_delta(x, y, ref, temp);
    Derived d;
    d.dx = delta.dx;
    d.dy = delta.dy;
    d.resultant = delta.resultant;
    // atan2 of signed zeros can give 180 or -180: no displacement has direction 0.
    d.direction_deg =
        d.resultant == 0 ? 0.0 : normalise_deg(std::atan2(d.dy, d.dx) * 180.0 / std::numbers::pi);
    // Azimuth 350 and direction 20 add to 370, which wraps to 10.
    if (azimuth_deg) d.bearing_deg = normalise_deg(*azimuth_deg + d.direction_deg);
    if (ref.gauge_length_m) {
        d.dx_mm = displacement_mm(*ref.gauge_length_m, d.dx);
        d.dy_mm = displacement_mm(*ref.gauge_length_m, d.dy);
        d.resultant_mm = displacement_mm(*ref.gauge_length_m, d.resultant);
    }
    return d;
}

double displacement_mm(double length_m, double angle_deg) {
    return 1000.0 * length_m * std::sin(angle_deg * std::numbers::pi / 180.0);
}

}  // namespace k418::monitor
