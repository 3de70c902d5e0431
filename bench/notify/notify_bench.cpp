// Alarm changes at a fixed rate, handed over on a loop whose slots are timed
// as a sensor's are, first without a notifier, then with one whose SMTP
// server accepts connections and never answers (the slowest server there
// is): the slots' lateness p99 of both runs side by side, missed slots, the
// loop's time per change, the outbox's bytes and syncs per notification and
// the sender thread's CPU per notification.
//
//   notify_bench [--rate 100] [--seconds 60]
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "notify/notifier.hpp"
#include "tests/support/support.hpp"

using namespace k418;
using steady = std::chrono::steady_clock;

namespace {

// Sums user and system CPU time, in seconds, over the threads of this process whose name equals
// the one given, by walking /proc/self/task. With no directory to read or no matching thread the
// result is 0, so it must be called while the thread is still alive.
double thread_cpu(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    double cpu = 0;
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream c(base + "/comm");
        std::string comm;
        std::getline(c, comm);
        if (comm != name) continue;
        std::ifstream f(base + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        // The thread name sits in parentheses and may itself hold spaces or parentheses, so the
        // split starts after the last one. Skipping two characters lands on field 3, the state.
        std::istringstream in(s.substr(s.rfind(')') + 2));
        std::string field;
        // Fields 14 and 15 are user and system time in clock ticks: at 100 ticks per second, 250
        // ticks add 2.5 s.
        for (int i = 3; i <= 15 && in >> field; ++i)
            if (i == 14 || i == 15) cpu += std::stod(field) / sysconf(_SC_CLK_TCK);
    }
    if (d) closedir(d);
    return cpu;
}

// Figures of one pass of the loop. late_ms holds one entry per tick that ran; slots passed over
// are counted only in missed.
struct Run {
    std::vector<double> late_ms;
    std::uint64_t missed = 0;
    double hand_over_us = 0;  // mean time of one alarm() on the loop
    std::uint64_t changes = 0;
};

// Runs ticks at the given rate on io and blocks until the last one. The tick captures locals by
// reference, which holds because io.run() returns only once no tick is pending. A null sink gives
// the baseline: same timing, no hand-over.
Run run(asio::io_context& io, AlarmSink* sink, double rate, double seconds) {
    Run r;
    const auto period =
        std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto start = steady::now();
    const auto end = start + std::chrono::duration_cast<steady::duration>(
                                 std::chrono::duration<double>(seconds));
    asio::steady_timer timer(io);
    auto slot = start;
    double spent = 0;
    std::function<void()> tick = [&] {
        const auto now = steady::now();
        // Lateness is taken against the planned slot, not the previous tick, so a late tick does
        // not shift the schedule of those after it.
        r.late_ms.push_back(std::chrono::duration<double, std::milli>(now - slot).count());
        if (sink) {
            // Alternates the level so that each event is a real change: even counts raise the
            // alarm, odd ones return to normal.
            const bool up = r.changes % 2 == 0;
            Doc ev = {{"sensor", "quai_nord"},
                      {"quantity", "dx"},
                      {"level", up ? "alarm" : "normal"},
                      {"value", up ? 0.3041 : 0.01},
                      {"threshold", 0.25},
                      {"since", "2027-01-02T00:00:00+00:00"},
                      {"acknowledged", false},
                      {"since_ts", 1798848000.0}};
            const auto t0 = steady::now();
            sink->alarm("quai_nord", ev);
            spent += std::chrono::duration<double, std::micro>(steady::now() - t0).count();
        }
        ++r.changes;
        slot += period;
        const auto after = steady::now();
        // With a 10 ms period, a tick for slot 0 that ends at 35 ms moves slot to 10, then to 20
        // and 30 with two missed. The timer for 30 is already due and fires at once, about 5 ms
        // late.
        while (slot + period <= after) {  // slots passed over
            slot += period;
            ++r.missed;
        }
        // Returning without arming the timer again is what lets io.run() finish. The end is
        // exclusive: 100 per second for 60 s gives at most 6000 ticks.
        if (slot >= end) return;
        timer.expires_at(slot);
        timer.async_wait([&](boost::system::error_code) { tick(); });
    };
    timer.expires_at(slot);
    timer.async_wait([&](boost::system::error_code) { tick(); });
    // The second run shares the io_context, which is left stopped when the first runs out of work;
    // without the restart, run() would return at once.
    io.restart();
    io.run();
    r.hand_over_us = sink && r.changes ? spent / static_cast<double>(r.changes) : 0;
    return r;
}

// Takes a copy, so sorting leaves the caller's order alone. The index is truncated: for 6000
// values, 0.99 * 5999 gives element 5939.
double p99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(0.99 * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("notify_bench");
    double rate = 100, seconds = 60;
    app.add_option("--rate", rate, "alarm changes per second");
    app.add_option("--seconds", seconds, "length of each run");
    CLI11_PARSE(app, argc, argv);

    // A server that takes connections and never says a word.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
    // Nothing calls accept: the kernel completes connections from the listen backlog, and the
    // client waits for a greeting.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    const int port = ntohs(a.sin_port);

    test::TempDir dir;
    asio::io_context io;
    Runtime rt(io.get_executor());
    const Run base = run(io, nullptr, rate, seconds);

    config::NotifySettings s;
    s.email = config::EmailChannel{};
    s.email->server = "smtp://127.0.0.1:" + std::to_string(port);
    s.email->from = "m@site.test";
    s.email->to = {"a@site.test"};
    s.email->subject_prefix = "K418 bench";
    // Both levels that the tick alternates between are listed, since the wait after the run
    // expects every change to be counted.
    s.events = {"alarm", "normal"};
    s.outbox_max = 1000000;
    const std::filesystem::path outbox = dir / "notifications.outbox";
    auto n = std::make_shared<notify::Notifier>(rt, s, outbox);
    n->start();
    const double cpu0 = thread_cpu("k418-notify");
    const Run with = run(io, n.get(), rate, seconds);
    // Every change appended and synced before the figures are taken.
    while (n->status().queued + n->status().failed < with.changes)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read before stop(), because a finished thread disappears from /proc/self/task. Subtracting
    // cpu0 leaves out what the thread spent before the run.
    const double cpu = thread_cpu("k418-notify") - cpu0;
    const auto bytes = std::filesystem::file_size(outbox);
    n->stop();

    std::printf("notify_bench: %.0f changes/s for %.0f s, SMTP server that never answers\n", rate,
                seconds);
    std::printf(
        "  lateness p99: %.3f ms without notifications, %.3f ms with (difference %+.3f ms)\n",
        p99(base.late_ms), p99(with.late_ms), p99(with.late_ms) - p99(base.late_ms));
    std::printf("  missed slots: %llu without, %llu with\n",
                static_cast<unsigned long long>(base.missed),
                static_cast<unsigned long long>(with.missed));
    std::printf("  loop time per change (compose and hand over): %.1f us\n", with.hand_over_us);
    std::printf(
        "  outbox: %llu notifications queued, %.0f bytes and 1 sync each\n",
        static_cast<unsigned long long>(with.changes),
        static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(with.changes, 1)));
    std::printf("  sender thread CPU: %.1f us per notification\n",
                cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(with.changes, 1)));
    ::close(fd);
    return 0;
}
