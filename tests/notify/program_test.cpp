// The delivered program keeps its outbox across a kill -9: notifications
// queued while the mail server is down are sent by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "fake_sensor.hpp"
#include "servers.hpp"
#include "support/support.hpp"

namespace k418::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(NotifyProgram, KilledWithQueuedNotificationsSendsThemAfterRestart) {
    TempDir dir;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    FakeSensor sensor(io, [](int) -> std::optional<Reply> { return Reply{"$0.3041,0,20,S\r\n"}; });
    std::thread sensor_thread([&] { io.run(); });
    struct Join {
        std::function<void()> fn;
        ~Join() { fn(); }
    } join{[&] {
        asio::post(io, [&] { sensor.shut(); });
        work.reset();
        io.stop();
        sensor_thread.join();
    }};

    SmtpServer smtp(dir / "smtp");
    smtp.stop();  // down while the alarms rise
    const std::string config =
        "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
        "      mode: raw_tcp\n      sensors:\n        - name: quai_nord\n          address: '" +
        sensor.address() +
        "'\n          format: SIM\n"
        "          reference: {x: 0, y: 0, at: '2026-01-01T00:00:00+00:00'}\n"
        "          alarms:\n            dx: {alert: 0.1, alarm: 0.25}\n"
        "            resultant: {alert: 0.1, alarm: 0.25}\n"
        "  sim: {}\nlogging: {directory: log}\n"
        "notify:\n  site: quai\n  retry_first_s: 0.05\n  retry_max_s: 0.2\n"
        "  email:\n    server: 'smtp://127.0.0.1:" +
        std::to_string(smtp.port()) + "'\n    from: m@site.test\n    to: [a@site.test]\n";
    auto notify_status = [] {
        auto j = Json::parse(http_get(8000, "/status").body, nullptr, false);
        return j.is_object() ? j["notify"] : Json();
    };
    {
        Monitor mon(dir, config);
        ASSERT_TRUE(mon.ready) << mon.proc->out() << mon.proc->err();
        ASSERT_TRUE(wait_until([&] { return notify_status()["queued"] == 2; }, 30s))
            << notify_status().dump();
        mon.proc->signal(SIGKILL);
        mon.proc->wait(10s);
    }
    smtp.start();
    Monitor again(dir, config);
    ASSERT_TRUE(again.ready) << again.proc->out() << again.proc->err();
    ASSERT_TRUE(wait_until([&] { return smtp.messages().size() >= 2; }, 30s));
    ASSERT_TRUE(wait_until([&] { return notify_status()["queued"] == 0; }, 30s));
    // Exactly the two of before the kill: the levels came back from nothing
    // after the restart, so the new start may add its own changes after them.
    const Json mails = smtp.messages();
    std::set<std::string> subjects, ids;
    for (std::size_t i = 0; i < 2; ++i) {
        subjects.insert(mails[i]["subject"].get<std::string>());
        ids.insert(mails[i]["message_id"].get<std::string>());
    }
    EXPECT_EQ(subjects,
              (std::set<std::string>{"[K418 quai] ALARME quai_nord |ΔX| 0.3041° ≥ 0.2500°",
                                     "[K418 quai] ALARME quai_nord résultante 0.3041° ≥ 0.2500°"}));
    EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace k418::test
