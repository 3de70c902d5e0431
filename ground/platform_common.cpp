// The parts of the platform layer that are the same everywhere, built on the
// per-system pieces.
#include <cerrno>
#include <fstream>
#include <string>

#include "ground/platform.hpp"

namespace k418 {

std::filesystem::path backend_dir() {
    std::filesystem::path exe = platform::executable_path();
    if (exe.empty()) return std::filesystem::current_path();
    return exe.parent_path();
}

}  // namespace k418

namespace k418::platform {

namespace fs = std::filesystem;

bool folder_writable(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    // Permissions tell too little on Windows (inherited ACLs, read-only media):
    // a real file is the only sure answer.
    fs::path probe = dir / ".k418-write-probe.tmp";
    bool ok = false;
    {
        std::ofstream f(probe, std::ios::binary | std::ios::trunc);
        ok = static_cast<bool>(f << "x") && static_cast<bool>(f.flush());
    }
    fs::remove(probe, ec);
    return ok;
}

LogHome choose_log_home(const fs::path& program_dir) {
    if (folder_writable(program_dir)) return {program_dir, false};
    fs::path alt = user_state_dir();
    std::error_code ec;
    if (alt.empty()) return {program_dir, false};
    fs::create_directories(alt, ec);
    if (!folder_writable(alt)) return {program_dir, false};
    return {alt, true};
}

std::optional<std::string> write_all(std::FILE* f, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0)
        return std::generic_category().message(errno);
    return std::nullopt;
}

}  // namespace k418::platform
