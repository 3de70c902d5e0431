// Rows per second through the logger's flush, beside a bare
// open-append-fsync-close loop writing rows of the same size to the same
// folder, in the same run.
//
//   tabular_logger_bench [rows per round] [rounds] [folder]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/runtime.hpp"
#include "recording/tabular_logger.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// One round through the logger: three readings open and fill a window, the
// flush writes it, as the delayed flush would.
double logger_round(k418::TabularLogger& logger, asio::io_context& io, int rows, double& ts) {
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
        }
    };
    auto t0 = clock_type::now();
    auto done = asio::co_spawn(io, round(), asio::use_future);
    io.restart();
    io.run();  // the cancelled delayed flushes end with the round
    done.get();
    return rows / seconds_since(t0);
}

double bare_round(const fs::path& path, const std::string& row, int rows) {
    auto t0 = clock_type::now();
    for (int i = 0; i < rows; ++i) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::write(fd, row.data(), row.size()) != static_cast<ssize_t>(row.size())) {
            std::perror("bare loop");
            std::exit(1);
        }
        ::fsync(fd);
        ::close(fd);
    }
    return rows / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
    fs::path dir = argc > 3
                       ? fs::path(argv[3])
                       : fs::temp_directory_path() / ("k418-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);

    asio::io_context io;
    k418::Runtime rt(io.get_executor());
    rt.mode = "real";
    k418::TabularLogger logger(rt, (dir / "logger").string(), k418::TimeZone{7200},
                               {"sensor1", "sensor2", "sensor3"}, 10.0, 1.2, 0.3);
    double ts = 1757678585.123456;

    // The bare loop writes rows exactly as long as the logger's.
    logger_round(logger, io, 1, ts);
    auto file = logger.resolve_filepath();
    std::size_t row_size = fs::file_size(file) - logger.header_row().size();
    std::string row(row_size - 2, '0');
    row += "\r\n";
    fs::path bare_file = dir / "bare.csv";

    // Short alternating batches: whatever else the disk is doing falls on
    // both sides alike. Compared on total time and on the median pair.
    double logger_s = 0, bare_s = 0;
    std::vector<double> pair_ratios;
    for (int r = 0; r < rounds; ++r) {
        // Who goes first alternates too: a batch can pay for its predecessor's
        // journal work.
        double b = 0, l = 0;
        if (r % 2 == 0) {
            b = bare_round(bare_file, row, rows);
            l = logger_round(logger, io, rows, ts);
        } else {
            l = logger_round(logger, io, rows, ts);
            b = bare_round(bare_file, row, rows);
        }
        bare_s += rows / b;
        logger_s += rows / l;
        pair_ratios.push_back(l / b);
    }
    std::sort(pair_ratios.begin(), pair_ratios.end());
    double total = double(rows) * rounds;
    std::printf("row size %zu bytes, %d rounds of %d rows each way, in %s\n", row_size, rounds,
                rows, dir.string().c_str());
    std::printf("logger: %.0f rows/s (%.3f ms/row)\n", total / logger_s, 1e3 * logger_s / total);
    std::printf("bare:   %.0f rows/s (%.3f ms/row)\n", total / bare_s, 1e3 * bare_s / total);
    std::printf(
        "ratio logger/bare: %.3f overall, %.3f median round, %.3f..%.3f range (goal >= 0.9)\n",
        bare_s / logger_s, pair_ratios[pair_ratios.size() / 2], pair_ratios.front(),
        pair_ratios.back());

    if (argc <= 3) fs::remove_all(dir);
    return 0;
}
