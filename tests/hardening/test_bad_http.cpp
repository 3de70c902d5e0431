// Malformed and hostile requests against the real route table: each gets a
// 4xx answer (never a 5xx, never a crash), and the server keeps serving.
#include <gtest/gtest.h>

#include <filesystem>

#include "ground/platform.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

// Sends hand-written HTTP bytes to an in-process server and checks its refusals, because an
// ordinary client would not send many of these requests. req() builds the common requests,
// raw_exchange() sends them and status_of() reads the code from the answer. The first test checks
// only status codes over a wide table, the second compares whole answers, and the third varies the
// Host field. Each test writes its own configuration before it starts the server.
std::string req(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    // The extra text goes in as it stands, so each field in it must bring its own CR LF; that also
    // lets a case insert a line that is not a field. Connection: close asks the server to end the
    // connection after its answer.
    std::string r =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
    // Without a body no length is declared, so req("POST", "/mode/SIM") sends only the header
    // block.
    if (!body.empty())
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    return r + "\r\n" + body;
}

// The prefix is nine characters long, so "HTTP/1.1 404 Not Found" is read from "404" on and gives
// 404. An empty answer or one in another form gives 0, which fails the checks for 400 and above: a
// dropped connection does not pass as a refusal.
int status_of(const std::string& answer) {
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

TEST(BadHttp, EveryHostileRequestGetsA4xxAndTheServerGoesOn) {
    test::TempDir dir;
    test::write_text(dir / "config.yaml",
                     "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 1}\n    serial:\n   "
                     "   sensors: []\n"
                     "logging: {directory: " +
                         (dir / "log").string() + "}\n");
    // Lies beside the web folder, one level above the pages, where a path that climbs out would
    // find it. Each answer is searched for its text, so a leak is caught whatever the status.
    test::write_text(dir / "secret.txt", "TOPSECRET");
    std::filesystem::create_directories(dir / "web");
    test::write_text(dir / "web" / "index.html", "<p>page</p>");
    test::InProcessBackend backend(dir / "config.yaml", dir / "web");
    ASSERT_NE(backend.port(), 0);

    std::string many_headers;
    // Each field is short, 38 to 40 bytes with its CR LF, but the 400 of them add up to 15890
    // bytes. It is the total that goes over the limit, not a single long line.
    for (int i = 0; i < 400; ++i)
        many_headers += "X-H" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
    // The brackets balance, so this is valid JSON of about 600 KB whose only oddity is its depth.
    // A parser that calls itself for each level could run out of stack here.
    std::string deep = "{\"a\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
    struct Case {
        const char* what;
        // A std::string rather than a C string, because some cases contain a NUL. Those give their
        // length explicitly: "/status", the NUL and "x" are 7 + 1 + 1 = 9 bytes, and without the 9
        // the text would end at the NUL.
        std::string bytes;
        int expected;  // 0: any 4xx
    } cases[] = {
        {"target over 8 KB", req("GET", "/" + std::string(9000, 'a')), 414},
        {"target of 20 KB", req("GET", "/status?x=" + std::string(20000, 'a')), 414},
        {"headers over the limit", req("GET", "/healthz", "", many_headers), 431},
        {"conflicting Content-Length",
         "POST /config/sampling HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
         "5\r\nContent-Length: "
         "6\r\n\r\n{}{}{}",
         400},
        {"negative Content-Length",
         "POST /config/sampling HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"Content-Length not a number",
         "POST /config/sampling HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ab\r\n\r\n", 400},
        {"bad chunked encoding",
         "POST /config/sampling HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
         "chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         400},
        {"chunked and Content-Length",
         "POST /config/sampling HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
         "chunked\r\nContent-Length: 4\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400},
        {"NUL in the target", req("GET", std::string("/status\0x", 9)), 400},
        {"NUL in a header", req("GET", "/healthz", "", std::string("X-A: a\0b\r\n", 10)), 400},
        {"header line without colon", req("GET", "/healthz", "", "garbage\r\n"), 400},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"absolute-form target", req("GET", "http://evil.example/status"), 400},
        {"bad percent escape", req("GET", "/status?%zz"), 400},
        {"unknown method", req("BREW", "/status"), 405},
        {"invalid UTF-8 in JSON", req("POST", "/config/sampling", "{\"period_s\": \"\xff\xfe\"}"),
         422},
        {"JSON body not an object", req("POST", "/config/sampling", "[1]"), 422},
        {"JSON body null", req("POST", "/config/sensor", "null"), 422},
        {"truncated JSON", req("POST", "/config/sensor", "{\"name\":"), 422},
        {"huge JSON body",
         req("POST", "/config/sensor", "{\"name\":\"" + std::string(2 << 20, 'a') + "\"}"), 413},
        {"deeply nested JSON", req("POST", "/config/sampling", deep), 0},
        {"period not a number", req("POST", "/config/sampling", "{\"period_s\": \"abc\"}"), 400},
        {"period out of range", req("POST", "/config/sampling", "{\"period_s\": 1e999}"), 400},
        {"period zero", req("POST", "/config/sampling", "{\"period_s\": 0}"), 400},
        {"sensor name blank", req("POST", "/config/sensor", "{\"name\": \"   \"}"), 400},
        {"mode in capitals", req("POST", "/mode/SIM"), 400},
        {"mode with NUL", req("POST", "/mode/%00"), 400},
        {"unknown sensor", req("POST", "/sensor/%2e%2e/stop"), 404},
        {"n too large", req("GET", "/csv/tail?n=99999999999999999999999"), 422},
        {"port not an integer", req("GET", "/diag/port?host=127.0.0.1&port=abc"), 422},
        {"host missing", req("GET", "/diag/port?port=1"), 422},
        {"range dates invalid", req("GET", "/logs/csv?from=2025-13-01&to=2025-01-01"), 400},
        {"range missing to", req("GET", "/logs/csv?from=2025-01-01"), 422},
        {"zip dates invalid", req("GET", "/logs/zip?from=x&to=y"), 400},
        {"download escape encoded", req("GET", "/download/..%2f..%2fetc%2fpasswd"), 400},
        {"download one-digit month", req("GET", "/download/2025-1-01"), 400},
        {"static escape", req("GET", "/static/..%2f..%2fsecret.txt"), 404},
        {"web escape dot-dot", req("GET", "/../secret.txt"), 404},
        {"web escape encoded dots", req("GET", "/%2e%2e/%2e%2e/secret.txt"), 404},
        {"web escape backslash", req("GET", "/..%5c..%5csecret.txt"), 404},
        {"POST to a static file", req("POST", "/index.html"), 405},
        {"GET on a POST route", req("GET", "/config/sampling"), 405},
        {"POST to an unknown path", req("POST", "/no/such/route"), 404},
        // A page of another site: a no-cors fetch or a form.
        {"cross-site mode switch", req("POST", "/mode/sim", "", "Origin: http://evil.example\r\n"),
         403},
        {"cross-site reconnect, Referer only",
         req("POST", "/sensor/sensor1/reconnect", "", "Referer: http://evil.example/a.html\r\n"),
         403},
        {"cross-site sensor edit",
         req("POST", "/config/sensor", "{\"name\": \"sensor1\", \"address\": \"10.6.6.6:4001\"}",
             "Origin: http://evil.example\r\n"),
         403},
        {"JSON body sent as text/plain",
         "POST /config/sensor HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "text/plain\r\n"
         "Content-Length: 17\r\n\r\n{\"name\":\"sensor\"}",
         415},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = test::raw_exchange(backend.port(), c.bytes, 10);
        int st = status_of(answer);
        // A case with 0 skips only the exact comparison; the range checks below still require a
        // 4xx.
        if (c.expected) {
            EXPECT_EQ(st, c.expected) << answer.substr(0, 300);
        }
        EXPECT_GE(st, 400) << answer.substr(0, 300);
        EXPECT_LT(st, 500) << answer.substr(0, 300);
        EXPECT_EQ(answer.find("TOPSECRET"), std::string::npos);
        // Asked after each case and on a new connection, so a server that died or hung is reported
        // under the request that caused it.
        EXPECT_EQ(test::http_get(backend.port(), "/healthz").status, 200);
    }
    // The refused cross-site edit left the file as it was.
    EXPECT_EQ(test::read_text(dir / "config.yaml").find("10.6.6.6"), std::string::npos);
}

// Error answers, whole, bytes for bytes: the status line, the fields and the
// body of each kind of refusal, from the server's checks and from handlers.
TEST(BadHttp, ErrorAnswersKeepTheirBytes) {
    test::TempDir dir;
    test::write_text(dir / "config.yaml",
                     "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 1}\n    serial:\n   "
                     "   sensors: []\n"
                     "logging: {directory: " +
                         (dir / "log").string() + "}\n");
    test::InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);
    // Builds the complete expected answer, with the field order as part of the check: additional
    // fields such as Allow go between Content-Length and Connection. The length is worked out from
    // the body in bytes, so {"detail":"Not Found"} gives 22, and an accented letter in UTF-8
    // counts as two.
    auto json = [](const std::string& status, const std::string& body,
                   const std::string& fields = "") {
        return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + fields + "Connection: close\r\n\r\n" + body;
    };
    // The same layout for the refusals that answer in plain text, with the charset named in
    // Content-Type.
    auto text = [](const std::string& status, const std::string& body) {
        return "HTTP/1.1 " + status +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    // The whole answer is compared, so an added field, a changed order or a reworded message fails
    // here even when the status stays the same. Clients that show the detail text or parse it
    // depend on these bytes.
    const struct {
        std::string bytes, answer;
    } cases[] = {
        {req("GET", "/no/such/route"), json("404 Not Found", R"({"detail":"Not Found"})")},
        {req("POST", "/status"),
         json("405 Method Not Allowed", R"({"detail":"Method Not Allowed"})",
              "Allow: GET, HEAD\r\n")},
        {req("GET", "/diag/port?port=1"),
         json("422 Unprocessable Entity", R"({"detail":"missing query parameter: host"})")},
        {req("GET", "/history?points=x"),
         json("422 Unprocessable Entity",
              R"({"detail":"query parameter points must be an integer"})")},
        {req("POST", "/config/sampling", "[1]"),
         json("422 Unprocessable Entity", R"({"detail":"request body must be a JSON object"})")},
        {req("POST", "/config/sampling", R"({"period_s": 1e999})"),
         json("400 Bad Request", R"({"detail":"a number in the request body is out of range"})")},
        {"POST /config/sensor HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "text/plain\r\nContent-Length: 2\r\n\r\n{}",
         json(
             "415 Unsupported Media Type",
             R"({"detail":"the request body must be JSON sent with Content-Type: application/json"})")},
        {req("POST", "/mode/sim", "", "Origin: http://evil.example\r\n"),
         json(
             "403 Forbidden",
             R"~({"detail":"cross-site request refused: the Origin http://evil.example is not this server (127.0.0.1)"})~")},
        {req("GET", "/status?%zz"), json("400 Bad Request", R"({"detail":"Bad request target"})")},
        {req("GET", "/" + std::string(9000, 'a')),
         json("414 URI Too Long", R"({"detail":"Request target too long"})")},
        {req("POST", "/mode/SIM"),
         json("400 Bad Request", R"({"detail":"mode must be 'sim' or 'real'"})")},
        {req("POST", "/sensor/nope/stop"),
         json("404 Not Found", R"({"detail":"capteur inconnu: nope"})")},
        {req("POST", "/config/sampling", R"({"period_s": "abc"})"),
         json("400 Bad Request", R"({"detail":"period_s doit être un nombre"})")},
        {req("GET", "/logs/zip?from=x&to=y"),
         json("400 Bad Request",
              R"~({"detail":"format de date invalide (attendu: YYYY-MM-DD)"})~")},
        // The two refusals that are plain text.
        {req("GET", "/debug/log?n=-1"), text("400 Bad Request", "n must be zero or more")},
        {req("GET", "/logs/csv?from=x&to=y"),
         text("400 Bad Request", "Bad date format. Use YYYY-MM-DD")},
    };
    for (const auto& c : cases) {
        // Only the request line goes into the trace, since a header block or body would bury the
        // message.
        SCOPED_TRACE(c.bytes.substr(0, c.bytes.find('\r')));
        EXPECT_EQ(test::raw_exchange(backend.port(), c.bytes, 10), c.answer);
    }
}

// DNS rebinding: a page of another site whose name resolves to this machine
// is same-origin with it, so its Origin matches its Host; only the Host tells
// it from the page. Every method and path is refused unless the Host is an
// address, localhost, a name of this machine or one the configuration lists.
TEST(Rebinding, OnlyAddressesLocalhostAndThisMachinesNamesAreAnswered) {
    test::TempDir dir;
    // The listed host is written in mixed case on purpose: the requests below use it in lower and
    // in upper case, with a port and with a final dot, and all of these must match.
    test::write_text(dir / "config.yaml",
                     "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 1}\n    serial:\n"
                     "      sensors: []\n"
                     "logging: {directory: " +
                         (dir / "log").string() +
                         "}\n"
                         "http: {allowed_hosts: [Poste-7.Usine.example]}\n");
    std::filesystem::create_directories(dir / "web" / "static");
    test::write_text(dir / "web" / "index.html", "<p>page</p>");
    // These files exist so that the refused requests for the page and the script would otherwise
    // succeed; a 421 then comes from the Host check and not from a missing file.
    test::write_text(dir / "web" / "static" / "app.js", "//");
    test::InProcessBackend backend(dir / "config.yaml", dir / "web");
    ASSERT_NE(backend.port(), 0);
    const std::string p = std::to_string(backend.port());
    // Unlike req(), this lets the caller choose the Host, and an empty one leaves the field out.
    // The extra text follows the other fields, so it can carry a second Host. A POST declares a
    // length of 0, so that it is complete without a body.
    auto ask = [&](const std::string& method, const std::string& target, const std::string& host,
                   const std::string& extra = "") {
        std::string r = method + " " + target + " HTTP/1.1\r\n" +
                        (host.empty() ? "" : "Host: " + host + "\r\n") + "Connection: close\r\n" +
                        extra;
        if (method == "POST") r += "Content-Length: 0\r\n";
        return test::raw_exchange(backend.port(), r + "\r\n", 10);
    };

    std::vector<std::string> allowed = {
        "127.0.0.1:" + p,
        "127.0.0.1",
        "10.20.30.40:" + p,
        "[::1]:" + p,
        "[fe80::1]",
        "localhost:" + p,
        "LocalHost",
        "localhost.",
        "poste-7.usine.example:" + p,
        "POSTE-7.USINE.EXAMPLE.",
        "",  // no Host at all: no browser sends such a request
    };
    // These names depend on the machine running the test, so they are asked for at run time
    // instead of being written into the list.
    for (const auto& name : platform::own_host_names()) allowed.push_back(name + ":" + p);
    for (const auto& host : allowed)
        EXPECT_EQ(status_of(ask("GET", "/status", host)), 200) << "Host: " << host;

    // Several of these begin with an accepted name or address, such as localhost.evil.example, so
    // comparing only the start would let them through. Others put the address after an @, or put
    // something in brackets that is not an IPv6 address.
    const std::string refused[] = {
        "evil.example:" + p,
        "evil.example",
        "localhost.evil.example",
        "127.0.0.1.evil.example",
        "poste-7.usine.example.evil.example",
        "127.1",  // not an address as a URL writes one: a name, looked up
        "evil.example@127.0.0.1",
        "[v1.fe80::1]",
        "a b",
    };
    for (const auto& host : refused) {
        SCOPED_TRACE("Host: " + host);
        // 421 is the HTTP status for a request sent to a server that does not answer for that
        // host. It keeps this refusal apart from the 403 given to a cross-site Origin.
        EXPECT_EQ(status_of(ask("GET", "/status", host)), 421);
    }

    // Every route and file, whatever the method; the text says what to do.
    const std::string evil = "evil.example:" + p;
    const std::string origin = "Origin: http://" + evil + "\r\n";
    // The list mixes pages, a path that does not exist, the endless stream and routes that change
    // state. All must give 421, so the Host is judged before the path is looked up: the unknown
    // file gives no 404, and the stream is not opened.
    for (auto [method, target] : std::initializer_list<std::pair<const char*, const char*>>{
             {"GET", "/"},
             {"GET", "/static/app.js"},
             {"GET", "/debug/config"},
             {"GET", "/debug/log"},
             {"GET", "/no/such/file"},
             {"GET", "/stream"},
             {"POST", "/mode/sim"},
             {"POST", "/sensor/sensor1/stop"},
             {"POST", "/config/sampling"},
         }) {
        SCOPED_TRACE(std::string(method) + " " + target);
        std::string answer = ask(method, target, evil, origin);
        EXPECT_EQ(status_of(answer), 421) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
        // The answer contains configuration lines ready to be copied, with the refused name in
        // them and without its port: evil.example, not evil.example:port.
        EXPECT_NE(answer.find("allowed_hosts:\n    - evil.example\n"), std::string::npos) << answer;
        // The request came in under a name that is not accepted, so the help text must not give
        // away where the configuration lies on this machine.
        EXPECT_EQ(answer.find(dir.path.string()), std::string::npos) << "names nothing local";
    }
    // Two Host fields: the one a check reads need not be the one a proxy read.
    EXPECT_EQ(status_of(ask("GET", "/status", "127.0.0.1", "Host: evil.example\r\n")), 421);
    // Nothing changed: the mode is still the file's.
    EXPECT_NE(ask("GET", "/mode", "127.0.0.1").find("\"real\""), std::string::npos);
}

}  // namespace
}  // namespace k418
