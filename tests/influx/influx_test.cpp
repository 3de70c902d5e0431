// The line protocol's escapes, the section's reader, and the writer against
// a fake server: the 2.x form with its token, retries in order, batches kept
// in the outbox across a restart, a refused batch given up.
#include <gtest/gtest.h>

#include <cmath>

#include "docs_blocks.hpp"
#include "fake_http.hpp"
#include "ground/config.hpp"
#include "influx/line_protocol.hpp"
#include "influx/settings.hpp"
#include "influx/writer.hpp"
#include "notify/outbox.hpp"
#include "support/support.hpp"

namespace k418::influx {
namespace {

using namespace std::chrono_literals;
using test::FakeHttp;
namespace fs = std::filesystem;

// The same character is treated differently by position: an equals sign stays bare in a
// measurement but is escaped in a key, and a field string is quoted, with only its quotes and
// backslashes escaped.
TEST(LineProtocol, EscapesEachPartByItsRules) {
    struct Case {
        const char* part;
        std::string in, want;
    } cases[] = {
        {"measurement", "incl, essai=1", "incl\\,\\ essai=1"},
        {"measurement", "a\"b\\c", "a\"b\\c"},
        {"key", "Mur \"Est\" é\\1, quai=2", "Mur\\ \"Est\"\\ é\\1\\,\\ quai\\=2"},
        {"key", "plain", "plain"},
        {"field", "dit \"non\" \\ fin", "\"dit \\\"non\\\" \\\\ fin\""},
        {"field", "a,b=c d", "\"a,b=c d\""},
    };
    for (const Case& c : cases) {
        const std::string part = c.part;
        const std::string got = part == "measurement" ? escape_measurement(c.in)
                                : part == "key"       ? escape_key(c.in)
                                                      : quote_field(c.in);
        EXPECT_EQ(got, c.want) << part << " of " << c.in;
    }
    // What no escape carries the same way to both server versions.
    for (std::string ok : {"é\\1", "a\\b c"}) EXPECT_FALSE(unwritable(ok)) << ok;
    // Refused are a backslash at the end or before a space, comma or equals sign, where it would
    // run into the escapes, and control characters such as newline and tab. A backslash before an
    // ordinary character passes above.
    for (std::string bad : {"fin\\", "a\\ b", "a\\,b", "a\\=b", "deux\nlignes", "tab\tx"})
        EXPECT_TRUE(unwritable(bad)) << bad;
}

// The tags come out ordered by key, while the fields keep the order given. The empty site and the
// NaN temperature vanish, 1e-7 is written without an exponent and 25.0 without a fraction.
TEST(LineProtocol, LineSortsTagsAndLeavesOutWhatItCannotCarry) {
    EXPECT_EQ(line("m", {{"site", ""}, {"sensor", "a b"}, {"mode", "real"}},
                   {Field::of("x", 0.1), Field::of("temperature", std::nan("")),
                    Field::of("y", 1e-7), Field::of("t", 25.0),
                    Field::of("level", std::string("alert")), Field::of("ack", true)},
                   1767225600123),
              "m,mode=real,sensor=a\\ b x=0.1,y=0.0000001,t=25,level=\"alert\",ack=true "
              "1767225600123");
    // A line needs at least one field, so when the only one is NaN the result is empty rather than
    // a line without fields.
    EXPECT_EQ(line("m", {}, {Field::of("x", std::nan(""))}, 1), "");
}

// Wraps the text as the value of the influx key, so a case can also pass something that is not a
// map, such as [1].
Doc section(const std::string& yaml_like_json) {
    return Doc::parse("{\"influx\": " + yaml_like_json + "}");
}

TEST(InfluxSettings, ReadsBothFormsAndRefusesWhatCannotWork) {
    // The trailing slash of the URL must not double up before /write, and the space in the
    // database name is percent-encoded.
    auto v1 = read_settings(section(R"({"url": "http://db:8086/", "database": "k418 a",
        "username": "u", "password": "p"})"));
    ASSERT_TRUE(v1.settings) << v1.error;
    EXPECT_EQ(write_url(*v1.settings), "http://db:8086/write?db=k418%20a&precision=ms");
    EXPECT_EQ(v1.settings->measurement, "inclinometer");
    EXPECT_EQ(v1.settings->alarm_measurement, "inclinometer_alarm");
    auto v2 = read_settings(section(R"({"url": "https://db/influx", "org": "my org",
        "bucket": "b&1", "token": "t", "batch_size": "200", "interval_s": 0.5})"));
    ASSERT_TRUE(v2.settings) << v2.error;
    EXPECT_EQ(write_url(*v2.settings),
              "https://db/influx/api/v2/write?org=my%20org&bucket=b%261&precision=ms");
    // The batch size was given as the string "200" and still reads as a number.
    EXPECT_EQ(v2.settings->batch_size, 200u);
    // A document without the section gives neither settings nor an error, which lets a caller tell
    // an absent section from a wrong one.
    EXPECT_FALSE(read_settings(Doc::parse("{}")).settings);
    EXPECT_TRUE(read_settings(Doc::parse("{}")).error.empty());

    struct Bad {
        const char* json;
        const char* names;  // the text names the key
    } bad[] = {
        {R"({"database": "d"})", "influx.url"},
        {R"({"url": "ftp://x", "database": "d"})", "influx.url"},
        {R"({"url": "http://x?db=d", "database": "d"})", "influx.url"},
        {R"({"url": "http://x"})", "database"},
        {R"({"url": "http://x", "database": "d", "bucket": "b", "org": "o"})", "database"},
        {R"({"url": "http://x", "bucket": "b"})", "influx.org"},
        {R"({"url": "http://x", "database": "d", "token": "t", "username": "u"})", "token"},
        {R"({"url": "http://x", "database": "d", "site": "fin\\"})", "influx.site"},
        {R"({"url": "http://x", "database": "d", "measurement": ""})", "influx.measurement"},
        {R"({"url": "http://x", "database": "d", "batch_size": 0})", "influx.batch_size"},
        {R"({"url": "http://x", "database": "d", "interval_s": true})", "influx.interval_s"},
        {R"([1])", "influx"},
    };
    // Each row must fail with a text that names the key at fault. Among them are no destination at
    // all, both destinations at once, a bucket without its org, and a token together with a
    // username.
    for (const Bad& b : bad) {
        const SettingsRead r = read_settings(section(b.json));
        EXPECT_FALSE(r.settings) << b.json;
        EXPECT_NE(r.error.find(b.names), std::string::npos) << b.json << " -> " << r.error;
    }
}

TEST(InfluxSettings, DocsConfigurationsRead) {
    const auto blocks = test::influx_doc_blocks();
    // The count is fixed, so adding or removing a documented configuration fails here until the
    // test follows. The order matters too: the first block must be the 1.x form and the second the
    // 2.x form.
    ASSERT_EQ(blocks.size(), 2u);
    for (const std::string& b : blocks) {
        const SettingsRead r = read_settings(config::parse_yaml(b));
        EXPECT_TRUE(r.settings) << r.error << "\n" << b;
    }
    EXPECT_FALSE(read_settings(config::parse_yaml(blocks[0])).settings->v2());
    EXPECT_TRUE(read_settings(config::parse_yaml(blocks[1])).settings->v2());
}

// Settings for a local server in the 1.x form, with delays short enough for a test: batches of two
// lines, a 50 ms interval and retries 20 to 50 ms apart. The site holds a space and quotes, so tag
// escaping is checked through the whole writer.
Settings local(unsigned short port) {
    Settings s;
    s.url = "http://127.0.0.1:" + std::to_string(port);
    s.database = "k418";
    s.site = "Mur \"Est\"";
    s.batch_size = 2;
    s.interval_s = 0.05;
    s.retry_first_s = 0.02;
    s.retry_max_s = 0.05;
    return s;
}

// The script refuses the first request with 503 and accepts the rest, so three requests are
// expected: the full batch twice, then the alarm's batch. The io context is never run here;
// sending does not depend on it.
TEST(InfluxWriter, V2FormCarriesTokenAndRetriesBatchesInOrder) {
    test::TempDir dir;
    asio::io_context io;
    Runtime rt(io.get_executor());
    rt.mode = "real";
    FakeHttp server({503, 204});
    Settings s = local(server.port());
    // The helper filled in a database, which the reader refuses beside a bucket, so it is cleared
    // before the 2.x fields are set.
    s.database.clear();
    s.org = "my org";
    s.bucket = "b&1";
    s.token = "s3cr3t";
    Writer w(rt, s, dir / "influx.outbox");
    w.start();
    w.enqueue("m a=1 1");
    w.enqueue("m a=2 2");  // a full batch: sent at once, refused once, sent again
    Doc ev = {{"sensor", "A"},     {"quantity", "dx"},      {"level", "alert"},  {"value", 0.3},
              {"threshold", 0.25}, {"acknowledged", false}, {"since_ts", 1000.5}};
    w.alarm("A", ev);  // the next batch, after the interval
    // The sent count is in lines, not batches or requests: two from the first batch and one for
    // the alarm.
    ASSERT_TRUE(test::wait_until([&] { return w.status().sent == 3; }, 10s));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/v2/write?org=my%20org&bucket=b%261&precision=ms");
        EXPECT_EQ(r.headers.at("authorization"), "Token s3cr3t");
    }
    EXPECT_EQ(seen[0].body, "m a=1 1\nm a=2 2\n");
    // The retry repeats the same body, and the alarm's batch waits until it has gone through.
    EXPECT_EQ(seen[1].body, seen[0].body);
    // Only the start is compared, up to the space before the timestamp, which this test leaves
    // open.
    EXPECT_EQ(seen[2].body.rfind("inclinometer_alarm,mode=real,quantity=dx,sensor=A,"
                                 "site=Mur\\ \"Est\" level=\"alert\",acknowledged=false,"
                                 "value=0.3,threshold=0.25,since_ts=1000.5 ",
                                 0),
              0u)
        << seen[2].body;
    const Status st = w.status();
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.dropped, 0u);
    // The status, then the answer's start.
    EXPECT_EQ(st.last_error, "HTTP 503 : {\"error\":\"scripted failure\"}");
    // The later success cleared the failing state, while last_error keeps the text of the last
    // failure.
    EXPECT_FALSE(st.failing_since);
}

// A first writer fills the outbox while nothing answers, then a second one on the same file sends
// what it finds. Unlike the 503 above, a 400 makes the writer give the batch up and go on to the
// next.
TEST(InfluxWriter, QueuedBatchesOutliveARestartAndARefusedBatchIsDropped) {
    test::TempDir dir;
    asio::io_context io;
    Runtime rt(io.get_executor());
    rt.mode = "real";
    const auto box = dir / "influx.outbox";
    {
        test::ReservedPort down;  // connections refused
        Settings s = local(down.port());
        Writer w(rt, s, box);
        w.start();
        w.reading("Quai 1", 0.5, -0.25, 21.5);
        for (const char* l : {"m a=2 2", "m a=3 3", "m a=4 4"}) w.enqueue(l);
        // One reading and three lines make four lines, which is two batches of two.
        ASSERT_TRUE(test::wait_until([&] { return w.status().batches_queued == 2; }, 10s));
        // The batches can be queued before the first attempt has failed, so the error needs a wait
        // of its own.
        ASSERT_TRUE(test::wait_until([&] { return !w.status().last_error.empty(); }, 10s));
        // libcurl's text for the code, then its own detail.
        const std::string error = w.status().last_error;
        EXPECT_EQ(error.rfind("Couldn't connect to server : Failed to connect to 127.0.0.1 port " +
                                  std::to_string(down.port()),
                              0),
                  0u)
            << error;
        w.stop();
    }
    FakeHttp server({400, 204});
    Settings s = local(server.port());
    s.username = "u";
    s.password = "p";
    Writer w(rt, s, box);
    w.start();
    // Only the second batch counts as sent; the two lines of the first one, answered with 400,
    // show up in dropped below.
    ASSERT_TRUE(test::wait_until([&] { return w.status().sent == 2; }, 10s));
    w.stop();
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);  // the refused batch is not tried again
    EXPECT_EQ(seen[0].target, "/write?db=k418&precision=ms");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Basic dTpw");
    EXPECT_EQ(seen[0].body.rfind("inclinometer,mode=real,sensor=Quai\\ 1,site=Mur\\ \"Est\" "
                                 "x=0.5,y=-0.25,temperature=21.5 ",
                                 0),
              0u)
        << seen[0].body;
    // The reading was queued first and shares its batch with the next line, so the order of
    // queuing survived the restart.
    EXPECT_EQ(seen[0].body.substr(seen[0].body.find('\n') + 1), "m a=2 2\n");
    EXPECT_EQ(seen[1].body, "m a=3 3\nm a=4 4\n");
    const Status st = w.status();
    EXPECT_EQ(st.dropped, 2u);
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.last_error, "HTTP 400 : {\"error\":\"scripted failure\"}");
    // Nothing is left to send at the next start.
    notify::Outbox again(box, 100);
    ASSERT_FALSE(again.open());
    for (const auto& r : again.records()) EXPECT_NE(r.state, notify::State::queued) << r.id;
}

TEST(InfluxWriter, StopKeepsTheLinesNotYetInABatch) {
    test::TempDir dir;
    asio::io_context io;
    Runtime rt(io.get_executor());
    test::ReservedPort down;
    Settings s = local(down.port());
    // With an hour's interval and a batch size of 100, two lines cut no batch by themselves, so
    // whatever reaches the file was put there by stop().
    s.interval_s = 3600;  // no batch would be cut before the stop
    s.batch_size = 100;
    const auto box = dir / "influx.outbox";
    {
        Writer w(rt, s, box);
        w.start();
        w.enqueue("m a=1 1");
        w.enqueue("m a=2 2");
        w.stop();
    }
    notify::Outbox again(box, 100);
    ASSERT_FALSE(again.open());
    // Both lines are in a single record, each ended by a newline, still queued for the next start
    // because the port accepts no connection.
    ASSERT_EQ(again.records().size(), 1u);
    EXPECT_EQ(again.records()[0].state, notify::State::queued);
    EXPECT_EQ(again.records()[0].payload, "m a=1 1\nm a=2 2\n");
}

// Each line is a batch of its own of about 1 MiB, so twelve of them would take some 12 MiB if the
// file kept every sent batch. The bound of 6 MiB holds only if sent batches are removed along the
// way.
TEST(InfluxWriter, SentBatchesDoNotPileUpInTheOutboxFile) {
    test::TempDir dir;
    asio::io_context io;
    Runtime rt(io.get_executor());
    FakeHttp server({204});
    Settings s = local(server.port());
    s.batch_size = 1;
    const auto box = dir / "influx.outbox";
    Writer w(rt, s, box);
    w.start();
    // The line is left open after its space; the loop adds the index as the timestamp, which tells
    // the twelve apart.
    const std::string big = "m s=\"" + std::string(1 << 20, 'a') + "\" ";
    for (int i = 0; i < 12; ++i) w.enqueue(big + std::to_string(i));
    ASSERT_TRUE(test::wait_until([&] { return w.status().sent == 12; }, 30s));
    w.stop();
    ASSERT_EQ(server.seen().size(), 12u);
    // The last request carries index 11, the last line queued.
    EXPECT_EQ(server.seen().back().body, big + "11\n");
    // 12 MiB went through; the file keeps a few of the last ones at most.
    EXPECT_LT(fs::file_size(box), 6u << 20);
}

}  // namespace
}  // namespace k418::influx
