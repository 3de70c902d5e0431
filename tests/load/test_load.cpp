// Load on loopback, bounded in time: many clients on /status and /healthz
// while pages stream; and many slow-header connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Monitor : test::Monitor {
    // The comma operator runs raise_fd_limit() while the base's arguments are evaluated, so the
    // limit is in place before the base constructor's body starts. Called from this constructor's
    // own body, it would come too late for anything the base had started.
    explicit Monitor(const test::TempDir& dir) : test::Monitor(dir, (raise_fd_limit(), kConfig)) {}
    static void raise_fd_limit() {
        // This process needs the room as well: the slow-header test holds 500 client sockets here
        // at once. If the call is refused, the previous limits stay.
        rlimit rl{8192, 8192};
        setrlimit(RLIMIT_NOFILE, &rl);  // inherited by the monitor
    }
    static constexpr const char* kConfig =
        "mode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.1}\n    serial: {sensors: []}\n"
        "logging: {directory: ./log}\n";
};

// Runs wrk against host and returns its report.
std::string wrk(int conns, int secs, const std::string& host, const std::string& path) {
    test::TempDir d;
    test::Process p("/usr/bin/wrk",
                    {"-t2", "-c" + std::to_string(conns), "-d" + std::to_string(secs) + "s",
                     "--timeout", "60s", "http://" + host + ":8000" + path},
                    d.path);
    p.wait(std::chrono::seconds(secs + 30));
    return p.out();
}

// Addresses of this machine besides 127.0.0.1, so that the clients of a load
// come from several addresses as on a site (a connection to a local address
// comes from it): an address holds 64 connections at most. Only in a
// network namespace of the test's own; empty where it cannot add them.
std::vector<std::string> client_addresses(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string a = "10.77.0." + std::to_string(2 + i);
        if (std::system(("ip addr add " + a + "/32 dev lo 2>/dev/null").c_str()) != 0) return {};
        out.push_back(a);
    }
    return out;
}

TEST(Load, ManyClientsWhileStreamsGetEveryPoint) {
    if (!fs::exists("/usr/bin/wrk")) GTEST_SKIP() << "wrk is not installed";
    const auto clients = client_addresses(8);
    if (clients.empty()) GTEST_SKIP() << "needs a network namespace of its own";
    test::TempDir dir;
    Monitor m(dir);
    ASSERT_TRUE(m.ready);
    std::vector<std::unique_ptr<test::SseClient>> streams;
    for (int i = 0; i < 50; ++i) streams.push_back(std::make_unique<test::SseClient>(8000));

    // 480 clients: 60 from each address, half on /status, half on /healthz.
    std::vector<std::string> reports(clients.size());
    std::vector<std::thread> loads;
    for (std::size_t i = 0; i < clients.size(); ++i)
        loads.emplace_back(
            [&, i] { reports[i] = wrk(60, 20, clients[i], i % 2 ? "/healthz" : "/status"); });
    // Every stream follows every sensor's points without a gap meanwhile.
    std::vector<test::StreamPoints> seen(streams.size());
    auto end = std::chrono::steady_clock::now() + 22s;
    while (std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < streams.size(); ++i) {
            while (auto e = streams[i]->next(0ms)) {
                if (e->event != "point") continue;
                Json p = Json::parse(e->data);
                seen[i][p["sensor"]].push_back(p["ts"]);
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    for (auto& t : loads) t.join();
    for (const auto& report : reports) {
        SCOPED_TRACE(report);
        EXPECT_NE(report.find("requests in"), std::string::npos);
        EXPECT_EQ(report.find("Non-2xx"), std::string::npos);
        EXPECT_EQ(report.find("Socket errors"), std::string::npos);
    }
    // Every stream got the same points of every sensor: none lost one.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].size(), 3u) << "stream " << i;
        for (auto& [name, ts] : seen[i]) EXPECT_GT(ts.size(), 20u) << name;
    }
    std::string why;
    EXPECT_TRUE(test::same_points(seen, why)) << why;
}

TEST(Load, SlowHeaderConnectionsAreDroppedAndHealthStaysServed) {
    test::TempDir dir;
    Monitor m(dir);
    ASSERT_TRUE(m.ready);
    boost::asio::io_context io;
    // From one address: it holds 64 connections at most, and the others'
    // probes (from 127.0.0.1) are served all the same.
    std::vector<boost::asio::ip::tcp::socket> slow;
    for (int i = 0; i < 500; ++i) {
        slow.emplace_back(io, boost::asio::ip::tcp::v4());
        slow.back().bind({boost::asio::ip::make_address("127.0.0.2"), 0});
        slow.back().connect({boost::asio::ip::make_address("127.0.0.1"), 8000});
        boost::system::error_code ec;  // those past the cap may be closed already
        boost::asio::write(slow.back(),
                           boost::asio::buffer(std::string("GET /status HTTP/1.1\r\nHo")), ec);
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(test::http_get(8000, "/healthz", 5).status, 200);
    // The server closes every one of them after its header time-out.
    auto closed = [&] {
        std::size_t n = 0;
        for (auto& s : slow) {
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                char c;
                if (::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) <= 0) ++n;
            }
        }
        return n;
    };
    EXPECT_TRUE(test::wait_until([&] { return closed() == slow.size(); }, 40s)) << closed();
    EXPECT_EQ(test::http_get(8000, "/healthz", 5).status, 200);
}

}  // namespace
}  // namespace k418
