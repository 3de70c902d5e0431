// The outbox file (replay, a torn line, the bound), the section's reader and
// the e-mail's texts, without a network.
#include <gtest/gtest.h>

#include <fstream>

#include "ground/config.hpp"
#include "ground/notify_config.hpp"
#include "notify/message.hpp"
#include "notify/outbox.hpp"
#include "tests/support/support.hpp"

namespace k418::notify {
namespace {

namespace fs = std::filesystem;

// The line end inside the payload matters: the outbox file is read line by line, so a payload
// written as it stands would be cut in two.
Record rec(const std::string& id, const std::string& channel = "email") {
    Record r;
    r.id = id;
    r.channel = channel;
    r.payload = "payload of " + id + "\nwith a line end";
    r.created_ts = 1000;
    return r;
}

// Folds each record into "id:state", so that one comparison checks contents, order and states
// together.
std::vector<std::string> ids(const Outbox& b) {
    std::vector<std::string> v;
    for (const Record& r : b.records()) v.push_back(r.id + ":" + state_name(r.state));
    return v;
}

// Opens the same file three times: to fill it, to read it after a torn append, and to check that
// an append made after the torn line can be read back.
TEST(Outbox, ReopenedKeepsStatesAndSurvivesATornLastLine) {
    test::TempDir dir;
    const fs::path f = dir / "sub" / "outbox";
    {
        Outbox b(f, 100);
        // open(), add() and update() return something that tests true on an error, hence
        // ASSERT_FALSE for success.
        ASSERT_FALSE(b.open());
        ASSERT_FALSE(b.add(rec("a")));
        ASSERT_FALSE(b.add(rec("b")));
        ASSERT_FALSE(b.add(rec("c")));
        // Changing a record through records() touches memory only; update() with its index is what
        // writes the new state to the file.
        b.records()[0].state = State::sent;
        b.records()[1].attempts = 3;
        b.records()[1].last_error = "connexion refusée";
        ASSERT_FALSE(b.update(0));
        ASSERT_FALSE(b.update(1));
    }
    // A kill in the middle of an append leaves half a line.
    { std::ofstream(f, std::ios::app | std::ios::binary) << "{\"add\":\"d\",\"chan"; }
    {
        Outbox b(f, 100);
        ASSERT_FALSE(b.open());
        // The half line for "d" is dropped without making open() fail, and the three whole records
        // keep their order.
        EXPECT_EQ(ids(b), (std::vector<std::string>{"a:sent", "b:queued", "c:queued"}));
        EXPECT_EQ(b.records()[1].attempts, 3);
        EXPECT_EQ(b.records()[1].last_error, "connexion refusée");
        EXPECT_EQ(b.records()[2].payload, "payload of c\nwith a line end");
        ASSERT_FALSE(b.add(rec("e")));  // stands on its own line after the torn one
    }
    Outbox b(f, 100);
    ASSERT_FALSE(b.open());
    EXPECT_EQ(ids(b), (std::vector<std::string>{"a:sent", "b:queued", "c:queued", "e:queued"}));
}

// Works with a bound of three records. Room is made from those that are done, sent or failed
// alike, oldest first; queued ones go only when nothing else is left.
TEST(Outbox, BoundPrunesOldestDoneNeverQueuedUnlessFull) {
    test::TempDir dir;
    Outbox b(dir / "outbox", 3);
    ASSERT_FALSE(b.open());
    ASSERT_FALSE(b.add(rec("q1")));
    ASSERT_FALSE(b.add(rec("s1")));
    ASSERT_FALSE(b.add(rec("s2")));
    b.records()[1].state = State::sent;
    b.records()[2].state = State::failed;
    ASSERT_FALSE(b.update(1));
    ASSERT_FALSE(b.update(2));
    ASSERT_FALSE(b.add(rec("q2")));  // s1, the oldest done, goes
    EXPECT_EQ(ids(b), (std::vector<std::string>{"q1:queued", "s2:failed", "q2:queued"}));
    // s2 goes now: a failed record counts as done, so the older q1, still queued, stays.
    ASSERT_FALSE(b.add(rec("q3")));
    EXPECT_EQ(ids(b), (std::vector<std::string>{"q1:queued", "q2:queued", "q3:queued"}));
    // Nothing but queued records: the oldest gives way, marked failed.
    ASSERT_FALSE(b.add(rec("q4")));
    EXPECT_EQ(ids(b), (std::vector<std::string>{"q2:queued", "q3:queued", "q4:queued"}));
    // Many updates later the file is rewritten, and reads back the same.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(b.update(0));
    // A second outbox on the same file must see what the first holds in memory, after the 200
    // updates as well.
    Outbox again(dir / "outbox", 3);
    ASSERT_FALSE(again.open());
    EXPECT_EQ(ids(again), ids(b));
}

TEST(NotifySettings, ReaderDefaultsAndRefusals) {
    using config::read_notify_settings;
    // Parses a whole config text and returns the reader's result, which carries either settings or
    // an error.
    auto read = [](const std::string& yaml) {
        return read_notify_settings(config::parse_yaml(yaml));
    };
    // No notify section means neither settings nor an error: notifications are simply off.
    EXPECT_FALSE(read("mode: sim\n").settings);
    EXPECT_TRUE(read("mode: sim\n").error.empty());

    auto ok = read(
        "notify:\n  site: quai\n  email: {server: 'smtp://mail:25', from: a@b, to: [c@d, e@f],"
        " starttls: required, password: s3cret}\n"
        "  webhooks:\n    - {url: 'https://u:p@gw/sms?key=K', headers: {Authorization: Bearer "
        "x}}\n");
    ASSERT_TRUE(ok.settings) << ok.error;
    const auto& s = *ok.settings;
    // No prefix is given, so it is built from the site: "quai" makes "K418 quai".
    EXPECT_EQ(s.email->subject_prefix, "K418 quai");
    EXPECT_TRUE(s.email->starttls_required);
    EXPECT_EQ(s.email->to.size(), 2u);
    EXPECT_EQ(s.events, (std::set<std::string>{"alert", "alarm", "no_data", "normal",
                                               "recording_held_up", "recording_resumed"}));
    EXPECT_EQ(s.remind_unacknowledged_min, 60);
    EXPECT_EQ(s.webhooks.at(0).headers.at(0).second, "Bearer x");
    // Both the user and password before the host and the query after the path are removed for
    // display.
    EXPECT_EQ(config::shown_url(s.webhooks[0].url), "https://gw/sms");

    // Each text has one fault and the fragment its error must name. In the headers case YAML's
    // double quotes turn the escapes into a real CR and LF, which would start a second header line
    // in the request.
    const std::pair<const char*, const char*> refused[] = {
        {"notify: [1]\n", "notify : une table"},
        {"notify: {email: {server: 'http://x', from: a, to: [b]}}\n", "notify.email.server"},
        {"notify: {email: {server: 'smtp://x', to: [b]}}\n", "notify.email.from"},
        {"notify: {email: {server: 'smtp://x', from: a}}\n", "notify.email.to"},
        {"notify: {email: {server: 'smtp://x', from: a, to: ['b>']}}\n", "notify.email.to"},
        {"notify: {email: {server: 'smtp://x', from: a, to: [b], starttls: maybe}}\n", "starttls"},
        {"notify: {webhooks: [{url: 'ftp://x'}]}\n", "notify.webhooks[0].url"},
        {"notify: {webhooks: [{url: 'http://x', headers: {'A': \"v\\r\\nX: y\"}}]}\n", "headers.A"},
        {"notify: {events: [alarm, loud]}\n", "inconnu : loud"},
        {"notify: {retry_first_s: 0}\n", "notify.retry_first_s"},
        {"notify: {remind_unacknowledged_min: -1}\n", "notify.remind_unacknowledged_min"},
    };
    for (const auto& [yaml, why] : refused) {
        auto r = read(yaml);
        EXPECT_FALSE(r.settings) << yaml;
        EXPECT_NE(r.error.find(why), std::string::npos) << yaml << " gave: " << r.error;
    }
}

// One Change is reused throughout and only some fields are set each time, so leftovers from
// earlier steps also show which fields a subject ignores.
TEST(NotifyTexts, SubjectNamesSiteSensorQuantityAndLevel) {
    Change c;
    c.sensor = "quai_nord";
    c.quantity = "dx";
    c.value = 0.30412;
    c.threshold = 0.25;
    c.kind = "alarm";
    EXPECT_EQ(subject("K418 quai", c), "[K418 quai] ALARME quai_nord |ΔX| 0.3041° ≥ 0.2500°");
    // The threshold is still 0.25 but does not appear: a return to normal gives the value alone.
    c.kind = "normal";
    c.value = 0.01;
    EXPECT_EQ(subject("K418 quai", c), "[K418 quai] RETOUR À LA NORMALE quai_nord |ΔX| 0.0100°");
    c.quantity = "temperature";
    c.kind = "alert";
    // Temperatures take two decimals, so 41.234 becomes 41.23; angles and rates take four.
    c.value = 41.234;
    c.threshold = 40;
    EXPECT_EQ(subject("p", c), "[p] ALERTE quai_nord température 41.23 °C ≥ 40.00 °C");
    c.quantity = "rate_resultant";
    c.value = 0.0123;
    c.threshold = 0.01;
    EXPECT_EQ(subject("p", c),
              "[p] ALERTE quai_nord vitesse de la résultante 0.0123°/j ≥ 0.0100°/j");
    // The value and threshold of the previous step are still set, yet only the sensor is named.
    c.quantity = "no_data";
    c.kind = "no_data";
    EXPECT_EQ(subject("p", c), "[p] PAS DE DONNÉES quai_nord");
    // A body line that begins with a dot, and a line end inside, keep CRLF lines.
    const std::string m = email_message("a@b", {"c@d"}, "é", ".x\ny", "ID1", 0);
    // "é" is the two UTF-8 bytes C3 A9, which base64 writes as w6k=; a subject outside ASCII has
    // to be encoded this way in a mail header.
    EXPECT_NE(m.find("Subject: =?UTF-8?B?w6k=?=\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Message-ID: <ID1@k418monitor.invalid>\r\n"), std::string::npos);
    // The lone line feed becomes CR LF, and the leading dot is not doubled in the text built here.
    EXPECT_NE(m.find("\r\n\r\n.x\r\ny"), std::string::npos);
}

}  // namespace
}  // namespace k418::notify
