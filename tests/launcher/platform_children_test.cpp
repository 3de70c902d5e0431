// What the POSIX children get from this process: the standard descriptors
// and nothing else, whichever way they are started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "ground/platform.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<int> numbers(const std::string& listing) {
    std::set<int> fds;
    std::istringstream in(listing);
    for (int fd; in >> fd;) fds.insert(fd);
    return fds;
}

TEST(PlatformChildren, GetNoDescriptorOfOursBeyondTheStandardOnes) {
    // A descriptor opened without close-on-exec, as a library may leave one
    // (a listening socket, a log file): no child may inherit it.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    constexpr int kLeaked = 250;
    ASSERT_EQ(::dup2(leaked, kLeaked), kLeaked);
    ::close(leaked);

    test::TempDir dir;
    // Each child writes the list of its descriptors; ls itself holds one
    // more, the folder it lists, as the lowest free number.
    const std::string list_fds = "ls /proc/self/fd > fds.tmp && mv fds.tmp fds";
    test::write_text(dir / "xdg-open", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && " + list_fds + "\n");
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (dir.path.string() + ":" + path).c_str(), 1);

    struct Case {
        const char* label;
        std::function<std::string()> run;  // the child's listing
    };
    auto listing_file = [&]() -> std::string {
        if (!test::wait_until([&] { return fs::exists(dir / "fds"); }, 10s)) return "no listing";
        std::string text = test::read_text(dir / "fds");
        fs::remove(dir / "fds");
        return text;
    };
    const Case cases[] = {
        {"run to its end with its output captured (ping)",
         [] {
             return platform::run_capture({"ls", "/proc/self/fd"}).out;
         }},
        {"detached (the simulator)",
         [&] {
             auto r = platform::spawn_detached("/bin/sh", {"-c", list_fds}, dir.path);
             EXPECT_EQ(r.error, "");
             return listing_file();
         }},
        {"the browser",
         [&] {
             EXPECT_EQ(platform::open_browser("http://127.0.0.1:8000"), std::nullopt);
             return listing_file();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string listing = c.run();
        EXPECT_EQ(numbers(listing), (std::set<int>{0, 1, 2, 3})) << listing;
    }
    setenv("PATH", path.c_str(), 1);
    ::close(kLeaked);
}

TEST(PlatformFiles, OpenAppendWritesAtTheEndAndIsNotInherited) {
    test::TempDir dir;
    test::write_text(dir / "log.csv", "a\n");
    std::string error;
    {
        auto f = platform::open_append(dir / "log.csv", error);
        ASSERT_TRUE(f) << error;
        EXPECT_NE(::fcntl(::fileno(f.get()), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(platform::write_all(f.get(), "b\n"), std::nullopt);
        // Every write lands at the end, wherever the stream was moved.
        std::fseek(f.get(), 0, SEEK_SET);
        EXPECT_EQ(platform::write_all(f.get(), "c\n"), std::nullopt);
    }
    EXPECT_EQ(test::read_text(dir / "log.csv"), "a\nb\nc\n");

    EXPECT_TRUE(platform::open_append(dir / "fresh.csv", error));  // created
    EXPECT_TRUE(fs::exists(dir / "fresh.csv"));
    error.clear();
    EXPECT_FALSE(platform::open_append(dir / "missing" / "x.csv", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace k418
