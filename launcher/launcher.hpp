// The process entry of K418Monitor: log file, command line, environment,
// single-instance guard, back-end thread, readiness wait, browser, idle.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace k418::launcher {

// The program directory: the folder of the running executable.
std::filesystem::path app_dir();

// Runs the whole start-up sequence; returns the exit status.
int run(int argc, char** argv);

// Interrupts (SIGINT, SIGTERM; console control events on Windows).
void block_interrupts();               // before any thread starts
bool wait_for_interrupt(int seconds);  // true once interrupted

// Whether the process has a standard output that can be written.
bool has_stdout();

}  // namespace k418::launcher
