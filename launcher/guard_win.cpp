#include <windows.h>
#include <winsock2.h>

#include "launcher/guard.hpp"

namespace k418::launcher {

MutexOutcome acquire_windows_mutex(const wchar_t* name, Guard& g) {
    // No security attributes: the handle is not inheritable.
    HANDLE h = CreateMutexW(nullptr, TRUE, name);
    DWORD err = GetLastError();  // before any other call can change it
    // Another user's instance: the mutex exists, but its creator's default
    // security keeps others from opening it. That is an instance that runs,
    // not a missing mutex; the port lock would let this start go on.
    if (!h) return err == ERROR_ACCESS_DENIED ? MutexOutcome::busy : MutexOutcome::unavailable;
    if (err == ERROR_ALREADY_EXISTS) {
        // A handle on the other instance's mutex, which we do not own.
        CloseHandle(h);
        return MutexOutcome::busy;
    }
    g.mutex = h;
    return MutexOutcome::owned;
}

// On the thread that created the mutex: only the owner can release it.
void release_windows_mutex(Guard& g) {
    if (!g.mutex) return;
    ReleaseMutex(static_cast<HANDLE>(g.mutex));
    CloseHandle(static_cast<HANDLE>(g.mutex));
    g.mutex = nullptr;
}

bool acquire_socket_lock(Guard& g, unsigned short port) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return false;
    // Not an address-reuse option but its opposite: without it, a program
    // that sets SO_REUSEADDR could bind the same port and slip past the lock.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) {
        closesocket(s);
        return false;
    }
    g.socket = static_cast<std::intptr_t>(s);
    return true;
}

void release_socket_lock(Guard& g) {
    if (g.socket != -1) closesocket(static_cast<SOCKET>(g.socket));
    g.socket = -1;
}

}  // namespace k418::launcher
