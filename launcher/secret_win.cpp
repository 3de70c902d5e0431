#include <windows.h>

#include <iostream>

#include "ground/platform.hpp"
#include "launcher/accounts.hpp"

namespace k418::launcher {

std::optional<std::string> read_secret(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    if (!console) {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::wstring wide;
    wchar_t buf[256];
    DWORD n = 0;
    bool ended = false;
    while (!ended && ReadConsoleW(in, buf, 256, &n, nullptr) && n > 0) {
        for (DWORD i = 0; i < n; ++i) {
            if (buf[i] == L'\n' || buf[i] == L'\r') {
                ended = true;
                break;
            }
            wide += buf[i];
        }
    }
    SetConsoleMode(in, mode);
    std::cerr << "\n";
    if (!ended && wide.empty()) return std::nullopt;
    return platform::path_to_utf8(std::filesystem::path(wide));
}

}  // namespace k418::launcher
