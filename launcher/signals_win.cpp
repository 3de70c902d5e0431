#include <windows.h>

#include <atomic>

#include "launcher/launcher.hpp"
#include "launcher/tray.hpp"

namespace k418::launcher {

namespace {

HANDLE interrupted = nullptr;
// The first cause wins; set before the event, read after it.
std::atomic<const char*> cause{nullptr};

void note_interrupt(const char* why) {
    const char* none = nullptr;
    cause.compare_exchange_strong(none, why);
    if (interrupted) SetEvent(interrupted);
}

const char* console_cause(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "fermeture de la console";
        case CTRL_LOGOFF_EVENT:
            return "fin de session";
        case CTRL_SHUTDOWN_EVENT:
            return "arr\xc3\xaat du syst\xc3\xa8me";
        default:
            return "console";
    }
}

BOOL WINAPI on_console_event(DWORD type) {
    note_interrupt(console_cause(type));
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns (5 s at most
        // after a close): give the main thread the time to write the last
        // rows, release the guard and end the process itself.
        Sleep(4900);
    }
    return TRUE;
}

}  // namespace

void block_interrupts() {
    // Manual reset: once interrupted, every later wait sees it at once.
    if (!interrupted) interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Without a console (the windowed program) no event ever comes: the
    // process runs until it is ended from outside.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void raise_interrupt(const char* why) { note_interrupt(why); }

std::optional<std::string> wait_for_interrupt(int seconds) {
    if (!interrupted) {
        Sleep(static_cast<DWORD>(seconds) * 1000);
        return std::nullopt;
    }
    if (WaitForSingleObject(interrupted, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0)
        return std::nullopt;
    const char* why = cause.load();
    return std::string(why ? why : "interruption");
}

bool has_stdout() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    // FILE_TYPE_UNKNOWN with an error: a stale handle, nothing to write to.
    SetLastError(NO_ERROR);
    return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace k418::launcher
