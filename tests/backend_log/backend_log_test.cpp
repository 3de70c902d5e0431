// The back end's diagnostic file (rotation, the last lines for /debug/log)
// and the choice of the folder the logs go to.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/debug_log.hpp"
#include "ground/diag_log.hpp"
#include "ground/platform.hpp"
#include "state/runtime.hpp"
#include "support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;

// The message of a line as the file holds it: "[2026-12-21 04:30:29,623] msg".
std::string message(const std::string& line) {
    auto at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

struct DiagFile : ::testing::Test {
    test::TempDir dir;
    fs::path file = dir / kDiagLogName;
    void TearDown() override { close_diag_log(); }
};

TEST_F(DiagFile, LinesRotateAndTheTailReachesIntoThePreviousGeneration) {
    // Small files: 200 lines of about 40 bytes fill several generations.
    ASSERT_EQ(open_diag_log(file, {2000, 2}), std::nullopt);
    for (int i = 0; i < 200; ++i) diag("[acq] line " + std::to_string(i));
    EXPECT_TRUE(fs::exists(dir / "K418Monitor-backend.1.log"));
    EXPECT_TRUE(fs::exists(dir / "K418Monitor-backend.2.log"));
    EXPECT_FALSE(fs::exists(dir / "K418Monitor-backend.3.log"));  // only two generations kept
    EXPECT_LE(fs::file_size(file), 2000u);

    const auto current = test::read_text(file);
    const auto in_current =
        static_cast<std::size_t>(std::count(current.begin(), current.end(), '\n'));
    const std::size_t want = in_current + 10;  // more than the current file holds
    auto tail = diag_log_tail(want);
    ASSERT_EQ(tail.size(), want);
    for (std::size_t i = 0; i < want; ++i)  // the newest lines, in order, none missing
        EXPECT_EQ(message(tail[i]), "[acq] line " + std::to_string(200 - want + i)) << i;
    EXPECT_EQ(tail.back().rfind("[20", 0), 0u) << "each line carries its time: " << tail.back();

    EXPECT_TRUE(diag_log_tail(0).empty());
    close_diag_log();
    diag("[acq] after close");  // no file: standard output only
    EXPECT_EQ(test::read_text(file).find("after close"), std::string::npos);
    EXPECT_TRUE(diag_log_tail(5).empty());
}

TEST_F(DiagFile, RouteGivesTheLastLinesAsText) {
    ASSERT_EQ(open_diag_log(file), std::nullopt);
    for (const char* l : {"[cfg] loaded: x", "[acq] a {brace} and 100% text", "[acq] last"})
        diag(l);
    http::Request two;
    two.query = {{"n", "2"}};
    auto r = api::debug_log(two);
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r[http::bhttp::field::content_type], "text/plain; charset=utf-8");
    std::vector<std::string> lines;
    std::string body = r.body(), line;
    for (char c : body) {
        if (c == '\n') {
            lines.push_back(message(line));
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"[acq] a {brace} and 100% text", "[acq] last"}));
    EXPECT_EQ(line, "");  // every line ends with its newline

    http::Request all;  // default: up to 300 lines, here the three there are
    const std::string all_body = api::debug_log(all).body();
    EXPECT_EQ(std::count(all_body.begin(), all_body.end(), '\n'), 3);
    http::Request negative;
    negative.query = {{"n", "-1"}};
    EXPECT_EQ(api::debug_log(negative).result_int(), 400u);
}

TEST_F(DiagFile, AFileThatCannotBeOpenedIsAnErrorValue) {
    // A file where the folder must be.
    test::write_text(dir / "blocker", "x");
    auto blocked = open_diag_log(dir / "blocker" / kDiagLogName);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_FALSE(blocked->empty());
    EXPECT_EQ(diag_log_path(), fs::path());
}

struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(const char* n, const char* v) : name(n), old(platform::get_env(n)) {
        if (v)
            ::setenv(n, v, 1);
        else
            ::unsetenv(n);
    }
    ~ScopedEnv() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(LogHome, ProgramFolderWhenWritableElseTheUsersStateFolder) {
    test::TempDir dir;
    ScopedEnv state("XDG_STATE_HOME", (dir / "state").c_str());
    auto here = platform::choose_log_home(dir.path);
    EXPECT_EQ(here.dir, dir.path);
    EXPECT_FALSE(here.moved);

    // A program folder that cannot take a file (here: it is a file).
    test::write_text(dir / "prog", "x");
    auto moved = platform::choose_log_home(dir / "prog");
    EXPECT_TRUE(moved.moved);
    EXPECT_EQ(moved.dir, dir / "state" / "K418Monitor");
    EXPECT_TRUE(fs::is_directory(moved.dir));
}

TEST(LogHome, StateFolderFollowsXdgThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        fs::path want;
    } cases[] = {
        {"/x/state", "/h", "/x/state/K418Monitor"},
        {"relative/state", "/h", "/h/.local/state/K418Monitor"},  // XDG wants absolute paths
        {"", "/h", "/h/.local/state/K418Monitor"},
        {nullptr, "/h", "/h/.local/state/K418Monitor"},
        {nullptr, nullptr, fs::path()},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::user_state_dir(), c.want) << (c.xdg ? c.xdg : "(unset)");
    }
}

}  // namespace
}  // namespace k418
