// Fan-out of live points: 3 sensors publishing at 10 Hz on the loop while
// 0, 1 and then 100 streams are open over loopback. Prints the loop thread's
// CPU share in each phase (the 0- and 1-stream phases are the baselines of
// this run) and the points any stream lost.
//
//   fanout_bench [seconds_per_phase=10] [streams=100] [sensors=3] [rate_hz=10]
#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/goal.hpp"
#include "events/bus.hpp"
#include "events/stream.hpp"
#include "http/http.hpp"

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using k418::Doc;
using k418::Runtime;

// Reads the CPU clock of the calling thread, so main takes both readings through on_loop; a
// reading from main itself would measure the wrong thread.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One stream reader: counts the points of each sensor and the gaps in their
// sequence numbers (carried at the end of the raw text).
struct Reader {
    // Set when the init event has been read; main holds back the publishers until it is true for
    // each reader of the phase.
    std::atomic<bool> ready{false};
    std::atomic<long> points{0};
    // Sequence numbers skipped between two received points. A loss before the first or after the
    // last received point leaves no gap, so the reported loss is taken from points instead.
    std::atomic<long> gaps{0};
    std::vector<long> last;  // reader thread only
    tcp::socket* sock = nullptr;
};

// Splits the event stream into blocks at blank lines. Bytes of an unfinished block stay in pending
// until a later read completes it.
asio::awaitable<void> read_stream(tcp::endpoint ep, Reader& r, int sensors) {
    tcp::socket s(co_await asio::this_coro::executor);
    r.sock = &s;
    // -1 marks a sensor not seen yet, so its first point sets the starting number without counting
    // a gap.
    r.last.assign(sensors, -1);
    co_await s.async_connect(ep, use_awaitable);
    std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), use_awaitable);
    std::string pending;
    bool header = true;
    char buf[65536];
    while (true) {
        // The error comes back as a value, so when main closes the socket the coroutine ends
        // through co_return instead of an exception.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (ec) co_return;
        pending.append(buf, n);
        std::size_t pos = 0;
        if (header) {
            auto he = pending.find("\r\n\r\n");
            if (he == std::string::npos) continue;
            pos = he + 4;
            header = false;
        }
        std::size_t end;
        while ((end = pending.find("\n\n", pos)) != std::string::npos) {
            std::string_view block(pending.data() + pos, end - pos);
            // Moves on before the block is examined, so the continue statements below skip a
            // malformed block and cannot meet it again.
            pos = end + 2;
            if (block.starts_with("event: init")) {
                r.ready = true;
            } else if (block.starts_with("event: point")) {
                // The last '#' is taken because the publisher puts the sequence number at the end
                // of the raw text; atol then stops at the first character that is not a digit.
                auto hash = block.rfind('#');
                auto name = block.find("\"sensor\":\"sensor");
                if (hash == std::string_view::npos || name == std::string_view::npos) continue;
                long seq = std::atol(block.data() + hash + 1);
                // 16 is the length of the searched text up to the sensor's number: "sensor2" gives
                // 2, hence index 1.
                int idx = std::atoi(block.data() + name + 16) - 1;
                if (idx < 0 || idx >= sensors) continue;
                // With 4 as the last number and 7 arriving, 7 - 4 - 1 = 2 points (5 and 6) were
                // skipped.
                if (r.last[idx] >= 0 && seq != r.last[idx] + 1) r.gaps += seq - r.last[idx] - 1;
                r.last[idx] = seq;
                ++r.points;
            }
        }
        // Erased once all complete blocks are handled, because block is a view into pending.
        pending.erase(0, pos);
    }
}

// Publishes one point per sensor per period on the grid, like the sensor
// tasks do, until *stop.
asio::awaitable<void> publisher(Runtime& rt, int sensor, double period_s,
                                std::shared_ptr<bool> stop, std::shared_ptr<long> count) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_s));
    // Deadlines are advanced from the previous deadline, not from the current time, so the work of
    // publishing does not stretch the period. At 10 Hz they lie 100 ms apart, and a late turn is
    // followed by a shorter wait.
    auto next = Clock::now();
    std::string name = "sensor" + std::to_string(sensor);
    // The flag and the counter are plain values because they are touched on the loop thread alone
    // once the publishers run; main reaches them through on_loop.
    for (long seq = 0; !*stop; ++seq) {
        double t = k418::now_epoch();
        Doc d = Doc::object();
        d["sensor"] = name;
        d["ts"] = t;
        d["x"] = 0.5 * std::sin(t / 30);
        d["y"] = 0.5 * std::cos(t / 37);
        d["temp"] = 25 + 2 * std::sin(t / 120);
        char raw[96];
        // Ends in '#' and the sequence number, the form read_stream searches for; changing it here
        // means changing the parser too.
        std::snprintf(raw, sizeof raw, "$%.3f,%.3f,%.3f,SIM0001#%ld", d["x"].get<double>(),
                      d["y"].get<double>(), d["temp"].get<double>(), seq);
        d["raw"] = raw;
        k418::sse_publish(rt, "point", d);
        // No suspension lies between publishing and counting, so a handler on the loop sees a
        // count that matches the points handed over.
        ++*count;
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(use_awaitable);
    }
}

struct Phase {
    int streams;
    // CPU seconds of the loop thread per second of wall time: 0.4 s over 10 s is 0.04, printed as
    // 4%.
    double cpu_share;
    long published;
    long lost_total;
    long lost_max;
    double dropped;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int max_streams = argc > 2 ? std::atoi(argv[2]) : 100;
    const int sensors = argc > 3 ? std::atoi(argv[3]) : 3;
    const double rate = argc > 4 ? std::atof(argv[4]) : 10.0;

    // Held by pointer so that the end of main can destroy the io_context before the Runtime; as
    // plain locals they would go in the reverse order.
    auto iop = std::make_unique<asio::io_context>(1);
    asio::io_context& io = *iop;
    auto rt = std::make_unique<Runtime>(io.get_executor());
    asio::thread_pool pool(1);
    k418::http::App app;
    app.routes.push_back(
        {.method = k418::http::bhttp::verb::get,
         .pattern = "/stream",
         .handler = k418::http::StreamOnLoop{[&](k418::http::Request& q, k418::http::Stream& s) {
             return k418::stream(*rt, q, s);
         }}});
    // Carries the port from the loop thread to main. Port 0 lets the system choose a free one, and
    // get() below blocks until the server reports it.
    std::promise<unsigned short> listening;
    k418::http::ServerOptions opt;
    opt.address = "127.0.0.1";
    opt.port = 0;
    asio::co_spawn(
        io, k418::http::serve(app, pool, opt, [&](unsigned short p) { listening.set_value(p); }),
        asio::detached);
    std::thread loop([&] { io.run(); });
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), listening.get_future().get());

    // Runs fn on the loop thread and blocks for its result. The reference captures stay valid
    // because of that wait; calling it from the loop thread itself would deadlock.
    auto on_loop = [&](auto fn) {
        std::packaged_task<decltype(fn())()> task(fn);
        auto fut = task.get_future();
        asio::post(io, [&] { task(); });
        return fut.get();
    };

    std::vector<Phase> phases;
    // The order matters: the ratio and the goal below take phases[1] as the single stream and
    // phases[2] as the full load.
    for (int streams : {0, 1, max_streams}) {
        asio::io_context cio(1);
        std::vector<std::unique_ptr<Reader>> readers;
        for (int i = 0; i < streams; ++i) {
            // Allocated separately so that the Reader references held by the coroutines survive
            // the growth of the vector.
            readers.push_back(std::make_unique<Reader>());
            asio::co_spawn(cio, read_stream(ep, *readers.back(), sensors), asio::detached);
        }
        // Without the guard, run() would return at once in the phase that has no streams.
        auto work = asio::make_work_guard(cio);
        std::thread client([&] { cio.run(); });
        for (auto& r : readers)
            while (!r->ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        // Shared because a publisher may still be asleep on its timer when this iteration ends,
        // and it reads the flag once more on waking.
        auto stop = std::make_shared<bool>(false);
        auto count = std::make_shared<long>(0);
        auto [cpu0, wall0] = on_loop([&] {
            for (int s = 1; s <= sensors; ++s)
                asio::co_spawn(io, publisher(*rt, s, 1.0 / rate, stop, count), asio::detached);
            return std::pair{thread_cpu_s(), Clock::now()};
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // Stopping, both clocks and the count share one handler, so no publisher can run between
        // them and the count is final.
        auto [cpu1, wall1, published, dropped] = on_loop([&] {
            *stop = true;
            return std::tuple{thread_cpu_s(), Clock::now(), *count,
                              static_cast<double>(rt->sse_bus ? rt->sse_bus->dropped() : 0)};
        });
        // Let the last points arrive, then count what each stream missed.
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // A reader is done when its points and known gaps add up to the published count. Losses at
        // either end of the sequence show no gap, so the deadline bounds the wait.
        auto all_in = [&] {
            for (auto& r : readers)
                if (r->points + r->gaps < published) return false;
            return true;
        };
        while (!all_in() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The published count may include a point still in flight to the
        // readers at the moment of the stop; one more wait covers it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Phase ph{streams,   (cpu1 - cpu0) / std::chrono::duration<double>(wall1 - wall0).count(),
                 published, 0,
                 0,         dropped};
        for (auto& r : readers) {
            // Counts missing points wherever they fell: 300 published and 297 received is 3 lost.
            long lost = published - r->points;
            ph.lost_total += lost;
            ph.lost_max = std::max(ph.lost_max, lost);
        }
        phases.push_back(ph);
        // Posted so that the sockets are closed on the thread that reads them. The pending reads
        // then fail, the coroutines finish, and with the guard released run() returns and join
        // succeeds.
        asio::post(cio, [&] {
            for (auto& r : readers)
                if (r->sock) r->sock->close();
            work.reset();
        });
        client.join();
        // The server notices the closes before the next phase starts.
        while (on_loop([&] { return rt->sse_bus ? rt->sse_bus->subscribers() : 0; }) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::printf("fan-out: %d sensors at %.0f Hz, %.0f s per phase\n", sensors, rate, seconds);
    for (const Phase& p : phases)
        std::printf(
            "  %3d streams: loop CPU %5.2f%% of one core, %ld points published, lost %ld "
            "(worst stream %ld), queue drops %.0f\n",
            p.streams, 100 * p.cpu_share, p.published, p.lost_total, p.lost_max, p.dropped);
    std::printf("  ratio: loop CPU with %d streams / with 1 stream = %.1fx\n", max_streams,
                k418::bench::ratio_of(phases[2].cpu_share, phases[1].cpu_share));
    long lost = 0;
    for (const Phase& p : phases) lost += p.lost_total;
    k418::bench::goal("loop CPU with " + std::to_string(max_streams) + " streams",
                      100 * phases[2].cpu_share, true, 10, " % of a core");
    k418::bench::goal("points lost", static_cast<double>(lost), true, 1);

    // The loop thread must have left run() before the io_context is destroyed, hence stop, then
    // join, then reset.
    io.stop();
    loop.join();
    pool.stop();
    pool.join();
    iop.reset();  // the stream coroutines go before the state they refer to
    rt.reset();
    return 0;
}
