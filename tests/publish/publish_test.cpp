// The publisher against Debian's real broker: every reading of every sensor
// of three monitors exactly once, nothing lost over a broker outage within
// the queue bound, the oldest dropped past it, a refused login reported
// without a retry storm; and /metrics read by Python's Prometheus parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "broker.hpp"
#include "fake_sensor.hpp"
#include "ground/config.hpp"
#include "ground/notify_config.hpp"
#include "publish/mqtt_publisher.hpp"
#include "publish/outputs.hpp"
#include "support/driven_sensor.hpp"
#include "support/support.hpp"

namespace k418::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string monitor_config(const TempDir& dir, const std::string& name, unsigned short broker,
                           const std::string& extra_mqtt = "") {
    return "mode: sim\nsampling:\n  period_s: 0.05\nlogging:\n  directory: " +
           (dir / ("log-" + name)).string() +
           "\nmqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(broker) + "\n  client_id: mon-" +
           name + "\n  topic_prefix: test/" + name +
           "\n  qos: 1\n  retry_min_s: 0.05\n  retry_max_s: 0.2\n" + extra_mqtt;
}

// Runs Python's parser of the format (or of OpenMetrics, stricter) over a
// /metrics answer; its families as JSON.
Json parsed_metrics(const TempDir& dir, const std::string& text, bool openmetrics = false) {
    write_text(dir / "metrics.txt", text);
    // Debian's interpreter, where python3-prometheus-client installs.
    const std::string cmd = "/usr/bin/python3 " + std::string(K418_SOURCE_DIR) +
                            "/tests/publish/parse_metrics.py " + (dir / "metrics.txt").string() +
                            (openmetrics ? " --openmetrics" : "") + " > " +
                            (dir / "parsed.json").string();
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "the parser refused:\n" << text;
        return Json::object();
    }
    return Json::parse(read_text(dir / "parsed.json"));
}

// The value of one sample of a parsed family; nothing when it is absent.
std::optional<double> metric(const Json& parsed, const std::string& fam, const std::string& sample,
                             const Json& labels) {
    if (!parsed.contains(fam)) return std::nullopt;
    for (const auto& s : parsed[fam]["samples"])
        if (s[0] == sample && s[1] == labels) return s[2].get<double>();
    return std::nullopt;
}

Json status_of(const InProcessBackend& b) {
    auto r = http_get(b.port(), "/status");
    return r.status == 200 ? Json::parse(r.body) : Json();
}

// The publisher member as /status builds it, read on the loop: the waits
// below poll it often, and need no HTTP connection each time.
Json publisher_of(InProcessBackend& b) {
    Json p;
    b.on_loop([&](Runtime& rt) { p = Json::parse(publish::publisher_status(rt).dump()); });
    return p;
}

// Every point in the monitor's buffers, per sensor, in order.
std::map<std::string, std::vector<Point>> produced(InProcessBackend& b) {
    std::map<std::string, std::vector<Point>> out;
    b.on_loop([&](Runtime& rt) {
        if (!rt.buffers) return;
        for (const auto& [name, buf] : *rt.buffers) out[name] = buf->to_vector();
    });
    return out;
}

// Readings received per sensor topic, in order of arrival.
std::map<std::string, std::vector<Json>> readings_by_topic(const Subscriber& sub) {
    std::map<std::string, std::vector<Json>> out;
    for (const auto& m : sub.messages())
        if (m.topic.size() > 8 && m.topic.ends_with("/reading"))
            out[m.topic].push_back(Json::parse(m.payload));
    return out;
}

bool same_reading(const Json& j, const Point& p) {
    auto eq = [](const Json& v, double d) {
        return std::isnan(d) ? v.is_null() : v.get<double>() == d;
    };
    return eq(j["t"], p.t) && eq(j["x"], p.x) && eq(j["y"], p.y) && eq(j["temp"], p.temp);
}

// Waits until the subscriber holds the newest produced point of every
// sensor, then compares: `exactly` asks each point once, in order, and
// nothing else; otherwise every point at least once, first arrivals in order
// (QoS 1 may repeat a message whose acknowledgement a broker stop lost).
void expect_all_received(InProcessBackend& b, const Subscriber& sub, const std::string& prefix,
                         bool exactly, std::size_t* repeats = nullptr) {
    auto points = produced(b);
    ASSERT_FALSE(points.empty());
    const bool all = wait_until(
        [&] {
            auto got = readings_by_topic(sub);
            for (const auto& [name, pts] : points) {
                const auto& g = got[prefix + "/" + name + "/reading"];
                if (pts.empty()) continue;
                bool seen = false;
                for (auto it = g.rbegin(); it != g.rend() && !seen; ++it)
                    seen = (*it)["t"].get<double>() == pts.back().t;
                if (!seen) return false;
            }
            return true;
        },
        30s);
    ASSERT_TRUE(all) << "newest readings not received";
    auto got = readings_by_topic(sub);
    for (const auto& [name, pts] : points) {
        const auto& g = got[prefix + "/" + name + "/reading"];
        std::vector<Json> firsts;
        std::set<double> seen;
        for (const auto& j : g) {
            if (j["t"].get<double>() > pts.back().t) break;  // produced after the copy
            if (seen.insert(j["t"].get<double>()).second)
                firsts.push_back(j);
            else if (repeats)
                ++*repeats;
        }
        if (exactly) {
            std::size_t upto = 0;
            while (upto < g.size() && g[upto]["t"].get<double>() <= pts.back().t) ++upto;
            EXPECT_EQ(upto, pts.size()) << name << ": received " << upto << " for " << pts.size();
        }
        ASSERT_EQ(firsts.size(), pts.size()) << prefix << "/" << name;
        for (std::size_t i = 0; i < pts.size(); ++i)
            ASSERT_TRUE(same_reading(firsts[i], pts[i]))
                << prefix << "/" << name << " #" << i << ": " << firsts[i].dump();
    }
}

TEST(Publish, ThreeMonitorsOneBrokerEveryReadingExactlyOnce) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "test/#");
    ASSERT_TRUE(sub.wait_subscribed(10s));

    std::vector<std::unique_ptr<InProcessBackend>> mons;
    for (std::string n : {"a", "b", "c"}) {
        write_text(dir / (n + ".yaml"), monitor_config(dir, n, broker.port()));
        mons.push_back(std::make_unique<InProcessBackend>(dir / (n + ".yaml")));
        ASSERT_NE(mons.back()->port(), 0);
    }
    // A few dozen readings of every sensor of every monitor.
    ASSERT_TRUE(wait_until(
        [&] {
            for (std::string n : {"a", "b", "c"})
                for (std::string s : {"sensor1", "sensor2", "sensor3"})
                    if (sub.count("test/" + n + "/" + s + "/reading") < 30) return false;
            return true;
        },
        60s));
    const std::string names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) expect_all_received(*mons[i], sub, "test/" + names[i], true);

    // The retained state of each monitor, and its publisher in /status.
    for (int i = 0; i < 3; ++i) {
        bool online = false;
        for (const auto& m : sub.messages())
            if (m.topic == "test/" + names[i] + "/status")
                online = Json::parse(m.payload)["state"] == "online";
        EXPECT_TRUE(online) << names[i];
        Json p = status_of(*mons[i])["publisher"];
        EXPECT_EQ(p["enabled"], true);
        EXPECT_EQ(p["connected"], true);
        EXPECT_EQ(p["dropped"], 0);
        EXPECT_GT(p["published"].get<long>(), 0);
        EXPECT_TRUE(p["last_error"].is_null());
    }

    // A late subscriber still gets the retained state; the last will says
    // "offline" once a monitor's connection is gone without a goodbye.
    Subscriber late(broker.port(), "test/a/status");
    ASSERT_TRUE(wait_until([&] { return late.count("test/a/status") == 1; }, 10s));
    EXPECT_TRUE(late.messages()[0].retained);

    // /metrics, read by Python's parser of the format.
    auto r = http_get(mons[0]->port(), "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.headers["content-type"].find("text/plain; version=0.0.4"), std::string::npos);
    Json parsed = parsed_metrics(dir, r.body);
    auto value = [&](const std::string& fam, const std::string& sample, const Json& labels) {
        auto v = metric(parsed, fam, sample, labels);
        if (!v) ADD_FAILURE() << "no " << sample << " " << labels.dump();
        return v.value_or(-1.0);
    };
    EXPECT_EQ(parsed["k418_sensor_readings"]["type"], "counter");
    EXPECT_GE(value("k418_sensor_readings", "k418_sensor_readings_total", {{"sensor", "sensor2"}}),
              30);
    EXPECT_EQ(parsed["k418_schedule_lateness_seconds"]["type"], "histogram");
    EXPECT_GE(value("k418_schedule_lateness_seconds", "k418_schedule_lateness_seconds_count",
                    Json::object()),
              90);
    EXPECT_EQ(value("k418_mqtt_connected", "k418_mqtt_connected", Json::object()), 1);
    EXPECT_GT(
        value("k418_mqtt_published_messages", "k418_mqtt_published_messages_total", Json::object()),
        0);
    EXPECT_GE(value("k418_sensor_reading_age_seconds", "k418_sensor_reading_age_seconds",
                    {{"sensor", "sensor1"}}),
              0);
    EXPECT_TRUE(parsed.contains("k418_recording_rows_written"));
    EXPECT_TRUE(parsed.contains("k418_stream_clients"));
}

std::string persistent(const TempDir& dir) {
    return "persistence true\npersistence_location " + (dir.path / "").string() +
           "\nmax_queued_messages 0\n";
}

TEST(Publish, BrokerOutageLosesNothingWithinTheQueueBound) {
    TempDir dir;
    Broker broker(dir, persistent(dir));
    auto sub = std::make_unique<Subscriber>(broker.port(), "test/#", "outage-sub", false);
    ASSERT_TRUE(sub->wait_subscribed(10s));
    write_text(dir / "m.yaml", monitor_config(dir, "m", broker.port()));
    InProcessBackend mon(dir / "m.yaml");
    ASSERT_TRUE(wait_until([&] { return sub->count("test/m/sensor1/reading") >= 10; }, 30s));

    broker.stop();
    // The outage lasts until a good hundred readings wait (its length in
    // readings, not in wall-clock time).
    ASSERT_TRUE(wait_until(
        [&] {
            Json p = publisher_of(mon);
            return p.is_object() && p["connected"] == false && p["queued"].get<long>() >= 120;
        },
        60s));
    Json during = publisher_of(mon);
    EXPECT_NE(during["last_error"].get<std::string>().find("broker"), std::string::npos)
        << during.dump();
    broker.start();
    ASSERT_TRUE(wait_until(
        [&] {
            Json p = publisher_of(mon);
            return p["connected"] == true && p["queued"].get<long>() < 10;
        },
        60s));
    std::size_t repeats = 0;
    expect_all_received(mon, *sub, "test/m", false, &repeats);
    EXPECT_EQ(publisher_of(mon)["dropped"], 0);
    // Only what was in flight at the stop can come twice.
    EXPECT_LE(repeats, 3u * 100u);
    std::printf("repeated after the outage: %zu\n", repeats);
}

TEST(Publish, PastTheBoundTheOldestAreDroppedAndTheRestGoOutInOrder) {
    TempDir dir;
    Broker broker(dir, persistent(dir));
    {
        Subscriber sub(broker.port(), "bound/#", "bound-sub", false);
        ASSERT_TRUE(sub.wait_subscribed(10s));
    }
    broker.stop();

    publish::MqttSettings s;
    s.port = broker.port();
    s.client_id = "bound-pub";
    s.topic_prefix = "bound";
    s.retry_min_s = 0.05;
    s.retry_max_s = 0.1;
    publish::MqttPublisher pub(s);
    pub.start();
    for (int i = 0; i < 10; ++i) pub.enqueue("bound/s/reading", std::to_string(i), 4);
    auto st = pub.state();
    EXPECT_EQ(st.queued, 4u);
    EXPECT_EQ(st.dropped, 6u);
    EXPECT_EQ(st.queue_capacity, 4u);
    ASSERT_TRUE(wait_until([&] { return pub.state().connect_attempts >= 2; }, 10s));
    EXPECT_FALSE(pub.state().connected);

    broker.start();
    Subscriber sub(broker.port(), "bound/#", "bound-sub", false);
    ASSERT_TRUE(wait_until([&] { return pub.state().published == 4; }, 20s));
    ASSERT_TRUE(wait_until([&] { return sub.count("bound/s/reading") == 4; }, 20s));
    std::vector<std::string> got;
    for (const auto& m : sub.messages())
        if (m.topic == "bound/s/reading") got.push_back(m.payload);
    EXPECT_EQ(got, (std::vector<std::string>{"6", "7", "8", "9"}));
    EXPECT_EQ(pub.state().queued, 0u);
}

TEST(Publish, RefusedLoginIsReportedAndRetriedSlowly) {
    TempDir dir;
    write_text(dir / "passwd", "");
    const std::string mk = "mosquitto_passwd -b " + (dir / "passwd").string() + " k418 right-one";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    Broker broker(dir, "allow_anonymous false\npassword_file " + (dir / "passwd").string() + "\n");
    write_text(dir / "m.yaml",
               "mode: sim\nsampling:\n  period_s: 0.1\nlogging:\n  directory: " +
                   (dir / "log").string() + "\nmqtt:\n  port: " + std::to_string(broker.port()) +
                   "\n  client_id: refused-mon\n  username: k418\n  password: s3cret-wrong\n"
                   "  retry_min_s: 0.2\n  retry_max_s: 0.8\n");
    InProcessBackend mon(dir / "m.yaml");
    ASSERT_TRUE(
        wait_until([&] { return publisher_of(mon)["connect_attempts"].get<long>() >= 1; }, 20s));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        wait_until([&] { return publisher_of(mon)["connect_attempts"].get<long>() >= 5; }, 30s));
    const double span =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    // Back-off 0.2, 0.4, 0.8, 0.8 s between the five attempts: at least 2.2 s
    // (a storm takes milliseconds); the lower bound holds on a loaded machine.
    EXPECT_GE(span, 2.0);

    auto r = http_get(mon.port(), "/status");
    Json p = Json::parse(r.body)["publisher"];
    EXPECT_EQ(p["connected"], false);
    EXPECT_EQ(p["published"], 0);
    EXPECT_NE(p["last_error"].get<std::string>().find("refused the login"), std::string::npos)
        << p.dump();
    EXPECT_EQ(r.body.find("s3cret-wrong"), std::string::npos);
    for (const char* route : {"/config/current", "/debug/config", "/metrics"})
        EXPECT_EQ(http_get(mon.port(), route).body.find("s3cret-wrong"), std::string::npos)
            << route;
    // The broker saw as many connections as the publisher counts: no hidden retries.
    const long attempts = publisher_of(mon)["connect_attempts"].get<long>();
    const int seen = broker.count_log("New connection from 127.0.0.1");
    EXPECT_GE(seen, 5);
    EXPECT_LE(seen, attempts + 1);
}

// A configuration whose real profile polls `sensors` (the lines of its list)
// every 0.1 s, logging into dir/log, then `sections` (more top-level ones).
std::string real_config(const TempDir& dir, const std::string& sensors,
                        const std::string& sections = "") {
    return "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
           "      mode: raw_tcp\n      sensors:\n" +
           sensors + "  sim: {}\nlogging: {directory: '" + (dir / "log").string() + "'}\n" +
           sections;
}

// The mqtt section for the test's broker, fast to retry.
std::string mqtt_section(const Broker& broker, const std::string& client_id,
                         const std::string& prefix) {
    return "mqtt:\n  port: " + std::to_string(broker.port()) + "\n  client_id: " + client_id +
           "\n  topic_prefix: " + prefix + "\n  retry_min_s: 0.05\n";
}

// A broker with a subscriber to `filter` and two driven sensors (at 0.5 and
// 0.25), for a monitor that polls the sensors and publishes to the broker.
struct BrokerAndTwoSensors {
    explicit BrokerAndTwoSensors(const std::string& filter) : sub(broker.port(), filter) {}
    TempDir dir;
    Broker broker{dir};
    Subscriber sub;
    DrivenSensor a{0.5}, b{0.25};
};

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// s1 has a reference, an azimuth and levels of the resultant; s2 has none.
// Readings carry the derived values where there is a reference; each alarm
// change (and the acknowledgement) comes on the alarm topic after the reading
// that caused it, as the stream's event has it; /metrics shows the levels.
TEST(Publish, DerivedValuesAndAlarmsOfADrivenSensor) {
    BrokerAndTwoSensors f("al/#");
    auto& [dir, broker, sub, s1, s2] = f;
    ASSERT_TRUE(sub.wait_subscribed(10s));
    write_text(
        dir / "m.yaml",
        real_config(dir,
                    "        - name: s1\n          address: '" + s1.sensor.address() +
                        "'\n          format: SIM\n"
                        "          reference: {x: 0, y: 0, at: '2026-01-01T00:00:00+00:00'}\n"
                        "          azimuth_deg: 90\n"
                        "          gauge_length_m: 2\n"
                        "          alarms:\n"
                        "            resultant: {alert: 1, alarm: 2, hysteresis: 0.5}\n"
                        "        - {name: s2, address: '" +
                        s2.sensor.address() + "', format: SIM}\n",
                    mqtt_section(broker, "al-mon", "al")));
    InProcessBackend mon(dir / "m.yaml", {}, short_retries());
    ASSERT_NE(mon.port(), 0);
    // Parsed keeping the order of the members.
    using Ordered = nlohmann::ordered_json;
    auto on = [&](const std::string& topic) {
        std::vector<Ordered> out;
        for (const auto& m : sub.messages())
            if (m.topic == topic) out.push_back(Ordered::parse(m.payload));
        return out;
    };
    ASSERT_TRUE(wait_until(
        [&] { return on("al/s1/reading").size() >= 12 && on("al/s2/reading").size() >= 3; }, 30s));
    const Ordered r1 = on("al/s1/reading").back();
    EXPECT_EQ(keys_of(r1), (std::vector<std::string>{"sensor", "t", "x", "y", "temp", "dx", "dy",
                                                     "resultant", "direction_deg", "bearing_deg",
                                                     "rates", "dx_mm", "dy_mm", "resultant_mm"}));
    EXPECT_EQ(r1["sensor"], "s1");
    EXPECT_DOUBLE_EQ(r1["dx_mm"].get<double>(), 2000 * std::sin(0.5 * std::numbers::pi / 180));
    // The rates over the default windows; a still sensor moves at 0 °/day.
    ASSERT_EQ(r1["rates"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Ordered& w = r1["rates"][i];
        EXPECT_EQ(keys_of(w), (std::vector<std::string>{"window_h", "n", "dx", "dy", "resultant"}));
        EXPECT_EQ(w["window_h"], (std::vector<double>{1, 24, 168}[i]));
        EXPECT_GE(w["n"].get<int>(), 10);
        EXPECT_EQ(w["resultant"], 0.0);
    }
    EXPECT_EQ(r1["dx"], 0.5);
    EXPECT_EQ(r1["dy"], 0.0);
    EXPECT_EQ(r1["resultant"], 0.5);
    EXPECT_EQ(r1["direction_deg"], 0.0);
    EXPECT_EQ(r1["bearing_deg"], 90.0);
    EXPECT_EQ(keys_of(on("al/s2/reading").back()),
              (std::vector<std::string>{"sensor", "t", "x", "y", "temp"}));
    EXPECT_TRUE(on("al/s1/alarm").empty());

    auto metrics = [&] {
        auto r = http_get(mon.port(), "/metrics");
        EXPECT_EQ(r.status, 200);
        return parsed_metrics(dir, r.body);
    };
    const Json lv = {{"sensor", "s1"}, {"quantity", "resultant"}};
    Json m = metrics();
    EXPECT_EQ(m["k418_sensor_alarm_level"]["type"], "gauge");
    EXPECT_EQ(metric(m, "k418_sensor_alarm_level", "k418_sensor_alarm_level", lv), 0.0);
    // Only the quantities with levels set, of sensors that have them.
    EXPECT_EQ(m["k418_sensor_alarm_level"]["samples"].size(), 1u) << m.dump();
    EXPECT_EQ(metric(m, "k418_sensor_rate_degrees_per_day", "k418_sensor_rate_degrees_per_day",
                     {{"sensor", "s1"}, {"window_h", "24"}, {"quantity", "dx"}}),
              0.0);
    EXPECT_GE(metric(m, "k418_sensor_rate_readings", "k418_sensor_rate_readings",
                     {{"sensor", "s1"}, {"window_h", "168"}})
                  .value_or(-1),
              10.0);

    s1.x = 1.5;
    ASSERT_TRUE(wait_until([&] { return on("al/s1/alarm").size() == 1; }, 10s));
    const Ordered a = on("al/s1/alarm")[0];
    // The members of the stream's event, in its order: the route shows the same.
    auto r = http_get(mon.port(), "/alarms");
    ASSERT_EQ(r.status, 200);
    const Ordered active = Ordered::parse(r.body)["alarms"];
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(keys_of(a), keys_of(active[0]));
    EXPECT_EQ(a, active[0]);
    EXPECT_EQ(a["level"], "alert");
    EXPECT_EQ(a["value"], 1.5);
    m = metrics();
    EXPECT_EQ(metric(m, "k418_sensor_alarm_level", "k418_sensor_alarm_level", lv), 1.0);
    EXPECT_EQ(metric(m, "k418_sensor_alarm_acknowledged", "k418_sensor_alarm_acknowledged", lv),
              0.0);

    // The acknowledgement (on a worker of the HTTP pool) goes out too.
    EXPECT_EQ(http_request(mon.port(), "POST", "/alarms/s1/resultant/ack", "").status, 200);
    ASSERT_TRUE(wait_until([&] { return on("al/s1/alarm").size() == 2; }, 10s));
    EXPECT_EQ(on("al/s1/alarm")[1]["acknowledged"], true);
    EXPECT_EQ(
        metric(metrics(), "k418_sensor_alarm_acknowledged", "k418_sensor_alarm_acknowledged", lv),
        1.0);

    s1.x = 2.5;
    ASSERT_TRUE(wait_until([&] { return on("al/s1/alarm").size() == 3; }, 10s));
    EXPECT_EQ(on("al/s1/alarm")[2]["level"], "alarm");
    EXPECT_EQ(metric(metrics(), "k418_sensor_alarm_level", "k418_sensor_alarm_level", lv), 2.0);
    s1.x = 0.2;
    ASSERT_TRUE(wait_until([&] { return on("al/s1/alarm").size() == 4; }, 10s));
    EXPECT_EQ(on("al/s1/alarm")[3]["level"], "normal");

    // One queue: each change comes after the reading that caused it, before
    // the next one (the second alarm message is the acknowledgement).
    std::vector<std::string> before_change;
    std::string last_x;
    int alarms = 0;
    for (const auto& msg : sub.messages()) {
        if (msg.topic == "al/s1/reading")
            last_x = Json::parse(msg.payload)["x"].dump();
        else if (msg.topic == "al/s1/alarm" && alarms++ != 1)
            before_change.push_back(last_x);
    }
    EXPECT_EQ(before_change, (std::vector<std::string>{"1.5", "2.5", "0.2"}));
}

// The retained status: JSON with the same members whatever it says, kept
// current when the period changes, "offline" at a clean stop. Names with a
// topic separator or wildcard ('/', '+', '#') are refused (at start-up and
// in the edit route), so no two sensors share a topic level; every reading
// names its sensor.
TEST(Publish, StatusAlwaysJsonAndCurrentAndNoSharedTopicLevel) {
    BrokerAndTwoSensors f("st/#");
    auto& [dir, broker, sub, a, b] = f;
    ASSERT_TRUE(sub.wait_subscribed(10s));
    write_text(dir / "m.yaml",
               real_config(dir,
                           "        - {name: Quai/Nord, address: '" + a.sensor.address() +
                               "', format: SIM}\n"
                               "        - {name: Quai_Nord, address: '" +
                               b.sensor.address() + "', format: SIM}\n",
                           mqtt_section(broker, "st-mon", "st")));
    using Ordered = nlohmann::ordered_json;
    auto statuses = [&] {
        std::vector<Ordered> v;
        for (const auto& m : sub.messages())
            if (m.topic == "st/status") v.push_back(Ordered::parse(m.payload));
        return v;
    };
    const std::vector<std::string> members = {"state", "version", "mode", "period_s", "sensors"};
    {
        auto mon = std::make_unique<InProcessBackend>(dir / "m.yaml", fs::path{}, short_retries());
        ASSERT_NE(mon->port(), 0);
        ASSERT_TRUE(wait_until([&] { return sub.count("st/Quai_Nord/reading") >= 5; }, 30s));
        ASSERT_TRUE(wait_until(
            [&] { return !statuses().empty() && statuses().back()["sensors"].size() == 2; }, 10s));
        const Ordered on = statuses().back();
        EXPECT_EQ(keys_of(on), members);
        EXPECT_EQ(on["state"], "online");
        EXPECT_EQ(on["sensors"], (Ordered{"Quai/Nord", "Quai_Nord"}));
        for (const auto& m : sub.messages()) {
            if (m.topic != "st/Quai_Nord/reading") continue;
            ASSERT_EQ(Json::parse(m.payload)["sensor"], "Quai_Nord") << m.payload;
        }
        Json st = status_of(*mon);
        EXPECT_NE(st.dump().find("caractère « / » non permis"), std::string::npos);
        for (const char* name : {"Quai+Nord", "Quai#Nord", "Quai/Sud"}) {
            auto r = http_request(mon->port(), "POST", "/config/sensor",
                                  std::string(R"({"name": ")") + name + R"(", "address": ")" +
                                      a.sensor.address() + R"(", "format": "SIM"})");
            EXPECT_EQ(r.status, 400) << name;
            EXPECT_NE(r.body.find("non permis"), std::string::npos) << r.body;
        }
        EXPECT_EQ(read_text(dir / "m.yaml").find("Quai+"), std::string::npos);

        auto r = http_request(mon->port(), "POST", "/config/sampling", R"({"period_s": 0.2})");
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(wait_until([&] { return statuses().back()["period_s"] == 0.2; }, 10s));
        EXPECT_EQ(statuses().back()["state"], "online");
    }
    ASSERT_TRUE(wait_until([&] { return statuses().back()["state"] == "offline"; }, 10s));
    EXPECT_EQ(keys_of(statuses().back()), members);
    EXPECT_EQ(statuses().back()["period_s"], 0.2);
}

// /metrics as dashboards use it: no NaN sample (a TCM sensor has no
// temperature), an up series for every configured sensor (one never
// answers), the comms counters, the build and start time; OpenMetrics when
// the scraper asks for it; promtool's lint where Debian's prometheus is installed.
TEST(Publish, MetricsForDashboardsTextAndOpenMetrics) {
    TempDir dir;
    DrivenSensor tcm(0.5, true);
    write_text(
        dir / "m.yaml",
        real_config(dir, "        - {name: tcm, address: '" + tcm.sensor.address() +
                             "', format: TCM}\n"
                             "        - {name: muet, address: '127.0.0.1:9', format: SIM}\n"));
    InProcessBackend mon(dir / "m.yaml", {}, short_retries());
    ASSERT_NE(mon.port(), 0);
    auto get = [&](bool om) {
        // Prometheus' own Accept when it prefers OpenMetrics.
        return http_request(mon.port(), "GET", "/metrics", "", 10.0, "application/json",
                            om ? "Accept: application/openmetrics-text;version=1.0.0,"
                                 "text/plain;version=0.0.4;q=0.5\r\n"
                               : "");
    };
    const Json t = {{"sensor", "tcm"}}, q = {{"sensor", "muet"}};
    Json m;
    ASSERT_TRUE(wait_until(
        [&] {
            m = parsed_metrics(dir, get(false).body);
            return metric(m, "k418_sensor_readings", "k418_sensor_readings_total", t) >= 3 &&
                   metric(m, "k418_sensor_polls", "k418_sensor_polls_total", q) >= 3;
        },
        20s));
    EXPECT_EQ(metric(m, "k418_sensor_x_degrees", "k418_sensor_x_degrees", t), 0.0);
    EXPECT_EQ(metric(m, "k418_sensor_y_degrees", "k418_sensor_y_degrees", t), 0.5);
    EXPECT_TRUE(m["k418_sensor_temperature_celsius"]["samples"].empty()) << m.dump();
    EXPECT_EQ(metric(m, "k418_sensor_up", "k418_sensor_up", t), 1.0);
    EXPECT_EQ(metric(m, "k418_sensor_up", "k418_sensor_up", q), 0.0);
    for (const char* c : {"timeouts", "bad_replies", "reconnections"}) {
        const std::string fam = std::string("k418_sensor_") + c;
        EXPECT_EQ(m[fam]["type"], "counter") << fam;
        EXPECT_EQ(metric(m, fam, fam + "_total", t), 0.0) << fam;
    }
    const auto day =
        metric(m, "k418_sensor_availability_24h_ratio", "k418_sensor_availability_24h_ratio", t);
    EXPECT_TRUE(day && *day > 0.5 && *day <= 1) << m.dump();
    EXPECT_EQ(
        metric(m, "k418_sensor_availability_24h_ratio", "k418_sensor_availability_24h_ratio", q),
        0.0);
    EXPECT_FALSE(
        metric(m, "k418_sensor_reading_age_seconds", "k418_sensor_reading_age_seconds", q));
    const std::string version = status_of(mon)["program_version"].get<std::string>();
    EXPECT_EQ(metric(m, "k418_build_info", "k418_build_info", {{"version", version}}), 1.0);
    const double start =
        metric(m, "process_start_time_seconds", "process_start_time_seconds", Json::object())
            .value_or(0);
    EXPECT_GT(start, now_epoch() - 3600);
    EXPECT_LE(start, now_epoch());

    auto r = get(true);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"],
              "application/openmetrics-text; version=1.0.0; charset=utf-8");
    EXPECT_TRUE(r.body.ends_with("# EOF\n"));
    Json om = parsed_metrics(dir, r.body, true);
    EXPECT_EQ(om["k418_sensor_readings"]["type"], "counter");
    EXPECT_EQ(om["k418_build"]["type"], "info");
    EXPECT_EQ(om["k418_schedule_lateness_seconds"]["type"], "histogram");
    // The same families either way, by the names each format gives them.
    std::set<std::string> text_names, om_names;
    for (auto it = m.begin(); it != m.end(); ++it) text_names.insert(it.key());
    for (auto it = om.begin(); it != om.end(); ++it)
        om_names.insert(it.key() == "k418_build" ? "k418_build_info" : it.key());
    EXPECT_EQ(text_names, om_names);

    if (std::system("command -v promtool >/dev/null") == 0) {
        write_text(dir / "lint.txt", get(false).body);
        const std::string lint = "promtool check metrics < " + (dir / "lint.txt").string() + " > " +
                                 (dir / "lint.out").string() + " 2>&1";
        EXPECT_EQ(std::system(lint.c_str()), 0) << read_text(dir / "lint.out");
    } else {
        std::printf("promtool absent (Debian's prometheus): lint skipped\n");
    }
}

// A TLS connection that fails says why, whichever of the usual causes it is.
TEST(Publish, TlsFailuresNameTheirCause) {
    TempDir dir;
    // A CA, another CA, a server certificate for 127.0.0.1 and one for another name.
    const std::string d = dir.path.string();
    const std::string mk =
        "cd '" + d +
        "' && (for c in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
        "-subj /CN=$c -keyout $c.key -out $c.pem || exit 1; done && "
        "for n in good:IP:127.0.0.1 bad:DNS:wrong.example; do f=${n%%:*}; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=$f -keyout $f.key -out $f.csr && "
        "echo subjectAltName=${n#*:} > $f.ext && "
        "openssl x509 -req -in $f.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile $f.ext -out $f.pem || exit 1; done) >/dev/null 2>&1 && chmod 644 *.key";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    const unsigned short good = ReservedPort().release(), bad = ReservedPort().release();
    auto listener = [&](unsigned short port, const std::string& cert) {
        return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + d +
               "/ca.pem\ncertfile " + d + "/" + cert + ".pem\nkeyfile " + d + "/" + cert + ".key\n";
    };
    Broker broker(dir, listener(good, "good") + listener(bad, "bad"));
    ASSERT_TRUE(wait_until(
        [&] { return broker.count_log("listen socket on port " + std::to_string(bad)) > 0; }, 10s));
    struct Case {
        unsigned short port;
        std::string ca, want;
    };
    const Case cases[] = {
        {good, d + "/ca.pem", ""},  // the working set-up, for contrast
        {good, d + "/other.pem", "certificate not trusted"},
        {bad, d + "/ca.pem", "host name mismatch"},
        {broker.port(), d + "/ca.pem", "not a TLS listener"},
        {good, d + "/absent.pem", "CA file not found: '" + d + "/absent.pem'"},
    };
    for (const auto& c : cases) {
        publish::MqttSettings s;
        s.port = c.port;
        s.client_id = "tls-" + std::to_string(&c - cases);
        s.tls = true;
        s.ca_file = c.ca;
        s.retry_min_s = s.retry_max_s = 5;
        publish::MqttPublisher pub(s);
        pub.start();
        ASSERT_TRUE(wait_until(
            [&] { return pub.state().connected || !pub.state().last_error.empty(); }, 10s))
            << c.want;
        const auto st = pub.state();
        if (c.want.empty()) {
            EXPECT_TRUE(st.connected) << st.last_error;
        } else {
            EXPECT_FALSE(st.connected);
            EXPECT_NE(st.last_error.find(c.want), std::string::npos) << st.last_error;
        }
    }
}

// Every configuration the docs show is read by the program's own reader and
// runs: no configuration error, each section it has enabled, each sensor
// listed started. Addresses and the broker are moved to this machine's
// loopback, where nothing answers, and the logging folder to a fresh one.
TEST(Publish, EveryConfigurationInTheDocsLoadsAndRuns) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> blocks;  // where, text
    for (const auto& f : fs::directory_iterator(fs::path(K418_SOURCE_DIR) / "docs")) {
        if (f.path().extension() != ".md") continue;
        const std::string md = read_text(f.path());
        for (std::size_t at = md.find("```yaml\n"); at != std::string::npos;
             at = md.find("```yaml\n", at + 1)) {
            const std::size_t from = at + 8, to = md.find("\n```", from);
            ASSERT_NE(to, std::string::npos) << f.path();
            blocks.emplace_back(f.path().filename().string() + " #" + std::to_string(blocks.size()),
                                md.substr(from, to + 1 - from));
        }
    }
    ASSERT_GE(blocks.size(), 4u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& [where, text] = blocks[i];
        SCOPED_TRACE(where);
        Doc d;
        ASSERT_NO_THROW(d = config::parse_yaml(text)) << text;
        ASSERT_TRUE(d.is_object());
        if (d.contains("mqtt")) {
            auto r = publish::read_settings(d["mqtt"]);
            ASSERT_TRUE(r.settings) << r.error;
            d["mqtt"]["host"] = "127.0.0.1";
            d["mqtt"]["port"] = ReservedPort().port();
            d["mqtt"].erase("ca_file");
        }
        EXPECT_TRUE(config::read_notify_settings(d).error.empty())
            << config::read_notify_settings(d).error;
        std::vector<std::string> names;
        if (d.contains("serial") && d["serial"].contains("sensors"))
            for (auto& e : d["serial"]["sensors"]) {
                names.push_back(e["name"].get<std::string>());
                e["address"] = "127.0.0.1:9";
            }
        d["logging"]["directory"] = (dir / ("log" + std::to_string(i))).string();
        const fs::path file = dir / ("c" + std::to_string(i) + ".yaml");
        write_text(file, config::emit_yaml(d));
        InProcessBackend mon(file);
        ASSERT_NE(mon.port(), 0);
        const Json st = status_of(mon);
        EXPECT_TRUE(st["config_error"].is_null()) << st["config_error"].dump();
        if (d.contains("mqtt")) {
            EXPECT_EQ(st["publisher"]["enabled"], true);
            const Json e = st["publisher"]["last_error"];
            EXPECT_TRUE(e.is_null() || !e.get<std::string>().starts_with("mqtt:")) << e.dump();
        }
        if (d.contains("notify")) {
            EXPECT_EQ(st["notify"]["enabled"], true) << st["notify"].dump();
        }
        std::vector<std::string> running;
        for (const auto& s : st["sensors"])
            if (s["running"] == true) running.push_back(s["name"].get<std::string>());
        for (const auto& n : names)
            EXPECT_NE(std::find(running.begin(), running.end(), n), running.end()) << n;
    }
}

// Home Assistant discovery: a retained config message per sensor and
// reading member, each with the members the MQTT sensor schema requires
// (state_topic) and those this monitor promises (unit, device,
// availability); a removed sensor's messages are cleared.
TEST(Publish, HomeAssistantDiscoveryRetainedPerSensorAndClearedOnRemoval) {
    BrokerAndTwoSensors f("#");
    auto& [dir, broker, sub, a, b] = f;
    ASSERT_TRUE(sub.wait_subscribed(10s));
    write_text(
        dir / "m.yaml",
        real_config(dir,
                    "        - name: Mur é 1\n          address: '" + a.sensor.address() +
                        "'\n          format: SIM\n"
                        "          reference: {x: 0, y: 0, at: '2026-01-01T00:00:00+00:00'}\n"
                        "        - {name: s2, address: '" +
                        b.sensor.address() + "', format: SIM}\n",
                    mqtt_section(broker, "ha-mon", "ha/site") +
                        "  discovery: true\nrate_windows_h: [0.5, 24]\n"));
    InProcessBackend mon(dir / "m.yaml", {}, short_retries());
    ASSERT_NE(mon.port(), 0);
    const std::string members[] = {"x", "y", "temp", "dx", "dy", "resultant"};
    // The resultant's rate over each window, an entity each.
    const std::map<std::string, double> rate_ids = {{"rate_resultant_0_5h", 0.5},
                                                    {"rate_resultant_24h", 24}};
    // The retained set as a subscriber that comes now gets it.
    auto retained_configs = [&](std::size_t expected) {
        Subscriber late(broker.port(), "homeassistant/#");
        EXPECT_TRUE(late.wait_subscribed(10s));
        std::map<std::string, Json> got;
        wait_until([&] { return late.messages().size() >= expected; }, 5s);
        for (const auto& m : late.messages()) {
            EXPECT_TRUE(m.retained) << m.topic;
            got[m.topic] = Json::parse(m.payload);
        }
        return got;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            return sub.count("ha/site/Mur é 1/reading") >= 3 &&
                   sub.count("ha/site/s2/reading") >= 3;
        },
        20s));
    auto configs = retained_configs(16);
    ASSERT_EQ(configs.size(), 16u);
    std::set<std::string> unique_ids;
    std::map<std::string, std::set<std::string>> per_device;  // device name -> members
    const std::regex topic_form("homeassistant/sensor/[A-Za-z0-9_-]+/[A-Za-z0-9_-]+/config");
    for (const auto& [topic, c] : configs) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(std::regex_match(topic, topic_form));
        for (const char* k : {"name", "unique_id", "state_topic", "value_template",
                              "unit_of_measurement", "availability_topic", "device"})
            EXPECT_TRUE(c.contains(k)) << k << " in " << c.dump();
        EXPECT_TRUE(unique_ids.insert(c["unique_id"].get<std::string>()).second);
        EXPECT_EQ(c["availability_topic"], "ha/site/status");
        EXPECT_FALSE(c["device"]["identifiers"].empty());
        const std::string dev = c["device"]["name"];
        const std::string state = c["state_topic"];
        EXPECT_EQ(state, "ha/site/" + dev + "/reading");
        const std::string tpl = c["value_template"];
        const std::string id = c["unique_id"];
        if (auto rate = std::find_if(rate_ids.begin(), rate_ids.end(),
                                     [&](const auto& r) { return id.ends_with("_" + r.first); });
            rate != rate_ids.end()) {
            per_device[dev].insert(rate->first);
            EXPECT_EQ(c["unit_of_measurement"], "°/d");
            EXPECT_FALSE(c.contains("device_class"));
            // It picks the reading's rate of that window by its window_h.
            std::ostringstream w;
            w << rate->second;
            EXPECT_NE(tpl.find("value_json.rates"), std::string::npos) << tpl;
            EXPECT_NE(tpl.find("'window_h', 'eq', " + w.str() + ")"), std::string::npos) << tpl;
            EXPECT_NE(tpl.find(".resultant"), std::string::npos) << tpl;
            if (dev == "Mur é 1") {
                Json last;
                for (const auto& m : sub.messages())
                    if (m.topic == state) last = Json::parse(m.payload);
                bool listed = false;
                for (const auto& r : last["rates"])
                    listed = listed || (r["window_h"] == rate->second && r.contains("resultant"));
                EXPECT_TRUE(listed) << last.dump();
            }
            continue;
        }
        // The member the template reads is in the readings of that topic.
        std::string member;
        for (const auto& m : members)
            if (tpl.find("value_json." + m + " ") != std::string::npos) member = m;
        ASSERT_FALSE(member.empty()) << tpl;
        per_device[dev].insert(member);
        EXPECT_EQ(c["unit_of_measurement"], member == "temp" ? "°C" : "°");
        EXPECT_EQ(c.value("device_class", ""), member == "temp" ? "temperature" : "");
        if (dev == "Mur é 1" || member == "x" || member == "y" || member == "temp") {
            Json last;
            for (const auto& m : sub.messages())
                if (m.topic == state) last = Json::parse(m.payload);
            EXPECT_TRUE(last.contains(member)) << last.dump();
        }
    }
    std::set<std::string> all(std::begin(members), std::end(members));
    for (const auto& [id, _] : rate_ids) all.insert(id);
    EXPECT_EQ(per_device["Mur é 1"], all);
    EXPECT_EQ(per_device["s2"], all);
    // The availability topic says "online" the way the template reads it.
    bool online = false;
    for (const auto& m : sub.messages())
        if (m.topic == "ha/site/status") online = Json::parse(m.payload)["state"] == "online";
    EXPECT_TRUE(online);

    std::set<std::string> of_s2;
    for (const auto& [topic, c] : configs)
        if (c["device"]["name"] == "s2") of_s2.insert(topic);
    auto r = http_request(mon.port(), "POST", "/config/sensor/remove", R"({"name": "s2"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(wait_until(
        [&] {
            std::set<std::string> cleared;
            for (const auto& m : sub.messages())
                if (of_s2.contains(m.topic) && m.payload.empty()) cleared.insert(m.topic);
            return cleared == of_s2;
        },
        10s));
    configs = retained_configs(8);
    EXPECT_EQ(configs.size(), 8u);
    for (const auto& [topic, c] : configs) EXPECT_EQ(c["device"]["name"], "Mur é 1");
}

// Settings of the `mqtt` section: defaults at the point of use, and the first bad key named.
TEST(Publish, SettingsReadWithDefaultsAndClearErrors) {
    auto parse = [](const std::string& j) { return publish::read_settings(Doc::parse(j)); };
    auto d = parse("{}");
    ASSERT_TRUE(d.settings);
    EXPECT_EQ(d.settings->port, 1883);
    EXPECT_EQ(d.settings->qos, 1);
    EXPECT_EQ(d.settings->topic_prefix, "k418");
    EXPECT_FALSE(d.settings->tls);
    auto t = parse(R"({"ca_file":"/x/ca.pem","topic_prefix":"site/a/","port":"8883"})");
    ASSERT_TRUE(t.settings);
    EXPECT_TRUE(t.settings->tls);
    EXPECT_EQ(t.settings->topic_prefix, "site/a");
    EXPECT_EQ(t.settings->port, 8883);
    const std::pair<const char*, const char*> bad[] = {
        {R"({"qos":2})", "'qos' must be 0 or 1"},
        {R"({"qos":0.5})", "'qos' must be 0 or 1"},
        {R"({"qos":"x"})", "'qos' must be 0 or 1"},
        {R"({"port":0})", "'port'"},
        {R"({"topic_prefix":"a/#"})", "'topic_prefix'"},
        {R"({"tls":"yes"})", "'tls'"},
        {R"({"host":[1]})", "'host'"},
    };
    for (auto [doc, want] : bad) {
        auto r = parse(doc);
        EXPECT_FALSE(r.settings) << doc;
        EXPECT_NE(r.error.find(want), std::string::npos) << doc << " -> " << r.error;
    }
    EXPECT_EQ(publish::reading_json("Mur \"E\"", 1.5, 0.1, -2, std::nan("")),
              R"({"sensor":"Mur \"E\"","t":1.5,"x":0.1,"y":-2,"temp":null})");
    EXPECT_EQ(publish::topic_level("a/b+c#"), "a_b_c_");
}

}  // namespace
}  // namespace k418::test
