// Single-instance guard: a named mutex on Windows, else a TCP port held on
// 127.0.0.1. Neither is inherited by child processes.
#pragma once

#include <cstdint>

namespace k418::launcher {

enum class MutexOutcome { owned, busy, unavailable };

struct Guard {
    void* mutex = nullptr;      // Windows mutex handle, when owned
    std::intptr_t socket = -1;  // port lock, when held
};

// Windows only; elsewhere always unavailable.
MutexOutcome acquire_windows_mutex(const wchar_t* name, Guard& g);
void release_windows_mutex(Guard& g);
// Binds 127.0.0.1:port without address reuse and listens with a backlog of 1.
bool acquire_socket_lock(Guard& g, unsigned short port = 8765);
void release_socket_lock(Guard& g);

// Takes the guard: false when another instance holds it.
bool take_guard(Guard& g);
// Closes the port lock, then releases the mutex; failures ignored.
void release_guard(Guard& g);

}  // namespace k418::launcher
