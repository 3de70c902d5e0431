// Where the logs go, and the notification-area icon of the Windows program.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <string>

#include "ground/platform.hpp"

namespace k418::launcher {

// After the launcher's log is open in home.dir: the back end's diagnostic
// file goes beside it and a move away from the program folder is logged.
void settle_log_home(const platform::LogHome& home, spdlog::logger& log);
// Once the command line's relative paths are resolved: when the logs moved
// and the working folder cannot be written either, work in the log folder,
// so that the default "./log" lands there too.
void leave_unwritable_working_folder(spdlog::logger& log);
// The folder settle_log_home chose (the program folder before).
std::filesystem::path log_folder();

// Windows: the notification-area icon (open the page, show the log folder,
// quit) and a hidden window that turns WM_CLOSE (taskkill without /F) and
// the end of the session into the interrupt wait_for_interrupt() sees.
// Without a desktop it does nothing. Elsewhere nothing.
void start_tray(const std::string& url, const std::filesystem::path& log_folder);
// Windows: raises the interrupt that wait_for_interrupt() waits for; why is
// its cause as the log names it (a text that lives for ever).
void raise_interrupt(const char* why);

}  // namespace k418::launcher
