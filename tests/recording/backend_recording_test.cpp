// Recording in the whole back end: another program holding the file's lock,
// a sensor added from the page, and the export of a range across both files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace k418::test {
namespace {

// Rows every 0.2 s: internal generator, short windows.
std::string config_for(const fs::path& log, const std::string& sensors) {
    return "mode: real\n"
           "profiles:\n"
           "  real:\n"
           "    sampling: {period_s: 0.2}\n"
           "    serial: {mode: raw_tcp, sensors: [" +
           sensors +
           "]}\n"
           "logging: {directory: \"" +
           log.string() + "\", skew_tol_s: 0.05, flush_margin_s: 0.02}\n";
}

nlohmann::json recording_status(unsigned short port) {
    auto r = http_get(port, "/status");
    if (r.status != 200) return nullptr;
    return nlohmann::json::parse(r.body)["recording"];
}

// Seconds of a row's time stamp (same date and offset throughout a test run).
double stamp_seconds(const std::string& row) {
    // 2026-12-21T04:15:00.123456+00:00
    auto t = row.find('T');
    return std::stod(row.substr(t + 1, 2)) * 3600 + std::stod(row.substr(t + 4, 2)) * 60 +
           std::stod(row.substr(t + 7, row.find_first_of("+-Z", t + 7) - t - 7));
}

TEST(BackendRecording, OutsideLockForThreeSecondsLosesNoRow) {
    TempDir dir;
    write_text(
        dir / "config.yaml",
        config_for(dir / "log", "{name: s1, address: \"sim:0\"}, {name: s2, address: \"sim:0\"}"));
    InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);
    const fs::path file = dir / "log" / "data_inclinos_real.csv";
    ASSERT_TRUE(wait_until([&] { return crlf_lines(read_text(file)).size() >= 4; },
                           std::chrono::seconds(20)));

    // Another program takes the lock the logger uses, for 3 s.
    Process holder(
        "/usr/bin/flock",
        {"-x", file.string(), "-c", "touch '" + (dir / "locked").string() + "'; sleep 3"},
        dir.path);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "locked"); }, std::chrono::seconds(10)));
    const std::size_t rows_at_lock = crlf_lines(read_text(file)).size();
    nlohmann::json held;
    ASSERT_TRUE(wait_until(
        [&] {
            held = recording_status(backend.port());
            return held.is_object() && held["held_up"] == true && held["rows_queued"] >= 3;
        },
        std::chrono::seconds(10)))
        << held.dump();
    EXPECT_EQ(held["reason"], "file locked by another program: '" + file.string() + "'");
    EXPECT_TRUE(held["held_up_since_ts"].is_number());
    EXPECT_EQ(held["file"], file.string());
    // Nothing reached the file meanwhile, and the loop went on serving.
    EXPECT_LE(crlf_lines(read_text(file)).size(), rows_at_lock + 1);
    EXPECT_EQ(http_get(backend.port(), "/healthz").status, 200);

    ASSERT_TRUE(holder.wait(std::chrono::seconds(10)).has_value());
    nlohmann::json after;
    ASSERT_TRUE(wait_until(
        [&] {
            after = recording_status(backend.port());
            return after.is_object() && after["held_up"] == false && after["rows_queued"] == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(after["rows_dropped"], 0);
    EXPECT_TRUE(after["reason"].is_null());

    // Every 0.2 s instant has its row, in order, the hold-up included.
    auto lines = crlf_lines(read_text(file));
    ASSERT_GE(lines.size(), rows_at_lock + 14);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i - 1] + " / " + lines[i]);
        double gap = stamp_seconds(lines[i]) - stamp_seconds(lines[i - 1]);
        EXPECT_GT(gap, 0.0);
        EXPECT_LT(gap, 0.5);
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 6);
    }
}

// A sensor added from the page: the old file keeps its rows under its own
// header under a dated name, the new one starts with both sensors, and the
// export of the range gives every row of both in one table.
TEST(BackendRecording, AddedSensorStartsNewFileAndExportReadsBoth) {
    TempDir dir;
    write_text(dir / "config.yaml", config_for(dir / "log", "{name: s1, address: \"sim:0\"}"));
    InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);
    const fs::path file = dir / "log" / "data_inclinos_real.csv";
    ASSERT_TRUE(wait_until([&] { return crlf_lines(read_text(file)).size() >= 4; },
                           std::chrono::seconds(20)));

    auto r = http_request(backend.port(), "POST", "/config/sensor",
                          R"({"name": "s2", "address": "sim:0", "format": "SIM"})");
    ASSERT_EQ(r.status, 200) << r.body;
    fs::path renamed;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& e : fs::directory_iterator(dir / "log"))
                if (e.path().filename() != "data_inclinos_real.csv" &&
                    e.path().filename() != "audit.csv")  // the edit's row
                    renamed = e.path();
            return !renamed.empty() && crlf_lines(read_text(file)).size() >= 4;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(renamed.filename().string().rfind("data_inclinos_real_", 0), 0u) << renamed;
    auto old_lines = crlf_lines(read_text(renamed));
    EXPECT_EQ(old_lines[0], "timestamp_iso,s1_X,s1_Y,s1_temperature");
    auto status = recording_status(backend.port());
    EXPECT_EQ(status["file"], file.string());

    auto csv = http_get(backend.port(), "/logs/csv?from=2000-01-01&to=2100-12-31");
    ASSERT_EQ(csv.status, 200);
    auto new_lines = crlf_lines(read_text(file));  // read after the export: may have grown
    std::vector<std::string> got;
    std::size_t pos = 0, end;
    while ((end = csv.body.find('\n', pos)) != std::string::npos) {
        got.push_back(csv.body.substr(pos, end - pos));
        pos = end + 1;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "timestamp_iso,s1_X,s1_Y,s1_temperature,s2_X,s2_Y,s2_temperature");
    ASSERT_GE(got.size(), old_lines.size() + 2);
    ASSERT_LE(got.size(), old_lines.size() + new_lines.size() - 1);
    for (std::size_t i = 1; i < old_lines.size(); ++i)
        EXPECT_EQ(got[i], old_lines[i] + ",-999,-999,-999");
    for (std::size_t i = old_lines.size(); i < got.size(); ++i)
        EXPECT_EQ(got[i], new_lines[i - old_lines.size() + 1]);
}

}  // namespace
}  // namespace k418::test
