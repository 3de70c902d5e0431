/*
 * Takes the named mutex, or the loopback port where no mutex is available; release_guard calls
 * both releases, since each skips what is not held.
 */
#include "launcher/guard.hpp"

namespace k418::launcher {

bool take_guard(Guard& g) {
    switch (acquire_windows_mutex(L"Global\\K418MonitorSingleton", g)) {
        case MutexOutcome::owned:
            return true;
        case MutexOutcome::busy:
            return false;
        case MutexOutcome::unavailable:
            break;
    }
    return acquire_socket_lock(g);
}

void release_guard(Guard& g) {
    release_socket_lock(g);
    release_windows_mutex(g);
}

}  // namespace k418::launcher
