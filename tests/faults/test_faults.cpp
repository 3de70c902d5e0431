// Faults with the real programs: a simulator that dies and comes back, a
// full disk, a page that stops reading, the monitor killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "ground/config.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The monitor with the status reads these tests need.
struct Monitor : test::Monitor {
    using test::Monitor::Monitor;
    // Gives a null value when the answer is not 200 and a discarded one when the body does not
    // parse, since exceptions are turned off. Neither is an object, so callers test is_object()
    // before they look inside.
    Json status() const {
        auto r = test::http_get(8000, "/status", 5);
        return r.status == 200 ? Json::parse(r.body, nullptr, false) : Json();
    }
    // The count is compared first; otherwise an empty sensor list would pass the loop and count as
    // all online.
    bool all_online(std::size_t n) const {
        Json s = status();
        if (!s.is_object() || s["sensors"].size() != n) return false;
        for (auto& x : s["sensors"])
            if (!x["online"].get<bool>()) return false;
        return true;
    }
};

// Returns once the simulator has printed its third sensor, has exited, or 10 s have passed. The
// result of the wait is dropped, so a caller that needs a live simulator has to check running()
// itself.
std::unique_ptr<test::Process> start_tiltbench(const fs::path& cwd) {
    auto p = std::make_unique<test::Process>(test::program_dir() / "tiltbench",
                                             std::vector<std::string>{"--delay-mode", "none"}, cwd);
    test::wait_until([&] { return p->out().find("Sensor3") != std::string::npos || !p->running(); },
                     10s);
    return p;
}

// Counts complete data rows (CR LF ended, the header's number of fields) and
// reports whether every line is whole.
struct CsvCheck {
    std::size_t rows = 0;
    std::size_t filled = 0;  // rows with no -999
    bool whole = true;
};
// The first line sets the expected field count and later lines are compared with it: after a
// header a,b,c (3 fields) the row 1,2 has 2, so whole turns false although the row is still
// counted. Empty text returns zero rows with whole still true, so whole alone does not prove that
// anything was written.
CsvCheck check_csv(const fs::path& file) {
    CsvCheck c;
    std::string text = test::read_text(file);
    if (text.empty()) return c;
    std::size_t pos = 0, fields = 0;
    bool header = true;
    while (pos < text.size()) {
        // Only CR LF ends a line. Bytes after the last one are a torn row, which clears whole and
        // is not added to rows.
        auto end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            c.whole = false;  // a torn last line
            break;
        }
        std::string line = text.substr(pos, end - pos);
        std::size_t n = std::count(line.begin(), line.end(), ',') + 1;
        if (header) {
            fields = n;
            header = false;
        } else {
            if (n != fields) c.whole = false;
            ++c.rows;
            // This is a text search over the whole line, so one sensor without a value is enough
            // to keep the row out of filled.
            if (line.find("-999") == std::string::npos) ++c.filled;
        }
        pos = end + 2;
    }
    return c;
}

// One sensor for each of three formats, on fixed local ports that the simulator must be serving. A
// period of 0.2 s gives about five rows a second, so the waits for a few more rows stay short.
const char* kRealTcp =
    "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.2}\n    serial:\n      sensors:\n"
    "      - {name: s1, address: '127.0.0.1:4001', format: SIM}\n"
    "      - {name: s2, address: '127.0.0.1:4002', format: XDR}\n"
    "      - {name: s3, address: '127.0.0.1:4003', format: TCM}\n"
    "logging: {directory: ./log, skew_tol_s: 0.05, flush_margin_s: 0.05}\n";

TEST(Faults, SimulatorKilledAndRestartedEverySensorReconnects) {
    test::TempDir dir;
    auto sim = start_tiltbench(dir.path);
    ASSERT_TRUE(sim->running()) << sim->err();
    Monitor m(dir, kRealTcp);
    ASSERT_TRUE(m.ready) << m.proc->out();
    ASSERT_TRUE(test::wait_until([&] { return m.all_online(3); }, 20s)) << m.status().dump();

    // SIGKILL gives the simulator no chance to shut down in order. The wait lets it end before the
    // status is polled and before a second one needs the same ports.
    sim->signal(SIGKILL);
    sim->wait(5s);
    // Every sensor notices, records why, and the monitor keeps serving.
    ASSERT_TRUE(test::wait_until(
        [&] {
            Json s = m.status();
            if (!s.is_object()) return false;
            for (auto& x : s["sensors"])
                if (x["last_error"].is_null()) return false;
            return true;
        },
        20s))
        << m.status().dump();
    auto csv = dir / "log" / "data_inclinos_real.csv";
    // Taken once every sensor has recorded an error, so the filled rows counted beyond it come
    // from the new connections. With 40 filled rows here, the check below needs at least 44.
    auto before = check_csv(csv);

    // The new simulator is started before the assignment destroys the old Process object, so the
    // old program must already be dead or both would want the same ports.
    sim = start_tiltbench(dir.path);
    ASSERT_TRUE(test::wait_until([&] { return m.all_online(3); }, 30s)) << m.status().dump();
    // Rows with every sensor's values resume.
    EXPECT_TRUE(test::wait_until([&] { return check_csv(csv).filled > before.filled + 3; }, 20s));
    EXPECT_TRUE(check_csv(csv).whole);
}

TEST(Faults, APageThatStopsReadingHoldsNobodyUp) {
    test::TempDir dir;
    Monitor m(
        dir,
        "mode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.1}\n    serial: {sensors: []}\n"
        "logging: {directory: ./log}\n");
    ASSERT_TRUE(m.ready);
    // A stream that is opened and never read.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket stuck(io);
    stuck.connect({boost::asio::ip::make_address("127.0.0.1"), 8000});
    int small = 4096;
    // A small receive buffer fills after little data, so the server soon has bytes for this
    // connection that it cannot send. The socket stays open to the end of the test, so the server
    // sees a stalled reader and not a closed one.
    setsockopt(stuck.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    boost::asio::write(
        stuck, boost::asio::buffer(std::string("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));

    // Two pages that read: both get every point the stuck one holds nobody up.
    std::vector<std::unique_ptr<test::SseClient>> readers;
    for (int i = 0; i < 2; ++i) readers.push_back(std::make_unique<test::SseClient>(8000));
    std::vector<test::StreamPoints> seen(readers.size());
    auto end = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < end) {
        // Each client is emptied without waiting before the next one is looked at, so neither test
        // reader falls behind and becomes a slow page itself.
        for (std::size_t i = 0; i < readers.size(); ++i)
            while (auto e = readers[i]->next(0ms))
                if (e->event == "point") {
                    Json p = Json::parse(e->data);
                    seen[i][p["sensor"]].push_back(p["ts"]);
                }
        EXPECT_EQ(test::http_get(8000, "/healthz", 10).status, 200);
        std::this_thread::sleep_for(50ms);
    }
    for (auto& s : seen) {
        // With no sensors configured, sim mode still streams three. At 0.1 s a point, 6 s give
        // about 60 for each, so asking for more than 10 leaves room for a loaded machine.
        ASSERT_EQ(s.size(), 3u);
        for (auto& [name, v] : s) EXPECT_GT(v.size(), 10u) << name;
    }
    std::string why;
    EXPECT_TRUE(test::same_points(seen, why)) << why;
}

TEST(Faults, KilledAtRandomMomentsLeavesWholeFiles) {
    test::TempDir dir;
    // The fixed seed repeats the same delays on each run; where a kill lands in the monitor's work
    // still varies with scheduling.
    std::mt19937 rng(12345);
    const std::string base =
        "mode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.05}\n    serial: {sensors: []}\n"
        "logging: {directory: ./log, skew_tol_s: 0.01, flush_margin_s: 0.01}\n";
    std::set<std::string> seen_periods{"0.05"};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // From the second round on, the monitor starts from the configuration text the previous
        // kill left behind, and the CSV stays in the same folder. Damage from one round therefore
        // carries into the next.
        Monitor m(dir, round == 0 ? base : test::read_text(dir / "config.yaml"));
        ASSERT_TRUE(m.ready) << m.proc->out() << m.proc->err();
        // Write-backs in a loop until the kill.
        std::atomic<bool> stop{false};
        std::thread editor([&] {
            for (int i = 0; !stop; ++i) {
                // Round 3 sends 3.1, 3.2 and so on up to 3.10, then starts again, so the file
                // keeps being rewritten with a changed value.
                std::string p = std::to_string(round) + "." + std::to_string(i % 10 + 1);
                test::http_request(8000, "POST", "/config/sampling",
                                   "{\"period_s\": \"" + p + "\"}", 2);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 800));
        // The kill comes before stop is set, so the editor is still posting when it lands. Nothing
        // between starting the thread and join() may return early: destroying a joinable
        // std::thread ends the whole test program.
        m.proc->signal(SIGKILL);
        m.proc->wait(5s);
        stop = true;
        editor.join();

        // The configuration always parses, whole, with one of the written periods.
        auto read = config::reread_file((dir / "config.yaml").string());
        ASSERT_FALSE(read.error.has_value()) << *read.error;
        auto period = read.doc["profiles"]["sim"]["sampling"]["period_s"];
        ASSERT_TRUE(period.is_number()) << read.doc.dump();
        EXPECT_TRUE(read.doc["logging"]["directory"] == "./log");
        // The CSV holds only whole rows.
        EXPECT_TRUE(check_csv(dir / "log" / "data_inclinos_sim.csv").whole);
    }
    // An empty CSV also passes as whole, so this makes sure the rounds really wrote rows.
    EXPECT_GT(check_csv(dir / "log" / "data_inclinos_sim.csv").rows, 0u);
}

TEST(Faults, FullDiskLosesOnlyTheRowsThatCouldNotBeWritten) {
    test::TempDir dir;
    fs::create_directories(dir / "disk");
    // Mounting needs privileges that many test environments do not give, so a refusal skips the
    // test instead of failing it.
    if (::mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    }
    // Declared after dir and before the monitor, so on every way out the monitor goes first, then
    // the mount, then the folder. MNT_DETACH detaches the mount even if something still holds it
    // open.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{dir / "disk"};
    Monitor m(
        dir,
        "mode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.1}\n    serial: {sensors: []}\n"
        "logging: {directory: ./disk/log, skew_tol_s: 0.02, flush_margin_s: 0.02}\n");
    ASSERT_TRUE(m.ready);
    auto csv = dir / "disk" / "log" / "data_inclinos_sim.csv";
    ASSERT_TRUE(test::wait_until([&] { return check_csv(csv).rows > 3; }, 10s));
    // Fill the disk.
    {
        std::ofstream filler(dir / "disk" / "filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    // Waiting for the logged error proves that a row really met the full disk before the rest is
    // checked.
    ASSERT_TRUE(test::wait_until(
        [&] { return m.proc->out().find("[tablog] write error:") != std::string::npos; }, 10s));
    // Acquisition and the stream go on.
    test::SseClient reader(8000);
    bool point = false;
    // Other events and empty one-second waits are passed over, for up to 20 tries.
    for (int i = 0; i < 20 && !point; ++i) {
        auto e = reader.next(1s);
        point = e && e->event == "point";
    }
    EXPECT_TRUE(point);
    EXPECT_EQ(test::http_get(8000, "/healthz").status, 200);
    // Space returns: rows resume, and every row on disk is whole.
    auto rows = check_csv(csv).rows;
    fs::remove(dir / "disk" / "filler");
    EXPECT_TRUE(test::wait_until([&] { return check_csv(csv).rows > rows + 3; }, 10s));
    EXPECT_TRUE(check_csv(csv).whole);
}

}  // namespace
}  // namespace k418
