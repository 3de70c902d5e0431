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
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int main(int argc, char** argv) {
    // Started with 0, 1 or 2 closed, the next file opened would take that
    // number: the log file as standard output gets every record twice and
    // every diagnostic line, and the children inherit it. /dev/null on each
    // closed one, before anything else is opened.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n > fd) {
            dup2(n, fd);
            close(n);
        }
    }
    return k418::launcher::run(argc, argv);
}
#endif
