// The control routes over HTTP against the real back end: refusals, sensor
// start/stop, the configuration edits and their write-back.
#include <gtest/gtest.h>

#include "backend/config.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Answer {
    int status;
    Json body;
};

Answer post(unsigned short port, const std::string& target, const std::string& body = "") {
    auto r = test::http_request(port, "POST", target, body);
    return {r.status, Json::parse(r.body, nullptr, false)};
}

Json get_json(unsigned short port, const std::string& target) {
    auto r = test::http_get(port, target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body << r.error;
    return Json::parse(r.body, nullptr, false);
}

const Json* sensor(const Json& status, const std::string& name) {
    for (const auto& s : status["sensors"])
        if (s["name"] == name) return &s;
    return nullptr;
}

struct ControlFixture : ::testing::Test {
    // Runtime mode "real" with two internal-generator sensors; "sim" has an
    // empty profile, so a switch to it is refused.
    void start(const std::string& extra_profiles = "  sim: {}\n") {
        cfg = dir / "config.yaml";
        test::write_text(cfg,
                         "# comment dropped on write-back\nversion: '1.2'\nmode: real\nprofiles:\n"
                         "  real:\n    sampling: {period_s: 0.5}\n    serial:\n"
                         "      mode: raw_tcp\n      sensors:\n"
                         "        - {name: sensor1, address: 'sim:0', format: SIM, note: kept}\n"
                         "        - {name: sensor2, address: 'sim:0', format: SIM}\n" +
                             extra_profiles + "logging: {directory: '" + (dir / "log").string() +
                             "'}\n");
        backend = std::make_unique<test::InProcessBackend>(cfg);
        ASSERT_NE(backend->port(), 0);
        port = backend->port();
    }
    Json file() const { return config::parse_yaml(test::read_text(cfg)); }
    Json real_sensors() const { return file()["profiles"]["real"]["serial"]["sensors"]; }

    test::TempDir dir;
    fs::path cfg;
    std::unique_ptr<test::InProcessBackend> backend;
    unsigned short port = 0;
};

TEST_F(ControlFixture, RefusalsChangeNothing) {
    start();
    const std::string before = test::read_text(cfg);
    struct Case {
        std::string target, body;
        int status;
        std::string detail;  // empty: any text
    };
    const Case cases[] = {
        {"/mode/SIM", "", 400, "mode must be 'sim' or 'real'"},
        {"/mode/simulation", "", 400, "mode must be 'sim' or 'real'"},
        {"/mode/sim", "", 400, "profil introuvable pour mode=sim"},
        {"/sensor/nope/stop", "", 404, "capteur inconnu: nope"},
        {"/sensor/nope/start", "", 404, "capteur inconnu: nope"},
        {"/sensor/nope/reconnect", "", 404, "capteur inconnu: nope"},
        {"/sensor/Sensor1/stop", "", 404, "capteur inconnu: Sensor1"},
        {"/config/sampling", "{}", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": null})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": "abc"})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": " "})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": true})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": [5]})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": 0})", 400, ""},
        {"/config/sampling", R"({"period_s": -1})", 400, ""},
        {"/config/sampling", R"({"period_s": "inf"})", 400, ""},
        {"/config/sampling", R"({"period_s": "nan"})", 400, ""},
        {"/config/sampling", R"({"period_s": "1e999"})", 400, ""},
        {"/config/sensor", "{}", 400, "name requis"},
        {"/config/sensor", R"({"name": "  ", "address": "h:1"})", 400, "name requis"},
        {"/config/sensor", R"({"name": null})", 400, "name requis"},
    };
    for (const auto& c : cases) {
        Answer a = post(port, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
        ASSERT_TRUE(a.body.is_object()) << c.target << " " << c.body;
        if (!c.detail.empty())
            EXPECT_EQ(a.body["detail"], c.detail) << c.target << " " << c.body;
        else
            EXPECT_TRUE(a.body["detail"].is_string()) << c.body;
    }
    EXPECT_EQ(test::read_text(cfg), before);
    EXPECT_EQ(get_json(port, "/mode")["mode"], "real");
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["period_s"], 0.5);
    EXPECT_EQ(get_json(port, "/config/current")["sampling"], (Json{{"period_s", 0.5}}));
}

TEST(ControlFlat, EverySwitchIsRefusedInTheFlatForm) {
    test::TempDir dir;
    test::write_text(dir / "config.yaml",
                     "mode: sim\nsampling: {period_s: 1}\nserial:\n  sensors:\n"
                     "    - {name: s, address: 'sim:0', format: SIM}\nlogging: {directory: '" +
                         (dir / "log").string() + "'}\n");
    test::InProcessBackend backend(dir / "config.yaml");
    for (const char* m : {"real", "sim"}) {
        Answer a = post(backend.port(), std::string("/mode/") + m);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], std::string("profil introuvable pour mode=") + m);
    }
    EXPECT_EQ(get_json(backend.port(), "/mode")["mode"], "sim");
}

TEST_F(ControlFixture, SwitchToTheModeInForceRestartsAndTellsThePages) {
    start();
    ASSERT_TRUE(test::wait_until(
        [&] { return sensor(get_json(port, "/status"), "sensor1")->at("points") > 0; }, 10s));
    test::SseClient sse(port);
    // Once a point has come through, the start-up events are behind us.
    bool point = false;
    while (auto e = sse.next(10s))
        if (e->event == "point") {
            point = true;
            break;
        }
    ASSERT_TRUE(point);

    Answer a = post(port, "/mode/real");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body.dump(),
              R"({"ok":true,"mode":"real","period_s":0.5,"sensors":["sensor1","sensor2"]})");
    std::optional<test::SseEvent> init;
    while (auto e = sse.next(10s))
        if (e->event == "init") {
            init = e;
            break;
        }
    ASSERT_TRUE(init);
    Json data = Json::parse(init->data);
    EXPECT_EQ(data["sensors"], (Json{"sensor1", "sensor2"}));
    EXPECT_EQ(data["buffers"]["sensor1"], Json::array());
}

TEST_F(ControlFixture, StoppedSensorRunsAgainAfterAPeriodChange) {
    start();
    Answer a = post(port, "/sensor/sensor1/stop");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"running":false})");
    EXPECT_EQ(sensor(get_json(port, "/status"), "sensor1")->at("running"), false);
    EXPECT_EQ(post(port, "/sensor/sensor2/reconnect").body.dump(), R"({"ok":true})");

    a = post(port, "/config/sampling", R"({"period_s": " 5 "})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"period_s":5.0})");
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["period_s"], 5.0);
    EXPECT_EQ(sensor(st, "sensor1")->at("running"), true);

    // Written back as a float, keys in their order, the comment gone.
    std::string text = test::read_text(cfg);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    Json doc = file();
    EXPECT_TRUE(doc["profiles"]["real"]["sampling"]["period_s"].is_number_float());
    EXPECT_EQ(doc["profiles"]["real"]["sampling"]["period_s"], 5.0);
    std::vector<std::string> top;
    for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"version", "mode", "profiles", "logging"}));

    EXPECT_EQ(post(port, "/sensor/sensor1/stop").status, 200);
    a = post(port, "/sensor/sensor1/start");
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"running":true})");
}

TEST_F(ControlFixture, SensorEntriesAddedAndChanged) {
    start();
    const struct {
        std::string body;
        std::string entries;  // the real profile's sensors after the edit
    } steps[] = {
        // Given no format: "K418"; name and address trimmed.
        {R"({"name": " new1 ", "address": " 127.0.0.1:1 "})",
         R"([{"name":"sensor1","address":"sim:0","format":"SIM","note":"kept"},{"name":"sensor2","address":"sim:0","format":"SIM"},{"name":"new1","address":"127.0.0.1:1","format":"K418"}])"},
        // Given a format, no address.
        {R"({"name": "Capteur é", "format": "XDR"})",
         R"([{"name":"sensor1","address":"sim:0","format":"SIM","note":"kept"},{"name":"sensor2","address":"sim:0","format":"SIM"},{"name":"new1","address":"127.0.0.1:1","format":"K418"},{"name":"Capteur é","address":"","format":"XDR"}])"},
        // Existing name, empty address and format: the entry stays as it was.
        {R"({"name": "sensor1", "address": "", "format": "  "})",
         R"([{"name":"sensor1","address":"sim:0","format":"SIM","note":"kept"},{"name":"sensor2","address":"sim:0","format":"SIM"},{"name":"new1","address":"127.0.0.1:1","format":"K418"},{"name":"Capteur é","address":"","format":"XDR"}])"},
        // Existing name: only what is given changes, other keys are kept.
        {R"({"name": "sensor1", "format": "TCM"})",
         R"([{"name":"sensor1","address":"sim:0","format":"TCM","note":"kept"},{"name":"sensor2","address":"sim:0","format":"SIM"},{"name":"new1","address":"127.0.0.1:1","format":"K418"},{"name":"Capteur é","address":"","format":"XDR"}])"},
    };
    for (const auto& s : steps) {
        Answer a = post(port, "/config/sensor", s.body);
        ASSERT_EQ(a.status, 200) << s.body;
        EXPECT_EQ(a.body.dump(), R"({"ok":true})") << s.body;
        EXPECT_EQ(real_sensors().dump(), s.entries) << s.body;
    }
    EXPECT_NE(test::read_text(cfg).find("Capteur é"), std::string::npos);  // not escaped
    Json rt = get_json(port, "/debug/runtime");
    EXPECT_EQ(rt["sensor_index"], (Json{"Capteur é", "new1", "sensor1", "sensor2"}));
}

TEST_F(ControlFixture, UnwritableFileKeepsTheChangeInMemoryOnly) {
    start();
    // Root ignores file modes: a folder in the file's place cannot be written.
    fs::remove(cfg);
    fs::create_directory(cfg);
    Answer a = post(port, "/config/sampling", R"({"period_s": 7})");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["ok"], false);
    EXPECT_EQ(a.body["error"].get<std::string>().rfind("write config: ", 0), 0u) << a.body;
    EXPECT_EQ(get_json(port, "/status")["period_s"], 0.5);  // no restart
    EXPECT_EQ(get_json(port, "/config/current")["sampling"]["period_s"], 7.0);

    a = post(port, "/config/sensor", R"({"name": "late"})");
    EXPECT_EQ(a.body["ok"], false);
    EXPECT_FALSE(get_json(port, "/debug/runtime")["sensor_index"].contains("late"));

    // Writable again: the next edit carries both changes to the file.
    fs::remove(cfg);
    a = post(port, "/config/sensor", R"({"name": "later", "address": "sim:0", "format": "SIM"})");
    EXPECT_EQ(a.body.dump(), R"({"ok":true})");
    Json doc = file();
    EXPECT_EQ(doc["profiles"]["real"]["sampling"]["period_s"], 7.0);
    Json names = Json::array();
    for (const auto& e : doc["profiles"]["real"]["serial"]["sensors"]) names.push_back(e["name"]);
    EXPECT_EQ(names, (Json{"sensor1", "sensor2", "late", "later"}));
    EXPECT_EQ(get_json(port, "/status")["period_s"], 7.0);
}

TEST_F(ControlFixture, EditsCreateMissingProfileParts) {
    // Runtime mode "real" whose profile is missing entirely.
    cfg = dir / "config.yaml";
    test::write_text(
        cfg, "mode: real\nprofiles:\n  sim: {sampling: {period_s: 1}}\nlogging: {directory: '" +
                 (dir / "log").string() + "'}\n");
    backend = std::make_unique<test::InProcessBackend>(cfg);
    port = backend->port();
    EXPECT_EQ(post(port, "/config/sampling", R"({"period_s": 2})").body["ok"], true);
    EXPECT_EQ(post(port, "/config/sensor", R"({"name": "x"})").body["ok"], true);
    EXPECT_EQ(
        file()["profiles"].dump(),
        R"({"sim":{"sampling":{"period_s":1}},"real":{"sampling":{"period_s":2.0},"serial":{"sensors":[{"name":"x","address":"","format":"K418"}]}}})");
}

}  // namespace
}  // namespace k418
