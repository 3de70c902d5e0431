// The switch to simulation with the real programs: K418Monitor finds the
// tiltbench beside it, starts it once, polls it over TCP in the three
// formats, and leaves it running when it ends itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>

#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Plays one long scenario against real processes, where each step relies on the state the last one
// left: free ports, a start in "real", a switch to "sim", a repeated switch, a killed simulator, a
// configuration edit and a killed monitor. What happened is read from three places: the HTTP
// answers, the monitor's accumulated output, and /proc for the processes themselves. The process
// helper serves twice, listing the running copies of the simulator for the checks and killing
// leftovers when its scope ends. The ports are fixed, so two runs cannot share a machine.
bool port_answers(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// Running, and not a zombie waiting to be reaped.
bool alive(long pid) {
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses.
    // Searching from the end finds the true closing one: in "12 (a) b) S 1" the state S stands two
    // characters after the last ')'. Text without a ')' counts as not alive.
    std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Kills, by pid, whatever runs the given executable: the simulator that the
// program under test started, even when the test fails before it learns the pid.
struct KillRunningCopies {
    // The path is compared as it stands with the link targets in /proc, so it must be absolute and
    // free of symbolic links.
    explicit KillRunningCopies(fs::path program) : exe(std::move(program)) {}
    ~KillRunningCopies() {
        for (long pid : pids()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    std::vector<long> pids() const {
        std::vector<long> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::string n = e.path().filename().string();
            if (n.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code lec;
            // Where the link cannot be read, as for a process that has just ended, read_symlink
            // gives an empty path through lec instead of throwing, and the entry fails the
            // comparison.
            if (fs::read_symlink(e.path() / "exe", lec) == exe && alive(std::stol(n)))
                found.push_back(std::stol(n));
        }
        return found;
    }
    fs::path exe;
};

// Moves on one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(ModeSwitch, StartsTheSimulatorOncePollsItAndLeavesItRunning) {
    // A listener already on 4001-4003 would make the switch report open ports and start no
    // simulator.
    for (unsigned short p : {8000, 8765, 4001, 4002, 4003})
        ASSERT_FALSE(port_answers(p)) << "port " << p << " is taken by another program";

    // A program folder of our own: the programs, the page, a stand-in browser opener.
    test::TempDir tmp;
    // The kernel reports an executable by its resolved path; with a symbolic link left in the
    // folder's path, pids() would find nothing.
    const fs::path dir = fs::canonical(tmp.path);
    fs::copy_file(test::program_dir() / "K418Monitor", dir / "K418Monitor");
    fs::copy_file(test::program_dir() / "tiltbench", dir / "tiltbench");
    fs::copy(test::program_dir() / "web", dir / "web", fs::copy_options::recursive);
    fs::create_directories(dir / "bin");
    test::write_text(dir / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    // Declared between tmp and monitor because destruction runs backwards: the monitor object goes
    // first, then leftover simulators are killed, then the folder object goes.
    KillRunningCopies simulators(dir / "tiltbench");

    test::write_text(dir / "config.yaml",
                     "mode: real\nprofiles:\n"
                     "  real:\n    sampling: {period_s: 0.5}\n"
                     "    serial: {sensors: [{name: r1, address: 'sim:0', format: SIM}]}\n"
                     "  sim:\n    sampling: {period_s: 0.2}\n"
                     "    simulator: {delay_mode: none, delay_s: 0.0}\n"
                     "    serial:\n      mode: raw_tcp\n      sensors:\n"
                     "        - {name: s_sim, address: '127.0.0.1:4001', format: SIM}\n"
                     "        - {name: s_xdr, address: '127.0.0.1:4002', format: XDR}\n"
                     "        - {name: s_tcm, address: '127.0.0.1:4003', format: TCM}\n"
                     "logging: {directory: ./log}\n");
    auto monitor = std::make_unique<test::Process>(
        dir / "K418Monitor", std::vector<std::string>{"--config", (dir / "config.yaml").string()},
        dir,
        std::map<std::string, std::string>{
            {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}},
        std::vector<std::string>{"NO_AUTO_OPEN", "K418_CONFIG", "K418_SIM_DELAY_MODE",
                                 "K418_SIM_DELAY_S"});
    ASSERT_TRUE(
        test::wait_until([] { return test::http_get(8000, "/healthz", 1).status == 200; }, 30s))
        << monitor->out() << monitor->err();

    auto r = test::http_request(8000, "POST", "/mode/sim");
    ASSERT_EQ(r.status, 200) << r.body;
    // The sensors come back sorted by name, not in the file's order, which has s_xdr before s_tcm.
    EXPECT_EQ(r.body,
              R"({"ok":true,"mode":"sim","period_s":0.2,"sensors":["s_sim","s_tcm","s_xdr"]})");
    std::smatch m;
    std::string out = monitor->out();
    const std::regex started(R"(\[sim\] started simulator EXE: (\S+) \(pid=(\d+)\))");
    // The matches in m point into out, so out must be a named string, and m must not be read after
    // out is assigned again below.
    ASSERT_TRUE(std::regex_search(out, m, started)) << out;
    EXPECT_EQ(fs::path(m[1].str()), dir / "tiltbench");
    const long sim_pid = std::stol(m[2].str());

    // Every sensor polls the simulator over TCP in its own format.
    const std::map<std::string, std::regex> formats = {
        {"s_sim", std::regex(R"(^\$-?\d+\.\d{6},-?\d+\.\d{6},-?\d+\.\d{3},N[0-9A-F]{4}$)")},
        {"s_xdr",
         std::regex(
             R"(^\$IIXDR,A,-?\d+\.\d{6},D,N,A,-?\d+\.\d{6},D,E,C,-?\d+\.\d{3},C,T-N[0-9A-F]{4}\*00$)")},
        {"s_tcm", std::regex(R"(^\$P-?\d+\.\d{6},R-?\d+\.\d{6}\*00$)")},
    };
    // Kept outside the lambda so that the failure message and the later source check see the last
    // snapshot polled.
    Json last;
    bool all = test::wait_until(
        [&] {
            // With exceptions off, a body that is not JSON yields a discarded value, which is no
            // object, so the poll simply tries again.
            last = Json::parse(test::http_get(8000, "/status").body, nullptr, false);
            if (!last.is_object()) return false;
            int good = 0;
            for (const auto& s : last["sensors"]) {
                auto f = formats.find(s["name"]);
                // The string test must precede get, which throws on a null last_raw.
                if (f != formats.end() && s["online"] == true && s["last_raw"].is_string() &&
                    std::regex_match(s["last_raw"].get<std::string>(), f->second))
                    ++good;
            }
            // All three must be good in the same answer, not one after another.
            return good == 3;
        },
        30s);
    EXPECT_TRUE(all) << last.dump(2) << monitor->out();

    // A second switch finds the ports open and starts nothing.
    r = test::http_request(8000, "POST", "/mode/sim");
    EXPECT_EQ(r.status, 200) << r.body;
    out = monitor->out();
    EXPECT_EQ(count(out, "[sim] started simulator EXE: "), 1) << out;
    EXPECT_EQ(count(out, "[sim] ports 4001-4003 already open; not starting embedded simulator"), 1)
        << out;
    // Comparing the whole list proves both that no second copy runs and that the first was not
    // replaced.
    EXPECT_EQ(simulators.pids(), std::vector<long>{sim_pid});

    for (const auto& s : last["sensors"]) EXPECT_EQ(s["source"], "simulator") << s.dump();

    // The simulator gone, an edit in "sim" polls the same local addresses
    // again, so it starts the simulator as the switch did.
    ::kill(static_cast<pid_t>(sim_pid), SIGKILL);
    // Waits for the port as well as the process, since the next start depends on the ports being
    // closed.
    ASSERT_TRUE(test::wait_until([&] { return !alive(sim_pid) && !port_answers(4001); }, 10s));
    r = test::http_request(8000, "POST", "/config/sampling", R"({"period_s": 0.3})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The output still holds the first start's line, so the second start brings the count to 2.
    ASSERT_TRUE(test::wait_until(
        [&] { return count(monitor->out(), "[sim] started simulator EXE: ") == 2; }, 10s))
        << monitor->out();
    std::vector<long> now_running;
    // A new child carries this executable's link only once it has replaced its own image, so the
    // list is polled until it holds one entry.
    ASSERT_TRUE(
        test::wait_until([&] { return (now_running = simulators.pids()).size() == 1; }, 10s));
    const long second_pid = now_running[0];
    EXPECT_NE(second_pid, sim_pid);
    EXPECT_TRUE(test::wait_until(
        [&] {
            Json st = Json::parse(test::http_get(8000, "/status").body, nullptr, false);
            int good = 0;
            for (const auto& s : st.value("sensors", Json::array()))
                if (s["online"] == true && s["source"] == "simulator") ++good;
            return good == 3;
        },
        30s))
        << monitor->out();

    // K418Monitor's end is not the simulator's.
    monitor->signal(SIGKILL);
    // SIGKILL cannot be caught, so the monitor gets no chance to run any shutdown code of its own.
    ASSERT_TRUE(monitor->wait(10s));
    EXPECT_TRUE(alive(second_pid));
    EXPECT_TRUE(port_answers(4001));
    ::kill(static_cast<pid_t>(second_pid), SIGKILL);
    EXPECT_TRUE(test::wait_until([&] { return !alive(second_pid); }, 10s));
}

}  // namespace
}  // namespace k418
