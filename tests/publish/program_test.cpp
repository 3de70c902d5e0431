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

TEST(PublishProgram, KilledMonitorLeavesOfflineRetained) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.port(), "site/#");
    ASSERT_TRUE(sub.wait_subscribed(10s));
    Monitor mon(dir, "mode: sim\nsampling:\n  period_s: 0.2\nmqtt:\n  port: " +
                         std::to_string(broker.port()) +
                         "\n  client_id: prog\n  topic_prefix: site/p\n");
    ASSERT_TRUE(mon.ready) << mon.proc->out();
    ASSERT_TRUE(wait_until([&] { return sub.count("site/p/sensor1/reading") >= 3; }, 30s));
    auto statuses = [&] {
        std::vector<std::string> v;
        for (const auto& m : sub.messages())
            if (m.topic == "site/p/status") v.push_back(m.payload);
        return v;
    };
    ASSERT_FALSE(statuses().empty());
    EXPECT_EQ(nlohmann::json::parse(statuses().front())["state"], "online");

    mon.proc->signal(SIGKILL);
    ASSERT_TRUE(
        wait_until([&] { return !statuses().empty() && statuses().back() == "offline"; }, 120s))
        << "last status: " << statuses().back();
    Subscriber late(broker.port(), "site/p/status");
    ASSERT_TRUE(wait_until([&] { return late.count("site/p/status") == 1; }, 10s));
    EXPECT_EQ(late.messages()[0].payload, "offline");
    EXPECT_TRUE(late.messages()[0].retained);
}

}  // namespace
}  // namespace k418::test
