// Waits for the message box titled K418Monitor (at most 60 s), writes its
// text to standard output as UTF-8 and closes it with OK. Status 3 when no
// box came.
#include <windows.h>

#include <string>

namespace {

struct Search {
    HWND found = nullptr;
};

BOOL CALLBACK visit(HWND w, LPARAM lp) {
    wchar_t cls[16] = {}, title[64] = {};
    GetClassNameW(w, cls, 16);
    GetWindowTextW(w, title, 64);
    if (std::wstring(cls) != L"#32770" || std::wstring(title) != L"K418Monitor") return TRUE;
    reinterpret_cast<Search*>(lp)->found = w;
    return FALSE;
}

}  // namespace

int main() {
    static wchar_t text[8192];
    for (int i = 0; i < 600; ++i) {
        Search s;
        EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
        // Found while it is still being made, the box has no text yet.
        if (!s.found || GetDlgItemTextW(s.found, 0xFFFF, text, 8192) == 0) {
            Sleep(100);
            continue;
        }
        int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()),
                  &written, nullptr);
        PostMessageW(s.found, WM_COMMAND, IDOK, 0);
        return 0;
    }
    return 3;
}
