// Rows per second through the logger (readings, window, row formatted on
// the loop, appended and synced by its writer thread), beside a bare loop
// doing what one durable row needs: open, exclusive lock, size check, append,
// fsync, unlock, close. Rows of the same size in the same folder, each row
// synced on its own on both sides (the writer appends one row at a time, as
// rows come in normal running); rounds alternate, and the ratio is the
// median of the rounds. A second figure is the round trip of one row when
// the loop waits for it to be on disk before the next (the writer thread's
// hand-over included), against one bare row. Only rows found in the
// logger's files count: a row the queue dropped is missing, and the run
// fails.
//
//   tabular_logger_bench [rows per round] [rounds] [folder]
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/goal.hpp"
#include "recording/tabular_logger.hpp"
#include "state/runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Rows in the logger's files (every file under folder, header rows left out).
long long rows_on_disk(const fs::path& folder, const std::string& header) {
    long long n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        n += std::count(text.begin(), text.end(), '\n');
        if (text.starts_with(header)) --n;
    }
    return n;
}

// One round through the logger: three readings open and fill a window, the
// flush writes it, as the delayed flush would.
// Rows per second counted from the rows the round added to the files; a
// missing row ends the run.
double logger_round(k418::TabularLogger& logger, asio::io_context& io, int rows, double& ts,
                    const fs::path& folder, bool wait_each = false) {
    const long long before = rows_on_disk(folder, logger.header_row());
    auto round = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < rows; ++i) {
            ts += 10;  // whole seconds after a fraction: the timestamp text keeps its length
            // Full-precision values, as the simulated sensors give: every row
            // has the same length, so the bare loop's rows match it exactly.
            co_await logger.write_point(ts, "sensor1", 0.48086223698611225, -0.30479733428703376,
                                        24.099398593356188);
            co_await logger.write_point(ts + 0.2, "sensor2", 0.476138218248097, -0.2986431835033538,
                                        24.099397944742197);
            co_await logger.write_point(ts + 0.4, "sensor3", 0.48133416329969025,
                                        -0.30086237700064633, 24.09939785160789);
            co_await logger.flush_now();
            if (wait_each) co_await logger.written();
        }
        co_await logger.written();  // every row on disk, as the bare loop's
    };
    auto t0 = clock_type::now();
    auto done = asio::co_spawn(io, round(), asio::use_future);
    io.restart();
    io.run();  // the cancelled delayed flushes end with the round
    done.get();
    const double s = seconds_since(t0);
    const long long found = rows_on_disk(folder, logger.header_row()) - before;
    if (found != rows) {
        std::fprintf(stderr, "logger: %lld of %d rows found in its files, %lld missing\n", found,
                     rows, rows - found);
        std::exit(1);
    }
    return static_cast<double>(found) / s;
}

double bare_round(const fs::path& path, const std::string& row, int rows) {
    auto t0 = clock_type::now();
    for (int i = 0; i < rows; ++i) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat st {};
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 ||
            ::write(fd, row.data(), row.size()) != static_cast<ssize_t>(row.size())) {
            std::perror("bare loop");
            std::exit(1);
        }
        ::fsync(fd);
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    return rows / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    fs::path dir = argc > 3
                       ? fs::path(argv[3])
                       : fs::temp_directory_path() / ("k418-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    asio::io_context io;
    k418::Runtime rt(io.get_executor());
    rt.mode = "real";
    k418::TabularLogger logger(rt, (dir / "logger").string(), k418::TimeZone{7200},
                               {"sensor1", "sensor2", "sensor3"}, 10.0, 1.2, 0.3, {}, [rows] {
                                   k418::LoggerOptions o;
                                   o.batch_rows = 1;
                                   // A round's rows may all wait: the loop hands
                                   // them over faster than one sync per row.
                                   o.queue_rows = static_cast<std::size_t>(std::max(rows, 1));
                                   return o;
                               }());
    double ts = 1757678585.123456;
    const fs::path logger_dir = dir / "logger";

    // The bare loop writes rows exactly as long as the logger's.
    logger_round(logger, io, 1, ts, logger_dir);
    auto file = logger.resolve_filepath();
    std::size_t row_size = fs::file_size(file) - logger.header_row().size();
    std::string row(row_size - 2, '0');
    row += "\r\n";
    fs::path bare_file = dir / "bare.csv";

    // Alternating rounds: whatever else the disk is doing falls on both
    // sides alike. Compared on the median round and on total time.
    double logger_s = 0, bare_s = 0;
    std::vector<double> pair_ratios;
    for (int r = 0; r < rounds; ++r) {
        // Who goes first alternates too: a batch can pay for its predecessor's
        // journal work.
        double b = 0, l = 0;
        if (r % 2 == 0) {
            b = bare_round(bare_file, row, rows);
            l = logger_round(logger, io, rows, ts, logger_dir);
        } else {
            l = logger_round(logger, io, rows, ts, logger_dir);
            b = bare_round(bare_file, row, rows);
        }
        bare_s += rows / b;
        logger_s += rows / l;
        pair_ratios.push_back(l / b);
    }
    std::sort(pair_ratios.begin(), pair_ratios.end());
    // Round trip: the loop waits for each row before the next.
    std::vector<double> trip_ratios;
    for (int r = 0; r < rounds; ++r) {
        double l = logger_round(logger, io, rows / 4, ts, logger_dir, true);
        double b = bare_round(bare_file, row, rows / 4);
        trip_ratios.push_back(l / b);
    }
    std::sort(trip_ratios.begin(), trip_ratios.end());
    double total = double(rows) * rounds;
    std::printf("row size %zu bytes, %d rounds of %d rows each way, in %s\n", row_size, rounds,
                rows, dir.string().c_str());
    std::printf("logger: %.0f rows/s (%.3f ms/row)\n", total / logger_s, 1e3 * logger_s / total);
    std::printf("bare:   %.0f rows/s (%.3f ms/row)\n", total / bare_s, 1e3 * bare_s / total);
    const double median = pair_ratios[pair_ratios.size() / 2];
    std::printf("ratio logger/bare: %.3f median of %d rounds, %.3f overall, %.3f..%.3f range\n",
                median, rounds, bare_s / logger_s, pair_ratios.front(), pair_ratios.back());
    std::printf("round trip of one row waited for by the loop, logger/bare: %.3f median\n",
                trip_ratios[trip_ratios.size() / 2]);
    k418::bench::goal("logger/bare rows per second (median round)", median, false, 0.95);

    if (argc <= 3) fs::remove_all(dir);
    return 0;
}
