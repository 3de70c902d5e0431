// Starts the tiltbench simulator found near the program, once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace k418 {

// Probes 127.0.0.1:4001-4003, then starts the first simulator candidate of
// the search folders unless one started earlier still runs. Blocking; runs
// on the loop's thread.
void start_sensor_simulator_once();

bool is_port_open(const std::string& host, int port, double timeout_s = 0.3);
std::vector<std::filesystem::path> iter_sim_search_dirs();
std::vector<std::filesystem::path> find_simulator_candidates(const std::filesystem::path& dir);

}  // namespace k418
