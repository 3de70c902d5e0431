/* LD_PRELOAD shim: CLOCK_REALTIME (and its coarse form) plus an offset in
   seconds read from the file named by $K418_CLOCK_SHIM_FILE at every call,
   so a test can step the wall clock of a running program both ways. The
   monotonic clocks are left alone. */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

using clock_fn = int (*)(clockid_t, struct timespec*);

static double offset_s() {
    const char* path = getenv("K418_CLOCK_SHIM_FILE");
    if (!path) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    return std::strtod(buf, nullptr);
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    static clock_fn real = reinterpret_cast<clock_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    int rc = real(id, ts);
    if (rc != 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return rc;
    double off = offset_s();
    long long whole = static_cast<long long>(off);
    long long nanos = static_cast<long long>((off - static_cast<double>(whole)) * 1e9);
    ts->tv_sec += whole;
    ts->tv_nsec += nanos;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_nsec -= 1000000000L;
        ts->tv_sec += 1;
    } else if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000L;
        ts->tv_sec -= 1;
    }
    return 0;
}
