// The built K418Monitor, copied into a temporary program folder and started
// there, as an operator would.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProgramFolder {
    ProgramFolder() {
        fs::copy_file(test::program_dir() / "K418Monitor", dir / "K418Monitor");
        fs::copy(test::program_dir() / "web", dir / "web", fs::copy_options::recursive);
        fs::create_directories(dir / "bin");
        // A stand-in for the desktop's browser opener.
        test::write_text(dir / "bin" / "xdg-open",
                         "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    }
    std::map<std::string, std::string> env() const {
        return {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}};
    }
    std::unique_ptr<test::Process> start(const std::vector<std::string>& args) const {
        return std::make_unique<test::Process>(
            dir / "K418Monitor", args, dir.path, env(),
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
    // The back end then fails on the same document: the crash is recorded.
    EXPECT_TRUE(test::wait_until(
        [&] { return pf.log().find("ERROR root: Backend crashed") != std::string::npos; }, 20s));
    p->signal(SIGKILL);
}

}  // namespace
}  // namespace k418
