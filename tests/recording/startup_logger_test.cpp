// The logger as the start-up creates it from the configuration file.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/startup.hpp"
#include "recording/tabular_logger.hpp"
#include "tests/support/support.hpp"

namespace k418::test {
namespace {

struct StartupCase {
    const char* name;
    const char* yaml;  // without the logging folder, which the test adds
    std::vector<std::string> columns;
    double skew, margin;
    std::vector<std::string> says = {};  // lines of the start-up's log
};

TEST(StartupLogger, ColumnsAndSettingsFromConfiguration) {
    const StartupCase cases[] = {
        {"profile list",
         R"(
mode: real
profiles:
  real:
    serial: {sensors: [{name: p1, address: "sim:0"}, {name: p2, address: "sim:0"}]}
serial: {sensors: [{name: t1, address: "sim:0"}]}
)",
         {"p1", "p2"},
         1.2,
         0.3},
        // The start-up builds its columns from the top-level list, but a real
        // profile without sensors runs none: the columns follow the sensors
        // that run, and there are none.
        {"null list: columns of the sensors that run",
         R"(
mode: real
profiles:
  real:
    serial: {sensors: null}
serial: {sensors: [{name: t1, address: "sim:0"}]}
)",
         {},
         1.2,
         0.3},
        {"no profile list: columns of the sensors that run",
         R"(
mode: real
profiles:
  real: {sampling: {period_s: 60}}
serial: {sensors: [{name: t1, address: "sim:0"}]}
)",
         {},
         1.2,
         0.3},
        {"an empty profile list does not fall back",
         R"(
mode: real
profiles:
  real:
    serial: {sensors: []}
serial: {sensors: [{name: t1, address: "sim:0"}]}
)",
         {},
         1.2,
         0.3},
        // Only the columns read the top-level list here, so acquisition starts.
        {"an entry without a name",
         R"(
mode: real
profiles:
  real: {sampling: {period_s: 60}}
serial: {sensors: [{name: t1, address: "sim:0"}, {address: "sim:0"}]}
)",
         {},
         1.2,
         0.3},
        {"logging settings",
         R"(
mode: real
serial: {sensors: [{name: t1, address: "sim:0"}]}
logging: {skew_tol_s: 0.5, flush_margin_s: "0.1"}
)",
         {"t1"},
         0.5,
         0.1},
        // Out of range or no number (hex floats neither): the default, with a warning.
        {"logging settings refused",
         R"(
mode: real
serial: {sensors: [{name: t1, address: "sim:0"}]}
logging: {skew_tol_s: -0.5, flush_margin_s: .nan}
)",
         {"t1"},
         1.2,
         0.3,
         {"[cfg] WARNING: logging.skew_tol_s=-0.5 refusé", "using skew_tol_s=1.2",
          "[cfg] WARNING: logging.flush_margin_s=nan refusé", "using flush_margin_s=0.3"}},
        {"hex float refused",
         R"(
mode: real
serial: {sensors: [{name: t1, address: "sim:0"}]}
logging: {skew_tol_s: 0x1p3, flush_margin_s: "0x1p-2"}
)",
         {"t1"},
         1.2,
         0.3,
         {"logging.skew_tol_s='0x1p3' refusé", "logging.flush_margin_s='0x1p-2' refusé"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string yaml = c.yaml;
        if (yaml.find("logging:") == std::string::npos) yaml += "logging: {}\n";
        yaml.insert(yaml.find("logging: {") + 10,
                    "directory: \"" + (dir / "log").string() + "\", ");
        write_text(dir / "config.yaml", yaml);

        asio::io_context io;
        Runtime rt(io.get_executor());
        load_backend(rt, {"--config", (dir / "config.yaml").string()});
        testing::internal::CaptureStdout();
        auto done = asio::co_spawn(io, initialise(rt, false), asio::use_future);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               io.run_one_for(std::chrono::seconds(10))) {
        }
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        done.get();
        for (const auto& line : c.says) EXPECT_NE(out.find(line), std::string::npos) << out;
        if (c.says.empty()) {
            EXPECT_EQ(out.find("[cfg] WARNING"), std::string::npos) << out;
        }
        ASSERT_TRUE(rt.tab_logger);
        EXPECT_EQ(rt.tab_logger->sensors_order, c.columns);
        EXPECT_EQ(rt.tab_logger->base_dir, (dir / "log").string());
        EXPECT_EQ(rt.tab_logger->skew_tol_s, c.skew);
        EXPECT_EQ(rt.tab_logger->flush_margin_s, c.margin);
        EXPECT_TRUE(fs::is_directory(dir / "log"));
    }
}

}  // namespace
}  // namespace k418::test

namespace k418::test {
namespace {

// The shipped configuration, run in this process with its logging folder
// moved aside: complete rows of the three simulated sensors in the sim file.
TEST(StartupLogger, ShippedConfigurationWritesCompleteSimRows) {
    TempDir dir;
    std::string yaml = read_text(fs::path(K418_SOURCE_DIR) / "config.yaml");
    auto at = yaml.find("directory: ./log");
    ASSERT_NE(at, std::string::npos);
    yaml.replace(at, 16, "directory: \"" + (dir / "log").string() + "\"");
    write_text(dir / "config.yaml", yaml);
    ::setenv("K418_SIM_DELAY_S", "1.0", 1);  // as the launcher exports it from the file

    InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);
    const fs::path file = dir / "log" / "data_inclinos_sim.csv";
    auto rows = [&] { return crlf_lines(read_text(file)); };
    ASSERT_TRUE(wait_until([&] { return rows().size() >= 4; }, std::chrono::seconds(30)));
    auto lines = rows();
    EXPECT_EQ(lines[0],
              "timestamp_iso,sensor1_X,sensor1_Y,sensor1_temperature,sensor2_X,sensor2_Y,"
              "sensor2_temperature,sensor3_X,sensor3_Y,sensor3_temperature");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 9);
        EXPECT_EQ(lines[i].find("-999"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "log" / "data_inclinos_real.csv"));
}

}  // namespace
}  // namespace k418::test
