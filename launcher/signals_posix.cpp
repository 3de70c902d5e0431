#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "launcher/launcher.hpp"

namespace k418::launcher {

namespace {
sigset_t interrupt_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    return s;
}
}  // namespace

void block_interrupts() {
    // Blocked in every thread; the main thread takes them with sigtimedwait.
    sigset_t s = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

std::optional<std::string> wait_for_interrupt(int seconds) {
    sigset_t s = interrupt_set();
    timespec ts{seconds, 0};
    while (true) {
        int r = sigtimedwait(&s, nullptr, &ts);
        if (r > 0) return std::string(r == SIGINT ? "SIGINT" : "SIGTERM");
        if (errno == EINTR) continue;
        return std::nullopt;
    }
}

bool has_stdout() { return fcntl(1, F_GETFL) != -1; }

}  // namespace k418::launcher
