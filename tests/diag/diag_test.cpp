// The diagnostics routes: the host check, the ping command (the real one on
// 127.0.0.1, a stand-in on PATH to see its exact arguments), the port check.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "api/diag_text.hpp"
#include "backend/platform.hpp"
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
    EXPECT_EQ(api::ping_argv("linux", "h"), (V{"ping", "-c", "1", "-W", "1", "h"}));
    EXPECT_EQ(api::ping_argv("darwin", "h"), (V{"ping", "-c", "1", "-W", "1", "h"}));
    EXPECT_EQ(api::ping_argv("windows", "h"), (V{"ping", "-n", "1", "-w", "1000", "h"}));
    EXPECT_EQ(api::ping_argv("win32", "h"), (V{"ping", "-n", "1", "-w", "1000", "h"}));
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

// A stand-in `ping` first on PATH records its arguments and prints a long
// report; it waits for a file, so the test can show that the loop answers
// other requests while the command runs.
class FakePing : public Diag {
  protected:
    void SetUp() override {
        bin = dir.path / "bin";
        fs::create_directories(bin);
        test::write_text(
            bin / "ping",
            "#!/bin/sh\n"
            "echo \"$@\" > \"" +
                (dir.path / "args").string() +
                "\"\n"
                "n=0; while [ ! -f \"" +
                (dir.path / "go").string() +
                "\" ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done\n"
                "i=0; while [ $i -lt 100 ]; do printf 'line %03d\\n' $i; i=$((i+1)); done\n"
                "printf 'END'\n"
                "exit 1\n");
        fs::permissions(bin / "ping", fs::perms::owner_all);
        old_path = ::getenv("PATH");
        use_path(bin);
    }
    // PATH changes only while no server thread runs, so every thread sees it.
    void use_path(const fs::path& p) {
        server.reset();
        ::setenv("PATH", p.c_str(), 1);
        start();
    }
    void TearDown() override {
        server.reset();
        ::setenv("PATH", old_path.c_str(), 1);
    }
    fs::path bin;
    std::string old_path;
};

TEST_F(FakePing, RunsWithoutHoldingTheLoop) {
    auto ping =
        std::async(std::launch::async, [&] { return get_json("/diag/ping?host=sensor-1"); });
    ASSERT_TRUE(
        test::wait_until([&] { return fs::exists(dir.path / "args"); }, std::chrono::seconds(10)));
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

TEST_F(FakePing, RefusedHostStartsNothing) {
    for (const char* q : {"host=-c%201", "host=a%3Bb", "host="}) {
        Doc d = get_json(std::string("/diag/ping?") + q);
        EXPECT_EQ(d["ok"], false) << q;
        EXPECT_TRUE(d["error"].is_string()) << q;
        EXPECT_FALSE(d.contains("stdout")) << q;
    }
    EXPECT_FALSE(fs::exists(dir.path / "args"));
}

TEST_F(FakePing, MissingCommandIsAnAnswer) {
    use_path(dir.path / "empty");
    Doc d = get_json("/diag/ping?host=127.0.0.1");
    EXPECT_EQ(d["ok"], false);
    EXPECT_NE(d["error"].get<std::string>().find("No such file"), std::string::npos) << d.dump();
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

    EXPECT_EQ(get_json("/diag/port?host=127.0.0.1&port=70000")["ok"], false);
    EXPECT_EQ(get_json("/diag/port?host=127.0.0.1&port=-1")["ok"], false);
    EXPECT_EQ(http_get(server->port(), "/diag/port?host=127.0.0.1&port=80a").status, 422);
    EXPECT_EQ(http_get(server->port(), "/diag/port?port=80").status, 422);
}

TEST_F(Diag, PortCheckGivesUpAfterItsLimit) {
    // A listener with a full queue: further connection requests go unanswered.
    asio::io_context io;
    tcp::acceptor full(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    full.open(ep.protocol());
    full.bind(ep);
    full.listen(0);
    tcp::socket queued(io);
    queued.connect(full.local_endpoint());

    Doc d =
        get_json("/diag/port?host=127.0.0.1&port=" + std::to_string(full.local_endpoint().port()));
    EXPECT_EQ(d.dump(), R"({"ok":false,"error":""})");
}

}  // namespace
}  // namespace k418
