// Export routes on a large recording, against baselines measured in the
// same run:
//  - /logs/csv for a two-day range of a 1 GB tabular file beside `grep -c`
//    of the same two days on the same file (throughput ratio);
//  - /csv/tail?n=50 on that file beside a 1 MB file (time ratio).
// The files are generated in /tmp and removed at the end.
// Usage: export_bench [size_mb=1024]
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/export.hpp"
#include "bench/goal.hpp"
#include "ground/platform.hpp"
#include "ground/timeutil.hpp"

namespace fs = std::filesystem;
using namespace k418;
using Clock = std::chrono::steady_clock;

namespace {

// Rows as the logger writes them: three sensors every 10 s, two UTC offsets
// over the year, CR LF line ends.
void generate(const fs::path& p, std::uint64_t bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) {
        std::perror("fopen");
        std::exit(1);
    }
    std::string buf = "timestamp_iso";
    for (const char* s : {"sensor1", "sensor2", "sensor3"})
        buf += std::string(",") + s + "_X," + s + "_Y," + s + "_temperature";
    buf += "\r\n";
    // A pool of value texts keeps the generation of a gigabyte short.
    std::vector<std::string> values;
    unsigned seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        char v[32];
        int n =
            std::snprintf(v, sizeof v, i % 3 == 2 ? "%.2f" : "%.4f",
                          i % 3 == 2 ? 20 + (seed % 1000) / 100.0 : (seed % 200000) / 1000.0 - 100);
        values.emplace_back(v, static_cast<std::size_t>(n));
    }
    std::uint64_t written = 0;
    double t = 1672531200.0;  // 2023-01-01T00:00:00Z
    std::size_t k = 0;
    while (written < bytes) {
        // Summer months at +02:00, the rest at +01:00.
        int month_guess = static_cast<int>(std::fmod((t - 1672531200.0) / 86400.0, 365.0) / 30.5);
        TimeZone tz{(month_guess >= 3 && month_guess < 10) ? 7200 : 3600};
        buf += iso_timestamp(t, tz);
        for (int i = 0; i < 9; ++i) {
            buf.push_back(',');
            buf += values[k++ % values.size()];
        }
        buf += "\r\n";
        k += 7;
        t += 10.0;
        if (buf.size() > (8u << 20)) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            written += buf.size();
            buf.clear();
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
}

http::Request request(std::vector<std::pair<std::string, std::string>> query) {
    http::Request r;
    r.query = std::move(query);
    return r;
}

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double median_tail_us(Runtime& rt, int calls) {
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
        auto req = request({{"n", "50"}, {"mode", "real"}});
        auto start = Clock::now();
        auto res = api::csv_tail(rt, req);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (res.result_int() != 200) std::exit(1);
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    fs::path base = fs::temp_directory_path() / ("k418-export-bench-" + std::to_string(::getpid()));
    fs::path big_dir = base / "big", small_dir = base / "small";
    fs::create_directories(big_dir);
    fs::create_directories(small_dir);
    fs::path big = big_dir / "data_inclinos_real.csv";
    std::printf("generating %llu MB and 1 MB tabular files in %s ...\n",
                static_cast<unsigned long long>(size_mb), base.c_str());
    generate(big, size_mb << 20);
    generate(small_dir / "data_inclinos_real.csv", 1u << 20);
    double mb = static_cast<double>(fs::file_size(big)) / (1 << 20);

    asio::io_context io(1);
    Runtime rt(io.get_executor());
    rt.mode = "real";
    rt.full_cfg = Doc{{"logging", {{"directory", big_dir.string()}}}};

    // Two days in the middle of the recording.
    const std::string d1 = "2024-03-14", d2 = "2024-03-15";
    std::size_t route_rows = 0;
    auto route = [&] {
        auto req = request({{"from", d1}, {"to", d2}});
        auto res = api::logs_csv(rt, req);
        if (res.head.result_int() != 200 || !res.body) {
            std::printf("logs_csv answered %d: %s\n", res.head.result_int(),
                        res.head.body().c_str());
            std::exit(1);
        }
        // The pieces as the route sends them, counted as they come.
        std::size_t lines = 0;
        for (std::string_view piece = res.body->next(); !piece.empty(); piece = res.body->next())
            lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        route_rows = lines - 1;
    };
    ::setenv("LC_ALL", "C", 1);  // grep at its fastest: no multibyte decoding
    std::string grep_count;
    auto grep = [&] {
        auto r =
            platform::run_capture({"grep", "-c", "-e", "^" + d1, "-e", "^" + d2, big.string()});
        grep_count = r.out;
    };
    route();  // both read the file once from disk into the page cache
    grep();
    double t_route = best_of(3, route);
    double t_grep = best_of(3, grep);
    while (!grep_count.empty() && grep_count.back() == '\n') grep_count.pop_back();
    std::printf("\n/logs/csv %s..%s on %.0f MB: %zu rows\n", d1.c_str(), d2.c_str(), mb,
                route_rows);
    std::printf("  route        %8.1f ms  %7.0f MB/s\n", t_route * 1e3, mb / t_route);
    std::printf("  grep -c      %8.1f ms  %7.0f MB/s  (%s rows)\n", t_grep * 1e3, mb / t_grep,
                grep_count.c_str());
    k418::bench::goal("throughput route/grep", k418::bench::ratio_of(t_grep, t_route), false, 1.5);

    double tail_big = median_tail_us(rt, 2000);
    rt.full_cfg = Doc{{"logging", {{"directory", small_dir.string()}}}};
    double tail_small = median_tail_us(rt, 2000);
    std::printf("\n/csv/tail?n=50 (median of 2000 calls)\n");
    std::printf("  %.0f MB file  %8.1f us\n", mb, tail_big);
    std::printf("  1 MB file     %8.1f us\n", tail_small);
    k418::bench::goal("tail time big/small", k418::bench::ratio_of(tail_big, tail_small), true,
                      1.5);

    fs::remove_all(base);
    return 0;
}
