#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>

#include "fake_sensor.hpp"
#include "ground/diag_log.hpp"
#include "loop_fixture.hpp"
#include "monitor/registry.hpp"
#include "tests/support/support.hpp"

namespace k418::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Suspends only the calling coroutine, so other work on the loop goes on meanwhile. The cast cuts
// the fractional seconds down to the clock's whole ticks, which the timer's constructor requires.
// A cancelled wait throws out of the co_await, and that ends a hook sleeping here.
asio::awaitable<void> sleep_s(double s) {
    asio::steady_timer t(
        co_await asio::this_coro::executor,
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s)));
    co_await t.async_wait(asio::use_awaitable);
}

// The closure holds its own copy of the bytes, so it does not depend on the argument's lifetime.
// It ignores the poll number: every poll gets the same reply, with the other Reply fields at their
// defaults.
Script always(std::string bytes) {
    return [bytes](int) { return std::optional<Reply>(Reply{bytes}); };
}

// ---------------------------------------------------------------- address --

struct AddressCase {
    Doc address;
    std::string mode;
    std::string host;
    int port;
    bool generator;
    // The real profile's refusal; empty when it starts the address. An
    // address without a usable port is the generator only in the sim profile.
    std::string real_refusal;
};

TEST(SensorTaskAddress, RuleSourceOfReadingsAndTheRealProfileRefusals) {
    const std::string expect = " (attendu hôte:port)";
    const std::vector<AddressCase> cases = {
        {"192.168.1.50:4001", "raw_tcp", "192.168.1.50", 4001, false, ""},
        {"127.0.0.1: 4002", "raw_tcp", "127.0.0.1", 4002, false, ""},
        {" host :7 ", "raw_tcp", "host", 7, false, ""},
        // A bracketed IPv6 literal is a TCP address; its colons are not the port's.
        {"[::1]:4001", "raw_tcp", "::1", 4001, false, ""},
        {" [fe80::1] : 7", "raw_tcp", "fe80::1", 7, false, ""},
        {"sim:0", "raw_tcp", "sim", 0, true, ""},
        {"sim", "raw_tcp", "sim", 0, true, "adresse sans port : sim" + expect},
        {"SIM", "raw_tcp", "sim", 0, true, "adresse sans port : SIM" + expect},
        {"192.168.1.50", "raw_tcp", "sim", 0, true, "adresse sans port : 192.168.1.50" + expect},
        {"host:abc", "raw_tcp", "sim", 0, true, "adresse sans port : host:abc" + expect},
        {"host:", "raw_tcp", "sim", 0, true, "adresse sans port : host:" + expect},
        {"[::1]", "raw_tcp", "sim", 0, true, "adresse sans port : [::1]" + expect},
        {"::1:4001", "raw_tcp", "sim", 0, true, "adresse sans port : ::1:4001" + expect},
        {"", "raw_tcp", "sim", 0, true, "adresse vide" + expect},
        {nullptr, "raw_tcp", "sim", 0, true, "adresse vide" + expect},
        {4001, "raw_tcp", "sim", 0, true, "adresse sans port : 4001" + expect},
        {":4001", "raw_tcp", "", 4001, false, "adresse sans hôte : :4001" + expect},
        {"h:70000", "raw_tcp", "h", 70000, false, "port hors de 1-65535 : h:70000" + expect},
        {"h:0", "raw_tcp", "h", 0, false, "port hors de 1-65535 : h:0" + expect},
        // The internal test is exact: these poll over TCP.
        {"SIM:0", "raw_tcp", "SIM", 0, false, "port hors de 1-65535 : SIM:0" + expect},
        {"sim:4001", "raw_tcp", "sim", 4001, false, ""},
        // Serial mode "sim" wins over any address.
        {"127.0.0.1:4001", "sim", "127.0.0.1", 4001, true, ""},
    };
    asio::io_context io;
    Runtime rt(io.get_executor());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.dump() + " mode " + c.mode);
        SensorTask t(rt, "s", c.address, "SIM", 1.0, c.mode, rt.tz, noop_modbus_writer);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.uses_generator(), c.generator);
        EXPECT_EQ(real_address_problem(c.address).value_or(""), c.real_refusal);
    }
}

// The capacity is the number of whole periods in 86400 s, held between 1 and 864000. For 7 s the
// quotient 12342.86 is cut to 12342, for 100000 s 0.864 is raised to 1, and for 0.09 s 960000 is
// lowered to 864000.
TEST(RingBufferTest, CapacityForADayCappedAndOldestFirst) {
    const std::vector<std::pair<double, std::size_t>> caps = {
        {10.0, 8640},   {7.0, 12342},   {0.5, 172800}, {100000.0, 1}, {0.1, 864000},
        {1e-4, 864000}, {1e-9, 864000}, {1e300, 1},    {DBL_MAX, 1},  {0.09, 864000}};
    for (auto [period, cap] : caps) EXPECT_EQ(RingBuffer::capacity_for(period), cap) << period;

    // Five pushes into three places overwrite 1 and 2, so the oldest left is 3. pushed() still
    // counts the overwritten ones.
    RingBuffer b(3);
    for (int i = 1; i <= 5; ++i) b.push(Point{double(i), 0, 0, 0});
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b.at(0).t, 3.0);
    EXPECT_EQ(b.back().t, 5.0);
    EXPECT_EQ(b.pushed(), 5u);
}

TEST(RingBufferTest, GrowsInBlocksAndWrapsAcrossThem) {
    // Capacities on, around and between block edges (4096 points a block).
    for (std::size_t cap : {std::size_t{4096}, std::size_t{4097}, std::size_t{10000}}) {
        SCOPED_TRACE(cap);
        RingBuffer b(cap);
        // Two full turns and 123 more, so the last push lands inside a turn and not on its edge.
        // For 4096 that makes 8315 pushes, of which 4220 to 8315 remain.
        const std::size_t n = cap * 2 + 123;
        for (std::size_t i = 1; i <= n; ++i) {
            b.push(Point{double(i), 0, 0, 0});
            // Half full, nothing is overwritten yet: the size equals the pushes made and the first
            // point is still the oldest.
            if (i == cap / 2) {
                ASSERT_EQ(b.size(), cap / 2);
                EXPECT_EQ(b.at(0).t, 1.0);
                EXPECT_EQ(b.back().t, double(cap / 2));
            }
        }
        ASSERT_EQ(b.size(), cap);
        EXPECT_EQ(b.pushed(), n);
        auto v = b.to_vector();
        // A fatal check, so a misplaced block stops at its first wrong index instead of printing
        // thousands of failures.
        for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(v[i].t, double(n - cap + 1 + i)) << i;
    }
}

// -------------------------------------------------------------- generator --

using SensorTaskTest = LoopTest;

TEST_F(SensorTaskTest, GeneratorReadingsFollowTheCurvesAndStopMeansStop) {
    auto task = make_task("g", "sim:0", "SIM", 0.05);
    start(task);
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 2; }));
    // A stopped generator generates nothing, however many slots pass.
    locked([&] { return task->running = false; });
    const std::size_t stopped_at = task->buffer->size();
    const std::size_t points_then = points().size();
    const auto cycles = task->schedule.cycles;
    ASSERT_TRUE(run_until([&] { return task->schedule.cycles >= cycles + 4; }));
    EXPECT_EQ(task->buffer->size(), stopped_at);
    EXPECT_EQ(points().size(), points_then);
    // Started again it goes on; a reconnect request has no effect on it.
    locked([&] { return task->running = true; });
    task->close();
    std::size_t before = task->buffer->size();
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= before + 2; }));

    const Point p = task->buffer->back();
    EXPECT_NEAR(p.x, 0.5 * std::sin(p.t / 30.0), 0.005 + 1e-12);
    EXPECT_NEAR(p.y, 0.5 * std::cos(p.t / 37.0), 0.005 + 1e-12);
    EXPECT_DOUBLE_EQ(p.temp, 25.0 + 2.0 * std::sin(p.t / 120.0));
    EXPECT_TRUE(std::regex_match(task->last_raw,
                                 std::regex(R"(\$-?\d\.\d{3},-?\d\.\d{3},\d\d\.\d{3},SIM0001)")))
        << task->last_raw;
    EXPECT_FALSE(task->last_error);
    EXPECT_THAT(log(), Not(HasSubstr("attempting TCP connect")));

    auto pts = points();
    ASSERT_GE(pts.size(), 4u);
    std::vector<std::string> keys;
    for (auto& [k, v] : pts.back().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sensor", "ts", "x", "y", "temp", "raw"}));
    EXPECT_EQ(pts.back()["sensor"], "g");
}

TEST_F(SensorTaskTest, AcceptanceOrderAndAFailingHook) {
    std::vector<std::pair<std::size_t, std::size_t>> seen;  // buffer size, points published
    int calls = 0;
    // The hook must exist before make_task, yet it reads the task's buffer. This pointer closes
    // the circle and has to be set before start, as the first reading already calls the hook.
    SensorTask* self = nullptr;
    auto hook = [&](const std::string&, double, double, double) -> asio::awaitable<void> {
        seen.emplace_back(self->buffer->size(), points().size());
        // The record is made before the throw, so the failing call has its entry in seen too.
        if (++calls == 2) throw std::runtime_error("hook broke");
        co_return;
    };
    auto task = make_task("g", "sim:0", "SIM", 0.05, "sim", hook);
    self = task.get();
    start(task);
    ASSERT_TRUE(run_until([&] { return calls >= 3; }));

    // The point is in the buffer before the hook runs, and published after it.
    EXPECT_EQ(seen[0], std::make_pair(std::size_t{1}, std::size_t{0}));
    EXPECT_EQ(seen[1], std::make_pair(std::size_t{2}, std::size_t{1}));
    // The failed reading was never published, and the loop went on.
    EXPECT_EQ(seen[2], std::make_pair(std::size_t{3}, std::size_t{1}));
    EXPECT_THAT(log(), HasSubstr("[g] Erreur I/O ou parsing (hook broke); reconnexion dans 3s\n"));
    // The third reading is in the buffer by now, and it has not cleared the error left by the
    // second.
    EXPECT_EQ(task->last_error, "hook broke");
}

// ------------------------------------------------------------------- TCP --

TEST_F(SensorTaskTest, PollsOverTcpAndAcceptsReplies) {
    FakeSensor fake(io, always("$0.1,-0.2,25.5,S1\r\n"));
    auto task = make_task("s", fake.address(), "SIM", 0.05);
    start(task);
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 3; }));

    const std::string where = fake.address();
    EXPECT_THAT(log(), HasSubstr("[s] attempting TCP connect to " + where + " (fmt=SIM)\n"));
    EXPECT_THAT(log(), HasSubstr("[s] Connecté à " + where + "\n"));
    EXPECT_THAT(log(), HasSubstr("[s] RX: $0.1,-0.2,25.5,S1\n"));
    // One format selection and at least three polls, one for each reading waited for.
    ASSERT_GE(fake.commands().size(), 4u);
    EXPECT_EQ(fake.commands()[0], "*9900SO-SIM");
    EXPECT_EQ(fake.commands()[1], "*9900XY");
    EXPECT_EQ(fake.connections(), 1);
    const Point p = task->buffer->back();
    // Exact comparison works here because the text in the reply and the literal round to the same
    // double.
    EXPECT_EQ(p.x, 0.1);
    EXPECT_EQ(p.y, -0.2);
    EXPECT_EQ(p.temp, 25.5);
    // The raw text is kept without its CR LF.
    EXPECT_EQ(task->last_raw, "$0.1,-0.2,25.5,S1");
    EXPECT_FALSE(task->last_error);
    EXPECT_NEAR(*task->last_seen_ts, p.t, 1e-9);
    EXPECT_EQ(points().back()["raw"], "$0.1,-0.2,25.5,S1");
}

// At a short period the readings' lines would fill the rotating file and
// push the connection errors out of it: they stay on standard output unless
// traced.
TEST_F(SensorTaskTest, ReadingLinesReachTheDiagnosticFileOnlyWhenTraced) {
    TempDir dir;
    const fs::path file = dir / kDiagLogName;
    ASSERT_EQ(open_diag_log(file), std::nullopt);
    FakeSensor fake(io, always("$0.1,-0.2,25.5,S1\r\n"));
    for (bool traced : {false, true}) {
        set_trace_readings(traced);
        auto task = make_task(traced ? "on" : "off", fake.address(), "SIM", 0.05);
        start(task);
        ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 2; }));
        stop_all();
    }
    set_trace_readings(false);
    close_diag_log();
    const std::string kept = read_text(file);
    EXPECT_THAT(log(), HasSubstr("[off] RX: $0.1,-0.2,25.5,S1\n"));
    EXPECT_THAT(kept, Not(HasSubstr("[off] RX:")));
    EXPECT_THAT(kept, HasSubstr("[off] Connecté à "));  // the other lines are kept
    EXPECT_THAT(kept, HasSubstr("[on] RX: $0.1,-0.2,25.5,S1\n"));
}

TEST_F(SensorTaskTest, TcmReadingCarriesNotANumberTemperature) {
    FakeSensor fake(io, always("$P0.1,R-0.2*00\r\n"));
    auto task = make_task("t", fake.address(), "TCM", 0.05);
    start(task);
    // The buffer is filled before the point is published, so waiting on it alone could end with
    // points() still empty.
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 1 && !points().empty(); }));
    EXPECT_EQ(fake.commands()[0], "*9900SO-TCM");
    // The values change places: the line gives P first, but R is expected in x and P in y.
    EXPECT_EQ(task->buffer->back().x, -0.2);
    EXPECT_EQ(task->buffer->back().y, 0.1);
    EXPECT_TRUE(std::isnan(task->buffer->back().temp));
    // JSON has no NaN, so the published point carries null instead.
    EXPECT_TRUE(points().back()["temp"].is_null());
}

// One row for each way a poll can go wrong. The message is given without its "[s] " tag and line
// end, which the test adds to match the whole line; last_error is the shorter cause that the task
// keeps.
struct FailureCase {
    const char* label;
    std::string fmt;
    Script script;
    // Makes the fake reset the connection at the format command, before any poll is answered.
    bool reset_on_format;
    std::string message;  // printed at every occurrence
    std::string last_error;
    bool reconnects;          // the connection is dropped and made anew
    std::string absent = {};  // a message that must not appear
};

class SensorTaskFailure : public LoopTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SensorTaskFailure, MessageErrorAndConnection) {
    const FailureCase& c = GetParam();
    FakeSensor fake(io, c.script);
    fake.reset_on_format(c.reset_on_format);
    auto task = make_task("s", fake.address(), c.fmt, 0.05);
    start(task);
    const std::string msg = "[s] " + c.message + "\n";
    // A later successful connection clears last_error: look at it as it is set.
    ASSERT_TRUE(run_until([&] { return task->last_error == c.last_error; }));
    // A second occurrence proves that the loop outlived the first failure. In the rows that
    // reconnect it also means a second connection has been made, which the count below relies on.
    ASSERT_TRUE(run_until([&] { return count(msg) >= 2; })) << "no second: " << msg;
    if (c.reconnects) {
        EXPECT_GE(fake.connections(), 2);
    } else {
        // A read that times out must leave the socket alone: the fake still has its first
        // connection and has not seen it closed.
        EXPECT_EQ(fake.connections(), 1);
        EXPECT_EQ(fake.peer_closed(), 0);
    }
    if (!c.absent.empty()) {
        EXPECT_THAT(log(), Not(HasSubstr(c.absent)));
    }
}

// 70000 digits pass the 65536 byte limit before the line end comes into reach.
const std::string kLong = std::string(70000, '7') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SensorTaskFailure,
    ::testing::Values(
        FailureCase{"stall", "TCM", [](int) { return std::optional<Reply>(); }, false,
                    "Timeout lecture; on continue...", "délai de réponse dépassé", false},
        FailureCase{"garbage", "TCM", always("garbage\r\n"), false,
                    "Erreur I/O ou parsing (bad TCM); reconnexion dans 3s", "réponse illisible",
                    true},
        FailureCase{"unknown_format", "K418", always("$1,2,3,S\r\n"), false,
                    "Erreur I/O ou parsing (fmt inconnu); reconnexion dans 3s", "réponse illisible",
                    true},
        FailureCase{"line_over_64k", "SIM", always(kLong), false,
                    "Erreur I/O ou parsing (reply line longer than 65536 bytes); reconnexion "
                    "dans 3s",
                    "réponse illisible", true},
        FailureCase{"closes_after_reply", "SIM",
                    [](int) {
                        return std::optional<Reply>(Reply{"$1,2,3,S\r\n", 0, true});
                    },
                    false, "Erreur I/O ou parsing (End of file); reconnexion dans 3s",
                    "connexion perdue", true},
        // Nothing before the end of the stream: the connection was lost, the
        // (empty) line is not handed to the parser.
        FailureCase{"closes_without_reply_xdr", "XDR",
                    [](int) {
                        return std::optional<Reply>(Reply{"", 0, true});
                    },
                    false, "Erreur I/O ou parsing (End of file); reconnexion dans 3s",
                    "connexion perdue", true, "bad XDR"},
        FailureCase{"format_selection_reset", "XDR", always("x\r\n"), true,
                    "Erreur configuration format (Connection reset by peer); reconnexion dans 3s",
                    "connexion perdue", true},
        // SIM ignores a failed format selection; the poll then meets the end.
        FailureCase{"format_selection_reset_sim", "SIM", always("x\r\n"), true,
                    "Erreur I/O ou parsing (End of file); reconnexion dans 3s", "connexion perdue",
                    true, "Erreur configuration format"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(SensorTaskTest, FormatSelectionFailureIsFollowedByTheGeneralPath) {
    FakeSensor fake(io, always("x\r\n"));
    fake.reset_on_format(true);
    auto task = make_task("s", fake.address(), "XDR", 0.05);
    start(task);
    ASSERT_TRUE(run_until([&] { return count("Erreur I/O ou parsing") >= 1; }));
    const std::string& s = log();
    auto a = s.find("[s] Erreur configuration format (");
    auto b = s.find("[s] Erreur I/O ou parsing (");
    ASSERT_NE(a, std::string::npos);
    // The order can be compared only because both texts are present: a was asserted above, and b
    // is what the wait ended on. A missing one would be npos, the largest value.
    EXPECT_LT(a, b);
    EXPECT_EQ(fake.polls(), 0);
}

TEST_F(SensorTaskTest, CloseAfterEachReplyGivesAReadingEveryOtherCycle) {
    // The poll number goes into the first value, so the buffer tells which reply each reading came
    // from. Cycle 1 reads reply 1, cycle 2 meets the end of the stream and drops the connection,
    // and a later cycle connects again and reads reply 2.
    FakeSensor fake(io, [](int n) {
        return std::optional<Reply>(Reply{"$" + std::to_string(n) + ",2,3,S\r\n", 0, true});
    });
    auto task = make_task("s", fake.address(), "SIM", 0.05);
    start(task);
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 2; }));
    EXPECT_EQ(task->buffer->at(0).x, 1.0);
    EXPECT_EQ(task->buffer->at(1).x, 2.0);
    EXPECT_GE(count("[s] Erreur I/O ou parsing (End of file)"), 1);
    EXPECT_GE(fake.connections(), 2);
}

// The label also names the task. The log runs on from row to row, so this tag is what tells their
// messages apart.
struct EndingCase {
    const char* label;
    std::string fmt;
    Reply reply;
    std::string accepted;  // empty: nothing accepted, the general path instead
};

TEST_F(SensorTaskTest, ReplyEndings) {
    const std::vector<EndingCase> cases = {
        // SIM waits the whole limit for an LF, then takes the line up to CR.
        {"sim_cr_only", "SIM", {"$1,2,3,S\r"}, "$1,2,3,S"},
        // Other formats take what came before the end of the stream.
        {"tcm_then_end", "TCM", {"$P1,R2", 0, true}, "$P1,R2"},
        // SIM loses bytes that end with the stream.
        {"sim_then_end", "SIM", {"$1,2,3,S", 0, true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the first poll is answered, so the outcome of a row can come from nothing but the
        // ending under test.
        FakeSensor fake(io, [&](int n) { return n == 1 ? std::optional(c.reply) : std::nullopt; });
        auto task = make_task(c.label, fake.address(), c.fmt, 0.05);
        auto r = start(task);
        const std::string tag = "[" + std::string(c.label) + "] ";
        // Either outcome ends the wait, so a wrong one fails at the checks below and not as a
        // time-out.
        ASSERT_TRUE(run_until(
            [&] { return !task->last_raw.empty() || count(tag + "Erreur I/O ou parsing") > 0; }));
        EXPECT_EQ(task->last_raw, c.accepted);
        if (c.accepted.empty()) {
            EXPECT_THAT(log(), HasSubstr(tag + "Erreur I/O ou parsing (End of file)"));
        }
        // Compared as a string, since two char pointers would be compared by address.
        if (c.label == std::string("sim_cr_only")) {
            EXPECT_THAT(log(), Not(HasSubstr(tag + "Timeout lecture")));
            // The fruitless wait for the LF logs no time-out. It shows only in the cycle's
            // lateness, about 0.3 s against a period of 0.05 s.
            EXPECT_THAT(log(), HasSubstr(tag + "cycle late by +0.3"));
        }
        // The task has to end before the fake it talks to is destroyed with this pass of the loop.
        EXPECT_TRUE(stop(r));
    }
}

TEST_F(SensorTaskTest, LateReplyIsTakenByTheNextPoll) {
    // Period 0.5 s: read limit 0.6 s. The first reply comes at 0.8 s, after its
    // read timed out and before the next slot (1.0 s).
    FakeSensor fake(io, [](int n) {
        return std::optional<Reply>(
            Reply{"$P" + std::to_string(n) + ",R0*00\r\n", n == 1 ? 0.8 : 0});
    });
    auto task = make_task("s", fake.address(), "TCM", 0.5);
    start(task);
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 2; }));
    EXPECT_EQ(count("[s] Timeout lecture; on continue...\n"), 1);
    EXPECT_EQ(task->buffer->at(0).y, 1.0);
    EXPECT_EQ(task->buffer->at(1).y, 2.0);
    // An accepted reading does not clear the time-out's error.
    EXPECT_EQ(task->last_error, "délai de réponse dépassé");
    EXPECT_EQ(fake.connections(), 1);
}

TEST_F(SensorTaskTest, SimReplyTakenAtItsCrDoesNotLeaveAnEmptyLineBehind) {
    // The reply arrives, CR LF and all, after the LF read timed out: the CR
    // read takes it and its LF must not show up as the next poll's reply.
    FakeSensor fake(io, [](int n) {
        return std::optional<Reply>(
            Reply{"$" + std::to_string(n) + ",2,3,S\r\n", n == 1 ? 0.4 : 0});
    });
    auto task = make_task("s", fake.address(), "SIM", 0.2);
    start(task);
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 3; }));
    EXPECT_EQ(task->buffer->at(0).x, 1.0);
    EXPECT_EQ(task->buffer->at(1).x, 2.0);
    // An LF left behind would be read as an empty line, fail to parse and be counted here.
    EXPECT_EQ(count("Erreur I/O ou parsing"), 0);
}

TEST_F(SensorTaskTest, UnreachableSensorRetriesUntilItAppears) {
    unsigned short port;
    {
        FakeSensor probe(io, always(""));
        port = probe.port();
    }
    auto task = make_task("s", "127.0.0.1:" + std::to_string(port), "SIM", 0.05);
    start(task);
    const std::string failed = "[s] Connexion échouée à 127.0.0.1:" + std::to_string(port) +
                               " (Connection refused); nouvel essai dans 3s\n";
    ASSERT_TRUE(run_until([&] { return count(failed) >= 2; }));
    EXPECT_EQ(count("[s] attempting TCP connect"), 1);
    EXPECT_EQ(task->last_error, "connexion refusée");
    // No readings, and late cycles report the pauses.
    EXPECT_TRUE(task->buffer->empty());

    FakeSensor fake(io, always("$1,2,3,S\r\n"), port);
    ASSERT_TRUE(run_until([&] { return !task->buffer->empty(); }));
    EXPECT_THAT(log(), HasSubstr("[s] Connecté à 127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(task->last_error);  // cleared by the connection
}

// A listener whose accept queue is full takes no more connections: the
// network drops their SYNs, as a cable pulled out would.
TEST_F(SensorTaskTest, ConnectAttemptThatHangsEndsAtItsTimeLimit) {
    using tcp = asio::ip::tcp;
    tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    const auto ep = full.local_endpoint();
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < 4; ++i) {
        auto f = std::make_unique<tcp::socket>(io);
        f->async_connect(ep, [](boost::system::error_code) {});
        fillers.push_back(std::move(f));
    }
    run_for(0.2);
    auto task = make_task("s", "127.0.0.1:" + std::to_string(ep.port()), "SIM", 0.05);
    start(task);
    ASSERT_TRUE(run_until([&] { return task->last_error == "délai de connexion dépassé"; }));
    EXPECT_THAT(log(), HasSubstr("(connect timed out); nouvel essai dans 3s"));
    EXPECT_TRUE(task->buffer->empty());
}

// Every slot without a reading, whatever kept it away, counts in the comms
// counters as a poll without a reply (or as stopped), raises "no data" after
// no_data_periods and says why in last_error.
struct SlotCase {
    const char* label;
    std::string fmt;
    Script script;
    enum { none, shut_at_start, shut_after_reading, stop_after_reading } action;
    std::vector<std::string> causes;  // last_error, in this order
};

class SlotsWithoutReading : public LoopTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotsWithoutReading, CountRaiseNoDataAndNameTheCause) {
    const SlotCase& c = GetParam();
    rt->full_cfg = Doc::parse(R"({"serial": {"sensors": [
        {"name": "s", "alarms": {"no_data_periods": 3}}]}})");
    FakeSensor fake(io, c.script);
    if (c.action == SlotCase::shut_at_start) fake.shut();
    auto task = make_task("s", fake.address(), c.fmt, 0.05);
    start(task);
    if (c.action == SlotCase::shut_after_reading || c.action == SlotCase::stop_after_reading) {
        ASSERT_TRUE(run_until([&] { return !task->buffer->empty(); }));
        if (c.action == SlotCase::shut_after_reading)
            fake.shut();
        else
            locked([&] { return task->running = false; });
    }
    for (const auto& cause : c.causes)
        ASSERT_TRUE(run_until([&] { return task->last_error == cause; })) << cause;
    auto no_data = [&] {
        return locked([&] {
            for (const auto& a : monitor::active_alarms(*rt))
                if (a["sensor"] == "s" && a["quantity"] == "no_data") return true;
            return false;
        });
    };
    // (no sensor index in this fixture: /alarms lists only acquired sensors)
    locked([&] { return rt->sensor_index.set("s", task), 0; });
    ASSERT_TRUE(run_until(no_data));
    Doc comms = locked([&] { return monitor::status_members(*rt, "s")["comms"]; });
    const auto slots = comms["slots"].get<std::uint64_t>();
    const auto replies = comms["replies"].get<std::uint64_t>();
    EXPECT_GE(slots, replies + 3) << comms;
    EXPECT_EQ(comms["polls"].get<std::uint64_t>() + comms["stopped"].get<std::uint64_t>(), slots)
        << comms;
    EXPECT_DOUBLE_EQ(comms["availability_pct"].get<double>(),
                     100.0 * static_cast<double>(replies) / static_cast<double>(slots));
    EXPECT_EQ(comms["stopped"].get<std::uint64_t>() > 0, c.action == SlotCase::stop_after_reading)
        << comms;
    EXPECT_EQ(comms["last_24h"]["slots"], comms["slots"]);
    if (c.action == SlotCase::shut_at_start) {
        EXPECT_EQ(replies, 0u);
        EXPECT_GE(comms["connect_failures"].get<int>(), 1) << comms;
    }
}

// Gaps between readings lie on the monotonic clock: readings whose wall-clock
// times are an hour apart (the clock was stepped) but came at once are no gap.
TEST_F(SensorTaskTest, WallClockStepIsNoGap) {
    auto task = make_task("s", "sim", "SIM", 1.0);
    const double t = now_epoch();
    Doc comms = locked([&] {
        monitor::Outcome o1, o2;
        monitor::on_reading(*rt, *task, t, 0, 0, 20, o1);
        monitor::on_reading(*rt, *task, t + 3600, 0, 0, 20, o2);
        return monitor::status_members(*rt, "s")["comms"];
    });
    EXPECT_LT(comms["longest_gap_s"].get<double>(), 60) << comms;
    EXPECT_LT(comms["last_24h"]["longest_gap_s"].get<double>(), 60) << comms;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlotsWithoutReading,
    ::testing::Values(
        SlotCase{"refused",
                 "SIM",
                 always("$1,2,3,S\r\n"),
                 SlotCase::shut_at_start,
                 {"connexion refusée"}},
        SlotCase{"killed",
                 "SIM",
                 always("$1,2,3,S\r\n"),
                 SlotCase::shut_after_reading,
                 {"connexion perdue", "connexion refusée"}},
        SlotCase{"stalls",
                 "SIM",
                 [](int n) {
                     return n == 1 ? std::optional<Reply>(Reply{"$1,2,3,S\r\n"}) : std::nullopt;
                 },
                 SlotCase::none,
                 {"délai de réponse dépassé"}},
        SlotCase{"garbles", "TCM", always("garbage\r\n"), SlotCase::none, {"réponse illisible"}},
        SlotCase{"stopped",
                 "SIM",
                 always("$1,2,3,S\r\n"),
                 SlotCase::stop_after_reading,
                 {"arrêté par l'opérateur"}}),
    [](const auto& p) { return std::string(p.param.label); });

// -------------------------------------------------------------- schedule --

std::string three_decimals(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

TEST_F(SensorTaskTest, ScheduleStaysOnTheGridAndSkipsMissedSlots) {
    using steady = std::chrono::steady_clock;
    std::vector<std::pair<std::uint64_t, steady::time_point>> cycles;
    std::map<std::uint64_t, double> late;  // slot -> lateness the task measured
    SensorTask* self = nullptr;
    auto hook = [&](const std::string&, double, double, double) -> asio::awaitable<void> {
        cycles.emplace_back(self->schedule.slot, steady::now());
        if (cycles.size() == 2) co_await sleep_s(0.4);  // overruns slot 2
    };
    const double period = 0.25;
    auto task = make_task("g", "sim:0", "SIM", period, "sim", hook);
    self = task.get();
    task->on_cycle_end = [&](double late_s) { late[self->schedule.slot] = late_s; };
    start(task);
    ASSERT_TRUE(run_until([&] { return late.size() >= 4; }));

    std::vector<std::uint64_t> slots;
    for (auto& c : cycles) slots.push_back(c.first);
    ASSERT_EQ(std::vector<std::uint64_t>(slots.begin(), slots.begin() + 4),
              (std::vector<std::uint64_t>{0, 1, 3, 4}));
    EXPECT_EQ(task->schedule.skipped_slots, 1u);
    // No drift: a slot's cycle starts no earlier than its place on the grid
    // (timers never fire early) and no later than the lateness the task
    // measured at its end. So slot 4 starts four periods after slot 0, give
    // or take those two latenesses, however loaded the machine is; a
    // schedule that counted periods from the end of the long cycle would
    // start it 0.15 s later than its own lateness allows.
    const double span = std::chrono::duration<double>(cycles[3].second - cycles[0].second).count();
    EXPECT_GE(span, 4 * period - late[0]);
    EXPECT_LE(span, 4 * period + late[4]);
    // The long cycle is reported with the lateness measured.
    ASSERT_GE(late[1], 0.4);
    EXPECT_THAT(log(),
                HasSubstr("[g] cycle late by +" + three_decimals(late[1]) + "s (period=0.25s)\n"));
}

TEST_F(SensorTaskTest, ExtremePeriodsRunWithoutHoldingTheLoop) {
    // Tiny periods: cycles follow one another no closer than 1 ms, the slots
    // in between are skipped, and other work on the loop still runs.
    for (double period : {1e-9, 1e-4}) {
        SCOPED_TRACE(period);
        auto task = make_task("g", "sim:0", "SIM", period, "sim");
        int ticks = 0;
        asio::steady_timer tick(io);
        // The handler calls arm again through a reference, so the function and the timer must both
        // outlive the last handler.
        std::function<void()> arm = [&] {
            tick.expires_after(std::chrono::milliseconds(10));
            tick.async_wait([&](boost::system::error_code ec) {
                if (!ec) ++ticks, arm();
            });
        };
        arm();
        auto r = start(task);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_until([&] { return task->schedule.cycles >= 50 && ticks >= 5; }));
        const double elapsed_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        // At most one cycle per millisecond, with a margin of two. Run unthrottled, a period of
        // 1e-9 s would far exceed this.
        EXPECT_LE(task->schedule.cycles, elapsed_ms + 2);
        EXPECT_GT(task->schedule.skipped_slots, 0u);
        EXPECT_EQ(task->buffer->capacity(), kMaxHistoryPoints);
        EXPECT_TRUE(stop(r));
        // The cancelled wait still delivers its handler, with an error that keeps it from arming
        // again. The short run below lets that happen before the locals it refers to are gone.
        tick.cancel();
        run_for(0.02);
    }
    // Long periods: the first cycle runs at once, the next slot is far away,
    // and a cancellation still ends the wait.
    for (double period : {1e9, 1e300, DBL_MAX}) {
        SCOPED_TRACE(period);
        auto task = make_task("long", "sim:0", "SIM", period, "sim");
        auto r = start(task);
        ASSERT_TRUE(run_until([&] { return task->schedule.cycles == 1; }));
        run_for(0.05);
        EXPECT_EQ(task->schedule.cycles, 1u);
        EXPECT_EQ(task->buffer->capacity(), 1u);
        EXPECT_TRUE(stop(r, 1.0));
    }
}

// ------------------------------------------------ sensors that talk unasked --

TEST_F(SensorTaskTest, ChattySensorIsPolledOnItsGridWithAMessage) {
    // A read limit above the drain's own: a loaded machine's pause between
    // two chatter lines must not pass for a quiet line.
    rt->durations.drain_read_s = 0.5;
    rt->durations.drain_limit_s = 0.2;
    FakeSensor fake(io, always("$1,2,3,REPLY\r\n"));
    fake.chatter("$9,9,9,CHAT\r\n", 0.02);  // a line every 20 ms, unasked
    auto task = make_task("c", fake.address(), "SIM", 0.1);
    start(task);
    ASSERT_TRUE(run_until([&] { return fake.polls() >= 5 && task->buffer->size() >= 5; }));
    EXPECT_EQ(fake.connections(), 1);
    EXPECT_EQ(count("[c] sensor sends unsolicited data ("), 1);
    EXPECT_THAT(log(), HasSubstr("drain stopped, polled on its grid anyway\n"));
    EXPECT_EQ(count("Erreur I/O ou parsing"), 0);
    // What piled up before a poll is dropped, so the readings are the
    // replies to the polls, not ever older lines sent unasked.
    int replies = 0, total = 0;
    for (const auto& p : points()) ++total, replies += p["raw"] == "$1,2,3,REPLY";
    EXPECT_GE(replies * 2, total) << replies << " of " << total;
}

TEST_F(SensorTaskTest, FloodingSensorIsPolledAndFailsItsLongLine) {
    rt->durations.drain_limit_s = 30;  // the byte limit ends this drain
    FakeSensor fake(io, always("$1,2,3,S\r\n"));
    fake.flood(true);
    auto task = make_task("f", fake.address(), "SIM", 0.05);
    start(task);
    ASSERT_TRUE(run_until([&] { return fake.polls() >= 2 && fake.connections() >= 2; }));
    EXPECT_THAT(log(), HasSubstr("[f] sensor sends unsolicited data (65536 bytes in "));
    EXPECT_THAT(log(), HasSubstr("[f] Erreur I/O ou parsing (reply line longer than 65536 bytes)"));
}

TEST_F(SensorTaskTest, StopReconnectAndRestartEndTheDrainAtOnce) {
    // A drain that would last 30 s: anything that ends within a few seconds
    // shows the request cut it short. The chatter comes every 10 ms; a read
    // limit far above that keeps a loaded machine's pauses from ending it.
    rt->durations.drain_read_s = 0.5;
    rt->durations.drain_limit_s = 30;
    rt->durations.drain_limit_bytes = std::size_t{1} << 40;
    enum class How { stop, reconnect, restart };
    for (How how : {How::stop, How::reconnect, How::restart}) {
        SCOPED_TRACE(static_cast<int>(how));
        FakeSensor fake(io, always("$1,2,3,S\r\n"));
        fake.chatter("$9,9,9,CHAT\r\n", 0.01);
        auto task = make_task("d", fake.address(), "SIM", 0.05);
        auto r = start(task);
        ASSERT_TRUE(run_until([&] { return fake.unasked_bytes() > 200; }));
        ASSERT_EQ(task->schedule.cycles, 0u);  // still in the drain of cycle 0
        switch (how) {
            case How::stop:
                locked([&] { return task->running = false; });
                ASSERT_TRUE(run_until([&] { return task->schedule.cycles >= 2; }));
                EXPECT_EQ(fake.polls(), 0);
                break;
            case How::reconnect:
                task->close();
                ASSERT_TRUE(run_until([&] { return fake.connections() == 2; }));
                break;
            case How::restart:
                break;
        }
        EXPECT_TRUE(stop(r, 1.0));
    }
}

// ---------------------------------------------------- stop, reconnect, end --

TEST_F(SensorTaskTest, StopKeepsTheConnectionOpenAndStartResumesOnIt) {
    FakeSensor fake(io, always("$1,2,3,S\r\n"));
    auto task = make_task("s", fake.address(), "SIM", 0.05);
    start(task);
    ASSERT_TRUE(run_until([&] { return task->buffer->size() >= 2; }));

    locked([&] { return task->running = false; });
    run_for(0.1);  // a poll already on its way is still answered
    const int polls = fake.polls();
    run_for(0.4);
    EXPECT_EQ(fake.polls(), polls);
    EXPECT_EQ(fake.connections(), 1);
    EXPECT_EQ(fake.peer_closed(), 0);

    locked([&] { return task->running = true; });
    // Two more polls on the same connection show that the stop only paused the polling.
    ASSERT_TRUE(run_until([&] { return fake.polls() >= polls + 2; }));
    EXPECT_EQ(fake.connections(), 1);

    // A reconnect request drops the connection at once; the next cycle makes a new one.
    task->close();
    ASSERT_TRUE(run_until([&] { return fake.connections() == 2; }));
    EXPECT_GE(fake.peer_closed(), 1);
}

struct CancelCase {
    const char* label;
    std::string fmt;
    double period;
    Script script;  // nothing: no sensor listens
    // Tells which sign of readiness to wait for, a poll received or a logged connection failure.
    bool connected;
};

TEST_F(SensorTaskTest, CancellationAtAnyWaitClosesAndEndsNormally) {
    // Every wait would last 30 s: ending within 1 s shows the cancellation cut it short.
    rt->durations.reconnect_pause_s = 30;
    rt->durations.read_limit_floor_s = 30;
    auto stall = [](int) { return std::optional<Reply>(); };
    const std::vector<CancelCase> cases = {
        {"read", "TCM", 0.05, stall, true},
        {"deadline_sleep", "SIM", 30.0, always("$1,2,3,S\r\n"), true},
        {"connect_retry_pause", "SIM", 0.05, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<FakeSensor> fake;
        std::string address;
        if (c.script) {
            fake.emplace(io, c.script);
            address = fake->address();
        } else {
            FakeSensor probe(io, always(""));
            address = probe.address();
        }
        auto task = make_task(c.label, address, c.fmt, c.period);
        auto r = start(task);
        const std::string tag = "[" + std::string(c.label) + "] ";
        auto ready = [&] {
            return c.connected ? fake->polls() >= 1 : count(tag + "Connexion échouée") >= 1;
        };
        ASSERT_TRUE(run_until(ready));
        run_for(0.05);  // let it settle into the wait
        EXPECT_TRUE(stop(r, 1.0));
        if (c.connected) {
            EXPECT_TRUE(run_until([&] { return fake->peer_closed() == 1; }, 1.0));
        }
    }
    // The generator's waits (here the output hook) end the same way.
    auto slow = [](const std::string&, double, double, double) -> asio::awaitable<void> {
        co_await sleep_s(30);
    };
    auto gen = make_task("hook", "sim:0", "SIM", 0.05, "sim", slow);
    auto r = start(gen);
    ASSERT_TRUE(run_until([&] { return !gen->buffer->empty(); }));
    EXPECT_TRUE(stop(r, 1.0));
}

}  // namespace
}  // namespace k418::test
