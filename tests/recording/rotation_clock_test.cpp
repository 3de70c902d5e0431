// Another set of columns never writes under a wrong header: the old file is
// renamed aside with the date and time of the change, and a new one begins.
// A step of the wall clock either way loses no row: windows are timed on the
// monotonic clock, rows are stamped with the wall clock (injected here).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "recording/layout.hpp"
#include "recording/locked_append.hpp"
#include "tests/recording/logger_fixture.hpp"

namespace k418::test {
namespace {

// A wall clock the test sets by hand.
struct HandClock {
    std::atomic<double> now{kT0};
    LoggerOptions options() {
        LoggerOptions o = LoggerFixture::quick_retries();
        o.wall = [this] { return now.load(); };
        o.clock_step_s = 1e12;  // the hand clock stands still while the monotonic one runs
        return o;
    }
};

std::vector<std::string> csv_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

const std::string kHeaderAB = "timestamp_iso,a_X,a_Y,a_temperature,b_X,b_Y,b_temperature\r\n";
const std::string kHeaderAC = "timestamp_iso,a_X,a_Y,a_temperature,c_X,c_Y,c_temperature\r\n";

TEST(LoggerRotation, NameOfRenamedFile) {
    // kT0 is 2025-09-12T12:03:05Z.
    EXPECT_EQ(RecordingLayout::rotated_path("/x/data_inclinos_sim.csv", kT0 + 0.9, 0),
              "/x/data_inclinos_sim_2025-09-12T120305Z.csv");
    EXPECT_EQ(RecordingLayout::rotated_path("data_inclinos_real.csv", kT0, 2),
              "data_inclinos_real_2025-09-12T120305Z_2.csv");
}

// A change of the sensor set (a mode switch to other names, an edit): the
// file keeps its rows under its true header under a dated name. Changing
// back within the same second takes the next free name.
TEST(LoggerRotation, SensorSetChangeRenamesFileAndStartsNewHeader) {
    HandClock clock;
    LoggerFixture fx(Settings{}, {"a", "b"}, clock.options());
    fx.write(0, "a", 1);
    fx.flush();

    clock.now = kT0 + 100;
    fx.logger->set_sensors({"a", "b"});  // the same set: nothing changes
    fx.write(10, "a", 2);
    fx.flush();
    ASSERT_EQ(csv_names(fx.dir / "log"), std::vector<std::string>{"data_inclinos_real.csv"});

    testing::internal::CaptureStdout();
    fx.logger->set_sensors({"a", "c"});
    fx.write(20, "c", 3);
    fx.flush();
    fx.logger->set_sensors({"a", "b"});
    fx.write(30, "b", 4);
    fx.flush();
    std::string out = testing::internal::GetCapturedStdout();

    const fs::path first = RecordingLayout::rotated_path(fx.file(), kT0 + 100, 0);
    const fs::path second = RecordingLayout::rotated_path(fx.file(), kT0 + 100, 1);
    EXPECT_EQ(read_text(first), kHeaderAB +
                                    "2025-09-12T14:03:05+02:00,1.0,0.5,20.0,-999,-999,-999\r\n"
                                    "2025-09-12T14:03:15+02:00,2.0,0.5,20.0,-999,-999,-999\r\n");
    EXPECT_EQ(read_text(second),
              kHeaderAC + "2025-09-12T14:03:25+02:00,-999,-999,-999,3.0,0.5,20.0\r\n");
    EXPECT_EQ(read_text(fx.file()),
              kHeaderAB + "2025-09-12T14:03:35+02:00,-999,-999,-999,4.0,0.5,20.0\r\n");
    EXPECT_EQ(csv_names(fx.dir / "log").size(), 3u);
    EXPECT_NE(out.find("[tablog] columns changed: '" + fx.file().string() + "' kept as '" +
                       first.string() + "', a new file begins with the new header\n"),
              std::string::npos)
        << out;
}

// A start whose columns differ from the existing file's header; a start
// with the same columns appends.
TEST(LoggerRotation, StartWithOtherHeaderRenamesExistingFile) {
    HandClock clock;
    TempDir outer;
    const std::string old =
        "timestamp_iso,x_X,x_Y,x_temperature\r\n"
        "2025-09-12T13:00:00+02:00,1.0,2.0,3.0\r\n";
    const fs::path file = outer / "log" / "data_inclinos_real.csv";
    fs::create_directories(outer / "log");
    write_text(file, old);
    clock.now = kT0 + 7;
    {
        asio::io_context io;
        Runtime rt(io.get_executor());
        rt.mode = "real";
        TabularLogger lg(rt, (outer / "log").string(), kPlus2, {"a", "b"}, 5, 0.2, 0.1, {},
                         clock.options());
        clock.now = kT0 + 50;  // the change dates from the start, not from the first row
        auto run = [&](asio::awaitable<void> a) {
            auto f = asio::co_spawn(io, std::move(a), asio::use_future);
            io.restart();
            while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
            f.get();
        };
        run(lg.write_point(kT0, "a", 1, 0.5, 20));
        run(lg.flush_now());
        run(lg.written());
    }
    EXPECT_EQ(read_text(RecordingLayout::rotated_path(file, kT0 + 7, 0)), old);
    const std::string row = "2025-09-12T14:03:05+02:00,1.0,0.5,20.0,-999,-999,-999\r\n";
    EXPECT_EQ(read_text(file), kHeaderAB + row);

    LoggerFixture again(Settings{}, {"a", "b"}, clock.options());
    fs::remove_all(again.dir / "log");
    fs::copy(outer / "log", again.dir / "log");
    again.write(0, "a", 1);
    again.flush();
    EXPECT_EQ(read_text(again.file()), kHeaderAB + row + row);
    EXPECT_EQ(csv_names(again.dir / "log").size(), 2u);
}

// Readings every 0.3 s on a wall clock that jumps an hour forward between
// two readings of one window, then two hours back: a row for every instant,
// every sensor in it, stamped with the wall clock of its first reading.
TEST(LoggerClock, WallClockStepsLoseNoRow) {
    std::atomic<double> offset{0};
    const auto start = std::chrono::steady_clock::now();
    auto wall = [&] {
        return kT0 +
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() +
               offset.load();
    };
    LoggerOptions opts = LoggerFixture::quick_retries();
    opts.wall = wall;
    // Instants 300 ms apart and windows of 70 ms: a feed that is late by up to
    // 230 ms (a loaded machine, sanitizers) still gives one window per instant.
    LoggerFixture fx(Settings{0.3, 0.05, 0.02, "real"}, {"a", "b"}, opts);

    constexpr int kRows = 30;
    std::vector<double> stamps;
    auto feed = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(fx.io);
        for (int i = 0; i < kRows; ++i) {
            t.expires_at(start + std::chrono::milliseconds(300 * i));
            co_await t.async_wait(asio::use_awaitable);
            double ta = wall();
            stamps.push_back(ta);
            co_await fx.logger->write_point(ta, "a", i, 0, 0);
            if (i == 10) offset = offset + 3600;  // forward, inside the window
            co_await fx.logger->write_point(wall(), "b", i, 0, 0);
            if (i == 20) offset = offset - 7200;  // back, between windows
        }
    };
    testing::internal::CaptureStdout();
    asio::co_spawn(fx.io, feed(), asio::detached);
    auto seen = fx.run({}, kRows, 40.0);
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows)) << out;
    for (int i = 0; i < kRows; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const std::string& line = seen[i].line;
        EXPECT_EQ(line.substr(0, line.find(',')), iso_timestamp(stamps[i], kPlus2));
        EXPECT_EQ(line.find("-999"), std::string::npos) << line;
    }
    EXPECT_NE(out.find("[tablog] wall clock stepped forward by 3600.0 s"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[tablog] wall clock stepped back by 7200.0 s"), std::string::npos) << out;
}

}  // namespace
}  // namespace k418::test
