// The diagnostics routes: the host check, the ping command (the real one on
// 127.0.0.1, a stand-in in its place to see its exact arguments and how its
// output is read), the port check.
#include "api/diag.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "api/diag_text.hpp"
#include "ground/platform.hpp"
#include "tests/export/route_server.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using test::http_get;

TEST(HostCheck, AcceptsHostsAndAddressesOnly) {
    for (const char* h : {"127.0.0.1", "localhost", "sensor-1.plant.local", "::1", "fe80::1",
                          "my_host", "A1.b2", "10.0.0.255"})
        EXPECT_TRUE(api::acceptable_host(h)) << h;
    for (const char* h : {"", "-c", "-", "--help", "a b", "a;b", "$(id)", "`id`", "a/b", "a\\b",
                          "host\n", "h\xc3\xa9te", "a%b", "[::1]", "1.2.3.4 -f", "a&&b", "a|b"})
        EXPECT_FALSE(api::acceptable_host(h)) << h;
}

TEST(HostCheck, ArgumentsFollowTheSystem) {
    using V = std::vector<std::string>;
    EXPECT_EQ(api::ping_argv("linux", "/bin/ping", "h"),
              (V{"/bin/ping", "-c", "1", "-W", "1", "h"}));
    EXPECT_EQ(api::ping_argv("darwin", "/sbin/ping", "h"),
              (V{"/sbin/ping", "-c", "1", "-W", "1", "h"}));
    EXPECT_EQ(api::ping_argv("windows", "C:\\Windows\\System32\\ping.exe", "h"),
              (V{"C:\\Windows\\System32\\ping.exe", "-n", "1", "-w", "1000", "h"}));
    EXPECT_EQ(api::ping_argv("win32", "p", "h"), (V{"p", "-n", "1", "-w", "1000", "h"}));
    // The system's ping is named by its full path, never looked up.
    EXPECT_TRUE(fs::path(api::system_ping_program()).is_absolute()) << api::system_ping_program();
}

// Outputs of the ping commands as they come (the platform layer hands
// Windows' output over as UTF-8): only an echo reply with its time is a
// success, whatever the language.
TEST(HostCheck, ReplyIsToldFromTheOutput) {
    struct Case {
        const char* what;
        const char* output;
        bool replied;
    } cases[] = {
        {"linux reply",
         "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
         "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n\n"
         "--- 127.0.0.1 ping statistics ---\n"
         "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
         "rtt min/avg/max/mdev = 0.045/0.045/0.045/0.000 ms\n",
         true},
        {"linux time-out",
         "PING 10.255.255.1 (10.255.255.1) 56(84) bytes of data.\n\n"
         "--- 10.255.255.1 ping statistics ---\n"
         "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n",
         false},
        {"linux unreachable",
         "PING 10.0.0.9 (10.0.0.9) 56(84) bytes of data.\n"
         "From 10.0.0.1 icmp_seq=1 Destination Host Unreachable\n\n"
         "--- 10.0.0.9 ping statistics ---\n"
         "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms\n",
         false},
        {"windows english reply",
         "\nPinging 8.8.8.8 with 32 bytes of data:\n"
         "Reply from 8.8.8.8: bytes=32 time=12ms TTL=117\n\n"
         "Ping statistics for 8.8.8.8:\n"
         "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\n"
         "Approximate round trip times in milli-seconds:\n"
         "    Minimum = 12ms, Maximum = 12ms, Average = 12ms\n",
         true},
        {"windows english reply under 1 ms, IPv6",
         "Pinging ::1 with 32 bytes of data:\nReply from ::1: time<1ms\n", true},
        {"windows english time-out",
         "\nPinging 10.255.255.1 with 32 bytes of data:\nRequest timed out.\n\n"
         "Ping statistics for 10.255.255.1:\n"
         "    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),\n",
         false},
        {"windows english unreachable (exit status 0)",
         "\nPinging 192.168.1.50 with 32 bytes of data:\n"
         "Reply from 192.168.1.10: Destination host unreachable.\n\n"
         "Ping statistics for 192.168.1.50:\n"
         "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\n"
         "Approximate round trip times in milli-seconds:\n"
         "    Minimum = 0ms, Maximum = 0ms, Average = 0ms\n",
         false},
        {"windows french reply",
         "\nEnvoi d\xe2\x80\x99une requ\xc3\xaate 'Ping'  8.8.8.8 avec 32 octets de donn\xc3\xa9"
         "es :\n"
         "R\xc3\xa9ponse de 8.8.8.8\xc2\xa0: octets=32 temps=14\xc2\xa0ms TTL=117\n\n"
         "Statistiques Ping pour 8.8.8.8:\n"
         "    Paquets\xc2\xa0: envoy\xc3\xa9s = 1, re\xc3\xa7us = 1, perdus = 0 (perte 0%),\n"
         "Dur\xc3\xa9"
         "e approximative des boucles en millisecondes :\n"
         "    Minimum = 14ms, Maximum = 14ms, Moyenne = 14ms\n",
         true},
        {"windows french reply under 1 ms",
         "R\xc3\xa9ponse de 127.0.0.1 : octets=32 temps<1ms TTL=128\n", true},
        {"windows french time-out",
         "D\xc3\xa9lai d'attente de la demande d\xc3\xa9pass\xc3\xa9.\n\n"
         "    Paquets : envoy\xc3\xa9s = 1, re\xc3\xa7us = 0, perdus = 1 (perte 100%),\n",
         false},
        {"windows french unreachable",
         "R\xc3\xa9ponse de 192.168.1.10 : Impossible de joindre l'h\xc3\xb4te de destination.\n"
         "    Paquets : envoy\xc3\xa9s = 1, re\xc3\xa7us = 1, perdus = 0 (perte 0%),\n",
         false},
        {"windows, TTL expired", "Reply from 10.0.0.1: TTL expired in transit.\n", false},
        {"nothing", "", false},
    };
    for (auto& c : cases) EXPECT_EQ(api::ping_replied(c.output), c.replied) << c.what;
}

TEST(HostCheck, OutputTextKeepsTheLastCharacters) {
    EXPECT_EQ(api::output_text("a\r\nb\rc\n"), "a\nb\nc\n");
    EXPECT_FALSE(api::output_text("bad \xff byte"));
    EXPECT_EQ(api::last_chars("short", 400), "short");
    std::string accents;
    for (int i = 0; i < 500; ++i) accents += "\xc3\xa9";  // é: two bytes, one character
    EXPECT_EQ(api::last_chars(accents, 400).size(), 800u);
    EXPECT_EQ(api::last_chars("x" + accents, 500), accents);
}

class Diag : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void start() {
        // Here the end of a child (the ping command) interrupts blocking socket
        // reads of other threads, the test client's among them. Blocked in
        // this thread before the server's threads start, so in all of them;
        // the child is still waited for by its pid.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, nullptr);
        server = std::make_unique<test::RouteServer>(dir.path / "web");
    }
    Doc get_json(const std::string& target, double timeout_s = 10) {
        auto r = http_get(server->port(), target, timeout_s);
        EXPECT_EQ(r.status, 200) << target << " " << r.error;
        return r.status == 200 ? Doc::parse(r.body) : Doc();
    }
    test::TempDir dir;
    std::unique_ptr<test::RouteServer> server;
};

TEST_F(Diag, PingOfTheLoopbackAddress) {
    Doc d = get_json("/diag/ping?host=127.0.0.1");
    ASSERT_TRUE(d.is_object());
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "latency_ms", "platform", "stdout"}));
    EXPECT_EQ(d["ok"], true) << d.dump();
    EXPECT_TRUE(d["latency_ms"].is_number_integer());
    EXPECT_EQ(d["platform"], platform::os_name());
    EXPECT_NE(d["stdout"].get<std::string>().find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(http_get(server->port(), "/diag/ping").status, 422);
}

// A stand-in ping put in the system's place records its arguments (one line
// per run), waits for a file "go", prints the file "out" and ends with the
// status in the file "code". So the tests can hold pings under way, and see
// how the answer reads the output.
class FakePing : public Diag {
  protected:
    void SetUp() override {
        Diag::SetUp();
        fs::create_directories(dir.path / "bin");
        fake = dir.path / "bin" / "ping";
        auto in = [&](const char* name) { return "\"" + (dir.path / name).string() + "\""; };
        test::write_text(fake,
                         "#!/bin/sh\n"
                         "echo \"$@\" >> " +
                             in("args") +
                             "\n"
                             "n=0; while [ ! -f " +
                             in("go") +
                             " ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
                             "cat " +
                             in("out") +
                             "\n"
                             "exit $(cat " +
                             in("code") + ")\n");
        fs::permissions(fake, fs::perms::owner_all);
        std::string report;
        for (int i = 0; i < 100; ++i)
            report += "line " + std::string(i < 10 ? "00" : "0") + std::to_string(i) + "\n";
        answer_with(report + "END", 1);
        test::write_text(dir.path / "go", "");
        api::set_ping_program(fake.string());
    }
    void TearDown() override { api::set_ping_program(""); }
    void answer_with(const std::string& out, int code) {
        test::write_text(dir.path / "out", out);
        test::write_text(dir.path / "code", std::to_string(code));
    }
    std::size_t runs() {
        std::error_code ec;
        if (!fs::exists(dir.path / "args", ec)) return 0;
        std::string a = test::read_text(dir.path / "args");
        return static_cast<std::size_t>(std::count(a.begin(), a.end(), '\n'));
    }
    fs::path fake;
};

TEST_F(FakePing, RunsWithoutHoldingTheLoop) {
    fs::remove(dir.path / "go");
    auto ping =
        std::async(std::launch::async, [&] { return get_json("/diag/ping?host=sensor-1"); });
    ASSERT_TRUE(test::wait_until([&] { return runs() == 1; }, std::chrono::seconds(10)));
    // The command now waits for "go"; a loop route must still answer.
    Doc port = get_json("/diag/port?host=127.0.0.1&port=0", 5);
    EXPECT_EQ(port["ok"], false);
    test::write_text(dir.path / "go", "");
    Doc d = ping.get();
    EXPECT_EQ(test::read_text(dir.path / "args"), "-c 1 -W 1 sensor-1\n");
    EXPECT_EQ(d["ok"], false);  // exit status 1
    std::string out = d["stdout"];
    EXPECT_EQ(out.size(), 400u);
    EXPECT_EQ(out.substr(out.size() - 12), "line 099\nEND");
    EXPECT_GE(d["latency_ms"].get<long long>(), 0);
}

// ok needs both the exit status 0 and a reply with its time in the output.
TEST_F(FakePing, OkComesFromTheOutput) {
    struct Case {
        const char* output;
        int code;
        bool ok;
    } cases[] = {
        {"64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.31 ms\n", 0, true},
        {"Reply from 10.0.0.1: Destination host unreachable.\n", 0, false},  // Windows' exit 0
        {"Pinging 10.0.0.2 with 32 bytes of data:\n", 0, false},             // Wine, no reply
        {"64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=0.31 ms\n", 1, false},
    };
    for (auto& c : cases) {
        answer_with(c.output, c.code);
        Doc d = get_json("/diag/ping?host=10.0.0.2");
        EXPECT_EQ(d["ok"], c.ok) << c.output << " exit " << c.code;
        EXPECT_EQ(d["stdout"], c.output);
    }
}

TEST_F(FakePing, SeveralAtOnceAndRefusedPastTheBound) {
    fs::remove(dir.path / "go");
    std::vector<std::future<test::HttpResult>> pings;
    for (std::size_t i = 0; i < api::kPingsAtOnce; ++i)
        pings.push_back(std::async(std::launch::async, [&] {
            return http_get(server->port(), "/diag/ping?host=10.0.0.2", 20);
        }));
    // All of them under way together, none waiting for another.
    ASSERT_TRUE(
        test::wait_until([&] { return runs() == api::kPingsAtOnce; }, std::chrono::seconds(10)))
        << runs() << " pings under way";
    auto refused = http_get(server->port(), "/diag/ping?host=10.0.0.2");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_NE(refused.body.find("too many pings"), std::string::npos) << refused.body;
    test::write_text(dir.path / "go", "");
    for (auto& p : pings) EXPECT_EQ(p.get().status, 200);
    EXPECT_EQ(runs(), api::kPingsAtOnce);
    // The places are given back.
    EXPECT_EQ(http_get(server->port(), "/diag/ping?host=10.0.0.2").status, 200);
}

TEST_F(FakePing, RefusedHostStartsNothing) {
    for (const char* q : {"host=-c%201", "host=a%3Bb", "host="}) {
        Doc d = get_json(std::string("/diag/ping?") + q);
        EXPECT_EQ(d["ok"], false) << q;
        EXPECT_TRUE(d["error"].is_string()) << q;
        EXPECT_FALSE(d.contains("stdout")) << q;
    }
    EXPECT_EQ(runs(), 0u);
}

TEST_F(FakePing, MissingCommandIsAnAnswer) {
    api::set_ping_program((dir.path / "nowhere" / "ping").string());
    Doc d = get_json("/diag/ping?host=127.0.0.1");
    EXPECT_EQ(d["ok"], false);
    EXPECT_NE(d["error"].get<std::string>().find("No such file"), std::string::npos) << d.dump();
}

// A ping planted first on PATH is never run: the system's is named by its
// full path.
TEST_F(Diag, PlantedPingIsNotRun) {
    fs::create_directories(dir.path / "bin");
    const fs::path planted = dir.path / "bin" / "ping";
    test::write_text(planted, "#!/bin/sh\ntouch \"" + (dir.path / "planted-ran").string() + "\"\n");
    fs::permissions(planted, fs::perms::owner_all);
    // PATH changes only while no server thread runs, so every thread sees it.
    server.reset();
    const std::string old_path = ::getenv("PATH");
    ::setenv("PATH", (dir.path / "bin").c_str(), 1);
    start();
    Doc d = get_json("/diag/ping?host=127.0.0.1");
    server.reset();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(fs::exists(dir.path / "planted-ran"));
    EXPECT_EQ(d["ok"], true) << d.dump();
}

TEST_F(Diag, PortCheck) {
    asio::io_context io;
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short open_port = listening.local_endpoint().port();
    test::ReservedPort closed;
    unsigned short closed_port = closed.port();

    Doc ok = get_json("/diag/port?host=127.0.0.1&port=" + std::to_string(open_port));
    EXPECT_EQ(ok.dump(), R"({"ok":true})");
    // The peer sees a connection that was closed at once, nothing sent.
    tcp::socket peer(io);
    listening.accept(peer);
    char c;
    boost::system::error_code ec;
    EXPECT_EQ(peer.read_some(asio::buffer(&c, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);

    Doc refused = get_json("/diag/port?host=127.0.0.1&port=" + std::to_string(closed_port));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Connection refused");

    // A port out of range is a failed check; what is no number or no host, a refusal.
    const struct {
        const char* query;
        int status;
    } bad[] = {{"host=127.0.0.1&port=70000", 200},
               {"host=127.0.0.1&port=-1", 200},
               {"host=127.0.0.1&port=80a", 422},
               {"port=80", 422}};
    for (const auto& b : bad) {
        auto r = http_get(server->port(), std::string("/diag/port?") + b.query);
        EXPECT_EQ(r.status, b.status) << b.query;
        if (b.status == 200) {
            EXPECT_EQ(Doc::parse(r.body)["ok"], false) << b.query;
        }
    }
}

// A listener with a full queue: further connection requests go unanswered,
// so a check of its port waits for its limit.
struct FullListener {
    FullListener() : full(io), queued(io) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        full.open(ep.protocol());
        full.bind(ep);
        full.listen(0);
        queued.connect(full.local_endpoint());
    }
    std::string check_target() const {
        return "/diag/port?host=127.0.0.1&port=" + std::to_string(full.local_endpoint().port());
    }
    asio::io_context io;
    tcp::acceptor full;
    tcp::socket queued;
};

TEST_F(Diag, PortCheckGivesUpAfterItsLimit) {
    FullListener full;
    EXPECT_EQ(get_json(full.check_target()).dump(), R"({"ok":false,"error":""})");
}

// An empty host is the machine itself to a resolver; a NUL or a line break
// no host at all. Neither is tried.
TEST_F(Diag, PortCheckRefusesWhatIsNoHost) {
    asio::io_context io;
    tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(listening.local_endpoint().port());
    for (const char* host : {"", "%00", "127.0.0.1%00", "a%0Ab", "%20127.0.0.1", "-x"}) {
        Doc d = get_json(std::string("/diag/port?host=") + host + "&port=" + port);
        EXPECT_EQ(d["ok"], false) << host;
        EXPECT_EQ(d["error"].get<std::string>().rfind("invalid host", 0), 0u) << d.dump();
    }
    listening.non_blocking(true);
    tcp::socket peer(io);
    boost::system::error_code ec;
    listening.accept(peer, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a refused host was tried";
}

TEST_F(Diag, PortChecksAreBoundedLikeThePing) {
    // Each check waits for its limit.
    FullListener full;
    const std::string hanging = full.check_target();
    test::ReservedPort closed;
    const std::string quick = "/diag/port?host=127.0.0.1&port=" + std::to_string(closed.port());

    server->on_loop([](Runtime& rt) { rt.durations.port_check_limit_s = 3; });
    // One more than the bound at once: all of them overlap, so exactly one
    // is refused, whichever comes last.
    std::vector<std::future<test::HttpResult>> checks;
    for (std::size_t i = 0; i <= api::kPortChecksAtOnce; ++i)
        checks.push_back(
            std::async(std::launch::async, [&] { return http_get(server->port(), hanging, 20); }));
    std::size_t waited = 0, refused = 0;
    for (auto& c : checks) {
        auto r = c.get();
        waited += r.status == 200 && r.body == R"({"ok":false,"error":""})";
        refused += r.status == 429 && r.body.find("at once") != std::string::npos;
    }
    EXPECT_EQ(waited, api::kPortChecksAtOnce);
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(http_get(server->port(), quick).status, 200);  // the places came back
}

// The status of a GET sent from the address `from` (of the loopback range).
int status_from(const std::string& from, unsigned short port, const std::string& target) {
    asio::io_context io;
    tcp::socket s(io, tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer("GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

TEST_F(Diag, PortChecksOfOneAddressAreRated) {
    test::ReservedPort closed;
    const std::string quick = "/diag/port?host=127.0.0.1&port=" + std::to_string(closed.port());
    int refused = 0;
    for (int i = 0; i < 2 * static_cast<int>(api::kPortChecksBurst); ++i) {
        int st = status_from("127.0.0.2", server->port(), quick);
        EXPECT_TRUE(st == 200 || (st == 429 && i >= api::kPortChecksBurst)) << i << ": " << st;
        refused += st == 429;
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(status_from("127.0.0.3", server->port(), quick), 200);  // another client
}

TEST(ClientRate, BurstThenRefill) {
    using namespace std::chrono_literals;
    api::ClientRate rate(3, 1);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take("a", t0)) << i;
    EXPECT_FALSE(rate.take("a", t0));
    EXPECT_TRUE(rate.take("b", t0));  // each address its own
    EXPECT_FALSE(rate.take("a", t0 + 500ms));
    EXPECT_TRUE(rate.take("a", t0 + 1s));
    EXPECT_FALSE(rate.take("a", t0 + 1s));
    // Filled again up to the burst, no further.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.take("a", t0 + 60s)) << i;
    EXPECT_FALSE(rate.take("a", t0 + 60s));
}

}  // namespace
}  // namespace k418
