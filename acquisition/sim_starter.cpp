// Placeholder: replaced by the real simulator starter.
#include "acquisition/sim_starter.hpp"

namespace k418 {
void start_sensor_simulator_once() {}
bool is_port_open(const std::string&, int, double) { return false; }
std::vector<std::filesystem::path> iter_sim_search_dirs() { return {}; }
std::vector<std::filesystem::path> find_simulator_candidates(const std::filesystem::path&) { return {}; }
}  // namespace k418
