// The simulator starter's search: candidate order within a folder, folder
// order, and falling through to the next candidate when a start fails.
#include "acquisition/sim_starter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ground/platform.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in simulator: records its working folder and name, then ends.
void fake_simulator(const fs::path& p, const fs::path& record) {
    // Appends with >>, so a second start would add a second line instead of replacing the first.
    test::write_text(
        p, "#!/bin/sh\necho \"$(pwd) $(basename \"$0\")\" >> '" + record.string() + "'\n");
    fs::permissions(p, fs::perms::owner_all);
}

TEST(SimStarter, CandidatesInTableOrderEachExeNameThenItsBareName) {
    test::TempDir dir;
    // Files are enough here, as the search is tested without starting anything. They are created
    // in an order unlike the expected one.
    for (const char* f : {"SensorSim.exe", "sim", "tiltbench", "tiltbench.sh", "simulator"})
        test::write_text(dir / f, "");
    fs::create_directory(dir / "sensor_sim.exe");                   // a folder counts
    fs::create_symlink(dir / "missing", dir / "sensor_simulator");  // so does a dangling link
    std::vector<std::string> names;
    for (const auto& p : find_simulator_candidates(dir.path)) {
        EXPECT_EQ(p.parent_path(), dir.path);
        names.push_back(p.filename().string());
    }
    // tiltbench.sh and simulator exist in the folder but are missing here: a name that merely
    // resembles a candidate is not taken.
    EXPECT_EQ(names, (std::vector<std::string>{"sensor_sim.exe", "tiltbench", "sim",
                                               "sensor_simulator", "SensorSim.exe"}));
    EXPECT_TRUE(find_simulator_candidates(dir / "absent").empty());
}

TEST(SimStarter, FirstFolderWithACandidateWinsAndFailedStartsGiveWay) {
    // The search passes over empty, settles on first and must not reach second, although second
    // holds a sensor_sim, a name that ranks early in the table.
    test::TempDir empty, first, second, out;
    fs::path record = out / "started";
    // A folder passes as a candidate, but executing it fails, which forces the step to the next
    // name in order, tiltbench, ahead of sim.
    fs::create_directory(first / "sensor_sim.exe");  // cannot be started
    fake_simulator(first / "tiltbench", record);
    fake_simulator(first / "sim", record);
    fake_simulator(second / "sensor_sim", record);

    testing::internal::CaptureStdout();
    long pid = start_first_simulator({empty.path, first.path, second.path});
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_GT(pid, 0);
    EXPECT_NE(
        said.find("[sim] failed to start candidate " + (first / "sensor_sim.exe").string() + ": "),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("[sim] started simulator EXE: " + (first / "tiltbench").string() +
                        " (pid=" + std::to_string(pid) + ")"),
              std::string::npos)
        << said;
    // The shell creates the record before echo has written to it, so existence alone does not mean
    // the line is complete.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }, 10s));
    // Only the one candidate ran, in its own folder.
    ASSERT_TRUE(
        test::wait_until([&] { return !platform::process_running(pid).value_or(true); }, 10s));
    // Comparing the whole file also shows that neither sim in the same folder nor sensor_sim in
    // the second one ran.
    EXPECT_EQ(test::read_text(record), first.path.string() + " tiltbench\n");
}

TEST(SimStarter, NothingFoundIsSaid) {
    test::TempDir empty;
    testing::internal::CaptureStdout();
    // A folder that does not exist is treated like an empty one, and -1 stands for no process
    // started.
    EXPECT_EQ(start_first_simulator({empty.path, empty / "absent"}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[sim] no simulator binary/script found near the app; SIM mode will expect external "
              "sources\n");
}

TEST(SimStarter, SearchFoldersAreResolvedWithoutRepeats) {
    // The executable's folder and the resource folder are the same here.
    auto dirs = iter_sim_search_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0], fs::canonical(platform::executable_path().parent_path()));
}

TEST(SimStarter, PortProbe) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. Nobody calls accept, but the kernel completes the
    // handshake for a listening socket, so the probe still succeeds.
    boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(is_port_open("127.0.0.1", listening.local_endpoint().port(), 0.3));
    test::ReservedPort closed;
    EXPECT_FALSE(is_port_open("127.0.0.1", closed.port(), 0.3));
}

}  // namespace
}  // namespace k418
