// Starts the tiltbench simulator found near the program, once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace k418 {

// Probes 127.0.0.1:4001-4003, then starts the first simulator candidate of
// the search folders unless one started earlier still runs. Blocking (up to
// 0.9 s of probes and a process start): callers run it off the loop.
// Thread-safe; calls take turns.
void start_sensor_simulator_once();

bool is_port_open(const std::string& host, int port, double timeout_s = 0.3);
std::vector<std::filesystem::path> iter_sim_search_dirs();
std::vector<std::filesystem::path> find_simulator_candidates(const std::filesystem::path& dir);

// The search part of the starter: the first candidate of the folders, in
// order, that starts; a candidate that fails to start gives way to the next.
// Returns the child's pid, or -1 when none started (after saying so).
long start_first_simulator(const std::vector<std::filesystem::path>& dirs);

}  // namespace k418
