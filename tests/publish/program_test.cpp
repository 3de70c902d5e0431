// The delivered program with an `mqtt` section: its readings reach the
// broker, and when it dies without a goodbye the broker tells the
// subscribers "offline" (the last will, retained).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>

#include "broker.hpp"
#include "support/support.hpp"

namespace k418::test {
namespace {

using namespace std::chrono_literals;

// A monitor whose one sensor never answers: "online" retained from the
// connection on; killed, the last will says "offline" with the same members.
TEST(PublishProgram, SilentMonitorOnlineThenKilledLeavesOfflineRetained) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "site/#");
    ASSERT_TRUE(sub.wait_subscribed(10s));
    Monitor mon(dir,
                "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.2}\n"
                "    serial:\n      mode: raw_tcp\n      sensors:\n"
                "        - {name: muet, address: '127.0.0.1:9', format: SIM}\n"
                "  sim: {}\nmqtt:\n  port: " +
                    std::to_string(broker.port()) +
                    "\n  client_id: prog\n  topic_prefix: site/p\n");
    ASSERT_TRUE(mon.ready) << mon.proc->out();
    using Ordered = nlohmann::ordered_json;
    auto statuses = [&] {
        std::vector<Ordered> v;
        for (const auto& m : sub.messages())
            if (m.topic == "site/p/status") v.push_back(Ordered::parse(m.payload));
        return v;
    };
    auto keys = [](const Ordered& j) {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
        return k;
    };
    ASSERT_TRUE(wait_until(
        [&] { return !statuses().empty() && statuses().back()["sensors"] == Ordered{"muet"}; },
        30s))
        << mon.proc->out();
    const Ordered online = statuses().back();
    EXPECT_EQ(online["state"], "online");
    EXPECT_EQ(online["mode"], "real");
    EXPECT_EQ(sub.count("site/p/muet/reading"), 0u);

    mon.proc->signal(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return statuses().back()["state"] == "offline"; }, 120s))
        << statuses().back().dump();
    Subscriber late(broker.port(), "site/p/status");
    ASSERT_TRUE(wait_until([&] { return late.count("site/p/status") == 1; }, 10s));
    EXPECT_TRUE(late.messages()[0].retained);
    const Ordered will = Ordered::parse(late.messages()[0].payload);
    EXPECT_EQ(keys(will), keys(online));
    EXPECT_EQ(will["state"], "offline");
    EXPECT_EQ(will["sensors"], Ordered{"muet"});
}

// The queue outlives the program: killed while the broker is away, with the
// queue past its bound (the oldest dropped, counted and logged), the next
// start sends what was queued first, in order, each once.
TEST(PublishProgram, QueueKeptThroughAKillAndSentInOrderAfterTheRestart) {
    TempDir dir;
    Broker broker(dir);
    broker.stop();
    auto config = [&](const char* hours) {
        return "mode: sim\nsampling:\n  period_s: 0.05\nlogging:\n  directory: " +
               (dir / "log").string() + "\nmqtt:\n  port: " + std::to_string(broker.port()) +
               "\n  client_id: spool\n  topic_prefix: d\n  retry_min_s: 0.05\n"
               "  retry_max_s: 0.1\n  queue_hours: " +
               hours + "\n";
    };
    // 0.001 h at 0.05 s: 72 messages a sensor, 216 for three.
    const long bound = 216;
    double killed_at = 0;
    {
        Monitor mon(dir, config("0.001"));
        ASSERT_TRUE(mon.ready) << mon.proc->out();
        ASSERT_TRUE(wait_until(
            [&] {
                auto st = nlohmann::json::parse(http_get(8000, "/status").body, nullptr, false);
                return st.is_object() && st["publisher"]["dropped"].get<long>() >= 30;
            },
            30s));
        ASSERT_TRUE(wait_until(
            [&] { return mon.proc->out().find("the queue is full") != std::string::npos; }, 5s))
            << mon.proc->out();
        killed_at = now_epoch();
        mon.proc->signal(SIGKILL);
        mon.proc->wait(10s);
    }
    ASSERT_TRUE(fs::exists(dir / "log" / "mqtt.outbox"));

    broker.start();
    Subscriber sub(broker.port(), "d/#");
    ASSERT_TRUE(sub.wait_subscribed(10s));
    Monitor mon(dir, config("1"));
    ASSERT_TRUE(mon.ready) << mon.proc->out();
    std::size_t restored = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string out = mon.proc->out();
            const auto at = out.find(" messages queued before the restart go out first");
            if (at == std::string::npos) return false;
            restored = std::stoul(out.substr(out.rfind(' ', at - 1) + 1));
            return true;
        },
        10s))
        << mon.proc->out();
    // Within the bound, and at most a round of hand-overs behind it.
    EXPECT_LE(restored, static_cast<std::size_t>(bound));
    EXPECT_GE(restored, static_cast<std::size_t>(bound) / 2);
    auto old_readings = [&] {
        std::vector<std::pair<std::string, double>> v;
        for (const auto& m : sub.messages()) {
            if (!m.topic.ends_with("/reading")) continue;
            const auto j = nlohmann::json::parse(m.payload);
            if (j["t"].get<double>() < killed_at) v.emplace_back(m.topic, j["t"].get<double>());
        }
        return v;
    };
    ASSERT_TRUE(wait_until([&] { return old_readings().size() >= restored; }, 20s))
        << old_readings().size() << " of " << restored;
    const auto old = old_readings();
    EXPECT_EQ(old.size(), restored);
    std::printf("restored after the kill: %zu of a bound of %ld\n", restored, bound);
    std::map<std::string, double> last;
    for (const auto& [topic, t] : old) {
        EXPECT_GT(t, last[topic]) << topic << ": out of order or twice";
        last[topic] = t;
    }
    // The restored ones came before any of this run's.
    bool fresh_seen = false;
    for (const auto& m : sub.messages()) {
        if (!m.topic.ends_with("/reading")) continue;
        const bool fresh = nlohmann::json::parse(m.payload)["t"].get<double>() >= killed_at;
        EXPECT_FALSE(fresh_seen && !fresh) << "a restored message after a new one";
        fresh_seen = fresh_seen || fresh;
    }
}

}  // namespace
}  // namespace k418::test
