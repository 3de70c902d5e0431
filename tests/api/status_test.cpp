// The status and inspection routes over HTTP, against the real back end with
// a runtime state set up on its loop.
#include "api/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "acquisition/sensor_task.hpp"
#include "ground/json_writer.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A wrong status is reported but does not stop the test, and a body that is not JSON comes back as
// a discarded value instead of throwing. Calls that expect 500 use it for the status check alone
// and drop the result.
Json get_json(unsigned short port, const std::string& target, int expect_status = 200) {
    auto r = test::http_get(port, target);
    EXPECT_EQ(r.status, expect_status) << target << ": " << r.body << r.error;
    return Json::parse(r.body, nullptr, false);
}

// ordered_json keeps members in the order of the text, so comparing this list checks the order of
// an answer's members as well as their names.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// The pointer leads into the given status, which must outlive it. Callers dereference it
// unchecked, so they may ask just for names that the status is known to list.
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
        // A fatal failure in SetUp keeps the test body from running, so no test sends requests to
        // port 0.
        ASSERT_NE(backend->port(), 0);
        port = backend->port();
    }

    // Replaces the sensors with tasks that never run, so that nothing
    // changes under the test; newest-last points per buffer.
    void install_sensors() {
        backend->on_loop([](Runtime& rt) {
            std::unique_lock lk(rt.guard);
            double now = now_epoch();
            auto task = [&](const std::string& name, const char* address = "sim:0",
                            const char* mode = "sim") {
                return std::make_shared<SensorTask>(rt, name, Doc(address), "SIM", 100.0, mode,
                                                    rt.tz, noop_modbus_writer);
            };
            rt.period_s = 100.0;  // online below 200 s
            rt.sensor_index.clear();
            rt.buffers.emplace();
            rt.sensor_addr = {};

            auto c = task("c");
            c->buffer->push({now - 195.0, 1, 2, 3});
            auto a = task("a", "127.0.0.1:4001", "raw_tcp");
            a->sim_profile = true;  // a local address of the sim profile: the simulator
            a->running = false;
            a->last_error = "timeout";
            a->last_seen_ts = 123.25;
            auto B = task("B", "10.0.0.2:4001", "raw_tcp");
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

    // Declared before backend and so destroyed after it: the folder with the configuration and the
    // log outlives the back end that uses it.
    test::TempDir dir;
    fs::path cfg;
    std::unique_ptr<test::InProcessBackend> backend;
    unsigned short port = 0;
};

TEST_F(StatusFixture, StatusReportsEverySensorByItsRules) {
    install_sensors();
    Json st = get_json(port, "/status");
    // The older members in their order, up to notify; later ones follow it.
    std::vector<std::string> older = keys(st);
    if (auto it = std::find(older.begin(), older.end(), std::string("notify")); it != older.end())
        older.erase(it + 1, older.end());
    EXPECT_EQ(older,
              (std::vector<std::string>{
                  "version", "mode", "period_s", "samples_per_hour", "disk_free_gb", "sensors",
                  "config", "profile_serial_mode", "profile_sensors_cfg", "recording",
                  "history_capacity", "history_max_points", "publisher", "log_folder",
                  "program_version", "utc_offset_s", "config_error", "notify"}));
    EXPECT_TRUE(st["config_error"].is_null());
    // No influx section: nothing written, nothing wrong.
    EXPECT_EQ(st["influx"]["enabled"], false);
    EXPECT_TRUE(st["influx"]["last_error"].is_null());
    // No notify section: nothing sent, nothing wrong.
    EXPECT_EQ(st["notify"]["enabled"], false);
    EXPECT_TRUE(st["notify"]["last_error"].is_null());
    EXPECT_EQ(st["history_capacity"], 864);  // 24 h at 100 s
    EXPECT_EQ(st["history_max_points"], 864000);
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
                                        "last_raw", "last_error", "last_seen_ts", "synthetic",
                                        "reference", "azimuth_deg", "alarms", "comms", "source",
                                        "levels"}));
    std::map<std::string, Json> sources;
    for (const auto& s : st["sensors"]) sources[s["name"]] = s["source"];
    EXPECT_EQ(sources, (std::map<std::string, Json>{
                           {"B", "tcp"}, {"a", "simulator"}, {"b", nullptr}, {"c", "generator"}}));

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
    // 3600 / 7 = 514.28 gives 514. 3600 / 3601 is just below 1 and would be cut to 0, but 1 is
    // expected: the result does not fall below one sample.
    const std::pair<double, long long> cases[] = {{10, 360}, {7, 514}, {3601, 1}, {0.5, 7200}};
    for (auto [period, expected] : cases) {
        // A structured binding cannot be captured by its plain name in C++17, hence the copy into
        // p.
        backend->on_loop([p = period](Runtime& rt) {
            std::unique_lock lk(rt.guard);
            rt.period_s = p;
        });
        EXPECT_EQ(get_json(port, "/status")["samples_per_hour"], expected) << "period " << period;
    }
}

TEST_F(StatusFixture, ConfigurationRoutesAndProfileSerialModes) {
    Json cur = get_json(port, "/config/current");
    // serial_mode is "raw_tcp" although the top level says "sim": this route uses its own default
    // when the profile names no mode.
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
        // Changes the document in memory; the file on disk stays as it was.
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
    // Null, not "sim": a serial section of the wrong type does not lead to the fallback that a
    // missing one gets.
    EXPECT_TRUE(st["profile_serial_mode"].is_null());
    EXPECT_EQ(st["profile_sensors_cfg"], Json::array());
    // The sensors come from the runtime maps, which a broken document does not touch.
    EXPECT_FALSE(st["sensors"].empty());
    get_json(port, "/config/current", 500);
    backend->on_loop([](Runtime& rt) {
        std::unique_lock lk(rt.guard);
        // Now the container of the profiles itself has the wrong type, which makes /debug/config
        // fail too.
        rt.full_cfg["profiles"] = Doc::array();
    });
    get_json(port, "/debug/config", 500);
    EXPECT_TRUE(get_json(port, "/status")["profile_serial_mode"].is_null());

    // A document without profiles: the top level is the profile.
    backend->on_loop([](Runtime& rt) {
        std::unique_lock lk(rt.guard);
        // The inner braces build an array holding one object with the single member "name", as the
        // dump below confirms.
        rt.full_cfg = Doc{{"serial", {{"mode", "sim"}, {"sensors", {{{"name", "t"}}}}}}};
    });
    st = get_json(port, "/status");
    EXPECT_EQ(st["profile_serial_mode"], "sim");
    EXPECT_EQ(st["profile_sensors_cfg"].dump(), R"([{"name":"t"}])");

    // The file deleted after start.
    fs::remove(cfg);
    st = get_json(port, "/status");
    // Whether the file exists is looked up when asked, not remembered from the start; the path is
    // still reported.
    EXPECT_EQ(st["config"], (Json{{"path", cfg.string()}, {"exists", false}}));
}

// The routes write their JSON directly; the bytes must be the tree's dump,
// odd texts and numbers included.
TEST_F(StatusFixture, AnswersAreTheTreesBytesWithOddTextsAndNumbers) {
    install_sensors();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Holds a quote, a backslash, control characters, a lead byte followed by "(", a whole
    // three-byte character and three bytes of a four-byte one.
    const std::string raw =
        "q\"\\\x01\x1f\x7f\t\r\n\xc3(\xe2\x82\xac\xf0\x9f\x98";  // cut at the end
    const std::string err = "bad \xff\xfe byte, \xed\xa0\x80 surrogate, \xc0\xaf overlong";
    backend->on_loop([&](Runtime& rt) {
        std::unique_lock lk(rt.guard);
        rt.period_s = 0.1;
        rt.mode = "m\xe9\n";
        // find gives a pointer to the stored shared_ptr, hence the two dereferences. It relies on
        // install_sensors having registered "a".
        SensorTask& a = **rt.sensor_index.find("a");
        a.last_raw = raw;
        a.last_error = err;
        a.last_seen_ts = nan;
        // A key that is not UTF-8, a negative zero and the smallest positive double test the
        // writer inside a nested value as well.
        rt.sensor_addr.set("a", Doc{{"h\x80st", 1e21}, {"p", -0.0}, {"q", {5e-324, 1e-7, -1}}});
    });
    auto r = test::http_get(port, "/status");
    ASSERT_EQ(r.status, 200) << r.error;
    // The tree with the same values: the parse gives every member but the
    // texts that were not UTF-8 and the non-finite number; put those back.
    Json expected = Json::parse(r.body);
    for (auto& s : expected["sensors"])
        if (s["name"] == "a") {
            // Assigning to a member that exists keeps its place in ordered_json, so the order of
            // the dump still matches the answer.
            s["last_raw"] = raw;
            s["last_error"] = err;
            s["last_seen_ts"] = nan;
            s["addr"] = Doc{{"h\x80st", 1e21}, {"p", -0.0}, {"q", {5e-324, 1e-7, -1}}};
        }
    expected["mode"] = "m\xe9\n";
    EXPECT_EQ(r.body, http::dump_json(expected));
    // The two texts are also checked literally, since the comparison above would not notice a
    // mistake made in the same way on both sides.
    EXPECT_NE(r.body.find(R"("period_s":0.1,)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("last_seen_ts":null)"), std::string::npos);

    for (const char* target : {"/healthz", "/mode", "/raw/latest", "/debug/runtime",
                               "/config/current", "/debug/config"}) {
        auto t = test::http_get(port, target);
        ASSERT_EQ(t.status, 200) << target;
        Json back = Json::parse(t.body);
        // Just where the member exists: assigning it to a body without one would append it and
        // spoil the comparison.
        if (back.contains("mode")) back["mode"] = "m\xe9\n";
        if (std::string(target) == "/raw/latest") back["a"] = raw;
        EXPECT_EQ(t.body, http::dump_json(back)) << target;
    }
}

// One keep-alive connection: each answer is built in the buffer the previous
// one left (a long /status, then short ones), and a write on the loop shows
// in the very next /status, however recent the view it would reuse.
TEST_F(StatusFixture, AnswersOnOneConnectionAreWholeAndCurrent) {
    install_sensors();
    // Fetched over a connection of its own, as the reference for the short answers that follow a
    // long one.
    const std::string healthz = test::http_get(port, "/healthz").body;
    ASSERT_FALSE(healthz.empty());
    auto exchange = [&] {
        std::string get = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string last = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // The four requests go out together, and the last one asks the server to close the
        // connection after its answer.
        std::string all = test::raw_exchange(port, get + health + get + last);
        // The bodies, in order, each by its Content-Length.
        std::vector<std::string> bodies;
        for (std::size_t at = 0; (at = all.find("Content-Length: ", at)) != std::string::npos;) {
            // 16 is the length of "Content-Length: ", and stoul stops at the line end after the
            // digits.
            std::size_t n = std::stoul(all.substr(at + 16));
            std::size_t body = all.find("\r\n\r\n", at) + 4;
            bodies.push_back(all.substr(body, n));
            // Continues behind the body, so text inside a body is never taken for a header. A
            // wrong length would shift the bodies that follow.
            at = body + n;
        }
        return bodies;
    };
    auto bodies = exchange();
    ASSERT_EQ(bodies.size(), 4u);
    // Anything left over from the longer /status before it would show up as a difference here.
    EXPECT_EQ(bodies[1], healthz);
    EXPECT_EQ(bodies[3], healthz);
    EXPECT_EQ(Json::parse(bodies[2], nullptr, false)["sensors"].size(), 4u) << bodies[2];

    for (double period : {7.0, 3601.0}) {
        backend->on_loop([period](Runtime& rt) {
            std::unique_lock lk(rt.guard);
            rt.period_s = period;
        });
        bodies = exchange();
        ASSERT_EQ(bodies.size(), 4u);
        // bodies[0] is the first answer after the change, so a view kept from the previous round
        // would still show the old period.
        EXPECT_EQ(Json::parse(bodies[0], nullptr, false)["period_s"], period);
        EXPECT_EQ(bodies[1], healthz);
    }
}

TEST(JsonWriter, WritesTheTreesDumpForEveryKindOfValue) {
    const double inf = std::numeric_limits<double>::infinity();
    // The numbers cover the integer limits, negative zero, sizes around a change to exponent form,
    // and values that JSON cannot express. The texts cover lone and cut-off lead bytes, overlong
    // forms, a surrogate, a code point above U+10FFFF and, as valid neighbours, U+FFFF and
    // U+10FFFF.
    const Json cases[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        0.0,
        -0.0,
        1.0,
        0.1,
        1e-5,
        1e-7,
        1e15,
        1e16,
        1e21,
        123456789012345680.0,
        5e-324,
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::quiet_NaN(),
        inf,
        -inf,
        "",
        "plain",
        "\"\\/\b\f\n\r\t",
        std::string("\0\x01\x1f\x7f", 4),
        "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "\x80",
        "\xc3",
        "\xc3\x41",
        "\xe0\x80\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xf0\x9f\x98",
        "a\xe2\x82",
        "\xff\xfe",
        "\xc0\xaf",
        "\xef\xbf\xbf\xf4\x8f\xbf\xbf",
        Json::object(),
        Json::array(),
        Json{{"b", 1}, {"a", {1, 2.5, "x"}}, {"\x01k\xff", nullptr}},
        Json::array({Json::object(), Json::array(), Json{{"z", Json::array({Json::array()})}}}),
    };
    for (const auto& j : cases) {
        std::string out;
        // The writer appends to the string it is given, so each case starts with a fresh one.
        json::Writer(out).value(j);
        EXPECT_EQ(out, http::dump_json(j)) << http::dump_json(j);
    }

    // The member and scalar calls, against the tree of the same values.
    std::string out;
    json::Writer w(out);
    w.begin_object().member("s", std::string("t\x90")).member("d", 2.0).member("n", nullptr);
    // An optional without a value must be written as null, with its key, just like nullptr.
    w.member("o", std::optional<double>()).member("u", 7ULL).member("i", -7LL).member("b", true);
    // An empty object as the last array element tests that commas and closing brackets stay right
    // across nested levels.
    w.key("a").begin_array().value(1).value("x").begin_object().end_object().end_array();
    w.end_object();
    Json tree = {{"s", "t\x90"}, {"d", 2.0},  {"n", nullptr}, {"o", nullptr},
                 {"u", 7ULL},    {"i", -7LL}, {"b", true},    {"a", {1, "x", Json::object()}}};
    EXPECT_EQ(out, http::dump_json(tree));
}

TEST(JsonWriter, RandomBytesEscapeAsTheTreeDoes) {
    // A fixed seed repeats the same sequence on each run, so the case number in a failure message
    // can be found again.
    std::mt19937 gen(418);
    // Bytes drawn mostly from the ranges where UTF-8 goes wrong.
    const unsigned char pool[] = {0x00, 0x1f, '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90,
                                  0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed,
                                  0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
    // Both bounds are inclusive: the last index of the one-byte pool is its size less one, and a
    // length of 0 includes the empty string.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1), len(0, 12);
    for (int n = 0; n < 20000; ++n) {
        std::string s(len(gen), '\0');
        for (auto& c : s) c = static_cast<char>(pool[pick(gen)]);
        std::string out = "\"";
        // append_escaped writes the inside of a JSON string only, so the quotes are added around
        // it here.
        json::append_escaped(out, s);
        out += '"';
        ASSERT_EQ(out, http::dump_json(Json(s))) << "case " << n;
    }
}

// The figure is the logging folder's volume, where the rows go, not the
// working folder's: here a memory file system beside the disk.
TEST(DiskFree, IsTheLoggingFoldersVolume) {
    test::TempDir dir;
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm, ec) || api::disk_free_gb(shm.string()) < 0 ||
        api::disk_free_gb(shm.string()) == api::disk_free_gb(dir.path.string()))
        GTEST_SKIP() << "no second volume with another free space";
    const fs::path log = shm / ("k418-disk-free-" + std::to_string(::getpid()));
    test::write_text(dir / "config.yaml",
                     "mode: real\nlogging: {directory: '" + log.string() + "'}\n");
    {
        test::InProcessBackend backend(dir / "config.yaml");
        ASSERT_NE(backend.port(), 0);
        Json st = get_json(backend.port(), "/status");
        EXPECT_EQ(st["disk_free_gb"].get<double>(), api::disk_free_gb(log.string()));
        EXPECT_NE(st["disk_free_gb"].get<double>(), api::disk_free_gb("."));
    }
    fs::remove_all(log, ec);
}

TEST(DiskFree, UnknownVolumeGivesMinusOne) {
    // -1 cannot be mistaken for a full disk, since a volume that can be read gives 0 or more.
    EXPECT_EQ(api::disk_free_gb("/no/such/folder/k418"), -1.0);
    double gb = api::disk_free_gb(".");
    EXPECT_GE(gb, 0.0);
}

}  // namespace
}  // namespace k418
