/*
 * Keeps the log folder chosen at start-up and hands it out under a mutex. settle_log_home has to
 * run first: until then log_folder answers with the program folder, which
 * leave_unwritable_working_folder takes as not moved, so it changes nothing.
 */
#include <mutex>

#include "ground/diag_log.hpp"
#include "launcher/launcher.hpp"
#include "launcher/tray.hpp"

namespace k418::launcher {

namespace fs = std::filesystem;

namespace {
std::mutex home_mutex;
fs::path chosen;
}  // namespace

void settle_log_home(const platform::LogHome& home, spdlog::logger& log) {
    {
        std::lock_guard lk(home_mutex);
        chosen = home.dir;
    }
    if (home.moved)
        log.warn("The program folder {} cannot be written: log files go to {}",
                 platform::path_to_utf8(app_dir()), platform::path_to_utf8(home.dir));
    fs::path diag = home.dir / kDiagLogName;
    if (auto err = open_diag_log(diag))
        log.warn("Cannot open the back end's log {}: {}", platform::path_to_utf8(diag), *err);
}

void leave_unwritable_working_folder(spdlog::logger& log) {
    fs::path home = log_folder();
    if (home == app_dir()) return;  // not moved: the program folder can be written
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // A working folder that cannot even be read sets ec and counts as unwritable, so the move is
    // still tried.
    if (!ec && platform::folder_writable(cwd)) return;
    fs::current_path(home, ec);
    if (!ec)
        log.warn(
            "The working folder {} cannot be written: working in {} (default logging "
            "folder {})",
            platform::path_to_utf8(cwd), platform::path_to_utf8(home),
            platform::path_to_utf8(home / "log"));
}

// Returns a copy, made under the lock, so the caller can use it after the lock is gone.
fs::path log_folder() {
    std::lock_guard lk(home_mutex);
    return chosen.empty() ? app_dir() : chosen;
}

}  // namespace k418::launcher
