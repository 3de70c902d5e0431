// Numbers in the simulator's messages.
#pragma once

#include <string>

namespace k418::sim {

// Shortest text that reads back exactly, with at least one decimal in
// positional form: 1.0, 0.25, 1e-05, 1e+16, inf, nan.
std::string repr_number(double v);

}  // namespace k418::sim
