// Runs a logger with the process's own clocks, feeding two sensors every
// 0.1 s stamped with the wall clock, as sensor tasks do, for N readings;
// then writes the last window and waits for the file. Used under the clock
// shim by clock_shim_test.cpp.
//
//   clock_step_driver FOLDER N
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>

#include "recording/tabular_logger.hpp"
#include "state/runtime.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    namespace asio = boost::asio;
    asio::io_context io;
    k418::Runtime rt(io.get_executor());
    rt.mode = "real";
    k418::TabularLogger logger(rt, argv[1], k418::TimeZone{0}, {"a", "b"}, 0.1, 0.05, 0.02);
    const int n = std::atoi(argv[2]);
    auto feed = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            t.expires_at(start + std::chrono::milliseconds(100 * i));
            co_await t.async_wait(asio::use_awaitable);
            co_await logger.write_point(k418::now_epoch(), "a", i, 0, 0);
            co_await logger.write_point(k418::now_epoch(), "b", i, 0, 0);
        }
        t.expires_after(std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
        co_await logger.written();
    };
    auto done = asio::co_spawn(io, feed(), asio::use_future);
    io.run_for(std::chrono::seconds(60));
    done.get();
    std::fflush(stdout);
    return 0;
}
