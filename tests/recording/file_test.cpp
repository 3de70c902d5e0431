// What lands in the CSV files: the exact bytes, the value and timestamp
// texts, the file of the mode in force, a header whenever the file starts
// anew, and write failures that lose one row and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "tests/recording/logger_fixture.hpp"
#include "text/text.hpp"

namespace k418::test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(LoggerFile, HeaderAndRowsByteForByte) {
    LoggerFixture fx(Settings{}, {"s1", "odd,name", "q\"x"});
    fx.write(0.123456, "s1", 25.0, -0.5, kNaN);
    fx.write(0.2, "q\"x", 0.0001, 1e-05, 1.5e16);
    fx.flush();
    fx.write(1.0, "s1", 1e15, 1e16, -0.0);
    fx.write(1.1, "elsewhere", 7, 7, 7);  // opens nothing new and shows nowhere
    fx.flush();
    EXPECT_EQ(
        read_text(fx.file()),
        "timestamp_iso,s1_X,s1_Y,s1_temperature,\"odd,name_X\",\"odd,name_Y\","
        "\"odd,name_temperature\",\"q\"\"x_X\",\"q\"\"x_Y\",\"q\"\"x_temperature\"\r\n"
        "2025-09-12T14:03:05.123456+02:00,25.0,-0.5,nan,-999,-999,-999,0.0001,1e-05,1.5e+16\r\n"
        "2025-09-12T14:03:06+02:00,1000000000000000.0,1e+16,-0.0,-999,-999,-999,-999,-999,"
        "-999\r\n");
}

TEST(LoggerFile, ValueText) {
    const std::pair<double, const char*> cases[] = {
        {25.0, "25.0"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e16, "1.5e+16"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {-0.5, "-0.5"},
        {kNaN, "nan"},
        {-kNaN, "nan"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {-2.5e-7, "-2.5e-07"},
        {1.5e-300, "1.5e-300"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(csv_value_text(v), text) << text;
}

TEST(LoggerFile, TimestampText) {
    const struct {
        double t;
        int offset_s;
        const char* text;
    } cases[] = {
        {kT0, 7200, "2025-09-12T14:03:05+02:00"},
        {kT0 + 0.5, 0, "2025-09-12T12:03:05.500000+00:00"},
        {kT0 + 0.0000004, 7200, "2025-09-12T14:03:05+02:00"},  // rounds to a whole second
        {kT0 + 0.9999996, 7200, "2025-09-12T14:03:06+02:00"},
        {kT0 + 0.000001, 7200, "2025-09-12T14:03:05.000001+02:00"},
        {kT0, -12600, "2025-09-12T08:33:05-03:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_timestamp(c.t, TimeZone{c.offset_s}), c.text);
}

TEST(LoggerFile, CsvFieldQuoting) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},     {"a,b", "\"a,b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"cr\rx", "\"cr\rx\""}, {"lf\nx", "\"lf\nx\""}, {"semi;colon", "semi;colon"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csv_field(in), out);
}

// The mode is read when the row is written: the file and the tolerance of the
// new mode apply to a window opened before the switch.
// A window belongs to the mode it began in: readings of the old mode never
// reach the new mode's file, whenever their row is written.
TEST(LoggerFile, WindowGoesToTheFileOfTheModeItBeganIn) {
    ::setenv("K418_SIM_DELAY_S", "1", 1);
    LoggerFixture fx(Settings{});
    fx.write(0, "a", 1);
    fx.write(0.8, "b", 2);  // beyond the real tolerance of 0.3 s, within the sim one of 1.3 s
    {
        std::unique_lock lk(fx.rt.guard);
        fx.rt.mode = "sim";
    }
    fx.flush();
    EXPECT_FALSE(fs::exists(fx.file("sim")));
    auto lines = lines_of(read_text(fx.file("real")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "2025-09-12T14:03:05+02:00,1.0,0.5,20.0,2.0,0.5,20.0");
    // the next window, begun after the switch, goes to the new mode's file
    fx.write(10, "a", 3);
    fx.flush();
    lines = lines_of(read_text(fx.file("sim")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 25), "2025-09-12T14:03:15+02:00");
}

TEST(LoggerFile, DeletedOrEmptiedFileGetsItsHeaderAgain) {
    LoggerFixture fx(Settings{}, {"a"});
    const std::string header = "timestamp_iso,a_X,a_Y,a_temperature\r\n";
    fx.write(0, "a", 1);
    fx.flush();
    ASSERT_EQ(read_text(fx.file()), header + "2025-09-12T14:03:05+02:00,1.0,0.5,20.0\r\n");

    fs::remove(fx.file());
    fx.write(10, "a", 2);
    fx.flush();
    EXPECT_EQ(read_text(fx.file()), header + "2025-09-12T14:03:15+02:00,2.0,0.5,20.0\r\n");

    write_text(fx.file(), "");
    fx.write(20, "a", 3);
    fx.flush();
    fx.write(30, "a", 4);
    fx.flush();
    EXPECT_EQ(read_text(fx.file()), header +
                                        "2025-09-12T14:03:25+02:00,3.0,0.5,20.0\r\n"
                                        "2025-09-12T14:03:35+02:00,4.0,0.5,20.0\r\n");
}

// The folder is replaced by a regular file (chmod would not stop root): the
// rows wait with one message however often the writer retries, and once the
// way is clear they are written in order, folder and header included.
TEST(LoggerFile, UnwritableFolderKeepsRowsWaiting) {
    ::unsetenv("K418_SIM_DELAY_S");
    LoggerFixture fx(Settings{});
    fs::remove_all(fx.dir / "log");
    write_text(fx.dir / "log", "in the way");

    testing::internal::CaptureStdout();
    fx.write(0, "a", 1);
    fx.run_to_end(fx.logger->flush_now());
    fx.write(10, "a", 2);
    fx.run_to_end(fx.logger->flush_now());
    // Several retries later: still held up, both rows waiting.
    ASSERT_TRUE(fx.run_until([&] {
        auto s = fx.logger->recording();
        return s.held_up && s.rows_queued == 2 && s.seq > 6;
    }));
    auto held = fx.logger->recording();
    EXPECT_EQ(held.reason, "Not a directory: '" + fx.file().string() + "'");
    EXPECT_EQ(held.rows_written, 0u);
    EXPECT_TRUE(held.held_up_since.has_value());

    fs::remove(fx.dir / "log");
    fx.settle();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "[tablog] write error: Not a directory: '" + fx.file().string() + "'\n");
    EXPECT_EQ(out.find("[tablog] write error", 1), std::string::npos) << out;
    EXPECT_NE(out.find("[tablog] recording resumed after"), std::string::npos) << out;
    EXPECT_EQ(read_text(fx.file()),
              "timestamp_iso,a_X,a_Y,a_temperature,b_X,b_Y,b_temperature\r\n"
              "2025-09-12T14:03:05+02:00,1.0,0.5,20.0,-999,-999,-999\r\n"
              "2025-09-12T14:03:15+02:00,2.0,0.5,20.0,-999,-999,-999\r\n");
    auto after = fx.logger->recording();
    EXPECT_FALSE(after.held_up);
    EXPECT_EQ(after.rows_written, 2u);
    EXPECT_EQ(after.rows_queued, 0u);
}

// A logging folder that cannot be made yet (a drive not mounted: here a
// regular file where a folder of its path should be) does not stop the
// logger: its rows wait, and land once the folder can be made.
TEST(LoggerFile, MissingFolderHoldsRowsUntilItCanBeMade) {
    ::unsetenv("K418_SIM_DELAY_S");
    TempDir dir;
    write_text(dir / "drive", "not mounted");
    asio::io_context io;
    Runtime rt(io.get_executor());
    rt.mode = "real";
    std::unique_ptr<TabularLogger> logger;
    testing::internal::CaptureStdout();
    ASSERT_NO_THROW(logger = std::make_unique<TabularLogger>(
                        rt, (dir / "drive" / "log").string(), kPlus2, std::vector<std::string>{"a"},
                        5.0, 0.2, 0.1, std::map<std::string, std::string>{},
                        LoggerFixture::quick_retries()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[tablog] WARNING: cannot create the logging folder"), std::string::npos)
        << out;
    auto run = [&](asio::awaitable<void> a) {
        auto f = asio::co_spawn(io, std::move(a), asio::use_future);
        io.restart();
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        f.get();
    };
    auto run_until = [&](const std::function<bool()>& pred) {
        auto work = asio::make_work_guard(io);
        io.restart();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!pred() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(20));
        return pred();
    };
    for (int i = 0; i < 2; ++i) {
        run(logger->write_point(kT0 + 10.0 * i, "a", 1.0 + i, 0.5, 20.0));
        run(logger->flush_now());
    }
    ASSERT_TRUE(run_until([&] {
        auto s = logger->recording();
        return s.held_up && s.rows_queued == 2;
    }));
    EXPECT_NE(logger->recording().reason.find("Not a directory"), std::string::npos)
        << logger->recording().reason;

    fs::remove(dir / "drive");
    ASSERT_TRUE(run_until([&] { return logger->recording().rows_written == 2; }));
    EXPECT_EQ(read_text(dir / "drive" / "log" / "data_inclinos_real.csv"),
              "timestamp_iso,a_X,a_Y,a_temperature\r\n"
              "2025-09-12T14:03:05+02:00,1.0,0.5,20.0\r\n"
              "2025-09-12T14:03:15+02:00,2.0,0.5,20.0\r\n");
}

// A file cut inside its last line (a power cut): the next row begins a line
// of its own, and the cut line stays as it was.
TEST(LoggerFile, CutLastLineIsEndedBeforeTheNextRow) {
    const std::string header = "timestamp_iso,a_X,a_Y,a_temperature";
    const std::string row = "2025-09-12T14:03:05+02:00,1.0,0.5,20.0";
    struct Case {
        const char* name;
        std::string before;  // the file's bytes before the logger's first row
    } cases[] = {
        {"row cut short", header + "\r\n2025-09-12T14:02:55+02:00,7.0,0."},
        {"header without line end", header},
        {"whole rows, nothing to end", header + "\r\n" + row + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerFixture fx(Settings{}, {"a"});
        fs::create_directories(fx.dir / "log");
        write_text(fx.file(), c.before);
        fx.write(0, "a", 1);
        fx.flush();
        std::string want = c.before;
        if (want.back() != '\n') want += "\r\n";
        EXPECT_EQ(read_text(fx.file()), want + row + "\r\n");
    }
}

// The polite stop: the open window is written, no reading is taken after
// it, and rows that wait for the file get until the bound.
TEST(LoggerFile, CloseWritesTheOpenWindowAndLaterReadingsAreNotTaken) {
    LoggerFixture fx(Settings{}, {"a"});
    fx.write(0, "a", 1);
    CloseReport r;
    fx.run_to_end([&]() -> asio::awaitable<void> { r = co_await fx.logger->close(30); }());
    EXPECT_TRUE(r.unwritten.empty());
    EXPECT_EQ(r.rows_written, 1u);
    fx.write(10, "a", 2);
    fx.run_to_end(fx.logger->flush_now());
    auto lines = lines_of(read_text(fx.file()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "2025-09-12T14:03:05+02:00,1.0,0.5,20.0");
}

TEST(LoggerFile, DestroyedLoggerDropsItsPendingWindow) {
    LoggerFixture fx(with_short_windows());
    fx.write(0, "a", 1);
    fx.logger.reset();
    fx.io.restart();
    fx.io.run();
    EXPECT_FALSE(fs::exists(fx.file()));
}

#ifndef _WIN32
// Another writer holding the advisory lock keeps the rows back, in order,
// while the loop goes on; they land once it lets go.
TEST(LoggerFile, RowsWaitForAnotherWritersLock) {
    LoggerFixture fx(Settings{}, {"a"});
    fx.write(0, "a", 1);
    fx.flush();
    int fd = ::open(fx.file().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    for (int i = 1; i <= 3; ++i) {
        fx.write(10.0 * i, "a", 1 + i);
        fx.run_to_end(fx.logger->flush_now());  // returns at once: the loop never waits
    }
    ASSERT_TRUE(fx.run_until([&] {
        auto s = fx.logger->recording();
        return s.held_up && s.rows_queued == 3;
    }));
    EXPECT_EQ(fx.logger->recording().reason,
              "file locked by another program: '" + fx.file().string() + "'");
    EXPECT_EQ(lines_of(read_text(fx.file())).size(), 2u);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fx.settle();
    auto lines = lines_of(read_text(fx.file()));
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(lines[1 + i], iso_timestamp(kT0 + 10.0 * i, kPlus2) + "," +
                                    csv_value_text(1.0 + i) + ",0.5,20.0");
    EXPECT_FALSE(fx.logger->recording().held_up);
}

// No free descriptor (a process full of connections): rows keep going into
// the file already open, and a row for another file takes the descriptor
// its writer frees.
TEST(LoggerFile, RowsNeedNoFreeDescriptor) {
    LoggerFixture fx(Settings{}, {"a"});
    fx.write(0, "a", 1);
    fx.flush();

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hog;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    fx.write(10, "a", 2);
    fx.flush();
    {
        std::unique_lock lk(fx.rt.guard);
        fx.rt.mode = "sim";
    }
    fx.write(20, "a", 3);
    fx.flush();
    auto s = fx.logger->recording();
    for (int fd : hog) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(s.held_up) << s.reason;
    EXPECT_EQ(s.rows_written, 3u);
    EXPECT_EQ(lines_of(read_text(fx.file("real"))).size(), 3u);
    EXPECT_EQ(lines_of(read_text(fx.file("sim"))).size(), 2u);
}

// Only what overflows the queue is lost, and the count is told.
TEST(LoggerFile, QueueOverflowLosesOnlyTheOverflow) {
    LoggerOptions opts = LoggerFixture::quick_retries();
    opts.queue_rows = 3;
    LoggerFixture fx(Settings{}, {"a"}, opts);
    fx.write(0, "a", 0);
    fx.flush();
    int fd = ::open(fx.file().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 5; ++i) {
        fx.write(10.0 * i, "a", i);
        fx.run_to_end(fx.logger->flush_now());
    }
    ASSERT_TRUE(fx.run_until([&] { return fx.logger->recording().rows_dropped == 2; }));
    EXPECT_EQ(fx.logger->recording().rows_queued, 3u);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fx.settle();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[tablog] recording queue full (3 rows): new rows are lost until the file "
                       "can be written\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[tablog] 2 rows lost while recording was held up (queue full at 3 rows)\n"),
              std::string::npos)
        << out;
    auto lines = lines_of(read_text(fx.file()));
    ASSERT_EQ(lines.size(), 5u);  // header, row 0, rows 1-3; rows 4 and 5 were the overflow
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(lines[1 + i].substr(0, lines[1 + i].find(',')),
                  iso_timestamp(kT0 + 10.0 * i, kPlus2));
    auto s = fx.logger->recording();
    EXPECT_EQ(s.rows_written, 4u);
    EXPECT_EQ(s.rows_dropped, 2u);
}

// A file held by another program at the stop: released within the bound,
// every row lands; held past it, the rows left are handed back, in order,
// and none is written afterwards.
TEST(LoggerFile, CloseWaitsForAHeldFileUpToTheBound) {
    for (bool released : {true, false}) {
        SCOPED_TRACE(released ? "released within the bound" : "held past the bound");
        LoggerFixture fx(Settings{}, {"a"});
        fx.write(0, "a", 0);
        fx.flush();
        int fd = ::open(fx.file().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        for (int i = 1; i <= 2; ++i) {
            fx.write(10.0 * i, "a", i);
            fx.run_to_end(fx.logger->flush_now());
        }
        fx.write(30, "a", 3);  // the open window
        ASSERT_TRUE(fx.run_until([&] { return fx.logger->recording().held_up; }));
        std::optional<CloseReport> r;
        asio::co_spawn(
            fx.io,
            [&]() -> asio::awaitable<void> { r = co_await fx.logger->close(released ? 30 : 0.2); },
            asio::detached);
        if (released) {
            ASSERT_TRUE(fx.run_until([&] { return fx.logger->recording().rows_queued == 3; }));
            ::flock(fd, LOCK_UN);
        }
        ASSERT_TRUE(fx.run_until([&] { return r.has_value(); }));
        ::flock(fd, LOCK_UN);
        ::close(fd);
        auto lines = lines_of(read_text(fx.file()));
        if (released) {
            EXPECT_TRUE(r->unwritten.empty());
            EXPECT_EQ(r->rows_written, 4u);
            EXPECT_EQ(lines.size(), 5u);
        } else {
            ASSERT_EQ(r->unwritten.size(), 3u);
            for (int i = 1; i <= 3; ++i)
                EXPECT_EQ(r->unwritten[static_cast<std::size_t>(i - 1)].substr(0, 25),
                          iso_timestamp(kT0 + 10.0 * i, kPlus2));
            EXPECT_EQ(r->reason, "file locked by another program: '" + fx.file().string() + "'");
            EXPECT_EQ(r->file, fx.file().string());
            fx.run_until([] { return false; }, 0.2);  // a writer still running would write now
            EXPECT_EQ(lines_of(read_text(fx.file())).size(), 2u);
        }
    }
}
#endif

}  // namespace
}  // namespace k418::test
