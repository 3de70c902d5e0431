// The control routes over HTTP against the real back end: refusals, sensor
// start/stop, the configuration edits and their write-back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ground/config.hpp"
#include "tests/support/support.hpp"
#include "text/sensor_name.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The HTTP status and the parsed reply are kept side by side because refusals, failed writes and
// successes differ in both. The body is a discarded JSON value when the reply is not JSON, so a
// test that may meet one checks is_object() before it indexes.
struct Answer {
    int status;
    Json body;
};

// Parsing runs with exceptions off, so a reply that is not JSON gives a discarded value instead of
// throwing out of the test. Transport error text is not carried over; such a failure has to show
// through the status the caller compares.
Answer post(unsigned short port, const std::string& target, const std::string& body = "") {
    auto r = test::http_request(port, "POST", target, body);
    return {r.status, Json::parse(r.body, nullptr, false)};
}

// EXPECT is used since the ASSERT macros return without a value and do not compile in a function
// that returns Json. A failed request is therefore reported and the caller still goes on, with
// whatever the body parsed to.
Json get_json(unsigned short port, const std::string& target) {
    auto r = test::http_get(port, target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body << r.error;
    return Json::parse(r.body, nullptr, false);
}

// The result points into the status passed in and lives no longer than it. A call on a temporary,
// as in sensor(get_json(...), "s")->at(...), holds because the temporary lasts to the end of the
// full expression; keeping the pointer needs a named status. An absent name gives nullptr, and
// status must hold "sensors", because operator[] on a const Json does not add a missing key.
const Json* sensor(const Json& status, const std::string& name) {
    for (const auto& s : status["sensors"])
        if (s["name"] == name) return &s;
    return nullptr;
}

// The fixture has no SetUp: each test calls start() with the profiles it needs, or builds the back
// end by hand. The folder is declared before the back end, so on destruction the back end goes
// first, while the folder object for its configuration and log still exists.
struct ControlFixture : ::testing::Test {
    // Runtime mode "real" with two internal-generator sensors; "sim" has an
    // empty profile, so a switch to it is refused.
    void start(const std::string& extra_profiles = "  sim: {}\n") {
        cfg = dir / "config.yaml";
        // The extra text lands inside the "profiles" mapping, right after the real profile, so it
        // must start with a two-space indent and end with a newline. The leading comment and the
        // unknown key "note" are there for the write-back tests: the first must vanish, the second
        // must survive. The log goes into the test's own folder.
        test::write_text(cfg,
                         "# comment dropped on write-back\nversion: '1.2'\nmode: real\nprofiles:\n"
                         "  real:\n    sampling: {period_s: 0.5}\n    serial:\n"
                         "      mode: raw_tcp\n      sensors:\n"
                         "        - {name: sensor1, address: 'sim:0', format: SIM, note: kept}\n"
                         "        - {name: sensor2, address: 'sim:0', format: SIM}\n" +
                             extra_profiles + "logging: {directory: '" + (dir / "log").string() +
                             "'}\n");
        backend = std::make_unique<test::InProcessBackend>(cfg);
        // An ASSERT in a helper returns from the helper, not from the test. If the back end has no
        // port, the test body continues with the port it had before, which is 0 on the first
        // start.
        ASSERT_NE(backend->port(), 0);
        port = backend->port();
    }
    // The document is read from disk again on each call, so these two helpers show what was
    // written, while /status and /config/current show what the program holds in memory. Tests
    // compare both sides to see that they agree, or that neither moved.
    Json file() const { return config::parse_yaml(test::read_text(cfg)); }
    Json real_sensors() const { return file()["profiles"]["real"]["serial"]["sensors"]; }

    test::TempDir dir;
    fs::path cfg;
    std::unique_ptr<test::InProcessBackend> backend;
    unsigned short port = 0;
};

// The requests go one after another to a single back end, and the file, mode and period are
// compared once at the end. A request that wrongly took effect makes those last checks fail
// without naming the culprit; the per-request messages name a wrong reply.
TEST_F(ControlFixture, RefusalsChangeNothing) {
    start();
    const std::string before = test::read_text(cfg);
    struct Case {
        std::string target, body;
        int status;
        std::string detail;  // empty: any text
    };
    // Two runs of 200000 brackets form one list nested 200000 deep, sent below as an address. The
    // expected answer is the same 400 as for ["h:1"], so the depth of a value must not change how
    // its wrong kind is reported.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const Case cases[] = {
        {"/mode/SIM", "", 400, "mode must be 'sim' or 'real'"},
        {"/mode/simulation", "", 400, "mode must be 'sim' or 'real'"},
        {"/mode/sim", "", 400, "profil introuvable pour mode=sim"},
        {"/sensor/nope/stop", "", 404, "capteur inconnu: nope"},
        {"/sensor/nope/start", "", 404, "capteur inconnu: nope"},
        {"/sensor/nope/reconnect", "", 404, "capteur inconnu: nope"},
        {"/sensor/Sensor1/stop", "", 404, "capteur inconnu: Sensor1"},
        // The name decoded once: "%2525" is "%25".
        {"/sensor/nope%2525/stop", "", 404, "capteur inconnu: nope%25"},
        {"/config/sampling", "{}", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": null})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": "abc"})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": " "})", 400, "period_s doit être un nombre"},
        // Hex floats are no numbers, at start-up either.
        {"/config/sampling", R"({"period_s": "0x1p3"})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": true})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": [5]})", 400, "period_s doit être un nombre"},
        {"/config/sampling", R"({"period_s": 0})", 400, ""},
        {"/config/sampling", R"({"period_s": -1})", 400, ""},
        {"/config/sampling", R"({"period_s": "inf"})", 400, ""},
        {"/config/sampling", R"({"period_s": "nan"})", 400, ""},
        {"/config/sampling", R"({"period_s": "1e999"})", 400, ""},
        {"/config/sensor", "{}", 400, "name requis"},
        {"/config/sensor", R"({"name": "  ", "address": "h:1"})", 400, "name requis"},
        {"/config/sensor", R"({"name": null})", 400, "name requis"},
        // Documents of the wrong shape: refusals like any other bad input.
        {"/config/sampling", R"({"period_s": {"s": 1}})", 400, "period_s doit être un nombre"},
        {"/config/sensor", R"({"name": "x", "address": ["h:1"]})", 400,
         "address doit être un texte"},
        {"/config/sensor", R"({"name": "x", "format": {"k": 1}})", 400,
         "format doit être un texte"},
        {"/config/sensor", R"({"name": "x", "address": )" + deep + "}", 400,
         "address doit être un texte"},
        {"/sensor/sensor1/reference", R"({"x": "1", "y": 2})", 400,
         "x et y doivent être des nombres finis"},
        {"/sensor/sensor1/reference", R"({"x": [1], "y": {}})", 400,
         "x et y doivent être des nombres finis"},
        {"/sensor/sensor1/reference", R"({"n": "3"})", 400,
         "n doit être un entier supérieur ou égal à 1"},
        {"/sensor/sensor1/reference", R"({"n": [1]})", 400,
         "n doit être un entier supérieur ou égal à 1"},
        {"/sensor/sensor1/reference", R"({"n": 18446744073709551615})", 400,
         "n doit être un entier supérieur ou égal à 1"},
    };
    // Three routes times five bodies add 15 cases. These expect 422, because the body as a whole
    // has the wrong kind, whereas an object with a bad field gets 400 from the table above.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A body of any other kind than an object, on every route that takes one.
    for (const char* target : {"/config/sampling", "/config/sensor", "/sensor/sensor1/reference"})
        for (const char* body : {"[1]", "\"text\"", "5", "null", "true"})
            all.push_back({target, body, 422, "request body must be a JSON object"});
    for (const auto& c : all) {
        Answer a = post(port, c.target, c.body);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body.substr(0, 80);
        // This has to stop the test: indexing a discarded or non-object value by "detail" below
        // would throw. Request bodies are cut to 80 characters in these messages so that the
        // deeply nested one does not flood the output.
        ASSERT_TRUE(a.body.is_object()) << c.target << " " << c.body.substr(0, 80);
        if (!c.detail.empty())
            EXPECT_EQ(a.body["detail"], c.detail) << c.target << " " << c.body.substr(0, 80);
        else
            EXPECT_TRUE(a.body["detail"].is_string()) << c.body;
    }
    EXPECT_EQ(test::read_text(cfg), before);
    EXPECT_EQ(get_json(port, "/mode")["mode"], "real");
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["period_s"], 0.5);
    // The inner pair makes this the object {"period_s": 0.5}. The outer parentheses are needed
    // because braces do not protect a comma from the preprocessor, which would otherwise see three
    // macro arguments.
    EXPECT_EQ(get_json(port, "/config/current")["sampling"], (Json{{"period_s", 0.5}}));
}

// With sampling and serial at the top level there is no profile to look up, so even a switch to
// "sim", the mode in force, is refused. In the profile form that same request is accepted and
// restarts acquisition.
TEST(ControlFlat, EverySwitchIsRefusedInTheFlatForm) {
    test::TempDir dir;
    test::write_text(dir / "config.yaml",
                     "mode: sim\nsampling: {period_s: 1}\nserial:\n  sensors:\n"
                     "    - {name: s, address: 'sim:0', format: SIM}\nlogging: {directory: '" +
                         (dir / "log").string() + "'}\n");
    test::InProcessBackend backend(dir / "config.yaml");
    for (const char* m : {"real", "sim"}) {
        Answer a = post(backend.port(), std::string("/mode/") + m);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], std::string("profil introuvable pour mode=") + m);
    }
    EXPECT_EQ(get_json(backend.port(), "/mode")["mode"], "sim");
}

TEST_F(ControlFixture, SwitchToTheModeInForceRestartsAndTellsThePages) {
    start();
    // Points must exist before the switch. Only then does the empty buffer in the later "init"
    // event show that the restart cleared something, rather than that nothing had been measured
    // yet. The pointer is dereferenced unchecked, since sensor1 is in the file that start() wrote.
    ASSERT_TRUE(test::wait_until(
        [&] { return sensor(get_json(port, "/status"), "sensor1")->at("points") > 0; }, 10s));
    test::SseClient sse(port);
    // Once a point has come through, the start-up events are behind us.
    bool point = false;
    // The loop ends at the first call that yields no event, so the 10 s limit applies to each wait
    // and not to the whole search. The flag tells a point that arrived from a stream that ran dry.
    while (auto e = sse.next(10s))
        if (e->event == "point") {
            point = true;
            break;
        }
    ASSERT_TRUE(point);

    Answer a = post(port, "/mode/real");
    ASSERT_EQ(a.status, 200) << a.body;
    // Comparing the dumped text also fixes the order of the members and the 0.5 notation, which a
    // comparison of single values would miss.
    EXPECT_EQ(a.body.dump(),
              R"({"ok":true,"mode":"real","period_s":0.5,"sensors":["sensor1","sensor2"]})");
    std::optional<test::SseEvent> init;
    // Events queued before the switch, such as further points, may come first and are skipped. The
    // same open connection must receive the "init", since that is how a page already on screen
    // learns of the restart.
    while (auto e = sse.next(10s))
        if (e->event == "init") {
            init = e;
            break;
        }
    ASSERT_TRUE(init);
    Json data = Json::parse(init->data);
    EXPECT_EQ(data["sensors"], (Json{"sensor1", "sensor2"}));
    EXPECT_EQ(data["buffers"]["sensor1"], Json::array());
}

TEST_F(ControlFixture, StoppedSensorRunsAgainAfterAPeriodChange) {
    start();
    // Stopping is a state of the running task and not of the file. The period change further down
    // restarts acquisition from the profile, which is why sensor1 is expected to run again without
    // a start request.
    Answer a = post(port, "/sensor/sensor1/stop");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"running":false})");
    EXPECT_EQ(sensor(get_json(port, "/status"), "sensor1")->at("running"), false);
    EXPECT_EQ(post(port, "/sensor/sensor2/reconnect").body.dump(), R"({"ok":true})");

    // A number given as text is accepted with blanks around it: " 5 " becomes 5.0 in the reply, in
    // /status and in the file. The refusal table holds the counterpart, where a text of blanks
    // alone is no number.
    a = post(port, "/config/sampling", R"({"period_s": " 5 "})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"period_s":5.0})");
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["period_s"], 5.0);
    EXPECT_EQ(sensor(st, "sensor1")->at("running"), true);

    // Written back as a float, keys in their order, the comment gone.
    std::string text = test::read_text(cfg);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    Json doc = file();
    // The kind is checked apart from the value because 5 and 5.0 compare equal in this JSON
    // library; the value check alone would also pass for an integer in the file.
    EXPECT_TRUE(doc["profiles"]["real"]["sampling"]["period_s"].is_number_float());
    EXPECT_EQ(doc["profiles"]["real"]["sampling"]["period_s"], 5.0);
    std::vector<std::string> top;
    // The ordered JSON type keeps keys as they stand in the file, so this list shows that the
    // rewrite did not sort them: "version" stays ahead of "mode", and "logging" stays last.
    for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"version", "mode", "profiles", "logging"}));

    // The period change left sensor1 running, so it is stopped again first; otherwise the start
    // request would not be tried on a stopped sensor.
    EXPECT_EQ(post(port, "/sensor/sensor1/stop").status, 200);
    a = post(port, "/sensor/sensor1/start");
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"running":true})");
}

// The steps build on one another: each expected list contains what the earlier steps added, so
// they cannot be reordered or run alone. Expected lists are compared as text, which pins the order
// of entries and of keys within an entry.
TEST_F(ControlFixture, SensorEntriesAddedAndChanged) {
    start();
    // These fragments carry their own trailing comma so that they can be joined into a list. "ce"
    // has none because it comes last, and the first step cuts the comma off n1, which is last at
    // that point.
    const std::string s1 = R"({"name":"sensor1","address":"sim:0","format":"SIM","note":"kept"},)";
    const std::string s2 = R"({"name":"sensor2","address":"sim:0","format":"SIM"},)";
    const std::string n1 = R"({"name":"new1","address":"127.0.0.1:1","format":"XDR"},)";
    const std::string ce = R"({"name":"Capteur é","address":"[::1]:4002","format":"TCM"})";
    const struct {
        std::string body;
        std::string entries;  // the real profile's sensors after the edit
    } steps[] = {
        // Name, address and format trimmed; the format in any letter case, stored upper case.
        {R"({"name": " new1 ", "address": " 127.0.0.1:1 ", "format": " xdr "})",
         "[" + s1 + s2 + n1.substr(0, n1.size() - 1) + "]"},
        // A bracketed IPv6 literal is a TCP address.
        {R"({"name": "Capteur é", "address": "[::1]:4002", "format": "Tcm"})",
         "[" + s1 + s2 + n1 + ce + "]"},
        // Existing name, empty address and format: the entry stays as it was.
        {R"({"name": "sensor1", "address": "", "format": "  "})", "[" + s1 + s2 + n1 + ce + "]"},
        // Existing name: only what is given changes, other keys are kept.
        {R"({"name": "sensor1", "format": "tcm"})",
         R"([{"name":"sensor1","address":"sim:0","format":"TCM","note":"kept"},)" + s2 + n1 + ce +
             "]"},
    };
    for (const auto& s : steps) {
        Answer a = post(port, "/config/sensor", s.body);
        ASSERT_EQ(a.status, 200) << s.body;
        EXPECT_EQ(a.body.dump(), R"({"ok":true})") << s.body;
        EXPECT_EQ(real_sensors().dump(), s.entries) << s.body;
    }
    EXPECT_NE(test::read_text(cfg).find("Capteur é"), std::string::npos);  // not escaped
    Json rt = get_json(port, "/debug/runtime");
    // The index is in byte order, not file order: the capital C comes before the small letters,
    // and new1 before sensor1. In the file the two new entries stand after sensor2.
    EXPECT_EQ(rt["sensor_index"], (Json{"Capteur é", "new1", "sensor1", "sensor2"}));
    Json st = get_json(port, "/status");
    // The source follows the address and not the format. new1 points at host:port and is read over
    // TCP; sensor1 now has format TCM, yet its address is still sim:0, so it stays on the
    // generator.
    EXPECT_EQ(sensor(st, "new1")->at("source"), "tcp");
    EXPECT_EQ(sensor(st, "sensor1")->at("source"), "generator");
}

// What the sensor route refuses in the real profile, with texts that say
// what is expected; nothing is written or restarted.
TEST_F(ControlFixture, SensorEntryRefusalsStateTheRule) {
    start();
    const std::string before = test::read_text(cfg);
    // The expected texts end with the program's own constant, so the test requires that the rule
    // is quoted in the reply without fixing its wording here.
    const std::string rule = kSensorNameRule;
    // The raw strings use the delimiter j because some bodies contain a closing parenthesis
    // followed by a quote, as in "@SUM(1)", which would end a plain raw string early. In a change
    // to an existing sensor the address or format may be left out; for a new one both are needed,
    // hence the separate texts for an empty address and a missing format.
    const struct {
        std::string body;
        std::string detail;
    } cases[] = {
        {R"j({"name": "n", "address": "192.168.1.50", "format": "XDR"})j",
         "adresse sans port : 192.168.1.50 (attendu hôte:port)"},
        {R"j({"name": "n", "address": "host:", "format": "XDR"})j",
         "adresse sans port : host: (attendu hôte:port)"},
        {R"j({"name": "n", "format": "XDR"})j", "adresse vide (attendu hôte:port)"},
        {R"j({"name": "sensor1", "address": "sim"})j",
         "adresse sans port : sim (attendu hôte:port)"},
        {R"j({"name": "n", "address": "h:1"})j",
         "format requis pour un nouveau capteur (formats : SIM, XDR, TCM)"},
        {R"j({"name": "n", "address": "h:1", "format": "K418"})j",
         "format inconnu : K418 (formats : SIM, XDR, TCM)"},
        {R"j({"name": "sensor1", "format": "sim2"})j",
         "format inconnu : sim2 (formats : SIM, XDR, TCM)"},
        {R"j({"name": "=cmd|'/C calc'!_X", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (commence par « = ») : " + rule},
        {R"j({"name": "=HYPERLINK(\"x\")", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (commence par « = ») : " + rule},
        {R"j({"name": "-2", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (commence par « - ») : " + rule},
        {R"j({"name": "@SUM(1)", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (commence par « @ ») : " + rule},
        {R"j({"name": "+1", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (commence par « + ») : " + rule},
        {R"j({"name": "a,b", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (caractère « , » non permis) : " + rule},
        {R"j({"name": "a\"b", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (caractère « \" » non permis) : " + rule},
        {R"j({"name": "a\nb", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (caractère U+000A non permis) : " + rule},
        {R"j({"name": "a\u0000b", "address": "h:1", "format": "SIM"})j",
         "nom de capteur refusé (caractère U+0000 non permis) : " + rule},
        {R"({"name": ")" + std::string(65, 'x') + R"(", "address": "h:1", "format": "SIM"})",
         "nom de capteur refusé (nom de 65 caractères) : " + rule},
    };
    for (const auto& c : cases) {
        Answer a = post(port, "/config/sensor", c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.body["detail"], c.detail) << c.body;
    }
    EXPECT_EQ(test::read_text(cfg), before);
    // The file check above covers the disk; this one covers memory. No refused name may have
    // reached the running set, which would happen if an entry were added first and checked
    // afterwards.
    EXPECT_EQ(get_json(port, "/debug/runtime")["sensor_index"], (Json{"sensor1", "sensor2"}));

    // Names at the rule's edges, in any script.
    for (const std::string& name : {std::string(64, 'x'), std::string("温度計 1"),
                                    std::string("क्षेत्र-2"), std::string("Capteur_é.3")}) {
        // The 64-character name is the accepted neighbour of the 65-character one refused above.
        // The address h:1 has a port and the format is known, so the name alone decides the
        // result.
        Answer a = post(port, "/config/sensor",
                        R"({"name": ")" + name + R"(", "address": "h:1", "format": "SIM"})");
        EXPECT_EQ(a.status, 200) << name << a.body;
    }
}

TEST_F(ControlFixture, RefusedWriteChangesNothingInMemoryOrOnDisk) {
    // The sim profile is filled in here so that the switch to sim passes the profile check and
    // gets as far as the write. With the default empty profile it would be refused earlier, with a
    // 400, and never reach the .bak step.
    start("  sim:\n    serial: {mode: sim, sensors: [{name: g, address: 'sim:0', format: SIM}]}\n");
    const std::string before = test::read_text(cfg);
    const Json current = get_json(port, "/config/current");
    // Root ignores file modes: a folder where the .bak copy goes cannot be
    // replaced, so every write is refused before the file is touched.
    fs::path bak = cfg;
    bak += ".bak";
    fs::create_directory(bak);
    const char* edits[][2] = {
        {"/config/sampling", R"({"period_s": 7})"},
        {"/config/sensor", R"({"name": "late", "address": "sim:0", "format": "SIM"})"},
        {"/sensor/sensor1/reference", R"({"x": 1, "y": 2})"},
        {"/mode/sim", ""},
    };
    for (const auto& [target, body] : edits) {
        Answer a = post(port, target, body);
        // A write that fails is answered with 200, "ok" false and an "error" text, unlike bad
        // input, which gets 400 and a "detail". A client that looks at the status alone would take
        // the failure for a success.
        ASSERT_EQ(a.status, 200) << target;
        EXPECT_EQ(a.body["ok"], false) << target;
        EXPECT_NE(a.body["error"].get<std::string>().find(
                      "write config: cannot keep the previous file as a .bak copy"),
                  std::string::npos)
            << a.body;
    }
    EXPECT_EQ(test::read_text(cfg), before);
    // Memory must match the file after a failed write. If a new document were put in force before
    // it was written, the period of 7, the reference or the sensor "late" would show up in these
    // checks.
    EXPECT_EQ(get_json(port, "/config/current"), current);
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["mode"], "real");
    EXPECT_EQ(st["period_s"], 0.5);
    EXPECT_TRUE(sensor(st, "sensor1")->at("reference").is_null());
    EXPECT_FALSE(get_json(port, "/debug/runtime")["sensor_index"].contains("late"));

    // Writable again: the next edit carries only its own change to the file.
    fs::remove(bak);
    Answer a =
        post(port, "/config/sensor", R"({"name": "later", "address": "sim:0", "format": "SIM"})");
    EXPECT_EQ(a.body.dump(), R"({"ok":true})");
    Json doc = file();
    EXPECT_EQ(doc["mode"], "real");
    EXPECT_EQ(doc["profiles"]["real"]["sampling"]["period_s"], 0.5);
    Json names = Json::array();
    for (const auto& e : doc["profiles"]["real"]["serial"]["sensors"]) {
        names.push_back(e["name"]);
        EXPECT_FALSE(e.contains("reference"));
    }
    // The edit named "late" failed and the one named "later" succeeded. A refused edit left behind
    // in the in-memory document would be written along with this one and appear here as a fourth
    // name.
    EXPECT_EQ(names, (Json{"sensor1", "sensor2", "later"}));
}

// The mode chosen from the page is the file's: a program started again from
// it comes back in that mode.
TEST_F(ControlFixture, ModeSwitchIsWrittenBackAndSurvivesARestart) {
    start("  sim:\n    serial: {mode: sim, sensors: [{name: g, address: 'sim:0', format: SIM}]}\n");
    const std::string before = test::read_text(cfg);
    Answer a = post(port, "/mode/sim");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["mode"], "sim");
    fs::path bak = cfg;
    bak += ".bak";
    // The copy is the previous file byte for byte, comment line included, although the rewritten
    // file has lost that comment. This makes the .bak the place where hand-written comments can
    // still be found after the first edit.
    EXPECT_EQ(test::read_text(bak), before);
    Json doc = file();
    EXPECT_EQ(doc["mode"], "sim");
    // Only the mode changed, in its place.
    Json expected = config::parse_yaml(before);
    // Assigning to a key that exists keeps its position in the ordered document, so the expected
    // document differs from the previous one in that single value.
    expected["mode"] = "sim";
    EXPECT_EQ(doc, expected);
    EXPECT_EQ(doc.begin().key(), "version");

    // The running back end has to go first. Assigning the new one directly would construct it
    // while the old one was still alive on the same file and log folder.
    backend.reset();
    backend = std::make_unique<test::InProcessBackend>(cfg);
    ASSERT_NE(backend->port(), 0);
    EXPECT_EQ(get_json(backend->port(), "/mode")["mode"], "sim");

    // Switching to the mode the file already holds leaves the file alone.
    const std::string now = test::read_text(cfg);
    // With the old copy removed, a .bak present after the request would prove that a write took
    // place, even one that left the same text in the file.
    fs::remove(bak);
    ASSERT_EQ(post(backend->port(), "/mode/sim").status, 200);
    EXPECT_EQ(test::read_text(cfg), now);
    EXPECT_FALSE(fs::exists(bak));
}

// ------------------------------------------------ edits made by hand ----

bool changed_outside(const Answer& a) {
    // The status is tested first, so "detail" is read only from a 409 reply. The text matters too,
    // because other refusals also use 409, such as removing the last sensor or starting one that
    // cannot run.
    return a.status == 409 && a.body["detail"].get<std::string>().find(
                                  "modifié en dehors du programme") != std::string::npos;
}

// A hand edit is never overwritten: every edit is refused until the file is
// read again, and then carries the hand edit along.
TEST_F(ControlFixture, HandEditRefusesEditsUntilTheFileIsReadAgain) {
    // The sim profile is usable and sensor2 exists, so each edit below would succeed on an
    // untouched file. The outside change is then the one reason left for refusing them.
    start("  sim:\n    serial: {mode: sim, sensors: [{name: g, address: 'sim:0', format: SIM}]}\n");
    // Same size and modification time: only the content tells.
    const auto mtime = fs::last_write_time(cfg);
    std::string hand = test::read_text(cfg);
    // Thirteen characters are replaced by thirteen, so the size stays the same; the saved
    // modification time is put back after the write. A check that relied on size or time would
    // miss this edit and overwrite it.
    hand.replace(hand.find("period_s: 0.5"), 13, "period_s: 0.7");
    test::write_text(cfg, hand);
    fs::last_write_time(cfg, mtime);
    const char* edits[][2] = {
        {"/config/sampling", R"({"period_s": 7})"},
        {"/config/sensor", R"({"name": "late", "address": "sim:0", "format": "SIM"})"},
        {"/config/sensor/remove", R"({"name": "sensor2"})"},
        {"/sensor/sensor1/reference", R"({"x": 1, "y": 2})"},
        {"/mode/sim", ""},
    };
    for (const auto& [target, body] : edits) {
        Answer a = post(port, target, body);
        EXPECT_TRUE(changed_outside(a)) << target << ": " << a.status << " " << a.body;
    }
    EXPECT_EQ(test::read_text(cfg), hand);
    fs::path bak = cfg;
    bak += ".bak";
    // No .bak means that the refusal came before the first step of a write. Had the copy been made
    // first, it would have replaced an earlier one even though the edit was turned down.
    EXPECT_FALSE(fs::exists(bak));
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["mode"], "real");
    EXPECT_EQ(st["period_s"], 0.5);

    Answer r = post(port, "/config/reload");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["period_s"], 0.7);
    EXPECT_EQ(get_json(port, "/status")["period_s"], 0.7);
    Answer a =
        post(port, "/config/sensor", R"({"name": "later", "address": "sim:0", "format": "SIM"})");
    EXPECT_EQ(a.body.dump(), R"({"ok":true})");
    EXPECT_EQ(file()["profiles"]["real"]["sampling"]["period_s"], 0.7);
    // Two sensors from the file plus "later" make three. "late" was refused earlier and must not
    // ride along, while the period of 0.7 typed by hand is kept in the rewritten file.
    EXPECT_EQ(real_sensors().size(), 3u);

    // A file that appears where none was read is a hand edit too.
    fs::remove(cfg);
    // With the file gone, a reload is answered 409. The text written back next is the hand edit
    // from before "later" was added, so it does not match the last document the program wrote, and
    // edits remain refused.
    ASSERT_EQ(post(port, "/config/reload").status, 409);
    test::write_text(cfg, hand);
    EXPECT_TRUE(changed_outside(post(port, "/config/sampling", R"({"period_s": 3})")));
    EXPECT_EQ(test::read_text(cfg), hand);
}

// A reload applies the file as a start would, or refuses it whole and
// changes nothing.
TEST_F(ControlFixture, ReloadAppliesTheFileOrRefusesItWhole) {
    start(
        "  sim:\n    sampling: {period_s: 0.25}\n"
        "    serial: {mode: sim, sensors: [{name: g, address: 'sim:0', format: SIM}]}\n");
    // This text is the base for the broken and the changed variants. The sim period of 0.25
    // differs from the real 0.5, so the value in force later tells which profile was applied.
    const std::string good = test::read_text(cfg);
    const Json current = get_json(port, "/config/current");
    struct Broken {
        const char* what;
        std::string text;
        // The three cases fail at different depths: the text does not parse, it parses but
        // "sensors" has the wrong shape, or the shape is right and a value is out of range. In the
        // last, "-1." keeps the replaced text at 13 characters and hits the first match, the real
        // profile's period.
        const char* says;
    } broken[] = {
        {"syntax", good + "mode: [\n", "ligne"},
        {"sensors not a list", "mode: real\nprofiles: {real: {serial: {sensors: 5}}}\n", "list"},
        {"period",
         [&] {
             std::string t = good;
             t.replace(t.find("period_s: 0.5"), 13, "period_s: -1.");
             return t;
         }(),
         "period_s"},
    };
    for (const auto& b : broken) {
        test::write_text(cfg, b.text);
        Answer a = post(port, "/config/reload");
        EXPECT_EQ(a.status, 400) << b.what << ": " << a.body;
        EXPECT_NE(a.body["detail"].get<std::string>().find(b.says), std::string::npos)
            << b.what << ": " << a.body;
        // The checks run after each broken file, so a reload that applied a part before it met the
        // error would be caught: the document, the period and the number of sensors must still be
        // those from the start.
        EXPECT_EQ(get_json(port, "/config/current"), current) << b.what;
        Json st = get_json(port, "/status");
        EXPECT_EQ(st["period_s"], 0.5) << b.what;
        EXPECT_EQ(st["sensors"].size(), 2u) << b.what;
        // Still not the file that was read: edits stay refused.
        EXPECT_TRUE(changed_outside(post(port, "/config/sampling", R"({"period_s": 3})")));
        EXPECT_EQ(test::read_text(cfg), b.text);
    }

    // A changed period and another mode, applied as a start would.
    std::string next = good;
    // The search finds the top-level mode, since the serial section of the real profile says
    // raw_tcp. The whole file is replaced at once, so a single reload has to change the mode, the
    // sensors and the period together.
    next.replace(next.find("mode: real"), 10, "mode: sim");
    test::write_text(cfg, next);
    Answer a = post(port, "/config/reload");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["mode"], "sim");
    // Json{"g"} is the one-element array ["g"] and not the text "g", because braces select the
    // initializer-list constructor.
    EXPECT_EQ(a.body["sensors"], Json{"g"});
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["mode"], "sim");
    EXPECT_EQ(st["period_s"], 0.25);
}

TEST_F(ControlFixture, SensorRemovedFromStatusAndFile) {
    start();
    Answer a = post(port, "/config/sensor/remove", R"({"name": "sensor2"})");
    ASSERT_EQ(a.status, 200) << a.body;
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["sensors"].size(), 1u);
    EXPECT_EQ(sensor(st, "sensor2"), nullptr);
    // The other entry stays as it was, keys the program does not know included.
    EXPECT_EQ(real_sensors().dump(),
              R"([{"name":"sensor1","address":"sim:0","format":"SIM","note":"kept"}])");

    const std::string before = test::read_text(cfg);
    // The order of events gives the statuses: sensor2 is gone by now, so it is unknown and gets
    // 404, and sensor1 is the one left, so removing it conflicts with keeping at least one and
    // gets 409. A missing name or one that is no text gets 400.
    struct Refused {
        const char* body;
        int status;
    } refused[] = {
        {R"({"name": "sensor2"})", 404},
        {R"({"name": "sensor1"})", 409},  // the last one
        {R"({})", 400},
        {R"({"name": 5})", 400},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(post(port, "/config/sensor/remove", r.body).status, r.status) << r.body;
        EXPECT_EQ(test::read_text(cfg), before) << r.body;
    }
    EXPECT_EQ(get_json(port, "/status")["sensors"].size(), 1u);
}

TEST_F(ControlFixture, EditsCreateMissingProfileParts) {
    // Runtime mode "real" whose profile is missing entirely.
    cfg = dir / "config.yaml";
    test::write_text(
        cfg, "mode: real\nprofiles:\n  sim: {sampling: {period_s: 1}}\nlogging: {directory: '" +
                 (dir / "log").string() + "'}\n");
    // start() is not used since it writes a real profile. "real" is still the mode in force here,
    // so the edits must create the profile, then its sampling and serial sections, under that
    // name.
    backend = std::make_unique<test::InProcessBackend>(cfg);
    port = backend->port();
    EXPECT_EQ(post(port, "/config/sampling", R"({"period_s": 2})").body["ok"], true);
    EXPECT_EQ(
        post(port, "/config/sensor", R"({"name": "x", "address": "10.0.0.1:1", "format": "TCM"})")
            .body["ok"],
        true);
    // The dump shows what was created and in what order: "real" after "sim", "sampling" before
    // "serial", as the two edits came. The sim period stays the integer 1 as typed, while the
    // edited one is written as the float 2.0.
    EXPECT_EQ(
        file()["profiles"].dump(),
        R"({"sim":{"sampling":{"period_s":1}},"real":{"sampling":{"period_s":2.0},"serial":{"sensors":[{"name":"x","address":"10.0.0.1:1","format":"TCM"}]}}})");
}

// ------------------------------------------------------------ periods ----

// Periods at and beyond both ends of what the schedule can hold, as the
// page, the file and a mode switch's profile give them.
struct PeriodCase {
    // The number is kept as text so that the same spelling can be put into a JSON body and into a
    // YAML file; std::stod turns it into the expected value.
    const char* text;
    // True for a period above 0 and not above 1e9 s. The three kinds of use differ in what an
    // unusable one leads to: the route refuses it, a start falls back to 10.0, and a mode switch
    // keeps the period in force.
    bool usable;
};
// The usable periods stand first on purpose for the route test, which keeps one back end
// throughout: 0.0001 is the last one accepted and must still be in force after each of the three
// refusals that follow.
const PeriodCase kExtremePeriods[] = {{"1e-9", true},
                                      {"0.0001", true},
                                      {"1e10", false},
                                      {"1e300", false},
                                      {"1.7976931348623157e308", false}};

// Points of a sensor in /status.
long points_of(unsigned short port, const std::string& name) {
    // A sensor that is missing, or a status that is no object, gives -1. Conditions such as "> 0"
    // or ">= 3" then just stay false and polling continues, instead of a null pointer being
    // dereferenced.
    Json st = get_json(port, "/status");
    const Json* s = st.is_object() ? sensor(st, name) : nullptr;
    return s ? s->at("points").get<long>() : -1;
}

// The shipped file starts in simulation on the internal generator (its TCP
// addresses unpolled); an edit keeps that source instead of polling ports
// where nothing listens, and the real profile, empty, runs no sensor.
TEST(ControlShipped, AnEditKeepsTheSourceAndAnEmptyRealProfileRunsNothing) {
    test::TempDir dir;
    std::string yaml = test::read_text(fs::path(K418_SOURCE_DIR) / "config.yaml");
    // The 16 characters "directory: ./log" are swapped for a path in the test's folder so that the
    // run does not write into the working directory. The assertion stops the test if the shipped
    // file spells this differently, since replacing at npos would throw.
    auto at = yaml.find("directory: ./log");
    ASSERT_NE(at, std::string::npos);
    yaml.replace(at, 16, "directory: \"" + (dir / "log").string() + "\"");
    test::write_text(dir / "config.yaml", yaml);
    test::InProcessBackend backend(dir / "config.yaml");
    const unsigned short port = backend.port();
    ASSERT_NE(port, 0);
    auto sources = [&] {
        std::vector<std::string> out;
        // The status needs a name here: looping over get_json(...)["sensors"] directly would leave
        // a reference into a temporary that may be gone before the loop runs. A null source is
        // listed as "null", so it shows up in the comparison instead of being skipped.
        const Json st = get_json(port, "/status");
        for (const auto& s : st["sensors"])
            out.push_back(s["source"].is_string() ? s["source"].get<std::string>() : "null");
        return out;
    };
    // Three entries, one for each sensor the shipped simulation profile is expected to run. The
    // vector comparison checks the number of sensors as well as their source.
    const std::vector<std::string> generated(3, "generator");
    EXPECT_EQ(sources(), generated);
    ASSERT_TRUE(test::wait_until([&] { return points_of(port, "sensor2") > 0; }, 10s));

    ASSERT_EQ(post(port, "/config/sampling", R"({"period_s": 0.2})").body["ok"], true);
    EXPECT_EQ(sources(), generated);
    // Readings keep coming after the restart, from every sensor.
    for (const char* name : {"sensor1", "sensor2", "sensor3"})
        EXPECT_TRUE(test::wait_until([&] { return points_of(port, name) >= 3; }, 10s)) << name;

    // The shipped real profile lists no sensor: none runs, nothing is recorded.
    Answer a = post(port, "/mode/real");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["sensors"], Json::array());
    Json st = get_json(port, "/status");
    EXPECT_EQ(st["sensors"], Json::array());
    EXPECT_EQ(st["profile_sensors_cfg"], Json::array());
    EXPECT_FALSE(fs::exists(dir / "log" / "data_inclinos_real.csv"));
    // A sensor without a port is refused there.
    a = post(port, "/config/sensor",
             R"({"name": "s1", "address": "192.168.1.50", "format": "XDR"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["detail"], "adresse sans port : 192.168.1.50 (attendu hôte:port)");
}

// Entries of the file that the real profile cannot start: each keeps its
// card with the reason, and its columns, which hold -999; a name outside the
// rule is shown the same way and heads no column.
TEST(ControlFile, EntriesTheRealProfileCannotStartRecordNothing) {
    // One entry can start and three cannot, each for another reason: no port, an unknown format, a
    // name with a comma. The back end must still come up and record, so one bad entry does not
    // stop its neighbours.
    test::TempDir dir;
    test::write_text(dir / "config.yaml",
                     "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.2}\n"
                     "    serial:\n      sensors:\n"
                     "        - {name: g, address: 'sim:0', format: SIM}\n"
                     "        - {name: n, address: '192.168.1.50', format: XDR}\n"
                     "        - {name: f, address: '10.0.0.1:4001', format: K418}\n"
                     "        - {name: 'a,b', address: 'sim:0', format: SIM}\n"
                     "logging: {directory: '" +
                         (dir / "log").string() + "'}\n");
    test::InProcessBackend backend(dir / "config.yaml");
    const unsigned short port = backend.port();
    ASSERT_NE(port, 0);
    const fs::path csv = dir / "log" / "data_inclinos_real.csv";
    // The first line end closes the header and the second closes the first row. Waiting for both
    // ensures that a complete row is there to cut out below.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return test::read_text(csv).find("\r\n", test::read_text(csv).find("\r\n") + 2) !=
                   std::string::npos;
        },
        10s));
    const std::string text = test::read_text(csv);
    const std::string header = text.substr(0, text.find("\r\n"));
    // Each sensor with an acceptable name has three columns, whether or not it can run, so a row's
    // width does not depend on what started. "a,b" has none; its comma would split the header into
    // extra fields.
    EXPECT_EQ(header,
              "timestamp_iso,g_X,g_Y,g_temperature,n_X,n_Y,n_temperature,f_X,f_Y,f_temperature");
    const std::string row =
        text.substr(header.size() + 2, text.find("\r\n", header.size() + 2) - header.size() - 2);
    // Six times ",-999" is 30 characters: the three columns of n and the three of f. Those of g
    // come before and hold readings, so they are left out of the comparison.
    EXPECT_EQ(row.substr(row.size() - 30), ",-999,-999,-999,-999,-999,-999") << row;

    Json st = get_json(port, "/status");
    // The reasons are those given at start-up. The format text here reads "attendu SIM, XDR, TCM",
    // while the edit route words the same refusal with "formats :", so the two cannot share one
    // expected string.
    const struct {
        const char* name;
        std::string error;
    } expected[] = {
        {"n", "adresse sans port : 192.168.1.50 (attendu hôte:port)"},
        {"f", "format inconnu : K418 (attendu SIM, XDR, TCM)"},
        {"a,b",
         "nom de capteur refusé (caractère « , » non permis) : " + std::string(kSensorNameRule)},
    };
    for (const auto& e : expected) {
        const Json* s = sensor(st, e.name);
        ASSERT_NE(s, nullptr) << e.name;
        EXPECT_EQ(s->at("last_error"), e.error);
        EXPECT_TRUE(s->at("source").is_null());
        EXPECT_EQ(s->at("running"), false);
        EXPECT_EQ(s->at("points"), 0);
        EXPECT_EQ(s->at("synthetic"), false);
        // The comma is sent as %2C and decoded once by the route, so the entry is found under its
        // real name. The 409 shows that it is known but cannot run; an unknown name would give
        // 404.
        Answer a =
            post(port, std::string("/sensor/") + (e.name[0] == 'a' ? "a%2Cb" : e.name) + "/start");
        EXPECT_EQ(a.status, 409);
        EXPECT_EQ(a.body["detail"], "capteur non démarré : " + e.error);
    }
    EXPECT_EQ(sensor(st, "g")->at("source"), "generator");
}

TEST_F(ControlFixture, ExtremePeriodsOverTheRoute) {
    start();
    for (const auto& c : kExtremePeriods) {
        SCOPED_TRACE(c.text);
        // The text is taken afresh for each period because the accepted ones rewrite the file; a
        // refused one is compared with the file as the last accepted edit left it.
        const std::string before = test::read_text(cfg);
        Answer a = post(port, "/config/sampling", std::string(R"({"period_s": )") + c.text + "}");
        if (!c.usable) {
            EXPECT_EQ(a.status, 400) << a.body;
            EXPECT_EQ(a.body["detail"],
                      "period_s doit être un nombre fini, supérieur à 0 et au plus 1e9 s");
            EXPECT_EQ(test::read_text(cfg), before);
            EXPECT_EQ(get_json(port, "/status")["period_s"], 0.0001);  // the last usable one
            continue;
        }
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body["ok"], true);
        EXPECT_EQ(get_json(port, "/status")["period_s"], std::stod(c.text));
        // Acquisition runs and the loop still answers: points keep coming.
        long p0 = points_of(port, "sensor1");
        // At 0.0001 s twenty more points are due within milliseconds, so 10 s leaves ample room.
        // The health request afterwards checks that such a short period does not keep the loop
        // from answering other clients.
        EXPECT_TRUE(test::wait_until([&] { return points_of(port, "sensor1") > p0 + 20; }, 10s));
        EXPECT_EQ(test::http_get(port, "/healthz", 2).status, 200);
    }
    // A text holding a number beyond the bound is refused the same way.
    EXPECT_EQ(post(port, "/config/sampling", R"({"period_s": " 2e9 "})").status, 400);
}

// A period that the edit route refuses with 400 must not stop a start: the program comes up, uses
// 10.0 s and says so in its output.
TEST(ControlStartUp, ExtremePeriodInTheFileStartsWithAClearMessage) {
    for (const auto& c : kExtremePeriods) {
        SCOPED_TRACE(c.text);
        test::TempDir dir;
        test::write_text(dir / "config.yaml",
                         std::string("mode: real\nprofiles:\n  real:\n    sampling: {period_s: ") +
                             c.text +
                             "}\n    serial: {sensors: [{name: s, address: 'sim:0', format: "
                             "SIM}]}\nlogging: {directory: '" +
                             (dir / "log").string() + "'}\n");
        // Capturing starts before the back end is built, because the message is printed while it
        // starts. It is ended before the first ASSERT, so an early return cannot leave the output
        // captured for the next round or test.
        testing::internal::CaptureStdout();
        auto backend = std::make_unique<test::InProcessBackend>(dir / "config.yaml");
        const unsigned short port = backend->port();
        // The first cycle runs at once, whatever the period.
        bool flowing = port && test::wait_until([&] { return points_of(port, "s") > 0; }, 10s);
        Json st = port ? get_json(port, "/status") : Json();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(port, 0) << out;
        EXPECT_TRUE(flowing) << st.dump();
        if (c.usable) {
            EXPECT_EQ(st["period_s"], std::stod(c.text));
        } else {
            EXPECT_EQ(st["period_s"], 10.0);
            EXPECT_NE(out.find(" refused: longer than 1e9 s, beyond what the monotonic clock can "
                               "schedule; using period_s=10.0s\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(ControlFixture, ExtremePeriodInASwitchProfile) {
    for (const auto& c : kExtremePeriods) {
        SCOPED_TRACE(c.text);
        start(std::string("  sim:\n    sampling: {period_s: ") + c.text +
              "}\n    serial: {mode: sim, sensors: [{name: g, address: 'sim:0', format: SIM}]}\n");
        Answer a = post(port, "/mode/sim");
        ASSERT_EQ(a.status, 200) << a.body;
        // An unusable period leaves the one in force, as the period rule says.
        EXPECT_EQ(a.body["period_s"], c.usable ? std::stod(c.text) : 0.5);
        EXPECT_TRUE(test::wait_until([&] { return points_of(port, "g") > 2; }, 10s));
        // The back end is dropped before the next round calls start() again, which rewrites the
        // same file and builds a new one on it.
        backend.reset();
    }
}

// ------------------------------------------------- the target checked ----

TEST_F(ControlFixture, SwitchToABrokenProfileChangesNothing) {
    // Each profile has one defect, and the detail must name it and its place; entries are counted
    // from 1. In the second case entry a is complete enough to pass, so the check has to go
    // through the whole list and not just its head.
    const struct {
        std::string sim_profile;
        std::string detail;
    } cases[] = {
        {"    serial: {sensors: [plain]}\n",
         "profil invalide pour mode=sim: sensor entry 1 is not a mapping"},
        {"    serial: {sensors: [{name: a, address: 'sim:0'}, {name: b}]}\n",
         "profil invalide pour mode=sim: sensor 'b' has no 'address'"},
        {"    serial: {sensors: [{address: 'sim:0'}]}\n",
         "profil invalide pour mode=sim: sensor entry 1 has no 'name'"},
        {"    serial: {sensors: [{name: [x], address: 'sim:0'}]}\n",
         "profil invalide pour mode=sim: sensor entry 1: 'name' is not a text"},
        {"    serial: {sensors: {name: a}}\n",
         "profil invalide pour mode=sim: 'sensors' is not a list"},
        {"    sampling: [1]\n", "profil invalide pour mode=sim: 'sampling' is not a mapping"},
        {"    - 1\n", "profil invalide pour mode=sim: profile 'sim' is not a mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sim_profile);
        start("  sim:\n" + c.sim_profile);
        // There must be points before the switch, or the later check that p0 is above 0 could not
        // tell kept buffers from ones that were emptied and started again.
        ASSERT_TRUE(test::wait_until([&] { return points_of(port, "sensor1") > 0; }, 10s));
        Json before = get_json(port, "/debug/runtime");
        Answer a = post(port, "/mode/sim");
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["detail"], c.detail);
        EXPECT_EQ(get_json(port, "/mode")["mode"], "real");
        // The whole runtime picture is compared, not just the mode, so a switch that replaced part
        // of the sensor set before it found the defect would be noticed.
        EXPECT_EQ(get_json(port, "/debug/runtime"), before);
        // The old tasks were not stopped: their buffers keep their points.
        long p0 = points_of(port, "sensor1");
        EXPECT_TRUE(test::wait_until([&] { return points_of(port, "sensor1") > p0; }, 10s));
        EXPECT_GT(p0, 0);
        backend.reset();
    }
}

TEST_F(ControlFixture, SwitchLeavesLaterDuplicatesOut) {
    start(
        "  sim:\n    serial:\n      mode: sim\n      sensors:\n"
        "        - {name: d, address: 'sim:0', format: SIM}\n"
        "        - {name: e, address: 'sim:0', format: SIM}\n"
        "        - {name: d, address: '10.0.0.1:1', format: SIM}\n");
    testing::internal::CaptureStdout();
    Answer a = post(port, "/mode/sim");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["sensors"], (Json{"d", "e"}));
    EXPECT_NE(
        out.find("[acq] WARNING: duplicate sensor names in profile, later entries left out: ['d']"),
        std::string::npos)
        << out;
    EXPECT_EQ(sensor(get_json(port, "/status"), "d")->at("addr"), "sim:0");
}

TEST_F(ControlFixture, SensorNamesThatAreNoTextOrTakenAreRefused) {
    // The real profile also holds a sensor named by the number 7.
    start("  sim: {}\n");
    // A numeric name cannot be entered through the route, which takes texts only. A sensor x7 is
    // therefore added first, to give the file an entry in the right place, and its name is changed
    // by hand below.
    Answer added =
        post(port, "/config/sensor", R"({"name": "x7", "address": "sim:0", "format": "SIM"})");
    ASSERT_EQ(added.status, 200);
    // The program is stopped for the hand edit and started on the result. Editing under a running
    // one would count as an outside change, and the requests below would get 409 instead of the
    // 400 under test.
    backend.reset();
    std::string text = test::read_text(cfg);
    auto at = text.find("name: x7");
    ASSERT_NE(at, std::string::npos) << text;
    // Without quotes, YAML reads 7 as a number, so the entry's name is no text in the document.
    text.replace(at, 8, "name: 7");
    test::write_text(cfg, text);
    backend = std::make_unique<test::InProcessBackend>(cfg);
    port = backend->port();
    ASSERT_NE(port, 0);

    const std::string before = test::read_text(cfg);
    // The last case trims " 7 " to the text "7", which equals the written form of the numeric
    // name. Adding it would give two sensors that look the same in the columns and in the routes,
    // so it is refused as taken.
    const struct {
        const char* body;
        const char* detail;
    } cases[] = {
        {R"({"name": 5})", "name doit être un texte"},
        {R"({"name": true, "address": "sim:0"})", "name doit être un texte"},
        {R"({"name": ["a"]})", "name doit être un texte"},
        {R"({"name": {"a": 1}})", "name doit être un texte"},
        {R"({"name": " 7 ", "address": "sim:0"})", "name déjà utilisé dans le profil: 7"},
    };
    for (const auto& c : cases) {
        Answer a = post(port, "/config/sensor", c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.body["detail"], c.detail) << c.body;
    }
    EXPECT_EQ(test::read_text(cfg), before);
    // The existing entries can still be changed.
    EXPECT_EQ(post(port, "/config/sensor", R"({"name": "sensor2", "format": "SIM"})").status, 200);
}

// ------------------------------------------------------ many edits ----

TEST_F(ControlFixture, HundredEditsAtOnceAreAllKeptAndCoalesced) {
    start();
    ASSERT_TRUE(test::wait_until([&] { return points_of(port, "sensor1") > 0; }, 10s));
    testing::internal::CaptureStdout();
    // Ten client threads count their successes here at the same time, so the counter has to be
    // atomic.
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 10; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The ten clients each use their own ten numbers, for example 90 to 99 for the
                // last, so the names n0 to n99 do not collide and each edit adds an entry. The
                // thread's number is captured by value because the loop variable moves on.
                const std::string name = "n" + std::to_string(t * 10 + i);
                Answer a =
                    post(port, "/config/sensor",
                         R"({"name": ")" + name + R"(", "address": "sim:0", "format": "SIM"})");
                if (a.status == 200 && a.body["ok"] == true) ++ok;
            }
        });
    // The threads refer to local variables and their edits print to the captured output, so they
    // must be finished before the output is collected and the counter read.
    for (auto& c : clients) c.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 100);
    // Every edit is in the file, and the sensors running are the last document's.
    Json names = Json::array();
    for (const auto& e : real_sensors()) names.push_back(e["name"]);
    // The two sensors from the start plus 100 new ones. If two edits worked from the same earlier
    // document, the later write would drop the other's entry and the number would be lower.
    EXPECT_EQ(names.size(), 102u);
    Json index = get_json(port, "/debug/runtime")["sensor_index"];
    // The index is read without waiting, so the restart that brings in the last edits must be done
    // by the time the last client has its answer.
    EXPECT_EQ(index.size(), 102u);
    // Far fewer restarts than edits, and acquisition runs after them.
    int restarts = 0;
    // Restarts are counted by the line acquisition prints when it starts. One restart per edit
    // would give 100; the bound of 50 leaves room for timing while still requiring that edits
    // arriving together share a restart.
    for (auto p = out.find("[acq] starting with"); p != std::string::npos;
         p = out.find("[acq] starting with", p + 1))
        ++restarts;
    EXPECT_LT(restarts, 50) << out.substr(0, 4000);
    // n99 is the last name of the last client. Points from it show that the final set is not just
    // listed but being read.
    EXPECT_TRUE(test::wait_until([&] { return points_of(port, "n99") > 2; }, 10s));
}

}  // namespace
}  // namespace k418

namespace k418 {
namespace {

// The edit routes read the logger's tolerances by the start-up's rule: a
// value start-up refuses (and replaced by its default) is refused as the
// target of an edit, with the same text, and the file is left as it is.
TEST(ControlTolerances, ValuesStartUpRefusesAreRefusedInEdits) {
    // A negative number, YAML's not-a-number and a hexadecimal float: one is out of range, one is
    // not finite and one is not accepted as a number. Each is placed in the file as it stands,
    // without quotes.
    for (const char* value : {"-0.2", ".nan", "0x1p3"}) {
        SCOPED_TRACE(value);
        test::TempDir dir;
        const fs::path cfg = dir / "config.yaml";
        test::write_text(cfg,
                         "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.5}\n"
                         "    serial: {sensors: [{name: s, address: 'sim:0', format: SIM}]}\n"
                         "logging: {directory: '" +
                             (dir / "log").string() + "', skew_tol_s: " + value + "}\n");
        const std::string before = test::read_text(cfg);
        test::InProcessBackend backend(cfg);
        // The start must succeed, since the bad tolerance is replaced by its default there. The
        // test needs a running program on a file that still holds the bad value.
        ASSERT_NE(backend.port(), 0);
        // The edit itself is valid and does not touch the tolerance. The refusal comes from
        // checking the whole resulting document, so a bad value elsewhere in the file blocks an
        // unrelated change until it is corrected.
        Answer a = post(backend.port(), "/config/sampling", R"({"period_s": 2})");
        EXPECT_EQ(a.status, 400);
        const std::string detail = a.body["detail"].get<std::string>();
        // rfind with position 0 looks for the text at the very start only, so this is a prefix
        // test. What follows holds the value and the accepted range, which is compared with the
        // program's own range text next.
        EXPECT_EQ(detail.rfind("configuration refusée: logging.skew_tol_s=", 0), 0u) << detail;
        EXPECT_NE(detail.find(config::kSkewTolKey.range), std::string::npos) << detail;
        EXPECT_EQ(test::read_text(cfg), before);
    }
}

}  // namespace
}  // namespace k418
