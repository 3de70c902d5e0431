// The process entry of K418Monitor: log file, command line, environment,
// single-instance guard, back-end thread, readiness wait, browser, idle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace k418::launcher {

// The program directory: the folder of the running executable.
std::filesystem::path app_dir();

// Runs the whole start-up sequence; returns the exit status.
int run(int argc, char** argv);

// Interrupts (SIGINT, SIGTERM; console control events, the tray's "Quitter",
// WM_CLOSE and the session's end on Windows).
void block_interrupts();  // before any thread starts
// Its cause once interrupted ("SIGTERM", "Quitter", ...); nothing when the
// time passed first.
std::optional<std::string> wait_for_interrupt(int seconds);

// Whether the process has a standard output that can be written.
bool has_stdout();

}  // namespace k418::launcher
