// The simulator program: one listening port per simulated sensor, all on one
// event loop, until an interrupt.
#pragma once

#include <iosfwd>

#include "simulator/options.hpp"

namespace k418::sim {

// Returns the exit status: 0 after an interrupt, 1 when a port cannot be opened.
int run_tiltbench(const Settings& settings, std::ostream& out, std::ostream& err);

}  // namespace k418::sim
