// Sensors on the internal generator (no TCP: the cost measured is the
// publishing's) at a short period, first without outputs, then publishing
// every reading at QoS 1 to a local mosquitto: messages per second, the
// broker round trip (reading time to the subscriber's receipt), the
// schedule's lateness p99 of both runs side by side, missed slots, and the
// CPU of the publisher thread, of the whole process and of the broker.
//
//   publish_bench [--sensors 100] [--period 0.1] [--seconds 30]
#include <dirent.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "acquisition/manager.hpp"
#include "acquisition/sensor_task.hpp"
#include "publish/outputs.hpp"
#include "tests/support/support.hpp"

using namespace k418;

namespace {

// Figures that could not be measured: the run fails with them rather than
// print a zero that reads like a measurement.
std::vector<std::string> unmeasured;

// CPU seconds of a process or thread; NaN (and noted) when its stat cannot be read.
double ticks_cpu(const std::string& stat_path) {
    std::ifstream f(stat_path);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // The second field of a stat line is the command name in parentheses, which may itself hold
    // spaces or a ')', so counting starts after the last ')'.
    auto p = s.rfind(')');
    // An unreadable file leaves s empty and lands here too. The NaN then carries through the
    // caller's subtraction, so the printed figure cannot pass for a real one.
    if (p == std::string::npos) {
        unmeasured.push_back("CPU of " + (stat_path.empty() ? "(no thread)" : stat_path));
        return std::nan("");
    }
    std::istringstream in(s.substr(p + 2));
    std::string field;
    double ticks = 0;
    // Counting resumes at field 3, the state letter; fields 14 and 15 are user and system time in
    // clock ticks. At 100 ticks per second, 150 and 50 give 2.0 s.
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / sysconf(_SC_CLK_TCK);
}

// User plus system time summed over this process's threads, the subscriber's network thread
// included; the broker is a separate process and is not in it.
double process_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// /proc/self/task/<tid>/stat of the thread called name, or "".
std::string thread_stat(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    std::string found;
    // A failed opendir skips the loop and yields the empty path, which ticks_cpu reports as "(no
    // thread)".
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream c(base + "/comm");
        std::string comm;
        // getline drops the newline that ends comm, so the comparison can be exact. A thread that
        // has ended meanwhile reads as empty and does not match.
        std::getline(c, comm);
        if (comm == name) found = base + "/stat";
    }
    if (d) closedir(d);
    return found;
}

// Takes v by value because it sorts it. The index is q times the size, capped at the last element:
// of 200 values, 0.99 picks index 198 and 0.5 index 100. Empty input gives 0, so callers check for
// that themselves.
double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Filled by on_message on mosquitto's network thread and read by main, hence the mutex around both
// members.
struct RoundTrips {
    std::mutex m;
    std::vector<double> s;
    std::size_t n = 0;
};

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    // The clock is read before parsing and before waiting for the lock, so neither adds to the
    // round trip.
    const double now = now_epoch();
    auto* rt = static_cast<RoundTrips*>(obj);
    std::string p(static_cast<const char*>(msg->payload),
                  static_cast<std::size_t>(msg->payloadlen));
    // The key is four characters long, so the number starts at at + 4: in {"t":12.5} at is 1 and
    // strtod starts at index 5. Messages without the key are not counted.
    auto at = p.find("\"t\":");
    if (at == std::string::npos) return;
    const double t = std::strtod(p.c_str() + at + 4, nullptr);
    std::lock_guard lk(rt->m);
    rt->s.push_back(now - t);
    ++rt->n;
}

// What one run yields: the lateness of each cycle in seconds, and the slot counters summed over
// the sensors.
struct Run {
    std::vector<double> late;
    std::uint64_t skipped = 0, cycles = 0;
};

// One run of `seconds` on a fresh loop and state (left parked at the end:
// suspended tasks own objects of the loop).
Run run(int sensors, double period, double seconds, const Doc* mqtt, const test::fs::path& log_dir,
        double* pub_cpu, std::uint64_t* published) {
    auto* io = new asio::io_context(1);
    auto* rt = new Runtime(io->get_executor());
    rt->mode = "sim";
    // Without mqtt no outputs are configured here, which makes the run the baseline.
    if (mqtt) {
        Doc doc = Doc::object();
        doc["mqtt"] = *mqtt;
        doc["logging"]["directory"] = log_dir.string();  // the queue's outbox, fresh
        publish::configure(*rt, doc);
    }
    Doc profile = Doc::object();
    profile["sampling"]["period_s"] = period;
    profile["serial"]["sensors"] = Doc::array();
    for (int i = 0; i < sensors; ++i)
        profile["serial"]["sensors"].push_back(
            {{"name", "s" + std::to_string(i)}, {"address", "sim:0"}});
    Run r;
    auto started = asio::co_spawn(*io, start_acquisition_from(*rt, profile, ".", "sim", nullptr),
                                  asio::use_future);
    while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io->run_one();
    // The loop runs on this thread, so get() may be called only once the future is ready; it
    // rethrows whatever the start threw.
    started.get();
    for (auto& [name, task] : rt->sensor_index) {
        auto o = rt->outputs;
        // The hook refers to the local r, so it must be cleared before this function returns. It
        // also passes the lateness on to the outputs, if there are any.
        task->on_cycle_end = [&r, o, n = name](double late) {
            r.late.push_back(late);
            if (o) o->cycle_end(n, late);
        };
    }
    // The thread names itself once it runs: looked up after that.
    std::string stat;
    if (mqtt)
        test::wait_until([&] { return !(stat = thread_stat("k418-mqtt")).empty(); },
                         std::chrono::seconds(10));
    // CPU used up to here, such as for connecting, is subtracted below.
    const double c0 = mqtt ? ticks_cpu(stat) : 0;
    io->run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
    // Read before the publisher is stopped, because a thread's stat file goes away with the
    // thread.
    if (pub_cpu) *pub_cpu = ticks_cpu(stat) - c0;
    for (auto& [name, task] : rt->sensor_index) {
        r.skipped += task->schedule.skipped_slots;
        r.cycles += task->schedule.cycles;
        task->on_cycle_end = nullptr;
    }
    // The baseline run has no publisher and skips this.
    if (auto* o = publish::outputs_of(*rt); o && o->publisher()) {
        // Let what waits go out, then stop the thread.
        test::wait_until([&] { return o->publisher()->state().queued == 0; },
                         std::chrono::seconds(30));
        if (published) *published = o->publisher()->state().published;
        o->publisher()->stop();
    }
    io->stop();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"MQTT publishing benchmark"};
    int sensors = 100;
    double period = 0.1, seconds = 30;
    app.add_option("--sensors", sensors);
    app.add_option("--period", period);
    app.add_option("--seconds", seconds);
    CLI11_PARSE(app, argc, argv);
    // Diagnostic lines off the figures.
    std::fflush(stdout);
    // The duplicate descriptor keeps the original standard output for the figures; it must be made
    // before stdout is redirected.
    FILE* figures = fdopen(dup(1), "w");
    if (!freopen("/dev/null", "w", stdout)) return 1;

    test::TempDir dir;
    const unsigned short port = test::ReservedPort().release();
    // A queue limit of 0 means no limit, so the broker does not drop messages for a slow
    // subscriber. Started as root, mosquitto would switch to another user, who may have no access
    // to this folder; "user root" prevents that.
    test::write_text(dir / "m.conf",
                     "listener " + std::to_string(port) +
                         " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n" +
                         std::string(geteuid() == 0 ? "user root\n" : "") + "log_dest file " +
                         (dir / "m.log").string() + "\n");
    test::Process broker("/usr/sbin/mosquitto", {"-c", (dir / "m.conf").string()}, dir.path);
    // The log line shows that the broker is listening, so the subscriber's connect comes after it.
    test::wait_until(
        [&] { return test::read_text(dir / "m.log").find("listen socket") != std::string::npos; },
        std::chrono::seconds(10));

    RoundTrips trips;
    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new("bench-sub", true, &trips);
    mosquitto_message_callback_set(sub, on_message);
    mosquitto_connect(sub, "127.0.0.1", port, 30);
    // The filter matches the topic_prefix given to the publisher below; the two must change
    // together.
    mosquitto_subscribe(sub, nullptr, "bench/#", 1);
    mosquitto_loop_start(sub);

    std::fprintf(
        figures,
        "%d sensors at %.3g s for %.0f s per run (internal generator, QoS 1, local mosquitto)\n",
        sensors, period, seconds);
    // The broker and the subscriber are already up, so both runs share the same surroundings.
    Run base = run(sensors, period, seconds, nullptr, {}, nullptr, nullptr);

    Doc mqtt = {{"port", port}, {"client_id", "bench-pub"}, {"topic_prefix", "bench"}, {"qos", 1}};
    double pub_cpu = 0;
    std::uint64_t published = 0;
    // Taken after the baseline run, so that only the publishing run counts.
    const double b0 = ticks_cpu("/proc/" + std::to_string(broker.pid()) + "/stat");
    const double p0 = process_cpu();
    Run with = run(sensors, period, seconds, &mqtt, dir / "log", &pub_cpu, &published);
    // Spans the whole call, start and final draining included, whereas pub_cpu covers just the
    // timed stretch.
    const double proc_cpu = process_cpu() - p0;
    const double broker_cpu = ticks_cpu("/proc/" + std::to_string(broker.pid()) + "/stat") - b0;
    const bool all_received = test::wait_until(
        [&] {
            std::lock_guard lk(trips.m);
            // At least, not exactly: QoS 1 may deliver a message more than once.
            return trips.n >= published;
        },
        std::chrono::seconds(30));
    // Needs its own check, since with nothing published the wait above succeeds at once.
    if (published == 0) unmeasured.push_back("messages published (none acknowledged)");
    if (!all_received) unmeasured.push_back("round trips (the subscriber missed some)");
    if (base.late.empty() || with.late.empty()) unmeasured.push_back("lateness (no cycle)");
    std::vector<double> rtt;
    {
        std::lock_guard lk(trips.m);
        rtt = trips.s;
    }
    // The client was not disconnected, so the network thread has to be forced to end; without true
    // this call would wait for it.
    mosquitto_loop_stop(sub, true);

    const double base99 = pct(base.late, 0.99) * 1e3, with99 = pct(with.late, 0.99) * 1e3;
    std::fprintf(figures, "                         without publishing   publishing\n");
    std::fprintf(figures, "cycles                   %18llu   %10llu\n",
                 (unsigned long long)base.cycles, (unsigned long long)with.cycles);
    std::fprintf(figures, "missed (skipped) slots   %18llu   %10llu\n",
                 (unsigned long long)base.skipped, (unsigned long long)with.skipped);
    std::fprintf(figures, "lateness p50 (ms)        %18.3f   %10.3f\n", pct(base.late, 0.5) * 1e3,
                 pct(with.late, 0.5) * 1e3);
    std::fprintf(
        figures,
        "lateness p99 (ms)        %18.3f   %10.3f   (difference %.3f ms, goal within 1 ms)\n",
        base99, with99, with99 - base99);
    std::fprintf(figures, "published (acknowledged) %18s   %10llu   (%.0f messages/s)\n", "-",
                 (unsigned long long)published, static_cast<double>(published) / seconds);
    std::fprintf(figures, "received by subscriber   %18s   %10zu\n", "-", rtt.size());
    std::fprintf(
        figures,
        "broker round trip p50/p99 (ms): %.3f / %.3f (reading time to subscriber receipt)\n",
        pct(rtt, 0.5) * 1e3, pct(rtt, 0.99) * 1e3);
    // Shares of one core: 1.5 CPU seconds over a 30 s run print as 5 %. The process and the broker
    // can exceed 100 % if they use several cores.
    std::fprintf(figures,
                 "CPU: publisher thread %.1f %% of a core (goal < 10 %%), whole process %.1f %%, "
                 "broker %.1f %%\n",
                 100 * pub_cpu / seconds, 100 * proc_cpu / seconds, 100 * broker_cpu / seconds);
    // _Exit does not flush stdio buffers, so the figures would be lost without this.
    std::fflush(figures);
    // _Exit runs no destructors either, so the broker is ended by hand.
    broker.signal(SIGTERM);
    broker.wait(std::chrono::seconds(10));
    for (const auto& what : unmeasured) std::fprintf(stderr, "NOT MEASURED: %s\n", what.c_str());
    std::_Exit(unmeasured.empty() ? 0 : 1);  // parked loops and states are never torn down
}
