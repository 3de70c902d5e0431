// The page's configuration edits against the real back end, seen from the
// file: a file whose read was refused is never rewritten, and an edit keeps
// the previous file beside it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace k418
