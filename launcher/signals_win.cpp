#include <windows.h>

#include "launcher/launcher.hpp"
#include "launcher/tray.hpp"

namespace k418::launcher {

namespace {

HANDLE interrupted = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    SetEvent(interrupted);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns: give the main
        // thread the time to release the guard and end the process itself.
        Sleep(4000);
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

void raise_interrupt() {
    if (interrupted) SetEvent(interrupted);
}

bool wait_for_interrupt(int seconds) {
    if (!interrupted) {
        Sleep(static_cast<DWORD>(seconds) * 1000);
        return false;
    }
    return WaitForSingleObject(interrupted, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0;
}

bool has_stdout() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    // FILE_TYPE_UNKNOWN with an error: a stale handle, nothing to write to.
    SetLastError(NO_ERROR);
    return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace k418::launcher
