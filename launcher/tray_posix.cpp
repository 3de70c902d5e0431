#include "launcher/tray.hpp"

namespace k418::launcher {

// No notification area to use: signals end the program.
void start_tray(const std::string&, const std::filesystem::path&) {}

}  // namespace k418::launcher
