// The page's configuration edits against the real back end, seen from the
// file: a file whose read was refused is never rewritten, and an edit keeps
// the previous file beside it.
#include <gtest/gtest.h>

#include "api/status.hpp"
#include "ground/config.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json post(unsigned short port, const std::string& target, const std::string& body) {
    auto r = test::http_request(port, "POST", target, body);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body << r.error;
    return Json::parse(r.body, nullptr, false);
}

std::string config_text(const fs::path& dir, const std::string& sensors_line) {
    return "# the operator's comment\nmode: real\nprofiles:\n  real:\n    sampling: {period_s: "
           "0.5}\n"
           "    serial:\n      sensors:\n" +
           sensors_line + "logging: {directory: '" + (dir / "log").string() + "'}\n";
}

TEST(ConfigEdits, ARefusedFileIsLeftAsItIs) {
    test::TempDir dir;
    auto cfg = dir / "config.yaml";
    // A Latin-1 "é": the read is refused and the back end runs on defaults.
    const std::string text =
        config_text(dir.path, "      - {name: capteur_\xe9, address: 'sim:0', format: SIM}\n");
    test::write_text(cfg, text);
    test::InProcessBackend backend(cfg);
    ASSERT_NE(backend.port(), 0);
    const std::pair<const char*, const char*> edits[] = {
        {"/config/sampling", R"({"period_s": 2})"},
        {"/config/sensor", R"({"name": "sensor9", "address": "sim:0"})"},
    };
    for (const auto& [target, body] : edits) {
        SCOPED_TRACE(target);
        Json a = post(backend.port(), target, body);
        EXPECT_EQ(a["ok"], false) << a.dump();
        std::string error = a.value("error", "");
        EXPECT_EQ(error.rfind("write config: ", 0), 0u) << error;
        EXPECT_NE(error.find("could not be read"), std::string::npos) << error;
        EXPECT_NE(error.find("UTF-8"), std::string::npos) << "says why: " << error;
    }
    EXPECT_EQ(test::read_text(cfg), text);
    EXPECT_FALSE(fs::exists(dir / "config.yaml.bak"));
    // Nor did the document in memory take the edits.
    auto current = test::http_get(backend.port(), "/config/current");
    EXPECT_EQ(current.body.find("sensor9"), std::string::npos) << current.body;
}

TEST(ConfigEdits, AnEditKeepsThePreviousFileAsBak) {
    test::TempDir dir;
    auto cfg = dir / "config.yaml";
    const std::string text =
        config_text(dir.path, "      - {name: sensor1, address: 'sim:0', format: SIM}\n");
    test::write_text(cfg, text);
    test::InProcessBackend backend(cfg);
    ASSERT_NE(backend.port(), 0);
    EXPECT_EQ(post(backend.port(), "/config/sampling", R"({"period_s": 2})")["ok"], true);
    EXPECT_EQ(test::read_text(dir / "config.yaml.bak"), text);
    EXPECT_EQ(config::parse_yaml(test::read_text(cfg))["profiles"]["real"]["sampling"]["period_s"],
              2.0);
}

// Two back ends in one process keep apart what they know of their files and
// of their disks: a hand edit of the first's file refuses the first's edits
// only, and each /status shows its own file and its logging folder's volume
// (here a memory file system for the first when there is one).
TEST(ConfigEdits, TwoBackEndsInOneProcessKeepTheirOwnRecords) {
    test::TempDir a, b;
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    const bool second_volume =
        fs::is_directory(shm, ec) && api::disk_free_gb(shm.string()) >= 0 &&
        api::disk_free_gb(shm.string()) != api::disk_free_gb(b.path.string());
    const fs::path log_a =
        second_volume ? shm / ("k418-two-backends-" + std::to_string(::getpid())) : a / "log";
    auto text = [](const fs::path& log) {
        return "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.5}\n    serial:\n"
               "      sensors:\n      - {name: sensor1, address: 'sim:0', format: SIM}\n"
               "logging: {directory: '" +
               log.string() + "'}\n";
    };
    test::write_text(a / "config.yaml", text(log_a));
    test::write_text(b / "config.yaml", text(b / "log"));
    {
        test::InProcessBackend first(a / "config.yaml");
        test::InProcessBackend second(b / "config.yaml");
        ASSERT_NE(first.port(), 0);
        ASSERT_NE(second.port(), 0);

        const std::string hand = test::read_text(a / "config.yaml") + "# edited by hand\n";
        test::write_text(a / "config.yaml", hand);
        auto refused =
            test::http_request(first.port(), "POST", "/config/sampling", R"({"period_s": 2})");
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_NE(refused.body.find("modifi\xc3\xa9 en dehors du programme"), std::string::npos)
            << refused.body;
        EXPECT_EQ(test::read_text(a / "config.yaml"), hand);
        EXPECT_EQ(post(second.port(), "/config/sampling", R"({"period_s": 2})")["ok"], true);

        const std::pair<test::InProcessBackend*, fs::path> each[] = {{&first, a / "config.yaml"},
                                                                     {&second, b / "config.yaml"}};
        const fs::path logs[] = {log_a, b / "log"};
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            auto r = test::http_get(each[i].first->port(), "/status");
            ASSERT_EQ(r.status, 200) << r.body;
            Json st = Json::parse(r.body);
            EXPECT_EQ(fs::path(st["config"]["path"].get<std::string>()), each[i].second);
            EXPECT_EQ(st["disk_free_gb"].get<double>(), api::disk_free_gb(logs[i].string()));
        }
    }
    fs::remove_all(log_a, ec);
}

}  // namespace
}  // namespace k418
