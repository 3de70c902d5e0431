// What a simulated sensor does with the bytes it receives, and the lines it
// answers with. Pure functions: no I/O, no clock, no random source of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acquisition/protocol.hpp"

namespace k418::sim {

// The formats are the parser's: one table (acquisition/protocol.hpp).
using k418::kFormats;

bool is_format(std::string_view name);

struct Action {
    enum class Kind { select_format, poll };
    Kind kind;
    std::string format;  // select_format only: one of kFormats
};

// The commands of one received block, in order. Each block is split on its
// own: a command cut in two across blocks is not joined again.
std::vector<Action> actions_for_block(std::string_view bytes);

// "N" and four upper-case hex digits, stable for a name.
std::string serial_for_name(std::string_view name);

// The reply line (with CR LF) for the moment t in epoch seconds; u1 and u2
// are the noise draws in [-1, 1].
std::string make_line(std::string_view fmt, double t, std::string_view serial, double u1,
                      double u2);

}  // namespace k418::sim
