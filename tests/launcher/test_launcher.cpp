// The built K418Monitor, copied into a temporary program folder and started
// there, as an operator would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Browser { ends, stays };

struct ProgramFolder {
    explicit ProgramFolder(Browser browser = Browser::ends) {
        fs::copy_file(test::program_dir() / "K418Monitor", dir / "K418Monitor");
        fs::copy(test::program_dir() / "web", dir / "web", fs::copy_options::recursive);
        fs::create_directories(dir / "bin");
        // A stand-in for the desktop's browser opener. One that stays is a
        // browser that was not running yet: it keeps whatever it inherited
        // (sleep takes over its process and its descriptors).
        std::string script = "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n";
        if (browser == Browser::stays)
            script += "echo $$ >> \"$(dirname \"$0\")/browsers\"\nexec sleep 300\n";
        test::write_text(dir / "bin" / "xdg-open", script);
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    }
    ~ProgramFolder() {
        for (pid_t pid : browsers()) ::kill(pid, SIGKILL);
    }
    std::vector<pid_t> browsers() const {
        std::vector<pid_t> pids;
        std::istringstream in(test::read_text(dir / "bin" / "browsers"));
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }
    std::map<std::string, std::string> env() const {
        return {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}};
    }
    std::unique_ptr<test::Process> start(
        const std::vector<std::string>& args,
        const std::map<std::string, std::string>& more_env = {}) const {
        auto e = env();
        e.insert(more_env.begin(), more_env.end());
        return std::make_unique<test::Process>(
            dir / "K418Monitor", args, dir.path, e,
            std::vector<std::string>{"NO_AUTO_OPEN", "K418_CONFIG"});
    }
    std::string log() const { return test::read_text(dir / "K418Monitor.log"); }
    std::string opened() const { return test::read_text(dir / "bin" / "opened"); }
    test::TempDir dir;
};

const std::regex kRecord(
    R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] (INFO|WARNING|ERROR) [\w.]+: .*)");

void expect_records_in_form(const std::string& log) {
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '[') continue;  // trace lines of a record
        EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
        ++n;
    }
    EXPECT_GT(n, 0);
}

TEST(Launcher, StartsServesAndGuardsASingleInstance) {
    ProgramFolder pf;
    test::write_text(pf.dir / "config.yaml",
                     "version: 2\nmode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.5}\n"
                     "    simulator: {delay_mode: network, delay_s: 0.0}\n  real: {}\n"
                     "logging: {directory: ./log, skew_tol_s: 0.8}\n");
    auto first = pf.start({});
    ASSERT_TRUE(
        test::wait_until([] { return test::http_get(8000, "/healthz", 1).status == 200; }, 30s))
        << first->out() << first->err();
    EXPECT_EQ(test::http_get(8000, "/healthz").body, R"({"ok":true,"version":"2"})");
    ASSERT_TRUE(test::wait_until(
        [&] { return pf.opened().find("http://127.0.0.1:8000") != std::string::npos; }, 10s));

    // A second start opens the browser on the first and ends with 0.
    auto second = pf.start({"--config", "config.yaml"});
    EXPECT_EQ(second->wait(20s), 0);
    EXPECT_TRUE(first->running());

    first->signal(SIGINT);
    EXPECT_EQ(first->wait(10s), 0);

    std::string log = pf.log();
    expect_records_in_form(log);
    auto cfg = (pf.dir / "config.yaml").string();
    EXPECT_NE(log.find("INFO root: Logging initialized \xe2\x86\x92 " +
                       (pf.dir / "K418Monitor.log").string()),
              std::string::npos);
    EXPECT_NE(log.find("INFO root: Using config file: " + cfg), std::string::npos);
    EXPECT_NE(log.find("INFO root: Simulator params from YAML \xe2\x86\x92 mode=network delay=0.0"),
              std::string::npos);
    EXPECT_NE(log.find("INFO root: Another instance seems to be running. Exiting this launcher."),
              std::string::npos);
    // The back end's own diagnostics go to standard output.
    EXPECT_NE(first->out().find("[cfg] loaded: " + cfg), std::string::npos);
    EXPECT_NE(first->out().find("[cfg] mode=sim period_s=0.5s"), std::string::npos);
    EXPECT_NE(first->out().find("Ouverture du navigateur par d\xc3\xa9"
                                "faut sur http://127.0.0.1:8000"),
              std::string::npos);

    // Once released, the guard can be taken again.
    auto third = pf.start({});
    EXPECT_TRUE(
        test::wait_until([] { return test::http_get(8000, "/healthz", 1).status == 200; }, 30s));
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait(10s), 0);
}

TEST(Launcher, CommandLine) {
    ProgramFolder pf;
    auto help = pf.start({"--help"});
    EXPECT_EQ(help->wait(10s), 0);
    EXPECT_NE(help->out().find("Chemin du fichier de configuration YAML"), std::string::npos);
    auto bad = pf.start({"-c"});
    EXPECT_EQ(bad->wait(10s), 2);
    EXPECT_FALSE(bad->err().empty());
    // Both still wrote the first record, and nothing else.
    std::string log = pf.log();
    std::size_t n = 0, pos = 0;
    while ((pos = log.find("Logging initialized", pos)) != std::string::npos) ++n, ++pos;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(log.find("Using config file"), std::string::npos);
}

TEST(Launcher, BadSimulatorSettingsAreLoggedAndTheRestExported) {
    ProgramFolder pf;
    // profiles is a list: the simulator settings fail, the logger settings are still read.
    test::write_text(pf.dir / "bad.yaml", "profiles: [1, 2]\nlogging: {skew_tol_s: 0.5}\n");
    auto p = pf.start({"-cbad.yaml"});
    ASSERT_TRUE(test::wait_until(
        [&] {
            return pf.log().find("Failed to parse simulator settings from YAML") !=
                   std::string::npos;
        },
        20s));
    // The back end then fails on the same document: the crash is recorded,
    // and the start ends there, without waiting for a server that will not come.
    EXPECT_EQ(p->wait(30s), 2);
    std::string log = pf.log();
    EXPECT_NE(log.find("ERROR root: Backend crashed"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR root: The server could not start: Backend crashed: "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("did not become ready"), std::string::npos) << log;
}

bool healthz_answers() { return test::http_get(8000, "/healthz", 1).status == 200; }

std::set<std::string> descriptors_of(pid_t pid) {
    std::set<std::string> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        fds.insert(e.path().filename().string());
    return fds;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Launcher, TheBrowserInheritsNothingSoTheNextStartServes) {
    // A browser that was not running yet stays after the monitor ends. Had
    // it inherited the listening socket, port 8000 would stay taken and the
    // next start would fail.
    ProgramFolder pf(Browser::stays);
    test::write_text(pf.dir / "config.yaml", "mode: real\n");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        auto monitor = pf.start({});
        // Told by the log, not by probing: a socket held by a browser would
        // take the probe's connection and never answer.
        auto listening = [&] { return count(pf.log(), "HTTP server listening on"); };
        ASSERT_TRUE(test::wait_until(
            [&] {
                return listening() == std::size_t(round) ||
                       pf.log().find("cannot listen") != std::string::npos;
            },
            30s));
        ASSERT_EQ(listening(), std::size_t(round)) << pf.log();
        // The launcher opens the browser once its server answers.
        ASSERT_TRUE(
            test::wait_until([&] { return pf.browsers().size() == std::size_t(round); }, 30s));
        // Read once the stand-in has become `sleep`: until then the shell
        // still holds its own files (its script, the pid file's redirection).
        const pid_t browser = pf.browsers().back();
        ASSERT_TRUE(test::wait_until(
            [&] {
                return test::read_text("/proc/" + std::to_string(browser) + "/comm") == "sleep\n";
            },
            10s));
        EXPECT_EQ(descriptors_of(browser), (std::set<std::string>{"0", "1", "2"}));
        monitor->signal(SIGINT);
        EXPECT_EQ(monitor->wait(20s), 0);
    }
}

TEST(Launcher, StartedWithStandardDescriptorsClosed) {
    // The shell closes them and then becomes the monitor.
    for (const char* closing : {"1>&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(closing);
        ProgramFolder pf(Browser::stays);
        test::write_text(pf.dir / "config.yaml", "mode: real\n");
        test::Process monitor(
            "/bin/sh",
            {"-c", std::string("exec \"$0\" ") + closing, (pf.dir / "K418Monitor").string()},
            pf.dir.path, pf.env(), {"NO_AUTO_OPEN", "K418_CONFIG"});
        ASSERT_TRUE(test::wait_until(healthz_answers, 30s))
            << test::read_text(pf.dir / "K418Monitor.log");
        ASSERT_TRUE(test::wait_until([&] { return !pf.browsers().empty(); }, 10s));
        // The children get /dev/null there, not one of the monitor's files.
        for (int fd : {1, 2}) {
            std::error_code ec;
            auto target = fs::read_symlink(
                "/proc/" + std::to_string(pf.browsers()[0]) + "/fd/" + std::to_string(fd), ec);
            if (std::string(closing).find(std::to_string(fd) + ">&-") != std::string::npos) {
                EXPECT_EQ(target, "/dev/null") << "fd " << fd;
            }
        }
        monitor.signal(SIGINT);
        EXPECT_EQ(monitor.wait(20s), 0);
        // Every record once, and none of the back end's diagnostic lines.
        std::string log = pf.log();
        EXPECT_EQ(count(log, "Using config file"), 1u) << log;
        EXPECT_EQ(count(log, "[cfg]"), 0u) << log;
    }
}

TEST(Launcher, AnInterruptDuringTheReadinessWaitEndsAtOnce) {
    // A configuration file that is a pipe with no writer: the back end waits
    // on it for ever, so the launcher stays in its readiness wait.
    ProgramFolder pf;
    ASSERT_EQ(::mkfifo((pf.dir / "config.yaml").c_str(), 0600), 0);
    auto monitor = pf.start({});
    // Interrupts are taken from the first step on; the record comes after.
    ASSERT_TRUE(test::wait_until(
        [&] { return pf.log().find("Using config file") != std::string::npos; }, 20s));
    monitor->signal(SIGINT);
    EXPECT_EQ(monitor->wait(10s), 0) << "still waiting for the server";
    EXPECT_EQ(pf.log().find("did not become ready"), std::string::npos);
    EXPECT_EQ(pf.opened(), "");
}

// Another program on port 8000 that answers every request with 200.
class ForeignServer {
  public:
    ForeignServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8000);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                    "Connection: close\r\n\r\n{\"ok\":true}";
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~ForeignServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound = false;

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Launcher, PortTakenByAnotherProgramEndsWithStatusTwo) {
    // The other program answers /healthz with 200, yet it is not this
    // monitor's server: no browser opens on it, neither the launcher's nor
    // the back end's own.
    ForeignServer other;
    ASSERT_TRUE(other.bound);
    for (const char* auto_open : {"1", "0"}) {
        SCOPED_TRACE(std::string("NO_AUTO_OPEN=") + auto_open);
        ProgramFolder pf;
        test::write_text(pf.dir / "config.yaml", "mode: real\n");
        auto monitor = pf.start({}, {{"NO_AUTO_OPEN", auto_open}});
        EXPECT_EQ(monitor->wait(40s), 2) << "still running";
        std::string log = pf.log();
        EXPECT_NE(log.find("ERROR root: The server could not start: cannot listen on 0.0.0.0:8000: "
                           "Address already in use"),
                  std::string::npos)
            << log;
        EXPECT_NE(monitor->out().find("ERREUR: le serveur local ne s'est pas initialis"),
                  std::string::npos);
        EXPECT_EQ(pf.opened(), "");
    }
}

// The shipped simulation, fast: the internal generator's three sensors
// every 0.2 s, rows in ./log.
const char* kFastSim =
    "mode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.2}\n  real: {}\n"
    "logging: {directory: ./log, skew_tol_s: 0.2, flush_margin_s: 0.1}\n";

nlohmann::json status_json() {
    auto r = test::http_get(8000, "/status", 2);
    if (r.status != 200) return nlohmann::json();
    return nlohmann::json::parse(r.body, nullptr, false);
}

std::vector<std::string> data_rows(const fs::path& csv) {
    std::vector<std::string> rows;
    std::istringstream in(test::read_text(csv));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line))
        if (!line.empty()) rows.push_back(line);
    return rows;
}

// Holds the advisory lock of a file, as another program writing it would.
struct HeldFile {
    explicit HeldFile(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_APPEND)) {
        locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    void release() {
        if (fd >= 0) ::close(fd);  // closing lets the lock go
        fd = -1;
    }
    ~HeldFile() { release(); }
    int fd;
    bool locked = false;
};

// A polite stop while the CSV is held by another program: the launcher
// waits for the logger (here with a long bound, so that the release comes
// within it) and every row formatted before the stop reaches the file,
// the window open at the stop included; the log says so in its records.
TEST(Launcher, PoliteStopWritesEveryQueuedRowOnceTheFileIsFree) {
    ProgramFolder pf;
    test::write_text(pf.dir / "config.yaml", kFastSim);
    auto monitor = pf.start({}, {{"K418_STOP_BOUND_S", "60"}});
    const fs::path csv = pf.dir / "log" / "data_inclinos_sim.csv";
    ASSERT_TRUE(test::wait_until([&] { return data_rows(csv).size() >= 3; }, 30s))
        << monitor->out();
    HeldFile held(csv);
    ASSERT_TRUE(held.locked);
    std::uint64_t formatted = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto st = status_json();
            if (!st.is_object() || !st["recording"]["held_up"].get<bool>()) return false;
            formatted = st["recording"]["rows_written"].get<std::uint64_t>() +
                        st["recording"]["rows_queued"].get<std::uint64_t>();
            return st["recording"]["rows_queued"].get<std::uint64_t>() >= 5;
        },
        30s));
    monitor->signal(SIGTERM);
    ASSERT_TRUE(test::wait_until(
        [&] {
            return pf.log().find("INFO root: arr\xc3\xaat demand\xc3\xa9 (SIGTERM)") !=
                   std::string::npos;
        },
        10s))
        << pf.log();
    held.release();
    EXPECT_EQ(monitor->wait(30s), 0);
    std::string log = pf.log();
    EXPECT_NE(log.find("INFO root: arr\xc3\xaat\xc3\xa9\n"), std::string::npos) << log;
    EXPECT_LT(log.find("arr\xc3\xaat demand\xc3\xa9"), log.find("arr\xc3\xaat\xc3\xa9\n"));
    EXPECT_EQ(log.find("could not be written"), std::string::npos) << log;
    // The back end ended before main returned (no fallback to the process's end).
    EXPECT_NE(log.find("k418.http: HTTP server stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not end"), std::string::npos) << log;
    expect_records_in_form(log);
    auto rows = data_rows(csv);
    // Every row seen queued, and the window that was open at the stop.
    EXPECT_GE(rows.size(), formatted + 1);
    for (const auto& row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 9) << row;
}

// Held past the bound: the launcher does not wait for ever, and the log
// names the rows that were not written, with their count.
TEST(Launcher, PoliteStopPastTheBoundNamesTheRowsLeft) {
    ProgramFolder pf;
    test::write_text(pf.dir / "config.yaml", kFastSim);
    auto monitor = pf.start({}, {{"K418_STOP_BOUND_S", "0.5"}});
    const fs::path csv = pf.dir / "log" / "data_inclinos_sim.csv";
    ASSERT_TRUE(test::wait_until([&] { return data_rows(csv).size() >= 3; }, 30s))
        << monitor->out();
    HeldFile held(csv);
    ASSERT_TRUE(held.locked);
    std::uint64_t queued = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto st = status_json();
            if (!st.is_object()) return false;
            queued = st["recording"]["rows_queued"].get<std::uint64_t>();
            return queued >= 5;
        },
        30s));
    const std::size_t on_disk = data_rows(csv).size();
    monitor->signal(SIGINT);
    EXPECT_EQ(monitor->wait(30s), 0);
    held.release();
    std::string log = pf.log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex("ERROR root: Recording: (\\d+) rows could not be written to (.*) before the "
                   "stop \\(file locked by another program: .*\\): from (\\S+) to (\\S+)\n")))
        << log;
    EXPECT_GE(std::stoull(m[1]), queued);
    EXPECT_EQ(m[2], csv.string());
    EXPECT_NE(log.find("INFO root: arr\xc3\xaat demand\xc3\xa9 (SIGINT)"), std::string::npos);
    EXPECT_NE(log.find("INFO root: arr\xc3\xaat\xc3\xa9\n"), std::string::npos);
    // Nothing was written after the stop, and the rows named come after the
    // last one on disk.
    auto rows = data_rows(csv);
    EXPECT_EQ(rows.size(), on_disk);
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(m[3].str(), rows.back().substr(0, rows.back().find(',')));
    EXPECT_LE(m[3].str(), m[4].str());
}

// A logging folder that cannot be made yet (a drive not mounted: a regular
// file stands where a folder of its path should be) does not stop the
// start: the page and /status say rows wait, and they land once the folder
// can be made. disk_free_gb is the logging folder's volume.
TEST(Launcher, MissingLoggingFolderStartsAndWritesOnceItCanBeMade) {
    ProgramFolder pf;
    test::write_text(pf.dir / "drive", "not mounted");
    test::write_text(
        pf.dir / "config.yaml",
        std::string(kFastSim).replace(std::string(kFastSim).find("./log"), 5, "./drive/log"));
    auto monitor = pf.start({});
    nlohmann::json st;
    ASSERT_TRUE(test::wait_until(
        [&] {
            st = status_json();
            return st.is_object() && st["recording"]["held_up"].get<bool>() &&
                   st["recording"]["rows_queued"].get<std::uint64_t>() >= 3;
        },
        30s))
        << monitor->out() << pf.log();
    EXPECT_NE(st["recording"]["reason"].get<std::string>().find("Not a directory"),
              std::string::npos)
        << st["recording"];
    fs::remove(pf.dir / "drive");
    const fs::path csv = pf.dir / "drive" / "log" / "data_inclinos_sim.csv";
    ASSERT_TRUE(test::wait_until([&] { return data_rows(csv).size() >= 3; }, 30s));
    EXPECT_TRUE(test::wait_until(
        [&] {
            st = status_json();
            return st.is_object() && !st["recording"]["held_up"].get<bool>();
        },
        30s));
    monitor->signal(SIGTERM);
    EXPECT_EQ(monitor->wait(30s), 0);
}

}  // namespace
}  // namespace k418
