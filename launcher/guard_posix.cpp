/*
 * Keeps one instance by holding a listening loopback socket: a second bind to the port fails until
 * the descriptor is closed or the process ends.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/guard.hpp"

namespace k418::launcher {

// Unavailable rather than busy, so that take_guard goes on to the port lock.
MutexOutcome acquire_windows_mutex(const wchar_t*, Guard&) { return MutexOutcome::unavailable; }
void release_windows_mutex(Guard&) {}

bool acquire_socket_lock(Guard& g, unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return false;
    }
    g.socket = fd;
    return true;
}

void release_socket_lock(Guard& g) {
    if (g.socket >= 0) ::close(static_cast<int>(g.socket));
    // A second release then closes nothing, even if the number was reused.
    g.socket = -1;
}

}  // namespace k418::launcher
