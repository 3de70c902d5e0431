// The status and inspection routes over HTTP, against the real back end with
// a runtime state set up on its loop.
#include "api/status.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "acquisition/sensor_task.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json get_json(unsigned short port, const std::string& target, int expect_status = 200) {
    auto r = test::http_get(port, target);
    EXPECT_EQ(r.status, expect_status) << target << ": " << r.body << r.error;
    return Json::parse(r.body, nullptr, false);
}

std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

const Json* sensor(const Json& status, const std::string& name) {
    for (const auto& s : status["sensors"])
        if (s["name"] == name) return &s;
    return nullptr;
}

// The profile of the runtime mode "real" has no serial.mode: /status falls
// back to the top level's, /config/current does not.
struct StatusFixture : ::testing::Test {
    void SetUp() override {
        cfg = dir / "config.yaml";
        test::write_text(cfg,
                         "version: '3.1'\nmode: real\nserial: {mode: sim}\nprofiles:\n"
                         "  real:\n    sampling: {period_s: 3600}\n    serial:\n      sensors:\n"
                         "        - {name: a, address: 'sim:0', format: SIM, note: kept}\n"
                         "  sim:\n    sampling: {period_s: 1}\n"
                         "logging: {directory: '" +
                             (dir / "log").string() + "'}\n");
        backend = std::make_unique<test::InProcessBackend>(cfg);
        ASSERT_NE(backend->port(), 0);
        port = backend->port();
    }

    // Replaces the sensors with tasks that never run, so that nothing
    // changes under the test; newest-last points per buffer.
    void install_sensors() {
        backend->on_loop([](Runtime& rt) {
            std::unique_lock lk(rt.guard);
            double now = now_epoch();
            auto task = [&](const std::string& name) {
                return std::make_shared<SensorTask>(rt, name, Doc("sim:0"), "SIM", 100.0, "sim",
                                                    rt.tz, noop_modbus_writer);
            };
            rt.period_s = 100.0;  // online below 200 s
            rt.sensor_index.clear();
            rt.buffers.emplace();
            rt.sensor_addr = {};

            auto c = task("c");
            c->buffer->push({now - 195.0, 1, 2, 3});
            auto a = task("a");
            a->running = false;
            a->last_error = "timeout";
            a->last_seen_ts = 123.25;
            auto B = task("B");
            B->buffer->push({now + 1000.0, 1, 2, 3});
            std::string raw;
            for (int i = 0; i < 200; ++i) raw += "\xc3\xa9";  // 200 x "é", 2 bytes each
            B->last_raw = raw;
            // Buffer only, no task; the last appended point is the newest, not the latest t.
            auto b = std::make_shared<RingBuffer>(10);
            b->push({now + 5000.0, 0, 0, 0});
            b->push({now - 200.5, 0, 0, 0});

            for (auto& t : {c, a, B}) {
                rt.sensor_index.set(t->name, t);
                rt.buffers->set(t->name, t->buffer);
            }
            rt.buffers->set("b", b);
            rt.sensor_addr.set("a", Doc("127.0.0.1:4001"));
            rt.sensor_addr.set("b", Doc(5));
            rt.sensor_addr.set("gone", Doc("10.0.0.1:1"));  // in no map: not reported
        });
    }

    test::TempDir dir;
    fs::path cfg;
    std::unique_ptr<test::InProcessBackend> backend;
    unsigned short port = 0;
};

TEST_F(StatusFixture, StatusReportsEverySensorByItsRules) {
    install_sensors();
    Json st = get_json(port, "/status");
    EXPECT_EQ(keys(st),
              (std::vector<std::string>{"version", "mode", "period_s", "samples_per_hour",
                                        "disk_free_gb", "sensors", "config", "profile_serial_mode",
                                        "profile_sensors_cfg", "recording"}));
    EXPECT_EQ(st["version"], "3.1");
    EXPECT_EQ(st["mode"], "real");
    EXPECT_EQ(st["period_s"], 100.0);
    EXPECT_EQ(st["samples_per_hour"], 36);

    // Code-point order: upper case first; a name of sensor_addr alone is not listed.
    std::vector<std::string> names;
    for (const auto& s : st["sensors"]) names.push_back(s["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "c"}));
    EXPECT_EQ(keys(st["sensors"][0]),
              (std::vector<std::string>{"name", "addr", "points", "last_age_s", "online", "running",
                                        "last_raw", "last_error", "last_seen_ts", "synthetic"}));

    const Json& a = *sensor(st, "a");  // empty buffer, stopped task
    EXPECT_EQ(a["addr"], "127.0.0.1:4001");
    EXPECT_EQ(a["points"], 0);
    EXPECT_TRUE(a["last_age_s"].is_null());
    EXPECT_EQ(a["online"], false);
    EXPECT_EQ(a["running"], false);
    EXPECT_TRUE(a["last_raw"].is_null());  // empty text
    EXPECT_EQ(a["last_error"], "timeout");
    EXPECT_EQ(a["last_seen_ts"], 123.25);

    const Json& B = *sensor(st, "B");  // newest point in the future
    EXPECT_TRUE(B["addr"].is_null());
    EXPECT_EQ(B["last_age_s"], 0.0);
    EXPECT_EQ(B["online"], true);
    std::string cut;
    for (int i = 0; i < 160; ++i) cut += "\xc3\xa9";
    EXPECT_EQ(B["last_raw"], cut);  // 160 code points, not bytes
    EXPECT_TRUE(B["last_error"].is_null());
    EXPECT_TRUE(B["last_seen_ts"].is_null());

    const Json& b = *sensor(st, "b");  // no task; newest point just past 2 x period
    EXPECT_EQ(b["addr"], 5);
    EXPECT_EQ(b["points"], 2);
    EXPECT_GE(b["last_age_s"].get<double>(), 200.5);
    EXPECT_EQ(b["online"], false);
    for (const char* k : {"running", "last_raw", "last_error", "last_seen_ts"})
        EXPECT_TRUE(b[k].is_null()) << k;

    const Json& c = *sensor(st, "c");  // just inside 2 x period
    EXPECT_EQ(c["online"], true);
    EXPECT_NEAR(c["last_age_s"].get<double>(), 195.0, 5.0);
    EXPECT_EQ(c["running"], true);

    EXPECT_EQ(st["config"], (Json{{"path", cfg.string()}, {"exists", true}}));
    EXPECT_EQ(st["profile_serial_mode"], "sim");
    EXPECT_EQ(st["profile_sensors_cfg"].dump(),
              R"([{"name":"a","address":"sim:0","format":"SIM","note":"kept"}])");

    double gb = st["disk_free_gb"].get<double>();
    EXPECT_GE(gb, 0.0);
    EXPECT_NEAR(gb * 10, std::round(gb * 10), 1e-6);

    // /raw/latest: registration order and the whole text.
    Json raw = get_json(port, "/raw/latest");
    EXPECT_EQ(keys(raw), (std::vector<std::string>{"c", "a", "B"}));
    EXPECT_EQ(raw["a"], "");
    EXPECT_EQ(raw["B"].get<std::string>().size(), 400u);

    Json rtm = get_json(port, "/debug/runtime");
    EXPECT_EQ(
        rtm.dump(),
        R"({"sensor_index":["B","a","c"],"buffers":["B","a","b","c"],"period_s":100.0,"mode":"real"})");
}

TEST_F(StatusFixture, SamplesPerHourCutsTowardZero) {
    const std::pair<double, long long> cases[] = {{10, 360}, {7, 514}, {3601, 1}, {0.5, 7200}};
    for (auto [period, expected] : cases) {
        backend->on_loop([p = period](Runtime& rt) {
            std::unique_lock lk(rt.guard);
            rt.period_s = p;
        });
        EXPECT_EQ(get_json(port, "/status")["samples_per_hour"], expected) << "period " << period;
    }
}

TEST_F(StatusFixture, ConfigurationRoutesAndProfileSerialModes) {
    Json cur = get_json(port, "/config/current");
    EXPECT_EQ(
        cur.dump(),
        R"({"mode":"real","sampling":{"period_s":3600},"sensors":[{"name":"a","address":"sim:0","format":"SIM","note":"kept"}],"serial_mode":"raw_tcp","config_path":")" +
            cfg.string() + R"("})");
    Json dbg = get_json(port, "/debug/config");
    EXPECT_EQ(keys(dbg), (std::vector<std::string>{"mode", "profile", "config_path"}));
    EXPECT_EQ(dbg["profile"]["serial"]["sensors"][0]["note"], "kept");
    EXPECT_EQ(get_json(port, "/mode").dump(), R"({"mode":"real"})");

    // No profile for the runtime mode: an empty one in all three routes.
    backend->on_loop([](Runtime& rt) {
        std::unique_lock lk(rt.guard);
        rt.full_cfg["profiles"].erase("real");
    });
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["profile_serial_mode"], "sim");
    EXPECT_EQ(st["profile_sensors_cfg"], Json::array());
    EXPECT_EQ(get_json(port, "/debug/config")["profile"], Json::object());
    cur = get_json(port, "/config/current");
    EXPECT_EQ(cur["sampling"], Json::object());
    EXPECT_EQ(cur["sensors"], Json::array());
    EXPECT_EQ(cur["serial_mode"], "raw_tcp");

    // A document of the wrong shape: /status still answers, the others fail.
    backend->on_loop([](Runtime& rt) {
        std::unique_lock lk(rt.guard);
        rt.full_cfg["profiles"]["real"] = Doc{{"serial", "oops"}};
    });
    st = get_json(port, "/status");
    EXPECT_TRUE(st["profile_serial_mode"].is_null());
    EXPECT_EQ(st["profile_sensors_cfg"], Json::array());
    EXPECT_FALSE(st["sensors"].empty());
    get_json(port, "/config/current", 500);
    backend->on_loop([](Runtime& rt) {
        std::unique_lock lk(rt.guard);
        rt.full_cfg["profiles"] = Doc::array();
    });
    get_json(port, "/debug/config", 500);
    EXPECT_TRUE(get_json(port, "/status")["profile_serial_mode"].is_null());

    // The file deleted after start.
    fs::remove(cfg);
    st = get_json(port, "/status");
    EXPECT_EQ(st["config"], (Json{{"path", cfg.string()}, {"exists", false}}));
}

TEST(DiskFree, UnknownVolumeGivesMinusOne) {
    EXPECT_EQ(api::disk_free_gb("/no/such/folder/k418"), -1.0);
    double gb = api::disk_free_gb(".");
    EXPECT_GE(gb, 0.0);
}

}  // namespace
}  // namespace k418
