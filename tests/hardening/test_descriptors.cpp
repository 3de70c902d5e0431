// The real K418Monitor under a low descriptor limit (`ulimit -n`), with more
// pages than it has descriptors for: it raises its soft limit to the hard
// one, answers the connections past its cap with 503 instead of leaving them
// (and /healthz) unanswered, and goes on recording.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Soft and hard limits on open files of a process, from /proc.
std::pair<std::string, std::string> open_files_limits(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream in(line.substr(14));
        std::string soft, hard;
        in >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

std::size_t csv_lines(const fs::path& p) {
    std::ifstream f(p);
    std::size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
}

TEST(Descriptors, ThreeHundredStreamsUnderALimitOf256) {
    test::TempDir dir;
    test::write_text(dir / "config.yaml",
                     "mode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.2}\n"
                     "    serial: {sensors: []}\n"
                     "logging: {directory: ./log, skew_tol_s: 0.05, flush_margin_s: 0.05}\n");
    fs::create_directories(dir / "bin");
    test::write_text(dir / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    // The shell sets the limits, then becomes the program (same pid).
    test::Process proc("/bin/sh",
                       {"-c", "ulimit -S -n 128 && ulimit -H -n 256 && exec \"$0\" -c config.yaml",
                        (test::program_dir() / "K418Monitor").string()},
                       dir.path, {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}},
                       {"NO_AUTO_OPEN", "K418_CONFIG", "K418_SIM_DELAY_S", "K418_SIM_DELAY_MODE"});
    ASSERT_TRUE(
        test::wait_until([] { return test::http_get(8000, "/healthz", 1).status == 200; }, 30s))
        << proc.err();
    EXPECT_EQ(open_files_limits(proc.pid()), (std::pair<std::string, std::string>{"256", "256"}));
    const fs::path csv = dir / "log" / "data_inclinos_sim.csv";
    ASSERT_TRUE(test::wait_until([&] { return csv_lines(csv) > 2; }, 20s));

    // 300 pages open the stream and never read after the first bytes. They
    // come from six addresses: one address holds 64 connections at most.
    asio::io_context io;
    constexpr int kPages = 300;
    std::vector<std::unique_ptr<tcp::socket>> pages;
    std::vector<std::string> first(kPages);
    std::vector<bool> closed(kPages, false);
    const std::string request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";
    for (int i = 0; i < kPages; ++i) {
        auto s = std::make_unique<tcp::socket>(io, tcp::v4());
        s->bind({asio::ip::make_address("127.0.0." + std::to_string(2 + i % 6)), 0});
        s->connect({asio::ip::make_address("127.0.0.1"), 8000});
        asio::write(*s, asio::buffer(request));
        pages.push_back(std::move(s));
    }
    std::vector<std::array<char, 64>> bufs(kPages);
    for (int i = 0; i < kPages; ++i)
        asio::async_read(*pages[i], asio::buffer(bufs[i]), [&, i](auto ec, std::size_t n) {
            first[i].assign(bufs[i].data(), n);
            closed[i] = ec == asio::error::eof || ec == asio::error::connection_reset;
        });
    io.run_for(20s);
    int streaming = 0, refused = 0, dropped = 0, silent = 0;
    for (int i = 0; i < kPages; ++i) {
        if (first[i].rfind("HTTP/1.1 200", 0) == 0)
            ++streaming;
        else if (first[i].rfind("HTTP/1.1 503", 0) == 0)
            ++refused;
        else if (closed[i])
            ++dropped;  // past the cap while many were being refused
        else
            ++silent;
    }
    std::printf("%d streaming, %d answered 503, %d closed unanswered, %d silent\n", streaming,
                refused, dropped, silent);
    EXPECT_EQ(silent, 0) << "connections neither served nor answered";
    EXPECT_GT(refused, 0);
    EXPECT_LE(streaming, 256 - 64);
    EXPECT_GT(streaming, 100);

    // /healthz answers every probe, 503 while the cap is reached, once the
    // flood's own refusals are answered (16 at once by design: on a loaded
    // machine some may still wait for a worker when the pages have theirs).
    auto answered = [] {
        int s = test::http_get(8000, "/healthz", 5).status;
        return s == 200 || s == 503;
    };
    ASSERT_TRUE(test::wait_until(answered, 10s));
    for (int i = 0; i < 15; ++i) {
        auto r = test::http_get(8000, "/healthz", 5);
        EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << r.error;
    }
    // Recording goes on.
    std::size_t rows = csv_lines(csv);
    EXPECT_TRUE(test::wait_until([&] { return csv_lines(csv) > rows + 3; }, 20s));

    // Once the pages have gone, the server takes connections again.
    pages.clear();
    EXPECT_TRUE(
        test::wait_until([] { return test::http_get(8000, "/healthz", 2).status == 200; }, 20s));
    EXPECT_TRUE(proc.running());
}

}  // namespace
}  // namespace k418
