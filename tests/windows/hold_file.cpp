// hold_file.exe PATH MS: opens PATH without sharing, as a spreadsheet does,
// says "held", keeps it MS milliseconds, then lets it go. Status 2 when the
// file cannot be opened.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv || n < 3) return 1;
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: error %lu\n", GetLastError());
        return 2;
    }
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::stoul(std::wstring(argv[2]))));
    CloseHandle(h);
    return 0;
}
