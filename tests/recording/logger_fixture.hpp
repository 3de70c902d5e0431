// A logger on a loop run by the test thread, with readings fed at given loop
// times and the file watched after every handler, so that the moment a row
// lands is known to within one handler.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "recording/tabular_logger.hpp"
#include "state/runtime.hpp"
#include "tests/support/support.hpp"

namespace k418::test {

// An instant whose text in +02:00 is 2025-09-12T14:03:05+02:00.
inline constexpr double kT0 = 1757678585.0;
inline const TimeZone kPlus2{7200};

struct Settings {
    double min_period_s = 5.0;
    double skew_tol_s = 0.2;
    double flush_margin_s = 0.1;
    std::string mode = "real";
};

// Windows of a few tens of milliseconds, for tests that only need rows.
inline Settings with_short_windows() { return Settings{0.05, 0.05, 0.02, "real"}; }

struct Feed {
    double at_s;  // loop time after the start
    std::string sensor;
    double ts;  // reading time after kT0
    double x;
};

struct SeenRow {
    double at_s;  // loop time after the start
    std::string line;
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));  // an unterminated line shows up in comparisons
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

class LoggerFixture {
  public:
    explicit LoggerFixture(const Settings& s, std::vector<std::string> sensors = {"a", "b"},
                           LoggerOptions options = quick_retries())
        : rt(io.get_executor()), mode_(s.mode) {
        rt.mode = s.mode;
        logger = std::make_unique<TabularLogger>(
            rt, (dir / "log").string(), kPlus2, std::move(sensors), s.min_period_s, s.skew_tol_s,
            s.flush_margin_s, std::map<std::string, std::string>{}, options);
    }

    // The writer retries a held-up file every 10 to 50 ms.
    static LoggerOptions quick_retries() {
        LoggerOptions o;
        o.retry_first_s = 0.01;
        o.retry_max_s = 0.05;
        return o;
    }

    fs::path file(const std::string& mode = "real") const {
        return dir / "log" / ("data_inclinos_" + mode + ".csv");
    }

    // The file of the mode the fixture started in.
    fs::path watched() const { return file(mode_); }

    // Feeds the readings at their loop times and runs the loop until the file
    // holds `rows` data rows or the limit passes; returns the rows with the
    // loop time at which each appeared.
    std::vector<SeenRow> run(std::vector<Feed> feeds, std::size_t rows, double limit_s = 15.0) {
        auto start = std::chrono::steady_clock::now();
        asio::co_spawn(io, feed(std::move(feeds), start), asio::detached);
        auto work = asio::make_work_guard(io);
        std::vector<SeenRow> seen;
        auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(limit_s));
        while (seen.size() < rows && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(std::chrono::milliseconds(50));
            auto lines = lines_of(read_text(watched()));
            double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (std::size_t i = seen.size() + 1; i < lines.size(); ++i)
                seen.push_back({now, lines[i]});
        }
        return seen;
    }

    // Runs the loop until pred holds (checked after every handler) or the limit passes.
    bool run_until(const std::function<bool()>& pred, double limit_s = 15.0) {
        auto work = asio::make_work_guard(io);
        io.restart();
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(limit_s));
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Runs one coroutine to its end on the loop.
    void run_to_end(asio::awaitable<void> a) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        io.restart();
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        f.get();
    }

    void write(double ts, const std::string& sensor, double x, double y = 0.5, double temp = 20.0) {
        run_to_end(logger->write_point(kT0 + ts, sensor, x, y, temp));
    }
    // Writes the open window and waits until the writer thread has put it on disk.
    void flush() {
        run_to_end(logger->flush_now());
        settle();
    }
    // Waits until every row formatted so far is on disk (or lost to a full queue).
    void settle() { run_to_end(logger->written()); }

    asio::io_context io;
    TempDir dir;
    Runtime rt;
    std::unique_ptr<TabularLogger> logger;

  private:
    std::string mode_;

    asio::awaitable<void> feed(std::vector<Feed> feeds,
                               std::chrono::steady_clock::time_point start) {
        asio::steady_timer t(io);
        for (const auto& f : feeds) {
            t.expires_at(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(f.at_s)));
            co_await t.async_wait(asio::use_awaitable);
            co_await logger->write_point(kT0 + f.ts, f.sensor, f.x, f.x + 0.5, 20.0);
        }
    }
};

}  // namespace k418::test
