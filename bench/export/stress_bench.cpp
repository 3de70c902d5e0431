// Acquisition under stress: three TCP sensors (fake, on their own thread)
// polled at 0.1 s by the back end in this process, while, one after the
// other: a large /logs/csv export, the recording file locked by another
// program, 500 keep-alive clients on /status and /healthz, and ten pages
// connecting at once to full buffers (3 x 864,000 points). Each phase lasts
// --phase-s seconds of slots (the export and the pages are repeated through
// the window, so p99 is taken over hundreds of cycles) and prints the missed
// slots, the p99 and max schedule lateness, the peak resident memory above
// the idle figure and the longest time the loop was held (lateness of a 1 ms
// probe timer on the loop); the idle phase is the baseline. The export is
// also timed beside `grep -c` on the same bytes.
//
//   stress_bench [csv_mb=1024] [idle_s=phase_s] [--phase-s S=20]
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/sensor_task.hpp"
#include "app/startup.hpp"
#include "bench/goal.hpp"
#include "fake_sensor.hpp"
#include "ground/platform.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace k418;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the resident memory of the whole process in kB, or 0 without a VmRSS line. stol skips
// the blanks before the number and stops at the unit. The benchmark's own clients live in this
// process, so their buffers count too.
long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Writes rows 10 s apart on a calendar whose months all have 28 days, so a date needs no calendar
// rules and is valid in any month. Day number 69 gives month 1 + 69 / 28 = 3 and day 1 + 69 % 28 =
// 14, that is 2024-03-14.
void generate(const fs::path& p, std::uint64_t bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::string buf = "timestamp_iso";
    for (const char* s : {"s1", "s2", "s3"})
        buf += std::string(",") + s + "_X," + s + "_Y," + s + "_temperature";
    buf += "\r\n";
    std::uint64_t written = 0;
    // written grows when a buffer is flushed, not with each row, so the file ends on a whole
    // buffer and may exceed the requested size by up to about 8 MB.
    for (long t = 0; written < bytes; t += 10) {
        char row[160];
        int n = std::snprintf(row, sizeof row,
                              "2024-%02ld-%02ldT%02ld:%02ld:%02ld+01:00,1.2534,-0.5012,21.03,"
                              "1.5071,-0.7523,21.51,2.0044,-1.0321,22.07\r\n",
                              1 + (t / 86400 / 28) % 12, 1 + (t / 86400) % 28, (t / 3600) % 24,
                              (t / 60) % 60, t % 60);
        buf.append(row, static_cast<std::size_t>(n));
        if (buf.size() > (8u << 20)) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            written += buf.size();
            buf.clear();
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    // Empties the stdio buffer so that the fsync after it covers the whole file; the write-back to
    // disk is then finished before a phase is measured.
    std::fflush(f);
    ::fsync(fileno(f));
    std::fclose(f);
}

// What one phase measured.
struct Phase {
    // One entry per finished sensor cycle, so its size is also the number of cycles in the phase.
    std::vector<double> late;  // schedule lateness, s
    double max_hold = 0;       // longest probe lateness, s
    long peak_rss = 0;         // kB
    // The growth of the sensors' skipped-slot counters during the phase, summed over the sensors.
    std::uint64_t skipped = 0;
};

// Collects the figures of one phase at a time from three sides: the sensor hooks and the timer on
// the loop, the memory thread, and main. Samples taken on the loop while phase is null are
// dropped.
struct Probe {
    // rt and io are set on the back end's thread before the port is stored; main uses them after
    // it has seen the port.
    Runtime* rt = nullptr;
    asio::io_context* io = nullptr;
    std::mutex m;
    Phase* phase = nullptr;  // guarded by m (also read on the loop)
    std::atomic<bool> sampling{true};

    // Runs fn on the loop and waits for it, which keeps the reference captures valid. It must not
    // be called from the loop thread, which would wait for itself, nor with m held when fn locks
    // m.
    void on_loop(const std::function<void(Runtime&)>& fn) {
        std::promise<void> done;
        asio::post(*io, [&] {
            fn(*rt);
            done.set_value();
        });
        done.get_future().wait();
    }
    // Measures one phase while body runs.
    Phase run(const std::function<void()>& body) {
        Phase p;
        std::vector<std::uint64_t> skipped0;
        // Reading the counters and opening the phase in one handler means that no other handler on
        // the loop can run between the two.
        on_loop([&](Runtime& r) {
            for (auto& [n, t] : r.sensor_index) skipped0.push_back(t->schedule.skipped_slots);
            std::lock_guard lk(m);
            phase = &p;
        });
        std::atomic<bool> stop{false};
        std::thread rss([&] {
            while (!stop) {
                // Read before the lock is taken: a file read under m could make the loop wait, and
                // that wait would appear in the figures being measured.
                long v = rss_kb();
                {
                    std::lock_guard lk(m);
                    p.peak_rss = std::max(p.peak_rss, v);
                }
                // A peak shorter than the 5 ms between samples can go unseen.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Runs on the calling thread, so the phase lasts exactly as long as body does.
        body();
        stop = true;
        rss.join();
        // Closes the phase on the loop before p is returned; after that no hook holds a pointer to
        // the local p.
        on_loop([&](Runtime& r) {
            std::size_t i = 0;
            // Relies on the index giving the same sensors in the same order as when skipped0 was
            // filled.
            for (auto& [n, t] : r.sensor_index)
                p.skipped += t->schedule.skipped_slots - skipped0[i++];
            std::lock_guard lk(m);
            phase = nullptr;
        });
        return p;
    }
};

// Takes a copy to sort, so the phase keeps its samples in order of arrival. With 250 samples the
// index is 247 (247.5 cut down), the third largest; min keeps the index in range. No samples gives
// the missing marker, not a perfect 0.
double p99_s(Phase p) {
    if (p.late.empty()) return k418::bench::kMissing;
    std::sort(p.late.begin(), p.late.end());
    return p.late[std::min(p.late.size() - 1, std::size_t(0.99 * p.late.size()))];
}

// Converts seconds to milliseconds and kB to MB, with memory shown relative to the idle peak. An
// empty phase prints 0 here, while p99_s reports it as missing.
void print(const char* name, Phase p, long idle_rss) {
    std::sort(p.late.begin(), p.late.end());
    auto q = [&](double f) {
        return p.late.empty() ? 0.0
                              : p.late[std::min(p.late.size() - 1, std::size_t(f * p.late.size()))];
    };
    std::printf("  %-22s %6llu %9.2f %9.2f %10.1f %12.2f\n", name,
                static_cast<unsigned long long>(p.skipped), q(0.99) * 1e3,
                p.late.empty() ? 0.0 : p.late.back() * 1e3, (p.peak_rss - idle_rss) / 1024.0,
                p.max_hold * 1e3);
}

// Reads an HTTP answer to the end of the connection; returns the bytes.
std::uint64_t fetch(unsigned short port, const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // Connection: close makes the end of the connection the end of the answer, so no length has to
    // be parsed.
    asio::write(s, asio::buffer("GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    // One buffer is reused and the body is dropped after counting; storing the export would raise
    // the memory figure of this same process.
    std::vector<char> buf(1 << 20);
    std::uint64_t n = 0;
    boost::system::error_code ec;
    while (true) {
        std::size_t got = s.read_some(asio::buffer(buf), ec);
        // The normal end of the connection arrives here as an error code too. The count includes
        // the response headers.
        if (ec) break;
        n += got;
    }
    return n;
}

// Clients keep-alive connections, each asking target after target in turn
// until `until`; returns the answers received (a refused or broken
// connection counts in failures and stops that client).
struct ClientsResult {
    std::uint64_t answers = 0, failures = 0;
    std::string first_failure;  // what the first failure was
};
// All clients are coroutines on one io_context run by the calling thread, so they share res
// without a lock. An answer other than 200 counts as a failure but the client carries on, whereas
// an exception ends it.
ClientsResult hammer(unsigned short port, int clients, const std::vector<std::string>& targets,
                     Clock::time_point until) {
    asio::io_context io;
    ClientsResult res;
    for (int c = 0; c < clients; ++c)
        asio::co_spawn(
            io,
            [&, c]() -> asio::awaitable<void> {
                asio::ip::tcp::socket s(io);
                std::string buf;
                try {
                    // Fifty clients per loopback address, under the program's
                    // cap of connections per client address.
                    s.open(asio::ip::tcp::v4());
                    // Clients 0 to 49 take the first address and client 499 the tenth (499 / 50 =
                    // 9), so 500 clients are spread over ten addresses. Port 0 leaves the choice
                    // of source port to the system.
                    s.bind({asio::ip::address_v4(0x7F000002u + static_cast<unsigned>(c / 50)), 0});
                    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                             asio::use_awaitable);
                    // Starting at c splits the clients over the targets: with two, even clients
                    // begin with the first and odd ones with the second. The time is checked
                    // between requests, so an answer under way is still read to its end.
                    for (std::size_t k = static_cast<std::size_t>(c); Clock::now() < until; ++k) {
                        const std::string req = "GET " + targets[k % targets.size()] +
                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                        co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
                        // he counts the bytes up to and including the blank line. The read may
                        // have fetched part of the body as well, which stays in buf.
                        std::size_t he = co_await asio::async_read_until(
                            s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
                        std::size_t body = 0;
                        auto cl = buf.find("Content-Length: ");
                        // The position must lie before he, or the same words inside a body would
                        // be taken for the header. 16 is the length of the header name with its
                        // colon and space; without the header the body counts as empty.
                        if (cl != std::string::npos && cl < he)
                            body = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
                        // Fetches just the missing part: with 120 bytes of headers, a body of 500
                        // and 300 bytes already in buf, 320 remain.
                        if (buf.size() < he + body)
                            co_await asio::async_read(
                                s, asio::dynamic_buffer(buf),
                                asio::transfer_exactly(he + body - buf.size()),
                                asio::use_awaitable);
                        if (buf.compare(0, 12, "HTTP/1.1 200") == 0) {
                            ++res.answers;
                        } else if (!res.failures++) {
                            // Keeps the status line of the first failure alone; the post-increment
                            // in the condition is 0 just once.
                            res.first_failure = buf.substr(0, buf.find('\r'));
                        }
                        // Removes exactly one answer, so the next search starts at the next status
                        // line.
                        buf.erase(0, he + body);
                    }
                } catch (const std::exception& e) {
                    if (!res.failures++) res.first_failure = e.what();
                }
            },
            asio::detached);
    // Returns when the last client has finished, so the locals captured by reference outlive all
    // the coroutines.
    io.run();
    return res;
}

// Opens /stream and reads until the snapshot's event has ended.
std::uint64_t read_snapshot(unsigned short port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(std::string("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::vector<char> buf(1 << 16);
    std::uint64_t n = 0;
    std::string tail;
    bool in_body = false;
    boost::system::error_code ec;
    while (true) {
        std::size_t got = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        n += got;
        tail.append(buf.data(), got);
        if (!in_body) {
            auto he = tail.find("\r\n\r\n");
            // The blank line after the headers may arrive in pieces, so tail is kept whole until
            // it is found. It is then cut off, or it could hide where the event ends.
            if (he == std::string::npos) continue;
            in_body = true;
            tail.erase(0, he + 4);
        }
        if (tail.find("\n\n") != std::string::npos) break;  // the JSON has no blank line
        // Keeps the last 8 bytes, since the two line feeds may be split between reads. Dropping
        // the rest keeps a large snapshot from piling up in the memory being measured.
        if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    double phase_s = 20;
    for (int i = 1; i < argc; ++i) {
        // The lower limit of 0.1 s keeps the window positive, as rates below are divided by
        // phase_s.
        if (std::string(argv[i]) == "--phase-s" && i + 1 < argc)
            phase_s = std::max(0.1, std::atof(argv[++i]));
        else
            args.push_back(argv[i]);
    }
    const std::uint64_t csv_mb =
        args.size() > 0 ? std::strtoull(args[0].c_str(), nullptr, 10) : 1024;
    const double idle_s = args.size() > 1 ? std::atof(args[1].c_str()) : phase_s;
    const auto phase_len =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_s));
    fs::path base = fs::temp_directory_path() / ("k418-stress-" + std::to_string(::getpid()));
    fs::create_directories(base / "log");
    fs::create_directories(base / "web" / "static");
    const fs::path csv = base / "log" / "data_inclinos_real.csv";
    std::printf("generating a %llu MB recording in %s ...\n",
                static_cast<unsigned long long>(csv_mb), base.c_str());
    generate(csv, csv_mb << 20);

    // The fake sensors have an io_context and a thread of their own, so answering the polls takes
    // no time on the loop under test.
    asio::io_context sensors_io;
    // Keeps run() from returning should the sensors have nothing pending.
    auto work = asio::make_work_guard(sensors_io);
    std::vector<std::unique_ptr<test::FakeSensor>> fakes;
    for (int i = 0; i < 3; ++i)
        fakes.push_back(std::make_unique<test::FakeSensor>(sensors_io, [](int n) {
            return std::optional<test::Reply>(
                test::Reply{"$" + std::to_string(n) + ".5,2.25,3.5,S\r\n"});
        }));
    std::thread sensors_thread([&] { sensors_io.run(); });
    // Built by hand, so the spaces matter: the sensor entries appended below must stay nested
    // under the sensors key.
    std::string yaml =
        "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
        "      mode: raw_tcp\n      sensors:\n";
    for (int i = 0; i < 3; ++i)
        yaml += "        - {name: s" + std::to_string(i + 1) + ", address: '" +
                fakes[i]->address() + "', format: SIM}\n";
    yaml += "logging: {directory: '" + (base / "log").string() +
            "', skew_tol_s: 0.04, flush_margin_s: 0.02}\n";
    { std::ofstream(base / "config.yaml") << yaml; }

    Probe probe;
    // Doubles as the start signal: 0 means that the back end is not up yet.
    std::atomic<unsigned short> port{0};
    ::setenv("NO_AUTO_OPEN", "1", 1);
    std::thread backend([&] {
        BackendOptions opt;
        opt.server.address = "127.0.0.1";
        opt.server.port = 0;
        opt.web_dir = base / "web";
        opt.on_started = [&](Runtime& rt, asio::io_context& io, unsigned short p) {
            probe.rt = &rt;
            probe.io = &io;
            // Installs the hook through which each sensor's lateness reaches the open phase. It
            // runs while the loop is live, so the lock is held just for the append.
            for (auto& [name, task] : rt.sensor_index)
                task->on_cycle_end = [&](double late) {
                    std::lock_guard lk(probe.m);
                    if (probe.phase) probe.phase->late.push_back(late);
                };
            // The loop-hold probe: a 1 ms timer whose lateness is the time the
            // loop was busy with something else.
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer t(io);
                    while (true) {
                        // Each deadline is counted from the present, so one hold is not charged to
                        // later turns as well. If the loop is busy until 12 ms after this line,
                        // the lateness is about 11 ms.
                        auto due = Clock::now() + std::chrono::milliseconds(1);
                        t.expires_at(due);
                        co_await t.async_wait(asio::use_awaitable);
                        double late = std::chrono::duration<double>(Clock::now() - due).count();
                        // Taken after the wait and released at the end of the turn, so the mutex
                        // is never held across a suspension.
                        std::lock_guard lk(probe.m);
                        if (probe.phase)
                            probe.phase->max_hold = std::max(probe.phase->max_hold, late);
                    }
                },
                asio::detached);
            // Stored last: once main sees a port, the pointers in probe and the hooks are in
            // place.
            port = p;
        };
        backend_main({"--config", (base / "config.yaml").string()}, opt);
    });
    while (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // connect and settle

    // Measured first, before any load or filled buffer, because its memory peak is the zero point
    // for the phases that follow.
    Phase idle =
        probe.run([&] { std::this_thread::sleep_for(std::chrono::duration<double>(idle_s)); });
    const long idle_rss = idle.peak_rss;

    // Two days in the middle of the recording, as an operator asks.
    const std::string d1 = "2024-03-14", d2 = "2024-03-15";
    double t_export = 0;  // the best of the repeated exports
    std::uint64_t export_bytes = 0;
    int exports = 0;
    Phase exp = probe.run([&] {
        const auto until = Clock::now() + phase_len;
        // The do loop gives at least one complete export even when it takes longer than the
        // window; the phase then lasts until that export ends.
        do {
            auto s = Clock::now();
            export_bytes = fetch(port, "/logs/csv?from=" + d1 + "&to=" + d2);
            double t = std::chrono::duration<double>(Clock::now() - s).count();
            // The first round sets the time and later ones can only lower it, so the initial 0
            // never wins the minimum.
            t_export = exports++ ? std::min(t_export, t) : t;
        } while (Clock::now() < until);
    });
    ::setenv("LC_ALL", "C", 1);
    // Timed outside probe.run, so the load from grep falls in no phase.
    auto g0 = Clock::now();
    auto grep = platform::run_capture({"grep", "-c", "-e", "^" + d1, "-e", "^" + d2, csv.string()});
    double t_grep = std::chrono::duration<double>(Clock::now() - g0).count();

    // Another program holds the recording file's lock for the whole phase.
    std::uint64_t csv_before = fs::file_size(csv);
    Phase locked = probe.run([&] {
        // An flock lock belongs to this one opening of the file, so it shuts out other openings
        // even within the same process. Read access is enough for an exclusive lock, and closing
        // the descriptor releases it.
        int fd = ::open(csv.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::perror("lock the recording");
        std::this_thread::sleep_for(phase_len);
        if (fd >= 0) ::close(fd);
    });
    // The rows held back while locked reach the file once it is free.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The growth is taken from just before the lock phase until two seconds after it, so it also
    // holds the ordinary rows of those two seconds.
    const double locked_rows_mb = (fs::file_size(csv) - csv_before) / 1048576.0;

    ClientsResult clients;
    Phase many = probe.run([&] {
        // The end time is computed inside body, so opening the phase does not shorten the window.
        clients = hammer(port, 500, {"/status", "/healthz"}, Clock::now() + phase_len);
    });

    // Full buffers: a day at 0.1 s for each sensor, filled a slice per loop
    // turn so that filling holds the loop no longer than a sensor would.
    for (int slice = 0; slice < 864; ++slice)
        probe.on_loop([&](Runtime& rt) {
            // 864 slices of 1000 points make 864,000 per sensor; at 0.1 s apart that is 86,400 s,
            // or one day.
            for (auto& [name, buf] : *rt.buffers)
                for (int i = 0; i < 1000; ++i)
                    buf->push({1.7e9 + (slice * 1000 + i) * 0.1, 0.123456, -0.654321, 21.5});
        });
    // Summed from the buffers themselves, over all sensors, on the loop thread that owns them.
    std::size_t points = 0;
    probe.on_loop([&](Runtime& rt) {
        for (auto& [name, buf] : *rt.buffers) points += buf->size();
    });
    // Taken with the buffers full and no page connected, to tell their memory from that of the
    // pages.
    const long full_rss = rss_kb();
    std::uint64_t snapshot_bytes = 0;
    double t_pages = 0;  // the best of the repeated rounds
    int rounds = 0;
    Phase pages = probe.run([&] {
        const auto until = Clock::now() + phase_len;
        do {
            auto s = Clock::now();
            std::vector<std::future<std::uint64_t>> f;
            // Reset each round, so the printed figure is the size of the last round and not a sum
            // over rounds.
            snapshot_bytes = 0;
            // A thread per page, so the ten connect together; an executor that ran them in turn
            // would measure something else.
            for (int i = 0; i < 10; ++i)
                f.push_back(std::async(std::launch::async, read_snapshot, port.load()));
            // Waits for each page, so a round lasts as long as its slowest reader. An exception in
            // a reader is rethrown here.
            for (auto& x : f) snapshot_bytes += x.get();
            double t = std::chrono::duration<double>(Clock::now() - s).count();
            t_pages = rounds++ ? std::min(t_pages, t) : t;
        } while (Clock::now() < until);
    });

    {
        auto up = platform::run_capture({"uptime"});
        auto at = up.out.find("load average: ");
        std::string load = at == std::string::npos ? up.out : up.out.substr(at + 14);
        while (!load.empty() && (load.back() == '\n' || load.back() == ' ')) load.pop_back();
        std::printf("\nload average at the end %s\n", load.c_str());
    }
    std::printf("\nthree TCP sensors at 0.1 s; idle resident memory %.1f MB\n", idle_rss / 1024.0);
    std::printf("  %-22s %6s %9s %9s %10s %12s\n", "phase", "missed", "p99 ms", "max ms", "+RSS MB",
                "loop hold ms");
    print("idle (baseline)", idle, idle_rss);
    print("/logs/csv export", exp, idle_rss);
    print("recording locked", locked, idle_rss);
    print("500 clients", many, idle_rss);
    print("ten pages, full bufs", pages, idle_rss);
    // The cycle counts show how much data stands behind each p99: three sensors at 0.1 s for 20 s
    // give about 600.
    std::printf("\nphases of %.1f s (idle %.1f s): %zu, %zu, %zu, %zu and %zu cycles\n", phase_s,
                idle_s, idle.late.size(), exp.late.size(), locked.late.size(), many.late.size(),
                pages.late.size());
    std::printf(
        "export %s..%s: %.0f MB file, %.1f MB sent, %d exports, best %.2f s (%.0f MB/s of "
        "file)\n",
        d1.c_str(), d2.c_str(), csv_mb * 1.0, export_bytes / 1048576.0, exports, t_export,
        csv_mb / t_export);
    std::printf("recording locked %.1f s: %.3f MB of rows appended once it was free\n", phase_s,
                locked_rows_mb);
    std::printf("500 clients on /status and /healthz: %llu answers (%.0f/s), %llu failures%s%s\n",
                static_cast<unsigned long long>(clients.answers), clients.answers / phase_s,
                static_cast<unsigned long long>(clients.failures),
                clients.failures ? ", the first: " : "", clients.first_failure.c_str());
    std::printf("grep -c on the same bytes: %.2f s (%s rows)\n", t_grep,
                grep.out.substr(0, grep.out.find('\n')).c_str());
    const double export_ratio = k418::bench::ratio_of(t_grep, t_export);
    std::printf(
        "ten pages: %zu points each, %.1f MB received per round, %d rounds, best %.2f s; "
        "resident memory with full buffers before they connect %.1f MB, peak while they read "
        "%.1f MB\n",
        points, snapshot_bytes / 1048576.0, rounds, t_pages, full_rss / 1024.0,
        pages.peak_rss / 1024.0);
    using k418::bench::goal;
    goal("throughput export/grep -c", export_ratio, false, 1.5);
    // The four loaded phases are judged against the same limits; idle is left out because it is
    // the baseline.
    for (auto [name, p] : {std::pair<const char*, const Phase*>{"export", &exp},
                           {"recording locked", &locked},
                           {"500 clients", &many},
                           {"ten pages", &pages}}) {
        const std::string n = name;
        goal(n + " missed slots", static_cast<double>(p->skipped), true, 1);
        goal(n + " lateness p99", 1e3 * p99_s(*p), true, 5, " ms");
        goal(n + " loop hold", 1e3 * p->max_hold, true, 5, " ms");
    }
    goal("recording locked rows appended after",
         locked_rows_mb > 0 ? locked_rows_mb : k418::bench::kMissing, false, 0.001, " MB");
    // With no answer at all the figure is marked missing, as zero failures would then say nothing.
    goal("500 clients failures",
         clients.answers ? static_cast<double>(clients.failures) : k418::bench::kMissing, true, 1);
    // Compares against the idle peak, so the filled buffers and the ten readers in this process
    // count towards the limit.
    goal("ten pages above idle",
         pages.peak_rss > 0 ? (pages.peak_rss - idle_rss) / 1024.0 : k418::bench::kMissing, true,
         150, " MB");
    // _Exit neither flushes stdio nor runs destructors, so the output is flushed and the directory
    // removed by hand first. A normal return would destroy the threads while still joinable, which
    // ends in std::terminate.
    std::fflush(stdout);
    fs::remove_all(base);
    std::_Exit(0);  // the back end is never torn down
}
