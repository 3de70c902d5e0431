// tiltbench end to end: the real program on free ports, spoken to over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <regex>

#include "acquisition/protocol.hpp"
#include "child_process.hpp"
#include "simulator/commands.hpp"

namespace k418::test {
namespace {

const std::string kProgram = std::string(K418_PROGRAM_DIR) + "/tiltbench";
const std::string kListening = "écoute sur TCP";

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> port_args(const std::vector<int>& ports) {
    std::vector<std::string> args{"--ports"};
    for (int p : ports) args.push_back(std::to_string(p));
    return args;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A running tiltbench whose ports all answer.
struct Running {
    std::vector<int> ports;
    std::unique_ptr<ChildProcess> child;

    explicit Running(const std::vector<std::string>& extra, std::size_t nports = 3,
                     const std::map<std::string, std::string>& env = {})
        : ports(free_ports(nports)) {
        child = std::make_unique<ChildProcess>(kProgram, concat(port_args(ports), extra), env);
        if (!child->wait_for_lines(kListening, nports))
            ADD_FAILURE() << "not ready; stdout:\n"
                          << child->stdout_text() << "stderr:\n"
                          << child->stderr_text();
    }
};

const std::regex kSimShape(R"(\$(-?\d+\.\d{6}),(-?\d+\.\d{6}),(-?\d+\.\d{3}),(N[0-9A-F]{4})\r\n)");
const std::regex kXdrShape(
    R"(\$IIXDR,A,-?\d+\.\d{6},D,N,A,-?\d+\.\d{6},D,E,C,-?\d+\.\d{3},C,T-N[0-9A-F]{4}\*00\r\n)");
const std::regex kTcmShape(R"(\$P-?\d+\.\d{6},R-?\d+\.\d{6}\*00\r\n)");

// Checks the exact layout of a reply and reads it back.
Reading reply(const std::optional<std::string>& line, const std::string& fmt) {
    if (!line) {
        ADD_FAILURE() << "no reply in " << fmt;
        return {};
    }
    const std::regex& shape = fmt == "SIM" ? kSimShape : fmt == "XDR" ? kXdrShape : kTcmShape;
    EXPECT_TRUE(std::regex_match(*line, shape)) << fmt << " reply: " << *line;
    auto parsed = parse_line(*line, fmt);
    EXPECT_TRUE(parsed) << parsed.error << " in " << *line;
    return parsed.reading.value_or(Reading{});
}

// The temperature carries no noise: 25 + 2 sin(t / 60), printed with three
// decimals. A reply taken between `before` and `after` must match the moment
// `skew` ahead of some instant in that window.
void expect_moment(const Reading& r, double before, double after, double skew) {
    double mid = (before + after) / 2 + skew;
    double tolerance = 0.0006 + 0.034 * (after - before) / 2;
    EXPECT_NEAR(r.temp, 25 + 2 * std::sin(mid / 60), tolerance);
    EXPECT_NEAR(r.x, 0.15 * std::sin(mid / 5), 0.0101 + 0.03 * (after - before));
    EXPECT_NEAR(r.y, 0.15 * std::cos(mid / 7), 0.0101 + 0.03 * (after - before));
}

TEST(TiltbenchStart, MessagesFromOptionsAndEnvironment) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::size_t nports;
        std::vector<std::string> expected;  // "{pN}" stands for the N-th port
    };
    const std::string p = "[SIM] Sensor";
    const Case cases[] = {
        {"defaults",
         {},
         {},
         3,
         {"[SIM] Using env-backed defaults: mode=value delay_s=1.0",
          p + "1 écoute sur TCP {p1} (format SIM)",
          p + "2 écoute sur TCP {p2} (format SIM) (value+1.0s)",
          p + "3 écoute sur TCP {p3} (format SIM) (value+1.0s)"}},
        {"environment",
         {},
         {{"K418_SIM_DELAY_MODE", "network"}, {"K418_SIM_DELAY_S", "0.25"}},
         2,
         {"[SIM] Using env-backed defaults: mode=network delay_s=0.25",
          p + "1 écoute sur TCP {p1} (format SIM)",
          p + "2 écoute sur TCP {p2} (format SIM) (network+0.25s)"}},
        {"environment mode not checked, unreadable delay",
         {},
         {{"K418_SIM_DELAY_MODE", "drift"}, {"K418_SIM_DELAY_S", "abc"}},
         2,
         {"[SIM] Using env-backed defaults: mode=drift delay_s=1.0",
          p + "1 écoute sur TCP {p1} (format SIM)",
          p + "2 écoute sur TCP {p2} (format SIM) (drift+1.0s)"}},
        {"an infinite delay from the environment counts as unreadable",
         {},
         {{"K418_SIM_DELAY_S", "inf"}},
         2,
         {"[SIM] Using env-backed defaults: mode=value delay_s=1.0",
          p + "1 écoute sur TCP {p1} (format SIM)",
          p + "2 écoute sur TCP {p2} (format SIM) (value+1.0s)"}},
        {"small delay in exponent form",
         {},
         {{"K418_SIM_DELAY_S", "0.00001"}},
         2,
         {"[SIM] Using env-backed defaults: mode=value delay_s=1e-05",
          p + "1 écoute sur TCP {p1} (format SIM)",
          p + "2 écoute sur TCP {p2} (format SIM) (value+1e-05s)"}},
        {"options win, the last of a repeated one too",
         {"--delay-mode", "none", "--format", "TCM", "--format", "XDR"},
         {{"K418_SIM_DELAY_MODE", "both"}},
         3,
         {p + "1 écoute sur TCP {p1} (format XDR)", p + "2 écoute sur TCP {p2} (format XDR)",
          p + "3 écoute sur TCP {p3} (format XDR)"}},
        {"joined option is not the word",
         {"--delay-s=2"},
         {},
         2,
         {"[SIM] Using env-backed defaults: mode=value delay_s=2.0",
          p + "1 écoute sur TCP {p1} (format SIM)",
          p + "2 écoute sur TCP {p2} (format SIM) (value+2.0s)"}},
        {"no suffix without a positive delay",
         {"--delay-s", "0"},
         {},
         2,
         {p + "1 écoute sur TCP {p1} (format SIM)", p + "2 écoute sur TCP {p2} (format SIM)"}},
        {"suffix only for sensors 2 and 3",
         {"--delay-mode", "both", "--delay-s", "0.5"},
         {},
         4,
         {p + "1 écoute sur TCP {p1} (format SIM)",
          p + "2 écoute sur TCP {p2} (format SIM) (both+0.5s)",
          p + "3 écoute sur TCP {p3} (format SIM) (both+0.5s)",
          p + "4 écoute sur TCP {p4} (format SIM)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Running sim(c.args, c.nports, c.env);
        std::vector<std::string> expected;
        for (std::string line : c.expected) {
            for (std::size_t i = 0; i < c.nports; ++i) {
                std::string key = "{p" + std::to_string(i + 1) + "}";
                if (auto at = line.find(key); at != std::string::npos)
                    line.replace(at, key.size(), std::to_string(sim.ports[i]));
            }
            expected.push_back(line);
        }
        EXPECT_EQ(sim.child->terminate(), 0) << "an interrupt ends it normally";
        EXPECT_EQ(sim.child->stdout_lines(), expected);
        EXPECT_EQ(sim.child->stderr_text(), "");
    }
}

TEST(Tiltbench, FormatsAndFormatCommandsPerConnection) {
    Running sim({"--format", "TCM"});
    LineClient a(sim.ports[0]);
    a.send("*9900XY\r\n");
    reply(a.read_line(), "TCM");

    // Lower case switches too; an unknown format and other text change nothing;
    // every poll of one block gets its own reply, in order.
    double before = now_s();
    a.send(
        "*9900so-sim\r\n*9900XY\r\n*9900SO-XDR\r\n*9900XY\r\n*9900SO-K418\r\nhello\r\n*9900XY\n");
    Reading sim_reading = reply(a.read_line(), "SIM");
    Reading xdr_reading = reply(a.read_line(), "XDR");
    reply(a.read_line(), "XDR");
    double after = now_s();
    EXPECT_EQ(sim_reading.serial, sim::serial_for_name("sensor1"));
    EXPECT_EQ(xdr_reading.serial, sim_reading.serial);
    expect_moment(sim_reading, before, after, 0);
    expect_moment(xdr_reading, before, after, 0);

    // A new connection starts again in the initial format.
    LineClient b(sim.ports[0]);
    b.send("*9900XY\r\n");
    reply(b.read_line(), "TCM");
    a.send("*9900XY\r\n");
    reply(a.read_line(), "XDR");

    // Each port answers as its own sensor, with a serial fixed for the run.
    for (std::size_t i = 1; i < 3; ++i) {
        LineClient c(sim.ports[i]);
        for (int round = 0; round < 2; ++round) {
            c.send("*9900SO-SIM\r\n*9900XY\r\n");
            EXPECT_EQ(reply(c.read_line(), "SIM").serial,
                      sim::serial_for_name("sensor" + std::to_string(i + 1)));
        }
    }
}

TEST(Tiltbench, NetworkDelayOnLaterPortsOnly) {
    constexpr double kDelay = 1.0;
    Running sim({"--delay-mode", "network", "--delay-s", "1.0"});

    LineClient first(sim.ports[0]);
    double before = now_s();
    first.send("*9900XY\r\n");
    Reading now_reading = reply(first.read_line(), "SIM");
    double after = now_s();
    EXPECT_LT(after - before, kDelay / 2) << "the first port is never delayed";
    expect_moment(now_reading, before, after, 0);

    // Two replies pending at once on one connection leave in order, both late,
    // with the values of the moment of the poll.
    LineClient second(sim.ports[1]);
    before = now_s();
    second.send("*9900XY\r\n*9900SO-TCM\r\n*9900XY\r\n");
    auto line1 = second.read_line();
    double t1 = now_s();
    auto line2 = second.read_line();
    double t2 = now_s();
    Reading late = reply(line1, "SIM");
    reply(line2, "TCM");
    EXPECT_GE(t1 - before, kDelay);
    EXPECT_LT(t2 - before, 2 * kDelay);
    expect_moment(late, before, std::max(before, t1 - kDelay), 0);  // polled by t1 - delay

    // A reply whose connection closed meanwhile is dropped; the sensor goes on.
    {
        LineClient gone(sim.ports[1]);
        gone.send("*9900XY\r\n*9900XY\r\n");
    }
    LineClient again(sim.ports[1]);
    again.send("*9900XY\r\n");
    reply(again.read_line(), "SIM");
    EXPECT_EQ(sim.child->terminate(), 0);
}

TEST(Tiltbench, ValueSkewShowsInTheValues) {
    // 60 pi seconds ahead: half a period of the temperature, so the skewed
    // temperature mirrors the present one around 25.
    const double skew = 60 * M_PI;
    Running sim({"--delay-mode", "value", "--delay-s", std::to_string(skew)});
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("port " + std::to_string(i + 1));
        LineClient c(sim.ports[i]);
        double before = now_s();
        c.send("*9900XY\r\n");
        Reading r = reply(c.read_line(), "SIM");
        double after = now_s();
        EXPECT_LT(after - before, 0.5) << "a value skew answers at once";
        expect_moment(r, before, after, i == 0 ? 0.0 : skew);
    }
}

// Resident memory of a process in KiB (0 when it cannot be read).
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Tiltbench, FastPollsAgainstANetworkDelayAreHeldBack) {
    // Thirty seconds of delay: nothing goes out during the test, so every
    // poll read would stay queued. The server must stop reading, so that the
    // client's writes stall while the simulator stays small.
    Running sim({"--delay-mode", "network", "--delay-s", "30"});
    int fd = connect_loopback(sim.ports[1]);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string polls;
    for (int i = 0; i < 7000; ++i) polls += "*9900XY\r\n";
    constexpr long kLimitKib = 64 * 1024;
    constexpr std::size_t kWriteCap = 256u << 20;
    std::size_t written = 0;
    bool stalled = false;
    long rss = 0;
    while (written < kWriteCap && (rss = resident_kib(sim.child->pid())) < kLimitKib) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0) {
            stalled = true;  // a full second without room: the server reads no more
            break;
        }
        ssize_t n = ::write(fd, polls.data(), polls.size());
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN)
            break;
    }
    ::close(fd);
    EXPECT_TRUE(stalled) << written << " bytes of polls taken";
    EXPECT_LT(rss, kLimitKib);
}

TEST(Tiltbench, ReadingResumesAsHeldBackRepliesGoOut) {
    // Five times more polls at once than the queue of delayed replies holds
    // (about 7,700 lines): reading must resume as the replies go out. A poll
    // cut between two received blocks is dropped (each block is split on its
    // own), so the count allows for one loss per block.
    Running sim({"--delay-mode", "network", "--delay-s", "0.2"});
    constexpr int kPolls = 40000, kAtLeast = 39000;
    std::string polls;
    for (int i = 0; i < kPolls; ++i) polls += "*9900XY\r\n";
    LineClient c(sim.ports[1]);
    std::thread writer([&] { c.send(polls); });
    int replies = 0;
    while (replies < kAtLeast && c.read_line(5s)) ++replies;
    writer.join();
    EXPECT_GE(replies, kAtLeast);
}

TEST(Tiltbench, TwoHundredPorts) {
    Running sim({"--delay-mode", "none"}, 200);
    ASSERT_EQ(sim.child->stdout_lines().size(), 200u);
    for (std::size_t i : {0u, 99u, 199u}) {
        LineClient c(sim.ports[i]);
        c.send("*9900XY\r\n");
        EXPECT_EQ(reply(c.read_line(), "SIM").serial,
                  sim::serial_for_name("sensor" + std::to_string(i + 1)));
    }
}

TEST(TiltbenchUsage, ErrorsExitTwoBeforeAnyPortOpens) {
    int port = free_ports(1)[0];
    const std::string ps = std::to_string(port);
    const std::vector<std::vector<std::string>> cases = {
        {"--ports", ps, "--format", "sim"},
        {"--ports", ps, "--delay-mode", "fast"},
        {"--ports", ps, "--delay-s", "abc"},
        // Read as 0, or as readings of no moment and replies never sent.
        {"--ports", ps, "--delay-s", ""},
        {"--ports", ps, "--delay-s", "inf"},
        {"--ports", ps, "--delay-s=-inf"},
        {"--ports", ps, "--delay-s", "nan"},
        {"--ports", ps, "x"},
        {"--ports", "forty", ps},
        {"--ports"},
        {"--ports", ps, "--unknown"},
    };
    for (const auto& args : cases) {
        std::string label;
        for (const auto& a : args) label += a + " ";
        SCOPED_TRACE(label);
        ChildProcess child(kProgram, args);
        EXPECT_EQ(child.wait_exit(), 2);
        EXPECT_EQ(child.stdout_text().find(kListening), std::string::npos) << child.stdout_text();
        EXPECT_NE(child.stderr_text(), "");
    }

    ChildProcess help(kProgram, {"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    for (const char* text :
         {"--ports", "Ports TCP pour les 3 capteurs", "Format de sortie initial",
          "Type de décalage simulé pour les capteurs 2 et 3 (value/network/both/none)",
          "Amplitude du décalage (secondes) pour les capteurs 2 et 3"})
        EXPECT_NE(help.stdout_text().find(text), std::string::npos) << text;
}

TEST(TiltbenchUsage, PortInUseEndsAtOnce) {
    auto ports = free_ports(2);
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ports[1]));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    ChildProcess child(kProgram, port_args(ports));
    auto status = child.wait_exit(10s);
    ::close(busy);
    ASSERT_TRUE(status) << "still running with a port in use";
    EXPECT_NE(*status, 0);
    EXPECT_NE(child.stderr_text().find(std::to_string(ports[1])), std::string::npos)
        << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("Sensor1 " + kListening), std::string::npos);
    EXPECT_EQ(child.stdout_text().find("Sensor2"), std::string::npos);
}

}  // namespace
}  // namespace k418::test
