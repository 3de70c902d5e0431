// The history route's reading and thinning over a long recording at 1 s for
// three sensors, beside `grep -c` over the same bytes (the cost of reading
// the file once): a whole range and a one-day range, 2000 buckets.
// The file is generated in a temporary folder and removed at the end. The
// chunks are spread over a pool of as many threads as the program's HTTP
// workers on the cores this process may use.
// Usage: history_bench [days=365]
//        history_bench --read FILE [days=365]   (a fixture written before, from 2025-01-01)
//        history_bench --write FILE [days=365]  (only writes the fixture, for bench/page)
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/history.hpp"
#include "bench/goal.hpp"
#include "ground/platform.hpp"

namespace fs = std::filesystem;
using namespace k418::api;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Rows as the logger writes them, CR LF line ends, UTC offset written.
std::uint64_t generate(const fs::path& p, Date first, int days) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) {
        std::perror("fopen");
        std::exit(1);
    }
    std::string buf = "timestamp_iso";
    for (const char* s : {"sensor1", "sensor2", "sensor3"})
        buf += std::string(",") + s + "_X," + s + "_Y," + s + "_temperature";
    buf += "\r\n";
    std::vector<std::string> values;
    unsigned seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        char v[32];
        std::snprintf(v, sizeof v, i % 3 == 2 ? "%.2f" : "%.6f",
                      i % 3 == 2 ? 20 + (seed % 1000) / 100.0 : (seed % 200000) / 100000.0 - 1);
        values.emplace_back(v);
    }
    std::uint64_t bytes = 0;
    std::size_t k = 0;
    char ts[40];
    for (int d = 0; d < days; ++d) {
        Date day = Date::from_ordinal(first.ordinal() + d);
        std::string date = day.text();
        for (int s = 0; s < 86400; ++s) {
            std::snprintf(ts, sizeof ts, "%sT%02d:%02d:%02d+00:00", date.c_str(), s / 3600,
                          s / 60 % 60, s % 60);
            buf += ts;
            for (int c = 0; c < 9; ++c) {
                buf += ',';
                buf += values[k++ & 4095];
            }
            buf += "\r\n";
            if (buf.size() > (8u << 20)) {
                std::fwrite(buf.data(), 1, buf.size(), f);
                bytes += buf.size();
                buf.clear();
            }
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    bytes += buf.size();
    std::fclose(f);
    return bytes;
}

double grep_count(const std::string& pattern, const fs::path& file, long long& count) {
    auto t0 = Clock::now();
    std::string cmd = "grep -c '" + pattern + "' '" + file.string() + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) std::exit(1);
    char line[64] = {0};
    if (!std::fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
    count = std::atoll(line);
    return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--write") {
        int n = argc > 3 ? std::atoi(argv[3]) : 365;
        std::uint64_t bytes = generate(argv[2], Date{2025, 1, 1}, n < 1 ? 1 : n);
        std::printf("%s: %d days from 2025-01-01, %.2f GB\n", argv[2], n, bytes / 1e9);
        return 0;
    }
    const bool read = argc > 2 && std::string(argv[1]) == "--read";
    int days = argc > (read ? 3 : 1) ? std::atoi(argv[read ? 3 : 1]) : 365;
    if (days < 2) days = 2;
    fs::path dir = fs::temp_directory_path() / ("k418_history_bench_" + std::to_string(getpid()));
    fs::path file = dir / "data_inclinos_real.csv";
    Date first{2025, 1, 1};
    Date last = Date::from_ordinal(first.ordinal() + days - 1);
    Date mid = Date::from_ordinal(first.ordinal() + days / 2);

    if (read) {
        file = argv[2];
        std::printf("fixture: %s, %.2f GB\n", argv[2], fs::file_size(file) / 1e9);
    } else {
        fs::create_directories(dir);
        auto g0 = Clock::now();
        std::uint64_t bytes = generate(file, first, days);
        std::printf("fixture: %d days at 1 s, 3 sensors, %lld rows, %.2f GB, generated in %.1f s\n",
                    days, static_cast<long long>(days) * 86400, bytes / 1e9, seconds_since(g0));
    }
    // As the program sizes its HTTP workers.
    const unsigned cpus = k418::platform::usable_cpus();
    const unsigned workers = std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, 4u);
    boost::asio::thread_pool pool(workers);
    std::printf("%u usable cores, %u workers helping\n", cpus, workers);
    // Both readers meet a file in the page cache: one warm-up read.
    long long n = 0;
    grep_count("^", file, n);

    struct Run {
        const char* what;
        Date from, to;
        std::string pattern;
    } runs[] = {
        {"whole range", first, last, "^20"},
        {"one day", mid, mid, "^" + mid.text()},
    };
    std::printf("%-12s %12s %12s %12s %8s\n", "range", "history s", "grep -c s", "rows", "ratio");
    double whole_s = k418::bench::kMissing;
    for (const Run& r : runs) {
        auto t0 = Clock::now();
        HistoryOptions opt{r.from, r.to, 2000};
        opt.workers = k418::Workers{&pool, workers};
        HistoryAnswer a = history_of_files({file}, opt);
        double th = seconds_since(t0);
        if (!a.error.empty()) {
            std::fprintf(stderr, "error: %s\n", a.error.c_str());
            return 1;
        }
        long long count = 0;
        double tg = grep_count(r.pattern, file, count);
        std::printf("%-12s %12.3f %12.3f %12lld %8.2f   (answer %.1f kB)\n", r.what, th, tg, count,
                    th / tg, a.json.size() / 1e3);
        if (&r == &runs[0]) whole_s = th;
    }
    // The route's share of the page's goal (a year asked to last chart drawn
    // < 2 s, bench/page): the page's drawing comes on top of it.
    if (days >= 365)
        k418::bench::goal("history route over one year (the page's 2 s goal less its drawing)",
                          whole_s, true, 2.0, " s");
    if (!read) fs::remove_all(dir);
    return 0;
}
