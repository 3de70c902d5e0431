#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "launcher/accounts.hpp"

namespace k418::launcher {

std::optional<std::string> read_secret(const std::string& prompt) {
    termios old{};
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
    // Echo off before the prompt: what is typed once it shows is never
    // echoed, nor flushed away by the change (a password lost that way left
    // the program waiting for it).
    if (tty) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::cerr << prompt << std::flush;
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &old);
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace k418::launcher
