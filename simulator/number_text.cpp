#include "simulator/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace k418::sim {

std::string repr_number(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* e = std::find(buf, sci.ptr, 'e');
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), sci.ptr, exponent);  // buf is not NUL-terminated
    // Positional from 1e-4 up to below 1e16, exponent form outside.
    if (exponent < -4 || exponent >= 16) return std::string(buf, sci.ptr);
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string text(buf, fixed.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace k418::sim
