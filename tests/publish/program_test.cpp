// The delivered program with an `mqtt` section: its readings reach the
// broker, and when it dies without a goodbye the broker tells the
// subscribers "offline" (the last will, retained).
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace k418::test
