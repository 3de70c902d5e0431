// POSIX side of the text-facing platform pieces: paths and the environment
// are bytes, taken as UTF-8 as they are.
#include <cstdio>
#include <cstdlib>

#include "ground/platform.hpp"

namespace k418::platform {

namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& p) { return p.string(); }

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

fs::path user_state_dir() {
    if (auto x = get_env("XDG_STATE_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
        return fs::path(*x) / "K418Monitor";
    if (auto home = get_env("HOME"); home && !home->empty())
        return fs::path(*home) / ".local" / "state" / "K418Monitor";
    return {};
}

}  // namespace k418::platform
