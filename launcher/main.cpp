#include "launcher/launcher.hpp"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>
#include <vector>

// A windowed program: the C runtime's narrow argv is in the ANSI code page
// and loses what it cannot show; the wide command line does not. The
// arguments go on as UTF-8.
int main(int, char**) {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 0; wargv && i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(len > 0 ? static_cast<std::size_t>(len - 1) : 0, '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, a.data(), len, nullptr, nullptr);
        args.push_back(std::move(a));
    }
    if (wargv) LocalFree(wargv);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return k418::launcher::run(static_cast<int>(args.size()), argv.data());
}
#else
int main(int argc, char** argv) { return k418::launcher::run(argc, argv); }
#endif
