// tiltbench's command line, with defaults from the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace k418::sim {

struct Settings {
    std::vector<int> ports{4001, 4002, 4003};
    std::string format = "SIM";
    std::string delay_mode = "value";
    double delay_s = 1.0;
    // Neither "--delay-mode" nor "--delay-s" stood as a word among the arguments.
    bool env_backed = true;
};

struct ParsedOptions {
    std::optional<Settings> settings;  // empty: exit with exit_code
    int exit_code = 0;
};

// Help and usage errors are printed here; they give exit codes 0 and 2.
ParsedOptions parse_options(int argc, const char* const* argv);

std::string defaults_message(const Settings& s);

// The message of the index-th sensor (from 1) once its port is open.
std::string port_message(const Settings& s, std::size_t index, int port);

}  // namespace k418::sim
