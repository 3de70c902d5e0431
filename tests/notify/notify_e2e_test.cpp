// Alarm changes to people, end to end: the back end in this process polls a
// fake sensor whose X the test drives, and sends to Debian's aiosmtpd and to
// a webhook receiver that fails its first requests, both started here.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "fake_sensor.hpp"
#include "ground/timeutil.hpp"
#include "notify/notifier.hpp"
#include "servers.hpp"
#include "state/runtime.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Stands in for an inclinometer whose first reply field the test sets through x. The constructor
// starts a private thread on io, so members are declared in the order they depend on one another:
// io first, then the work guard, x and the sensor, and the thread last, when all it touches
// already exists.
struct DrivenSensor {
    DrivenSensor()
        : work(asio::make_work_guard(io)),
          sensor(io,
                 [this](int) -> std::optional<test::Reply> {
                     // Runs on the sensor's thread at each request and reads x afresh.
                     // std::to_string writes six decimals, so x = 0.3041 answers
                     // "$0.304100,0,20,S"; the other fields stay fixed and only dx can move.
                     return test::Reply{"$" + std::to_string(x.load()) + ",0,20,S\r\n"};
                 }),
          thread([this] { io.run(); }) {}
    // The join has to finish before the members are destroyed: the thread still uses io and
    // sensor, and destroying a joinable std::thread ends the process.
    ~DrivenSensor() {
        asio::post(io, [this] { sensor.shut(); });
        work.reset();
        io.stop();
        thread.join();
    }
    asio::io_context io;
    // Keeps io.run() from returning whenever no handler is pending; without it the thread could
    // end before the first request.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // Written by the test's thread and read by the sensor's, hence atomic.
    std::atomic<double> x{0.0};
    test::FakeSensor sensor;
    std::thread thread;
};

// Holds everything one test needs: the driven sensor, both receivers, the config file and the back
// end. Each test calls start() itself, because the number of webhook refusals differs from test to
// test; until then smtp, hook and backend are null and port is 0.
struct NotifyE2E : ::testing::Test {
    // webhook_fails is how many requests the receiver refuses before it accepts. The order
    // matters: both receivers must run first because their ports go into the config, and the back
    // end comes last because it reads that config.
    void start(int webhook_fails) {
        // These durations are shared by the whole process, so TearDown() puts the defaults back
        // for the next test.
        durations().read_limit_floor_s = 0.1;
        durations().reconnect_pause_s = 0.1;
        smtp = std::make_unique<test::SmtpServer>(dir / "smtp");
        hook = std::make_unique<test::WebhookReceiver>(dir.path, webhook_fails);
        cfg = dir / "config.yaml";
        // Sampling every 0.1 s and retries between 0.05 s and 0.2 s let several failures and a
        // recovery fit in a few seconds. The password, the key in the webhook's URL and the bearer
        // value are distinctive strings, so that the tests below can search answers and logs for
        // them.
        test::write_text(
            cfg,
            "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
            "      mode: raw_tcp\n      sensors:\n"
            "        - name: quai_nord\n          address: '" +
                fake.sensor.address() +
                "'\n          format: SIM\n"
                "          reference: {x: 0, y: 0, at: '2026-01-01T00:00:00+00:00'}\n"
                "          alarms:\n"
                "            dx: {alert: 0.1, alarm: 0.25, hysteresis: 0.05}\n"
                "  sim: {}\nlogging: {directory: '" +
                (dir / "log").string() +
                "'}\n"
                "notify:\n  site: quai\n  page_url: 'http://poste:8000/'\n"
                "  retry_first_s: 0.05\n  retry_max_s: 0.2\n"
                "  email:\n    server: 'smtp://127.0.0.1:" +
                std::to_string(smtp->port()) +
                "'\n    from: moniteur@site.test\n    to: [astreinte@site.test]\n"
                "    username: ''\n    password: 'mot-de-passe-secret'\n"
                "  webhooks:\n    - url: 'http://127.0.0.1:" +
                std::to_string(hook->port()) +
                "/hook?key=cle-secrete'\n      headers: {Authorization: 'Bearer jeton-secret'}\n");
        backend = std::make_unique<test::InProcessBackend>(cfg);
        ASSERT_NE(backend->port(), 0);
        port = backend->port();
    }
    // The back end goes first, while the sensor and both receivers still run and before the shared
    // durations change under it.
    void TearDown() override {
        backend.reset();
        durations() = Durations{};
    }
    Json get(const std::string& target) {
        auto r = test::http_get(port, target);
        EXPECT_EQ(r.status, 200) << target << r.body;
        // With exceptions off, a body that is not JSON gives a discarded value instead of
        // throwing; a status other than 200 is recorded but does not stop the test.
        return Json::parse(r.body, nullptr, false);
    }
    // The subjects received so far, in order.
    std::vector<std::string> subjects() {
        std::vector<std::string> v;
        // messages() reads the whole maildir again on each call, so the list is a fresh snapshot
        // and callers poll it with wait_until.
        for (const auto& m : smtp->messages()) v.push_back(m["subject"]);
        return v;
    }
    // The receiver logs refused requests too. Keeping only status 200 counts deliveries rather
    // than attempts: three refusals and two deliveries make five requests but two entries here.
    nlohmann::json delivered_hooks() {
        nlohmann::json ok = nlohmann::json::array();
        for (const auto& r : hook->requests())
            if (r["status"] == 200) ok.push_back(r);
        return ok;
    }
    bool alarm_level(const std::string& level) {
        Json a = get("/alarms");
        // Accepts a bare array as well as an object with an "alarms" member. The conditional
        // yields a temporary, whose life the const reference extends to the end of the function.
        const Json& list = a.is_array() ? a : a.value("alarms", Json::array());
        for (const auto& e : list)
            if (e.value("quantity", "") == "dx" && e.value("level", "") == level) return true;
        // Normal may show as an explicit dx entry or as no entries at all, so an empty list counts
        // as normal and as no other level. A list that holds only other quantities gives false for
        // each level.
        return level == "normal" && list.empty();
    }

    // Declared first so that it is destroyed last, after the back end and the servers that keep
    // files in it.
    test::TempDir dir;
    DrivenSensor fake;
    std::unique_ptr<test::SmtpServer> smtp;
    std::unique_ptr<test::WebhookReceiver> hook;
    fs::path cfg;
    std::unique_ptr<test::InProcessBackend> backend;
    unsigned short port = 0;
};

TEST_F(NotifyE2E, OneMessagePerChangeAndAWebhookDeliveredOnceAfterFailures) {
    // Three refusals make the fourth request the first one accepted.
    start(3);
    // Jumps past both thresholds (0.1 and 0.25) in one step. A single message is expected, for the
    // alarm, with no alert before it.
    fake.x = 0.3041;
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 1; }, 30s));
    // The acknowledgement is not among the default events; the return is.
    auto ack = test::http_request(port, "POST", "/alarms/quai_nord/dx/ack", "{}");
    ASSERT_EQ(ack.status, 200) << ack.body;
    // Under both thresholds by more than the 0.05 of hysteresis, so dx goes straight back to
    // normal.
    fake.x = 0.0;
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 2; }, 30s));
    // Waited for apart from the mail: the webhook is still retrying while the e-mail channel may
    // be done.
    ASSERT_TRUE(test::wait_until([&] { return delivered_hooks().size() == 2; }, 30s));

    const nlohmann::json mails = smtp->messages();
    EXPECT_EQ(subjects(),
              (std::vector<std::string>{"[K418 quai] ALARME quai_nord |ΔX| 0.3041° ≥ 0.2500°",
                                        "[K418 quai] RETOUR À LA NORMALE quai_nord |ΔX| 0.0000°"}));
    const std::string body = mails[0]["body"];
    // The reference line comes from the config's x: 0 and y: 0, printed with four decimals like
    // the value and the threshold.
    for (const char* part :
         {"Valeur : 0.3041°", "Seuil : 0.2500°", "Depuis : ", "Référence : X 0.0000°, Y 0.0000°",
          "Dernières lectures :", "Page : http://poste:8000/"})
        EXPECT_NE(body.find(part), std::string::npos) << part << " in\n" << body;
    EXPECT_NE(std::string(mails[0]["message_id"]).find("@k418monitor.invalid>"), std::string::npos);

    // Three refusals, then one delivery, all with the same key; the second
    // change waited behind the first (order per channel).
    const nlohmann::json reqs = hook->requests();
    // Requests 0 to 2 are the refusals, 3 delivers the alarm and 4 delivers the return to normal.
    // The count must be checked before the indexes below are used.
    ASSERT_GE(reqs.size(), 5u);
    // A retry carries the key of its first attempt, which is what lets a receiver recognise a
    // repeat.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reqs[i]["key"], reqs[0]["key"]) << i;
    EXPECT_EQ(reqs[3]["status"], 200);
    EXPECT_EQ(reqs[0]["body"]["level"], "alarm");
    EXPECT_EQ(reqs[0]["body"]["id"], reqs[0]["key"]);
    EXPECT_EQ(reqs[0]["body"]["site"], "quai");
    EXPECT_EQ(reqs[0]["auth"], "Bearer jeton-secret");
    EXPECT_EQ(reqs[0]["type"], "application/json");
    EXPECT_EQ(reqs[4]["body"]["level"], "normal");
    const nlohmann::json hooks = delivered_hooks();
    // Two changes, two keys: the key belongs to the notification, not to the channel.
    EXPECT_NE(hooks[0]["key"], hooks[1]["key"]);

    Json list = get("/notifications");
    // Stays null when no entry matches, which the is_object() assertion then reports with the
    // whole list.
    Json first_hook;
    for (const auto& n : list["notifications"])
        if (n["channel"] == "webhook:0" && n["id"] == reqs[0]["key"]) first_hook = n;
    ASSERT_TRUE(first_hook.is_object()) << list.dump();
    EXPECT_EQ(first_hook["state"], "sent");
    // Three refusals plus the delivery.
    EXPECT_EQ(first_hook["attempts"], 4);
    Json st = get("/status")["notify"];
    EXPECT_EQ(st["enabled"], true);
    EXPECT_EQ(st["queued"], 0);
    EXPECT_EQ(st["failed"], 0);
    EXPECT_TRUE(st["last_sent_ts"].is_number());
    // A later success does not erase last_error: nothing is queued or failed any more, yet the
    // last refusal can still be read.
    EXPECT_NE(std::string(st["last_error"]).find("HTTP 503"), std::string::npos) << st.dump();
}

TEST_F(NotifyE2E, ChangesDuringAnOutageArriveInOrderAfterIt) {
    start(0);
    // stop() keeps the port and the maildir, so the later start() comes back at the address the
    // config already names.
    smtp->stop();
    // 0.15 gives alert, 0.3041 alarm and 0.0 normal. Each level is awaited before x moves on;
    // otherwise a value could come and go between two polls and its change would never happen.
    for (double x : {0.15, 0.3041, 0.0}) {
        fake.x = x;
        ASSERT_TRUE(test::wait_until(
            [&] { return alarm_level(x >= 0.25  ? "alarm"
                                     : x >= 0.1 ? "alert"
                                                : "normal"); }, 30s));
    }
    // The webhook accepts from its first request here, so the three left in the queue are the
    // e-mails.
    ASSERT_TRUE(test::wait_until([&] { return get("/status")["notify"]["queued"] == 3 + 0; }, 30s))
        << get("/status")["notify"].dump();
    // Back-off is visible in the attempts, and the channel's failure in /status.
    ASSERT_TRUE(test::wait_until(
        [&] {
            // The list gets a name because looping over get(...)["notifications"] directly would
            // leave the loop with a reference into a temporary already destroyed.
            const Json list = get("/notifications");
            // Two attempts prove at least one retry, not just a first failure.
            for (const auto& n : list["notifications"])
                if (n["channel"] == "email" && n["attempts"].get<int>() >= 2) return true;
            return false;
        },
        30s))
        << get("/notifications").dump();
    EXPECT_TRUE(get("/status")["notify"]["failing_since"].is_number());
    smtp->start();
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 3; }, 30s));
    const auto s = subjects();
    // Each message keeps the value and threshold of its own change, although x was back at 0.0
    // long before any of them could be sent.
    EXPECT_NE(s[0].find("ALERTE quai_nord |ΔX| 0.1500° ≥ 0.1000°"), std::string::npos) << s[0];
    EXPECT_NE(s[1].find("ALARME quai_nord |ΔX| 0.3041° ≥ 0.2500°"), std::string::npos) << s[1];
    EXPECT_NE(s[2].find("RETOUR À LA NORMALE"), std::string::npos) << s[2];
}

TEST_F(NotifyE2E, TestMessageAnswersPerChannelAndSecretsStayHidden) {
    // One refusal is enough to make the two channels answer differently to the same test message.
    start(1);
    auto r = test::http_request(port, "POST", "/notifications/test", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = Json::parse(r.body);
    // The overall result is false as soon as one channel fails, even though the e-mail went out.
    EXPECT_EQ(j["ok"], false);  // the receiver refuses its first request
    ASSERT_EQ(j["channels"].size(), 2u);
    for (const auto& c : j["channels"]) {
        if (c["channel"] == "email") {
            EXPECT_EQ(c["ok"], true) << c.dump();
        } else {
            EXPECT_EQ(c["error"], "HTTP 503") << c.dump();
        }
    }
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 1; }, 10s));
    EXPECT_EQ(subjects()[0], "[K418 quai] Message de test");
    // The receiver has used up its single refusal, so the same request now succeeds on both
    // channels.
    auto again = test::http_request(port, "POST", "/notifications/test", "{}");
    EXPECT_EQ(Json::parse(again.body)["ok"], true) << again.body;

    const Json list = get("/notifications");
    // Channel 1 is the webhook. Its address is shown without the query, which is where the key
    // stands.
    EXPECT_EQ(list["channels"][1]["url"],
              "http://127.0.0.1:" + std::to_string(hook->port()) + "/hook");
    // Gathers what the back end shows to others, HTTP answers and log files, into one string to
    // search for the secrets.
    std::string shown = list.dump() + test::http_get(port, "/status").body +
                        test::http_get(port, "/debug/config").body +
                        test::http_get(port, "/config/current").body;
    // Matching ".log" anywhere in the name also takes names with something after it. webhook.log
    // is left out because the receiver writes there the authorization header it was sent, and
    // config.yaml is not a log: it has to hold the secrets.
    for (const auto& f : fs::recursive_directory_iterator(dir.path))
        if (f.is_regular_file() && f.path().filename().string().find(".log") != std::string::npos &&
            f.path().filename() != "webhook.log")
            shown += test::read_text(f.path());
    for (const char* secret : {"mot-de-passe-secret", "cle-secrete", "jeton-secret"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
}

// The settings panel's route: the password never leaves, an empty one keeps
// it, a refused value or a hand edit changes nothing, and the new settings
// are in force at once, the sender that replaced the first one delivering.
TEST_F(NotifyE2E, SettingsKeepThePasswordWriteOnlyAndTakeEffect) {
    start(0);
    const std::string secret = "mot-de-passe-secret";
    Json view = get("/notifications/settings");
    // The view says only that a password exists; headers are likewise listed by name, without
    // their values.
    EXPECT_EQ(view["email"]["password"], "set");
    EXPECT_EQ(view["email"]["to"], Json::array({"astreinte@site.test"}));
    EXPECT_EQ(view["webhooks"][0]["url"],
              "http://127.0.0.1:" + std::to_string(hook->port()) + "/hook");
    EXPECT_EQ(view["webhooks"][0]["headers"], Json::array({"Authorization"}));
    // The config does not set this value, so this is the default.
    EXPECT_EQ(view["remind_unacknowledged_min"], 60);
    // The exact text of the file, to show that the refused requests below write nothing.
    const std::string before = test::read_text(cfg);

    // Each body is paired with a fragment its error must contain, so a refusal for some other
    // reason fails the test. Webhooks are an unknown key on this route: they can be seen here but
    // not changed.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"remind_unacknowledged_min": -1})", "notify.remind_unacknowledged_min"},
        {R"({"events": ["alarm", "loud"]})", "inconnu : loud"},
        {R"({"email": {"server": "http://x"}})", "notify.email.server"},
        {R"({"webhooks": []})", "clé inconnue : webhooks"},
        {R"({"email": {"to": []}})", "notify.email.to"},
    };
    for (const auto& [body, why] : refused) {
        auto r = test::http_request(port, "POST", "/notifications/settings", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(r.body.find(why), std::string::npos) << body << " gave " << r.body;
    }
    EXPECT_EQ(test::read_text(cfg), before);

    auto r = test::http_request(port, "POST", "/notifications/settings",
                                R"({"email": {"to": ["bureau@site.test"], "password": "",
                                    "subject_prefix": "Quai"}, "remind_unacknowledged_min": 0})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(secret), std::string::npos);
    const Json after = Json::parse(r.body);
    EXPECT_EQ(after["email"]["password"], "set");
    EXPECT_EQ(after["remind_unacknowledged_min"], 0);
    const std::string file = test::read_text(cfg);
    EXPECT_NE(file.find(secret), std::string::npos);  // kept in the file, and only there
    EXPECT_NE(file.find("bureau@site.test"), std::string::npos);
    // The running sender already has the new recipient, without a restart.
    EXPECT_EQ(get("/notifications")["channels"][0]["to"], Json::array({"bureau@site.test"}));
    fake.x = 0.3041;
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 1; }, 30s));
    // The prefix given in the request replaces the default "K418 quai" as a whole.
    EXPECT_EQ(subjects()[0], "[Quai] ALARME quai_nord |ΔX| 0.3041° ≥ 0.2500°");
    EXPECT_EQ(smtp->messages()[0]["to"], "bureau@site.test");

    // A hand edit of the file is never overwritten.
    test::write_text(cfg, file + "# à la main\n");
    // The added line is only a YAML comment, so the settings mean the same, yet the text is no
    // longer what the back end knows. The answer is 409 rather than 400: the request is valid, the
    // file is in conflict.
    auto hand = test::http_request(port, "POST", "/notifications/settings", R"({"site": "x"})");
    EXPECT_EQ(hand.status, 409) << hand.body;
    EXPECT_EQ(test::read_text(cfg), file + "# à la main\n");
}

// The clock is the tests': ticks an hour ahead stand for the reminder's
// period, half a minute for the recording's bound.
TEST_F(NotifyE2E, RemindersUntilAcknowledgedAndTheRecordingHeldUpThenResumed) {
    start(0);
    // Runs the notifier's periodic check on the back end's own loop, with a time ahead_s seconds
    // after the present, so that an hour passes without waiting.
    auto tick = [&](double ahead_s) {
        backend->on_loop(
            [&](Runtime& rt) { notify::notifier_of(rt)->tick(now_epoch() + ahead_s); });
    };
    fake.x = 0.3041;
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 1; }, 30s));
    // The reminder period is the default 60 minutes: 59 is too early, 61 sends one, and the second
    // call at 61 finds almost no time gone since that reminder.
    tick(59 * 60);  // not yet
    tick(61 * 60);
    tick(61 * 60);  // told just now: not again
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 2; }, 30s));
    EXPECT_EQ(subjects()[1], "[K418 quai] RAPPEL ALARME quai_nord |ΔX| 0.3041° ≥ 0.2500°");
    const std::string reminder = smtp->messages()[1]["body"];
    EXPECT_NE(reminder.find("Rappel : toujours non acquittée."), std::string::npos) << reminder;
    ASSERT_EQ(test::http_request(port, "POST", "/alarms/quai_nord/dx/ack", "{}").status, 200);
    // Nothing is checked here directly. A reminder sent by mistake would take third place among
    // the subjects, where the blocked recording is expected below.
    tick(3 * 3600);  // acknowledged: no reminder

    // Another program takes the CSV's lock until the test lets it go.
    const fs::path csv = dir / "log" / "data_inclinos_real.csv";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(csv); }, 30s));
    // flock runs the shell command only once it holds the exclusive lock, so the file "locked"
    // proves the lock is taken. The loop ends when "release" appears, and the lock goes with the
    // process.
    test::Process holder(
        "/usr/bin/flock",
        {"-x", csv.string(), "-c", "touch locked; while [ ! -e release ]; do sleep 0.05; done"},
        dir.path);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir / "locked"); }, 10s));
    // The tick below can report a blocked recording only after the back end has met the lock
    // itself.
    ASSERT_TRUE(
        test::wait_until([&] { return get("/status")["recording"]["held_up"] == true; }, 30s));
    tick(0);  // held up, but not for long yet
    // One second beyond the bound is enough for the message.
    tick(notify::Notifier::kHeldUpBound_s + 1);
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 3; }, 30s));
    test::write_text(dir / "release", "");
    // Wait for the recording to resume before the next tick, which would otherwise still find it
    // blocked and send nothing new.
    ASSERT_TRUE(
        test::wait_until([&] { return get("/status")["recording"]["held_up"] == false; }, 30s));
    tick(0);
    ASSERT_TRUE(test::wait_until([&] { return subjects().size() == 4; }, 30s));
    const auto s = subjects();
    // The reason in the subject is the recorder's own error text, path included.
    EXPECT_EQ(s[2], "[K418 quai] ENREGISTREMENT BLOQUÉ : file locked by another program: '" +
                        csv.string() + "'");
    EXPECT_EQ(s[3], "[K418 quai] ENREGISTREMENT REPRIS");
    const std::string held = smtp->messages()[2]["body"];
    for (const char* part : {"Raison : file locked", "Lignes en attente : ", "Depuis : "})
        EXPECT_NE(held.find(part), std::string::npos) << part << " in\n" << held;

    // In order: the alarm, its reminder, the blocked recording and its return. The acknowledgement
    // is not among them.
    ASSERT_TRUE(test::wait_until([&] { return delivered_hooks().size() == 4; }, 30s));
    const nlohmann::json hooks = delivered_hooks();
    EXPECT_EQ(hooks[1]["body"]["reminder"], true);
    EXPECT_EQ(hooks[1]["body"]["level"], "alarm");
    EXPECT_EQ(hooks[2]["body"]["kind"], "recording_held_up");
    EXPECT_TRUE(hooks[2]["body"]["held_up_since_ts"].is_number());
    EXPECT_EQ(hooks[3]["body"]["kind"], "recording_resumed");
}

}  // namespace
}  // namespace k418

namespace k418 {
namespace {

// STARTTLS and AUTH against aiosmtpd with a test certificate: the right
// password delivers, a wrong one and a server without STARTTLS while it is
// required give a clear error on /status, and the notification stays queued.
TEST(NotifyTls, StartTlsAuthAndTheirRefusals) {
    test::TempDir dir;
    // Accepts only this user and password; its certificate is the ca_file of each case below.
    test::TlsSmtpServer tls(dir / "tls", "moniteur", "bon-mot");
    test::SmtpServer plain(dir / "plain");
    // One configuration to try, with the outcome expected of the test message.
    struct Case {
        const char* name;
        unsigned short port;
        const char* password;
        bool delivered;
        const char* error;  // in the test's answer and /status' last_error
    };
    const Case cases[] = {
        {"STARTTLS and AUTH", tls.port(), "bon-mot", true, ""},
        {"wrong password", tls.port(), "mauvais", false, "Login denied"},
        {"STARTTLS required, not offered", plain.port(), "", false, "SSL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Port and password together differ for each case, so each gets a config file of its own.
        const fs::path cfg =
            dir / (std::string("config-") + std::to_string(c.port) + c.password + ".yaml");
        // Simulation mode needs no sensor; the alarm change is handed to the notifier directly
        // further down.
        test::write_text(cfg,
                         "mode: sim\nsampling: {period_s: 1}\nlogging: {directory: '" +
                             (dir / "log" / c.password).string() +
                             "'}\nnotify:\n  site: quai\n  retry_first_s: 0.05\n"
                             "  email:\n    server: 'smtp://127.0.0.1:" +
                             std::to_string(c.port) + "'\n    starttls: required\n    ca_file: '" +
                             tls.cert().string() + "'\n    username: moniteur\n    password: '" +
                             c.password + "'\n    from: m@site.test\n    to: [a@site.test]\n");
        test::InProcessBackend backend(cfg);
        ASSERT_NE(backend.port(), 0);
        // The TLS server keeps its messages from one case to the next, so a delivery is judged by
        // the count before it and read at that index.
        const std::size_t before = tls.messages().size();
        auto r = test::http_request(backend.port(), "POST", "/notifications/test", "{}");
        ASSERT_EQ(r.status, 200) << r.body;
        const Json j = Json::parse(r.body);
        EXPECT_EQ(j["ok"], c.delivered) << r.body;
        if (!c.delivered) {
            EXPECT_NE(std::string(j["channels"][0]["error"]).find(c.error), std::string::npos)
                << r.body;
            // An alarm change (handed to the sender as the monitor does) stays
            // queued, and /status names why.
            backend.on_loop([](Runtime& rt) {
                // The notifier is called with the runtime's write lock held, until the lambda
                // returns.
                WriteLock lk(rt.guard);
                rt.notifier->alarm("quai_nord", Json{{"sensor", "quai_nord"},
                                                     {"quantity", "dx"},
                                                     {"level", "alarm"},
                                                     {"value", 0.3},
                                                     {"threshold", 0.25},
                                                     {"acknowledged", false}});
            });
            // Declared outside the wait so that the checks after it use the last status polled.
            Json st;
            ASSERT_TRUE(test::wait_until(
                [&] {
                    st = Json::parse(test::http_get(backend.port(), "/status").body)["notify"];
                    // One, not two: the refused test message was only answered, never queued.
                    return st["queued"] == 1 && st["last_error"].is_string();
                },
                30s))
                << st.dump();
            EXPECT_NE(std::string(st["last_error"]).find(c.error), std::string::npos) << st.dump();
            // An empty string is found at position 0 of any text, so this check has meaning only
            // for a password that is not empty.
            if (*c.password) {
                EXPECT_EQ(std::string(st["last_error"]).find(c.password), std::string::npos);
            }
        } else {
            ASSERT_TRUE(test::wait_until([&] { return tls.messages().size() == before + 1; }, 10s));
            EXPECT_EQ(tls.messages()[before]["subject"], "[K418 quai] Message de test");
        }
    }
}

}  // namespace
}  // namespace k418
