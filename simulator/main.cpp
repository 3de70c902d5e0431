// tiltbench: simulated inclinometers on TCP ports.
#include <iostream>

#include "simulator/options.hpp"
#include "simulator/tiltbench.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);  // the messages carry accented letters
#else
    // Started without a reader on stdout, the messages must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    auto parsed = k418::sim::parse_options(argc, argv);
    if (!parsed.settings) return parsed.exit_code;
    const auto& settings = *parsed.settings;
    if (settings.env_backed) std::cout << k418::sim::defaults_message(settings) << std::endl;
    return k418::sim::run_tiltbench(settings, std::cout, std::cerr);
}
