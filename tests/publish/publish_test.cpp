// The publisher against Debian's real broker: every reading of every sensor
// of three monitors exactly once, nothing lost over a broker outage within
// the queue bound, the oldest dropped past it, a refused login reported
// without a retry storm; and /metrics read by Python's Prometheus parser.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <thread>

#include "broker.hpp"
#include "fake_sensor.hpp"
#include "publish/mqtt_publisher.hpp"
#include "publish/outputs.hpp"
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

// Runs Python's parser of the format over a /metrics answer; its families as JSON.
Json parsed_metrics(const TempDir& dir, const std::string& text) {
    write_text(dir / "metrics.txt", text);
    // Debian's interpreter, where python3-prometheus-client installs.
    const std::string cmd = "/usr/bin/python3 " + std::string(K418_SOURCE_DIR) +
                            "/tests/publish/parse_metrics.py " + (dir / "metrics.txt").string() +
                            " > " + (dir / "parsed.json").string();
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

// A fake sensor whose X the test sets, on a thread of its own.
struct DrivenSensor {
    explicit DrivenSensor(double x0)
        : x(x0),
          work(asio::make_work_guard(io)),
          sensor(io,
                 [this](int) -> std::optional<Reply> {
                     return Reply{"$" + std::to_string(x.load()) + ",0,20,S\r\n"};
                 }),
          thread([this] { io.run(); }) {}
    ~DrivenSensor() {
        asio::post(io, [this] { sensor.shut(); });
        work.reset();
        io.stop();
        thread.join();
    }
    std::atomic<double> x;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    FakeSensor sensor;
    std::thread thread;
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
    durations().read_limit_floor_s = 0.1;
    durations().reconnect_pause_s = 0.1;
    struct Restore {
        ~Restore() { durations() = Durations{}; }
    } restore;
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "al/#");
    ASSERT_TRUE(sub.wait_subscribed(10s));
    DrivenSensor s1(0.5), s2(0.25);
    write_text(dir / "m.yaml",
               "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
               "      mode: raw_tcp\n      sensors:\n"
               "        - name: s1\n          address: '" +
                   s1.sensor.address() +
                   "'\n          format: SIM\n"
                   "          reference: {x: 0, y: 0, at: '2026-01-01T00:00:00+00:00'}\n"
                   "          azimuth_deg: 90\n"
                   "          gauge_length_m: 2\n"
                   "          alarms:\n"
                   "            resultant: {alert: 1, alarm: 2, hysteresis: 0.5}\n"
                   "        - {name: s2, address: '" +
                   s2.sensor.address() +
                   "', format: SIM}\n"
                   "  sim: {}\nlogging: {directory: '" +
                   (dir / "log").string() + "'}\nmqtt:\n  port: " + std::to_string(broker.port()) +
                   "\n  client_id: al-mon\n  topic_prefix: al\n  retry_min_s: 0.05\n");
    InProcessBackend mon(dir / "m.yaml");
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
    EXPECT_EQ(keys_of(r1), (std::vector<std::string>{"t", "x", "y", "temp", "dx", "dy", "resultant",
                                                     "direction_deg", "bearing_deg", "rates",
                                                     "dx_mm", "dy_mm", "resultant_mm"}));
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
              (std::vector<std::string>{"t", "x", "y", "temp"}));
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
        {R"({"qos":2})", "'qos'"},     {R"({"qos":0.5})", "'qos' must be 0 or 1"},
        {R"({"port":0})", "'port'"},   {R"({"topic_prefix":"a/#"})", "'topic_prefix'"},
        {R"({"tls":"yes"})", "'tls'"}, {R"({"host":[1]})", "'host'"},
    };
    for (auto [doc, want] : bad) {
        auto r = parse(doc);
        EXPECT_FALSE(r.settings) << doc;
        EXPECT_NE(r.error.find(want), std::string::npos) << doc << " -> " << r.error;
    }
    EXPECT_EQ(publish::reading_json(1.5, 0.1, -2, std::nan("")),
              R"({"t":1.5,"x":0.1,"y":-2,"temp":null})");
    EXPECT_EQ(publish::topic_level("a/b+c#"), "a_b_c_");
}

}  // namespace
}  // namespace k418::test
