// A configuration file that exists and cannot be read: the program comes up
// with acquisition and recording stopped, says where and why, and refuses
// edits. Only a missing file starts on the defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "app/startup.hpp"
#include "ground/config.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json get_json(unsigned short port, const std::string& target) {
    auto r = test::http_get(port, target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body << r.error;
    return Json::parse(r.body, nullptr, false);
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(e.path().lexically_relative(dir).string() + ":" +
                        (e.is_regular_file() ? std::to_string(e.file_size()) : "dir"));
    std::sort(names.begin(), names.end());
    return names;
}

// The working folder is the case's own: the defaults' "./log" is there, with
// the operator's real recording in it.
struct InFolder {
    explicit InFolder(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
    ~InFolder() { fs::current_path(old); }
    fs::path old;
};

TEST(ConfigError, UnreadableFileStartsStoppedAndSaysWhereAndWhy) {
    const std::string sensors =
        "mode: sim\nprofiles:\n  sim:\n    serial:\n      mode: sim\n      sensors:\n"
        "        - {name: s1, address: 'sim:0', format: SIM}\n";
    const struct {
        const char* name;
        std::string file;  // written as config.yaml, or as config.yaml.txt
        bool as_txt;
        std::optional<int> line, column;
        const char* says;
    } cases[] = {
        // Saved by Notepad in the ANSI code page: É is the single byte C9.
        {"Windows-1252 byte", sensors + "site: Gr\xC9noble\n", false, 8, 9, "not valid UTF-8"},
        {"YAML syntax error", sensors + "logging: {directory: ./log\n", false, 9, 1, "yaml-cpp"},
        {"unknown escape", sensors + "logging: {directory: \"Q:\\Mesures\"}\n", false, 8, 27,
         "unknown escape"},
        {"saved as config.yaml.txt", sensors, true, std::nullopt, std::nullopt,
         "config.yaml.txt exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        InFolder in(dir.path);
        fs::create_directory(dir / "log");
        test::write_text(dir / "log" / "data_inclinos_real.csv",
                         "timestamp,a_X,a_Y,a_T\n2026-12-01T10:00:00+01:00,1.0,2.0,20.0\n");
        const fs::path cfg = dir / "config.yaml";
        test::write_text(c.as_txt ? fs::path(cfg.string() + ".txt") : cfg, c.file);
        const auto before = listing(dir.path);

        testing::internal::CaptureStdout();
        test::InProcessBackend backend(cfg);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(backend.port(), 0);
        EXPECT_NE(out.find("[cfg] ERROR: cannot read " + cfg.string()), std::string::npos) << out;

        Json st = get_json(backend.port(), "/status");
        ASSERT_TRUE(st["config_error"].is_object()) << st.dump();
        // after the members that were there before it
        std::vector<std::string> keys;
        for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
        EXPECT_GT(std::find(keys.begin(), keys.end(), "config_error") - keys.begin(),
                  std::find(keys.begin(), keys.end(), "log_folder") - keys.begin());
        const Json& e = st["config_error"];
        EXPECT_EQ(e["path"], cfg.lexically_normal().string());
        EXPECT_NE(e["message"].get<std::string>().find(c.says), std::string::npos) << e;
        EXPECT_EQ(e["line"], c.line ? Json(*c.line) : Json(nullptr)) << e;
        EXPECT_EQ(e["column"], c.column ? Json(*c.column) : Json(nullptr)) << e;
        EXPECT_EQ(st["sensors"], Json::array());
        EXPECT_TRUE(st["recording"].is_null());

        // Nothing runs, nothing records: no task, no logger, no file touched.
        bool stopped = false;
        std::optional<std::string> notice;
        backend.on_loop([&](Runtime& rt) {
            stopped = rt.sensor_tasks.empty() && !rt.tab_logger;
            notice = config_error_notice(rt);
        });
        EXPECT_TRUE(stopped);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find(cfg.lexically_normal().string()), std::string::npos);
        if (c.line) {
            EXPECT_NE(notice->find("ligne " + std::to_string(*c.line)), std::string::npos);
        }
        EXPECT_NE(notice->find("redémarrez"), std::string::npos);

        // Edits are refused and leave the file as it is.
        auto r =
            test::http_request(backend.port(), "POST", "/config/sampling", R"({"period_s": 2})");
        Json a = Json::parse(r.body, nullptr, false);
        EXPECT_EQ(a["ok"], false) << r.body;
        EXPECT_NE(test::http_request(backend.port(), "POST", "/mode/sim").status, 200);
        EXPECT_EQ(listing(dir.path), before);
    }
}

TEST(ConfigError, MissingFileStartsOnTheDefaults) {
    test::TempDir dir;
    InFolder in(dir.path);
    test::InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);
    Json st = get_json(backend.port(), "/status");
    EXPECT_TRUE(st["config_error"].is_null());
    EXPECT_EQ(st["mode"], "real");
    bool logger = false;
    std::optional<std::string> notice;
    backend.on_loop([&](Runtime& rt) {
        logger = rt.tab_logger != nullptr;
        notice = config_error_notice(rt);
    });
    EXPECT_TRUE(logger);
    EXPECT_FALSE(notice);
}

}  // namespace
}  // namespace k418
