// The windowed program's face: an icon in the notification area with its
// menu, and a hidden top-level window. taskkill without /F and the end of a
// session reach a program only through a window of its own: WM_CLOSE,
// WM_QUERYENDSESSION / WM_ENDSESSION. Each of them, and the menu's "Quitter",
// raise the same interrupt as Ctrl-C; the main thread then stops politely
// (the logger's rows first) and ends the process with status 0.
#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "launcher/launcher.hpp"
#include "launcher/tray.hpp"

namespace k418::launcher {

namespace fs = std::filesystem;

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT_PTR kOpenPage = 1, kShowLogs = 2, kQuit = 3;
constexpr const wchar_t* kWindowClass = L"K418MonitorHiddenWindow";

struct TrayState {
    std::string url;
    fs::path folder;
    NOTIFYICONDATAW icon{};
    bool icon_shown = false;
    UINT taskbar_created = 0;  // Explorer restarted: the icon must be added again
};
TrayState* state = nullptr;  // the window thread's, set before the window exists

void add_icon(HWND wnd) {
    state->icon = NOTIFYICONDATAW{};
    state->icon.cbSize = sizeof(NOTIFYICONDATAW);
    state->icon.hWnd = wnd;
    state->icon.uID = 1;
    state->icon.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    state->icon.uCallbackMessage = kTrayMessage;
    // The program's own icon (resource 1), else the system's.
    state->icon.hIcon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    if (!state->icon.hIcon)
        state->icon.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    lstrcpynW(state->icon.szTip, L"K418Monitor", ARRAYSIZE(state->icon.szTip));
    state->icon_shown = Shell_NotifyIconW(NIM_ADD, &state->icon) != FALSE;
}

void remove_icon() {
    if (state->icon_shown) Shell_NotifyIconW(NIM_DELETE, &state->icon);
    state->icon_shown = false;
}

void quit(const char* why) {
    remove_icon();  // no ghost icon left behind by the process's end
    raise_interrupt(why);
}

void show_menu(HWND wnd) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, kOpenPage, L"Ouvrir la page");
    AppendMenuW(menu, MF_STRING, kShowLogs, L"Afficher le dossier des journaux");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kQuit, L"Quitter");
    SetMenuDefaultItem(menu, kOpenPage, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(wnd);
    UINT cmd = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, wnd, nullptr));
    PostMessageW(wnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd) PostMessageW(wnd, WM_COMMAND, cmd, 0);
}

LRESULT CALLBACK window_proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case kTrayMessage:
            switch (LOWORD(lp)) {
                case WM_RBUTTONUP:
                case WM_CONTEXTMENU:
                    show_menu(wnd);
                    break;
                case WM_LBUTTONDBLCLK:
                    PostMessageW(wnd, WM_COMMAND, kOpenPage, 0);
                    break;
            }
            return 0;
        case WM_COMMAND:
            switch (LOWORD(wp)) {
                case kOpenPage:
                    if (auto err = platform::open_browser(state->url))
                        if (auto l = spdlog::get("root"))
                            l->error("Failed to open system browser\n{}", *err);
                    break;
                case kShowLogs:
                    ShellExecuteW(nullptr, L"open", state->folder.c_str(), nullptr, nullptr,
                                  SW_SHOWNORMAL);
                    break;
                case kQuit:
                    quit("Quitter");
                    break;
            }
            return 0;
        case WM_CLOSE:  // taskkill without /F, or anyone closing the window
            quit("WM_CLOSE");
            return 0;  // the main thread ends the process; the window stays till then
        case WM_QUERYENDSESSION:
            // The end may go on, but Windows is told that the last rows are
            // being written, so it waits for them before it ends the process.
            ShutdownBlockReasonCreate(wnd, L"\u00c9criture des derni\u00e8res lignes du CSV");
            return TRUE;
        case WM_ENDSESSION:
            if (wp) {
                quit("fin de session");
                // Windows ends the process once this returns: the main thread
                // gets the time to write the last rows, release the guard and
                // end it first.
                Sleep(5000);
            } else {
                ShutdownBlockReasonDestroy(wnd);
            }
            return 0;
        default:
            if (state && msg == state->taskbar_created && msg != 0) {
                add_icon(wnd);
                return 0;
            }
            return DefWindowProcW(wnd, msg, wp, lp);
    }
}

void window_thread(std::string url, fs::path folder, HANDLE ready) {
    static TrayState s;
    s.url = std::move(url);
    s.folder = std::move(folder);
    s.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    state = &s;
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    auto log = spdlog::get("root");
    // A top-level window that is never shown: a message-only window would
    // not get WM_CLOSE from taskkill nor the session's end.
    HWND wnd = RegisterClassExW(&wc)
                   ? CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"K418Monitor", WS_OVERLAPPED,
                                     0, 0, 0, 0, nullptr, nullptr, inst, nullptr)
                   : nullptr;
    if (!wnd) {
        DWORD err = GetLastError();
        SetEvent(ready);
        if (log)
            log->warn("No hidden window (error {}): end the program from the task manager", err);
        return;
    }
    add_icon(wnd);
    if (log)
        log->info("Window ready (pid={}), notification icon {}", GetCurrentProcessId(),
                  state->icon_shown ? "shown" : "not available");
    SetEvent(ready);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

}  // namespace

void start_tray(const std::string& url, const fs::path& folder) {
    static bool started = false;
    if (started) return;
    started = true;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread(window_thread, url, folder, ready).detach();
    // Ready before the start goes on, so that a close right after the start is
    // not lost; bounded, since a desktop that hangs must not stop the program.
    if (ready) {
        WaitForSingleObject(ready, 10000);
        CloseHandle(ready);
    }
}

}  // namespace k418::launcher
