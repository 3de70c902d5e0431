// Reference and alarms end to end: the back end in this process polls a fake
// sensor whose X the test drives; the stream, /alarms, /status, the
// acknowledgement, the reference route and alarms_real.csv are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cmath>
#include <thread>

#include "fake_sensor.hpp"
#include "ground/config.hpp"
#include "ground/timeutil.hpp"
#include "state/runtime.hpp"
#include "tests/support/driven_sensor.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The fixture's members exist before SetUp runs, so a derived fixture can change the fake sensor
// or lay down files first and then call this SetUp, which starts the back end on them. The fake
// rests at x 0.5, y 0; against a reference of (0, 0) that makes a resultant of 0.5, under the
// alert level of 1, so a test starts with no alarm.
struct MonitorE2E : ::testing::Test {
    void SetUp() override {
        cfg = dir / "config.yaml";
        test::write_text(
            cfg,
            "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
            "      mode: raw_tcp\n      sensors:\n"
            "        - name: s1\n          address: '" +
                fake.sensor.address() +
                "'\n          format: SIM\n"
                "          reference: {x: 0, y: 0, at: '2026-01-01T00:00:00+00:00'}\n"
                "          azimuth_deg: 90\n"
                "          alarms:\n"
                "            resultant: {alert: 1, alarm: 2, hysteresis: 0.5}\n"
                "            no_data_periods: 3\n"
                "  sim: {}\nlogging: {directory: '" +
                (dir / "log").string() + "'}\n");
        backend = std::make_unique<test::InProcessBackend>(cfg, fs::path{}, test::short_retries());
        // A fatal failure inside SetUp makes googletest skip the test body, so no request goes out
        // to port 0.
        ASSERT_NE(backend->port(), 0);
        port = backend->port();
    }
    // The back end goes first, while the fake sensor it polls and the directory holding its
    // configuration and log still exist.
    void TearDown() override { backend.reset(); }

    // The next event of that name whose data satisfies pred.
    std::optional<Json> wait_event(test::SseClient& sse, const std::string& name,
                                   const std::function<bool(const Json&)>& pred) {
        // One deadline covers the whole search, however many other events arrive. Events that do
        // not match are consumed and lost to later calls on the same client, so a test has to wait
        // for events in the order in which they happen.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            auto e = sse.next(1s);
            if (!e || e->event != name) continue;
            // With exceptions turned off, malformed data becomes a discarded value instead of
            // throwing here. The predicate gets a const Json, whose operator[] requires the key to
            // exist, so one that looks at a member that may be absent has to ask contains first.
            Json d = Json::parse(e->data, nullptr, false);
            if (pred(d)) return d;
        }
        return std::nullopt;
    }
    // The status check is not fatal: on an error the test goes on with whatever the body parses
    // to, and the failure message carries the target and the body.
    Json get(const std::string& target) {
        auto r = test::http_get(port, target);
        EXPECT_EQ(r.status, 200) << target << r.body;
        return Json::parse(r.body, nullptr, false);
    }
    // The status is handed back unchecked, because many callers expect a refusal and compare the
    // code themselves.
    std::pair<int, Json> post(const std::string& target, const std::string& body) {
        auto r = test::http_request(port, "POST", target, body);
        return {r.status, Json::parse(r.body, nullptr, false)};
    }

    // Members are destroyed in reverse order, so the directory outlives both the fake sensor and
    // the back end. Keep it declared first.
    test::TempDir dir;
    test::DrivenSensor fake{0.5};
    fs::path cfg;
    std::unique_ptr<test::InProcessBackend> backend;
    unsigned short port = 0;
};

TEST_F(MonitorE2E, DrivenPastItsLevelsGivesEventsRouteAndLog) {
    // The stream is opened before x is moved, and the wait for a point shows that it delivers, so
    // the alarm events that follow are received on it.
    test::SseClient sse(port);
    // Derived members after the raw ones, with the compass bearing, then the rates.
    auto p = wait_event(sse, "point", [](const Json& d) { return d.contains("dx"); });
    ASSERT_TRUE(p);
    std::vector<std::string> keys;
    for (auto& [k, v] : p->items()) keys.push_back(k);
    // Json is ordered_json here, so the keys come out in the order they were sent and the
    // comparison checks that order as well as the names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"sensor", "ts", "x", "y", "temp", "raw", "dx", "dy",
                                        "resultant", "direction_deg", "bearing_deg", "rates"}));
    EXPECT_DOUBLE_EQ((*p)["dx"].get<double>(), 0.5);
    // With y at 0 and x positive the tilt points along X, so the bearing equals the entry's
    // azimuth, 90.
    EXPECT_DOUBLE_EQ((*p)["bearing_deg"].get<double>(), 90.0);
    EXPECT_TRUE(get("/alarms")["alarms"].empty());

    // Builds a predicate for wait_event. The pointers are captured by value and outlive this call
    // because the arguments are string literals.
    auto is = [](const char* q, const char* level) {
        return [q, level](const Json& d) { return d["quantity"] == q && d["level"] == level; };
    };
    // With y at 0 the resultant equals x: 1.5 passes the alert level of 1 but not the alarm level
    // of 2.
    fake.x = 1.5;
    auto alert = wait_event(sse, "alarm", is("resultant", "alert"));
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["sensor"], "s1");
    EXPECT_EQ((*alert)["threshold"], 1.0);
    EXPECT_EQ((*alert)["acknowledged"], false);
    Json active = get("/alarms")["alarms"];
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["quantity"], "resultant");
    EXPECT_EQ(active[0]["level"], "alert");
    EXPECT_EQ(active[0]["since"], (*alert)["since"]);

    // Acknowledged, and kept while the level falls back inside its hysteresis.
    EXPECT_EQ(post("/alarms/s1/resultant/ack", "").first, 200);
    // Both are 404: dx is a real quantity with no alarm in force, and bogus is not a quantity at
    // all.
    EXPECT_EQ(post("/alarms/s1/dx/ack", "").first, 404);
    EXPECT_EQ(post("/alarms/s1/bogus/ack", "").first, 404);
    EXPECT_EQ(get("/alarms")["alarms"][0]["acknowledged"], true);
    fake.x = 2.5;
    ASSERT_TRUE(wait_event(sse, "alarm", is("resultant", "alarm")));
    Json s1 = get("/status")["sensors"][0];
    EXPECT_EQ(s1["alarms"][0]["level"], "alarm");
    EXPECT_EQ(s1["reference"]["x"], 0.0);
    EXPECT_EQ(s1["azimuth_deg"], 90.0);
    // 0.2 is under both levels even after taking off the hysteresis of 0.5 (1.5 for the alarm, 0.5
    // for the alert), so the state goes from alarm straight to normal. The log rows checked below
    // have no alert row in between.
    fake.x = 0.2;
    ASSERT_TRUE(wait_event(sse, "alarm", is("resultant", "normal")));
    EXPECT_TRUE(get("/alarms")["alarms"].empty());

    // No replies: "no data" after three periods, cleared by the next reading.
    fake.silent = true;
    ASSERT_TRUE(wait_event(sse, "alarm", is("no_data", "alarm")));
    EXPECT_EQ(get("/alarms")["alarms"][0]["quantity"], "no_data");
    fake.silent = false;
    ASSERT_TRUE(wait_event(sse, "alarm", is("no_data", "normal")));

    const fs::path log = dir / "log" / "alarms_real.csv";
    std::vector<std::string> lines;
    // The file is read again on each try until it holds the header and six rows. The lines are
    // cleared first, or a retry would add to those of the try before.
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::string text = fs::exists(log) ? test::read_text(log) : "";
            lines.clear();
            std::size_t b = 0;
            // Takes only text that ends in a newline; a row still being written stays out until a
            // later try.
            for (std::size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
                lines.push_back(text.substr(b, e - b));
            return lines.size() >= 7;
        },
        10s));
    EXPECT_EQ(lines[0], "timestamp_iso,sensor,quantity,level,value,threshold,event,address");
    // Each row at the instant of its own change, so in order; the
    // acknowledgement is a row with the address that sent it.
    const char* expected[] = {",s1,resultant,alert,1.5,1.0,change,",
                              ",s1,resultant,alert,1.5,1.0,ack,127.0.0.1:",
                              ",s1,resultant,alarm,2.5,2.0,change,",
                              ",s1,resultant,normal,0.2,2.0,change,",
                              ",s1,no_data,alarm,",
                              ",s1,no_data,normal,0.0,3.0,change,"};
    // Empty for the first row, so times are compared between neighbours only. Equal times pass.
    std::optional<double> previous;
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(lines[i + 1]);
        EXPECT_NE(lines[i + 1].find(expected[i]), std::string::npos);
        const auto at = parse_iso_timestamp(lines[i + 1].substr(0, lines[i + 1].find(',')));
        ASSERT_TRUE(at);
        if (previous) {
            EXPECT_LE(*previous, *at);
        }
        previous = at;
    }
}

// The levels route: a refusal says why in French and writes nothing; an
// accepted edit is written back, shown by /status, and keeps the alarm in
// force (same start, same acknowledgement) while evaluating the new levels.
TEST_F(MonitorE2E, AlarmLevelsRouteValidatesAndKeepsStates) {
    // The last member is a fragment to be found in the answer, not the whole message.
    struct Refusal {
        std::string target, body;
        int status;
        std::string says;
    };
    const std::string s1 = "/sensor/s1/alarms";
    // Each body breaks one rule, several of them right at the limit: a hysteresis equal to the
    // smallest threshold (0.2 and 0.2) is refused, as is an azimuth of 360. Numbers sent as
    // strings and a boolean azimuth are refused too.
    const Refusal refusals[] = {
        {s1, R"({"alarms": {"dx": {"alert": 0.3, "alarm": 0.2}}})", 400,
         "ΔX : le seuil d'alarme (0.2) doit être supérieur ou égal au seuil d'alerte (0.3)"},
        {s1, R"({"alarms": {"dy": {"alert": -0.1}}})", 400,
         "ΔY : le seuil d'alerte doit être supérieur à 0"},
        {s1, R"({"alarms": {"resultant": {"alarm": 0}}})", 400,
         "le seuil d'alarme doit être supérieur à 0"},
        {s1, R"({"alarms": {"dx": {"alert": "0.2"}}})", 400,
         "ΔX : le seuil d'alerte doit être un nombre"},
        {s1, R"({"alarms": {"dx": {"alert": 0.2, "hysteresis": 0.2}}})", 400,
         "l'hystérésis (0.2) doit être inférieure au plus petit seuil (0.2)"},
        {s1, R"({"alarms": {"dx": {"alert": 0.2, "hysteresis": -1}}})", 400,
         "l'hystérésis doit être positive ou nulle"},
        {s1, R"({"alarms": {"dx": {"hysteresis": 0.1}}})", 400, "sans seuil"},
        {s1, R"({"alarms": {"dx": {"alert": 0.2, "level": 1}}})", 400, "clé inconnue « level »"},
        {s1, R"({"alarms": {"temperature": {"alert": 30, "alarm": 25}}})", 400, "température"},
        {s1, R"({"alarms": {"dz": {"alert": 1}}})", 400, "alarms : clé inconnue « dz »"},
        {s1, R"({"alarms": {"rate_dx": {"alert": 0.2, "alarm": 0.1}}})", 400,
         "vitesse de ΔX : le seuil d'alarme (0.1) doit être supérieur ou égal"},
        {s1, R"({"alarms": {"rate_resultant": {"alarm": -1, "window_h": 24}}})", 400,
         "vitesse de la résultante : le seuil d'alarme doit être supérieur à 0"},
        {s1, R"({"alarms": {"rate_dy": {"alert": 0.1, "window_h": 12}}})", 400,
         "vitesse de ΔY : la fenêtre (12 h) doit être l'une de rate_windows_h (1, 24, 168)"},
        {s1, R"({"alarms": {"rate_dy": {"alert": 0.1, "window_h": "24"}}})", 400,
         "vitesse de ΔY : la fenêtre doit être un nombre"},
        {s1, R"({"alarms": {"rate_dy": {"window_h": 24}}})", 400, "une fenêtre sans seuil"},
        {s1, R"({"alarms": {"dx": {"alert": 0.2, "window_h": 24}}})", 400,
         "clé inconnue « window_h »"},
        {s1, R"({"alarms": {"no_data_periods": 0}})", 400, "périodes sans données"},
        {s1, R"({"alarms": {"no_data_periods": 2.5}})", 400, "périodes sans données"},
        {s1, R"({"alarms": [1]})", 400, "alarms doit être un objet"},
        {s1, R"({"azimuth_deg": 360})", 400, "l'azimut"},
        {s1, R"({"azimuth_deg": true})", 400, "l'azimut"},
        {s1, R"({})", 400, "au moins l'un des deux"},
        {s1, R"({"reference": 1})", 400, "clé inconnue « reference »"},
        {"/sensor/nope/alarms", R"({"azimuth_deg": 10})", 404, "capteur absent"},
    };
    // The text is kept as it stands, not parsed, so the comparison after the loop also catches a
    // rewrite that changes nothing but layout.
    const std::string before = test::read_text(cfg);
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        auto [st, ans] = post(r.target, r.body);
        EXPECT_EQ(st, r.status);
        // dump leaves UTF-8 unescaped by default, so the accented French fragments can be searched
        // for directly. A fragment with a double quote would not be found, since dump escapes it.
        EXPECT_NE(ans.dump().find(r.says), std::string::npos) << ans.dump();
    }
    EXPECT_EQ(test::read_text(cfg), before);

    test::SseClient sse(port);
    auto is = [](const char* q, const char* level) {
        return [q, level](const Json& d) { return d["quantity"] == q && d["level"] == level; };
    };
    // Starts and acknowledges an alert before the edit, so there is a state for the new levels to
    // preserve.
    fake.x = 1.5;
    auto alert = wait_event(sse, "alarm", is("resultant", "alert"));
    ASSERT_TRUE(alert);
    ASSERT_EQ(post("/alarms/s1/resultant/ack", "").first, 200);

    // Chosen against x = 1.5: the resultant stays between its new alert of 1.2 and alarm of 3, so
    // its level does not change, while dx, which had no levels, is at once past its new alarm of
    // 0.25.
    auto [st, ans] =
        post(s1, R"({"alarms": {"resultant": {"alert": 1.2, "alarm": 3, "hysteresis": 0.1},
                                              "dx": {"alert": 0.2, "alarm": 0.25},
                                              "rate_resultant": {"alarm": 5, "window_h": 1}},
                                  "azimuth_deg": 45})");
    ASSERT_EQ(st, 200) << ans;
    EXPECT_EQ(ans["levels"]["dx"]["alarm"], 0.25);
    // Read back from the file, not from the answer, to show that the edit reached the disk.
    Json entry =
        config::parse_yaml(test::read_text(cfg))["profiles"]["real"]["serial"]["sensors"][0];
    // Objects of ordered_json compare member by member in order, so the order written to the file
    // counts here too.
    EXPECT_EQ(entry["alarms"]["resultant"],
              Json::parse(R"({"alert": 1.2, "alarm": 3, "hysteresis": 0.1})"));
    EXPECT_EQ(entry["alarms"]["dx"], Json::parse(R"({"alert": 0.2, "alarm": 0.25})"));
    EXPECT_EQ(entry["alarms"]["rate_resultant"], Json::parse(R"({"alarm": 5, "window_h": 1})"));
    // The answer fills in what the edit left out, a null alert and a hysteresis of 0, whereas the
    // file entry above holds just the members that were sent.
    EXPECT_EQ(ans["levels"]["rate_resultant"],
              Json::parse(R"({"alert": null, "alarm": 5, "hysteresis": 0, "window_h": 1})"));
    EXPECT_EQ(entry["alarms"]["no_data_periods"], 3);  // what the edit did not name stays
    EXPECT_EQ(entry["azimuth_deg"], 45);
    EXPECT_EQ(entry["reference"]["at"], "2026-01-01T00:00:00+00:00");

    // The new dx level raises its alarm; the resultant's alert (1.5 ≥ 1.2)
    // goes on from the same start, still acknowledged.
    ASSERT_TRUE(wait_event(sse, "alarm", is("dx", "alarm")));
    Json status = get("/status")["sensors"][0];
    EXPECT_EQ(status["levels"]["dx"]["alert"], 0.2);
    EXPECT_EQ(status["levels"]["no_data_periods"], 3);
    // A quantity without levels is still listed, as null.
    EXPECT_TRUE(status["levels"]["dy"].is_null());
    EXPECT_EQ(status["levels"]["rate_resultant"]["window_h"], 1);
    EXPECT_TRUE(status["levels"]["rate_dx"].is_null());
    EXPECT_EQ(status["azimuth_deg"], 45.0);
    // Two alarms are in force by now, so the resultant is looked up by name and no order is
    // assumed. If it were missing, this would stay null and the comparisons below would fail
    // without a crash, since operator[] on a non-const null value makes an object.
    Json resultant;
    const Json active = get("/alarms")["alarms"];
    for (const auto& a : active)
        if (a["quantity"] == "resultant") resultant = a;
    EXPECT_EQ(resultant["level"], "alert");
    // The threshold is the new one while the start is the old one: the edit re-evaluates the alarm
    // without raising it again.
    EXPECT_EQ(resultant["threshold"], 1.2);
    EXPECT_EQ(resultant["since"], (*alert)["since"]);
    EXPECT_EQ(resultant["acknowledged"], true);

    // null removes; an edit of the levels alone keeps the azimuth.
    std::tie(st, ans) = post(s1, R"({"alarms": {"dx": null, "no_data_periods": null,
                                                 "rate_resultant": null}})");
    // Inside alarms, null deletes a key, and a key that is not named is left alone. The three
    // deletions are checked in the file by the absence of the keys, not by a null value.
    ASSERT_EQ(st, 200) << ans;
    entry = config::parse_yaml(test::read_text(cfg))["profiles"]["real"]["serial"]["sensors"][0];
    EXPECT_FALSE(entry["alarms"].contains("dx"));
    EXPECT_FALSE(entry["alarms"].contains("no_data_periods"));
    EXPECT_FALSE(entry["alarms"].contains("rate_resultant"));
    EXPECT_EQ(entry["azimuth_deg"], 45);
    // x is still 1.5, so this return to normal comes from the removal of the levels, not from a
    // reading.
    EXPECT_TRUE(wait_event(sse, "alarm", is("dx", "normal")));
}

// A restart of the program keeps the alarm states and their acknowledgements
// (from the alarm log) and begins the comms counters anew.
TEST_F(MonitorE2E, AlarmStatesAndAcknowledgementsOutliveARestart) {
    test::SseClient sse(port);
    auto is = [](const char* q, const char* level) {
        return [q, level](const Json& d) { return d["quantity"] == q && d["level"] == level; };
    };
    fake.x = 1.5;
    ASSERT_TRUE(wait_event(sse, "alarm", is("resultant", "alert")));
    ASSERT_EQ(post("/alarms/s1/resultant/ack", "").first, 200);
    // x stays at 1.5 while the sensor is mute, so two alarms are in force at the restart, one
    // acknowledged and one not, and both kinds have to come back.
    fake.silent = true;
    ASSERT_TRUE(wait_event(sse, "alarm", is("no_data", "alarm")));
    const Json before = get("/alarms")["alarms"];
    ASSERT_EQ(before.size(), 2u);
    const fs::path log = dir / "log" / "alarms_real.csv";
    std::string rows;
    // The restart waits until the three rows are on disk, as the states are restored from them.
    // The text is kept in rows to show later that the restart added nothing.
    ASSERT_TRUE(test::wait_until(
        [&] {
            rows = fs::exists(log) ? test::read_text(log) : "";
            return std::count(rows.begin(), rows.end(), '\n') == 4;  // header, 2 changes, ack
        },
        10s));

    // Reset before the new one is made: a plain assignment would construct the second back end
    // while the first was still running on the same configuration and log.
    backend.reset();
    backend = std::make_unique<test::InProcessBackend>(cfg, fs::path{}, test::short_retries());
    // The helpers read this field, so it has to follow the new instance. The stream opened earlier
    // belongs to the old one, hence a second client further down.
    port = backend->port();
    ASSERT_NE(port, 0);
    // Levels, values, since (to the log's microsecond) and acknowledgements.
    Json restored = get("/alarms")["alarms"];
    ASSERT_EQ(restored.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_NEAR(restored[i]["since_ts"].get<double>(), before[i]["since_ts"].get<double>(),
                    1e-6);
        // Once compared within the tolerance, the start is taken out of both sides so that all the
        // rest can be compared exactly. A copy is needed because before is const.
        restored[i].erase("since_ts");
        Json b = before[i];
        b.erase("since_ts");
        EXPECT_EQ(restored[i], b);
    }
    // The sensor still down: its "no data" goes on, not raised anew.
    Json c;
    // Ten slots at 0.1 s are about one second, well past the three periods that raise "no data",
    // so an alarm raised anew would have had time to reach the log compared below.
    ASSERT_TRUE(test::wait_until(
        [&] {
            c = get("/status")["sensors"][0]["comms"];
            return c["slots"].get<int>() >= 10;
        },
        10s));
    EXPECT_EQ(c["replies"], 0) << c;  // counted since this start only
    EXPECT_EQ(test::read_text(log), rows);
    // A reading ends "no data"; the resultant is still past its alert level,
    // so it stays acknowledged.
    fake.silent = false;
    test::SseClient sse2(port);
    ASSERT_TRUE(wait_event(sse2, "alarm", is("no_data", "normal")));
    // 1.5 is still over the alert level of 1, so one alarm remains, and its acknowledgement has
    // come through both the restart and the end of "no data".
    Json after = get("/alarms")["alarms"];
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["quantity"], "resultant");
    EXPECT_EQ(after[0]["acknowledged"], true);
}

TEST_F(MonitorE2E, ReferenceRouteWritesTheEntryBack) {
    test::SseClient sse(port);
    // Makes sure that a reading exists before any reference is taken from recent readings.
    ASSERT_TRUE(wait_event(sse, "point", [](const Json&) { return true; }));
    struct Refusal {
        std::string target, body;
        int status;
    };
    // An unknown sensor, an x without its y, a y sent as text, and counts of readings that are
    // zero or not whole.
    const Refusal refusals[] = {
        {"/sensor/nope/reference", "{}", 404},
        {"/sensor/s1/reference", R"({"x": 1})", 400},
        {"/sensor/s1/reference", R"({"x": 1, "y": "2"})", 400},
        {"/sensor/s1/reference", R"({"n": 0})", 400},
        {"/sensor/s1/reference", R"({"n": 2.5})", 400},
    };
    const std::string before = test::read_text(cfg);
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(post(r.target, r.body).first, r.status);
    }
    EXPECT_EQ(test::read_text(cfg), before);

    // The mean of the last readings (all at 0.5).
    auto [st, ans] = post("/sensor/s1/reference", R"({"n": 3})");
    ASSERT_EQ(st, 200) << ans;
    EXPECT_DOUBLE_EQ(ans["reference"]["x"].get<double>(), 0.5);
    Json entry =
        config::parse_yaml(test::read_text(cfg))["profiles"]["real"]["serial"]["sensors"][0];
    EXPECT_DOUBLE_EQ(entry["reference"]["x"].get<double>(), 0.5);
    EXPECT_EQ(entry["reference"]["y"], 0.0);
    EXPECT_TRUE(entry["reference"]["at"].is_string());
    EXPECT_EQ(entry["alarms"]["no_data_periods"], 3);  // the rest of the entry kept
    // The reference now equals the reading, so dx is 0.5 - 0.5 = 0. Points sent before the change
    // are passed over by the wait.
    auto p =
        wait_event(sse, "point", [](const Json& d) { return d.contains("dx") && d["dx"] == 0.0; });
    ASSERT_TRUE(p);

    // A reference given outright instead of measured: dx becomes 0.5 - 0.25 = 0.25 and dy 0 - (-1)
    // = 1. These values are exact in binary, so the predicate can use ==.
    std::tie(st, ans) = post("/sensor/s1/reference", R"({"x": 0.25, "y": -1})");
    ASSERT_EQ(st, 200) << ans;
    EXPECT_TRUE(
        wait_event(sse, "point", [](const Json& d) { return d["dx"] == 0.25 && d["dy"] == 1.0; }));
    EXPECT_EQ(get("/status")["sensors"][0]["reference"]["y"], -1.0);

    // A temperature correction written back: the derived values follow it
    // (the fake reads 20 °C: x 0.5 - 0.01 × 10 = 0.4), the raw ones do not.
    EXPECT_EQ(post("/sensor/nope/temp_coeff", R"({"x": 0, "y": 0, "t0": 0})").first, 404);
    // Refused because t0 is missing: a coefficient means nothing without the temperature it counts
    // from.
    EXPECT_EQ(post("/sensor/s1/temp_coeff", R"({"x": 0.01, "y": 0})").first, 400);
    std::tie(st, ans) = post("/sensor/s1/temp_coeff", R"({"x": 0.01, "y": 0, "t0": 10})");
    ASSERT_EQ(st, 200) << ans;
    EXPECT_EQ(config::parse_yaml(
                  test::read_text(cfg))["profiles"]["real"]["serial"]["sensors"][0]["temp_coeff"],
              Json::parse(R"({"x": 0.01, "y": 0, "t0": 10})"));
    // The corrected x of 0.4 less the reference of 0.25 gives 0.15. A tolerance is needed because
    // 0.01 and 0.15 have no exact binary form.
    EXPECT_TRUE(wait_event(sse, "point", [](const Json& d) {
        return d["x"] == 0.5 && std::fabs(d["dx"].get<double>() - 0.15) < 1e-12;
    }));
    // Clearing the correction leaves the reference in place, so dx returns to 0.25.
    std::tie(st, ans) = post("/sensor/s1/temp_coeff", R"({"clear": true})");
    ASSERT_EQ(st, 200) << ans;
    EXPECT_TRUE(wait_event(sse, "point", [](const Json& d) { return d["dx"] == 0.25; }));

    std::tie(st, ans) = post("/sensor/s1/reference", R"({"clear": true})");
    ASSERT_EQ(st, 200) << ans;
    // Clearing takes the key out of the file. /status then shows null, and the points lose their
    // derived members altogether instead of carrying zeros.
    EXPECT_FALSE(
        config::parse_yaml(test::read_text(cfg))["profiles"]["real"]["serial"]["sensors"][0]
            .contains("reference"));
    EXPECT_TRUE(wait_event(sse, "point", [](const Json& d) { return !d.contains("dx"); }));
    EXPECT_TRUE(get("/status")["sensors"][0]["reference"].is_null());
}

// A log of the former layout (no event and address columns, no
// acknowledgements): its states are restored, it is set aside, and the new
// file begins with the states still active.
struct FormerLogE2E : MonitorE2E {
    // Everything here has to precede the base SetUp, which starts the back end that restores from
    // this log. The resultant's last row is an alert, so it is still active; the temperature's
    // last row is normal, so it is not. An x of 0.2 is low enough for the first reading to end the
    // alert.
    void SetUp() override {
        fake.x = 0.2;
        fs::create_directories(dir / "log");
        test::write_text(dir / "log" / "alarms_real.csv",
                         "timestamp_iso,sensor,quantity,level,value,threshold\n"
                         "2026-12-31T10:00:00+00:00,s1,resultant,alert,1.5,1.0\n"
                         "2026-12-31T10:05:00+00:00,s1,temperature,alert,30.0,25.0\n"
                         "2026-12-31T10:06:00+00:00,s1,temperature,normal,20.0,25.0\n");
        MonitorE2E::SetUp();
    }
};

TEST_F(FormerLogE2E, StatesRestoredAndTheFileSetAside) {
    const fs::path log = dir / "log" / "alarms_real.csv";
    std::vector<std::string> lines;
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::string text = test::read_text(log);
            lines.clear();
            std::size_t b = 0;
            for (std::size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
                lines.push_back(text.substr(b, e - b));
            // The count alone would not do: the former file already has four lines. The event
            // column in the header shows that the new file has taken its place.
            return lines.size() >= 3 && lines[0].find(",event,") != std::string::npos;
        },
        10s));
    EXPECT_EQ(lines[0], "timestamp_iso,sensor,quantity,level,value,threshold,event,address");
    // The alert still active is carried over at its own instant; the first
    // reading (0.2) then ends it.
    EXPECT_EQ(lines[1], "2026-12-31T10:00:00+00:00,s1,resultant,alert,1.5,1.0,change,");
    // The temperature alert had ended, so nothing of it stands between the carried row and this
    // one. The threshold is that of the alert just left, 1.0.
    EXPECT_NE(lines[2].find(",s1,resultant,normal,0.2,1.0,change,"), std::string::npos);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir / "log")) {
        const std::string name = e.path().filename().string();
        // With a start position of 0, rfind tests for a prefix. The current file, alarms_real.csv,
        // has a dot where the prefix has an underscore, so it is not counted.
        if (name.rfind("alarms_real_", 0) != 0) continue;
        ++aside;
        // 52 is the length of the former header with its newline.
        EXPECT_EQ(test::read_text(e.path()).substr(0, 52),
                  "timestamp_iso,sensor,quantity,level,value,threshold\n");
    }
    EXPECT_EQ(aside, 1);
}

// The faults are set before the base SetUp because polling starts there, and the counts depend on
// which request is the first.
struct CommsE2E : MonitorE2E {
    void SetUp() override {
        fake.drop_every = 3;
        fake.garbage_at = 7;
        MonitorE2E::SetUp();
    }
};

double n_slots(const Json& comms) { return comms["slots"].get<double>(); }

TEST_F(CommsE2E, CountersOfASensorThatDropsEveryThirdReply) {
    Json c;
    // Eight replies take more than seven requests, so the bad reply has already happened when the
    // wait ends.
    ASSERT_TRUE(test::wait_until(
        [&] {
            c = get("/status")["sensors"][0]["comms"];
            return c["replies"].get<int>() >= 8;
        },
        20s))
        << c;
    // These and the checks below use one snapshot, so the counters can be related exactly although
    // polling goes on.
    const auto polls = c["polls"].get<std::uint64_t>();
    const auto replies = c["replies"].get<std::uint64_t>();
    const auto timeouts = c["timeouts"].get<std::uint64_t>();
    const auto bad = c["bad_replies"].get<std::uint64_t>();
    // Every slot counts: those with a poll that ended one of the three ways,
    // and those that a time-out or a reconnection kept from being polled.
    const std::uint64_t ended = replies + timeouts + bad;
    EXPECT_GT(polls, ended) << c;
    EXPECT_EQ(c["slots"], c["polls"]) << c;
    EXPECT_EQ(c["stopped"], 0) << c;
    EXPECT_EQ(timeouts, (ended + 1) / 3) << c;  // polls 3, 6, 9, ... went unanswered
    EXPECT_EQ(bad, 1u) << c;                    // poll 7
    EXPECT_EQ(c["reconnections"], 1) << c;      // the bad reply drops the connection
    // The divisor includes the slots that passed unpolled, so a time-out or a reconnection lowers
    // the availability by more than the one poll that failed.
    EXPECT_NEAR(c["availability_pct"].get<double>(),
                100.0 * static_cast<double>(replies) / static_cast<double>(polls), 1e-9);
    // The gap around the bad reply holds a reconnection pause and a time-out.
    EXPECT_GE(c["longest_gap_s"].get<double>(), 0.1) << c;
    EXPECT_GE(fake.sensor.connections(), 2);

    // The whole run lies in the last 24 h: the window's counts are those
    // since start, taken at the same instant.
    const Json& day = c["last_24h"];
    for (const char* k : {"polls", "replies", "timeouts", "bad_replies", "reconnections",
                          "availability_pct", "longest_gap_s", "slots", "stopped"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(day[k], c[k]) << c;
    }

    // /metrics counts the same slots: those without a reading are missed.
    {
        const std::string m = test::http_get(port, "/metrics").body;
        // Finds the sample by its full name and label. The key ends in the space before the
        // number, so stod starts on the number and stops at the end of the line. A missing sample
        // records a failure and gives -1.
        auto value = [&](const std::string& name) {
            const std::string key = name + "{sensor=\"s1\"} ";
            const auto at = m.find(key);
            EXPECT_NE(at, std::string::npos) << name;
            return at == std::string::npos ? -1.0 : std::stod(m.substr(at + key.size()));
        };
        const double slots = value("k418_sensor_slots_total");
        const double missed = value("k418_sensor_missed_slots_total");
        // Fetched later than the snapshot, so the counts may have grown and just a lower bound
        // holds. The ratio below is exact because its three values come from the same text.
        EXPECT_GE(slots, n_slots(c)) << m;
        EXPECT_GE(missed, static_cast<double>(timeouts)) << m;
        EXPECT_NEAR(value("k418_sensor_availability_ratio"), (slots - missed) / slots, 1e-9) << m;
        EXPECT_EQ(value("k418_sensor_stopped_slots_total"), 0.0) << m;
    }

    // The bar: the run's slots in the last buckets, readings / slots in each,
    // between what /status said before and after.
    Json timeline = get("/comms/timeline");
    // Read after the timeline, so the buckets fall between the snapshot and this one.
    Json after = get("/status")["sensors"][0]["comms"];
    EXPECT_EQ(timeline["bucket_s"], 300);
    // The buckets lie on the monotonic clock, placed on the wall clock of now.
    ASSERT_TRUE(timeline["start_ts"].is_number()) << timeline["start_ts"];
    const auto start = timeline["start_ts"].get<double>();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // 288 buckets of 300 s make 24 hours. The last one, number 287, must have begun by now and not
    // yet have ended; the slack of 1 s and 5 s allows for placing one clock on the other and for
    // the time since the request.
    EXPECT_LE(start + 287 * 300, now + 1);
    EXPECT_GT(start + 288 * 300, now - 5);
    EXPECT_EQ(timeline["sensors"][0]["stopped"].size(), 288u);
    ASSERT_EQ(timeline["sensors"].size(), 1u);
    EXPECT_EQ(timeline["sensors"][0]["name"], "s1");
    const Json& buckets = timeline["sensors"][0]["buckets"];
    ASSERT_EQ(buckets.size(), 288u);
    std::vector<double> polled;
    // A null bucket is one without slots and is left out, so it is not mistaken for a bucket with
    // no readings, which would be 0.
    for (std::size_t i = 0; i < buckets.size(); ++i)
        if (!buckets[i].is_null()) polled.push_back(buckets[i].get<double>());
    ASSERT_FALSE(buckets.back().is_null());  // the current bucket
    ASSERT_GE(polled.size(), 1u);
    ASSERT_LE(polled.size(), 2u);  // the run may straddle a bucket's end
    // With a single bucket the whole run is in it, so its share is at least the earlier replies
    // over the later polls and at most the reverse. With 8 of 14 before and 10 of 18 after, that
    // is from 8/18 = 0.44 to 10/14 = 0.71. Split over two buckets, neither share is bound by the
    // totals.
    if (polled.size() == 1) {
        auto n = [](const Json& j, const char* k) { return j[k].get<double>(); };
        EXPECT_GE(polled[0], n(c, "replies") / n(after, "polls") - 1e-12) << c << after;
        EXPECT_LE(polled[0], n(after, "replies") / n(c, "polls") + 1e-12) << c << after;
    }
    for (double v : polled) {
        EXPECT_GT(v, 0.0);
        EXPECT_LT(v, 1.0);
    }
}

}  // namespace
}  // namespace k418
