#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "http/http.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using http::bhttp::verb;

// A small application on a free port: two routes and a web folder fixture.
class HttpServer : public ::testing::Test {
  protected:
    void SetUp() override {
        web = dir.path / "web";
        fs::create_directories(web / "static" / "sub");
        fs::create_directories(web / "docs");
        fs::create_directories(web / "bare");
        test::write_text(web / "index.html", "<p>index</p>");
        test::write_text(web / "app.mjs", "export {}");
        test::write_text(web / "docs" / "index.html", "<p>docs</p>");
        test::write_text(web / "static" / "app.js", "let a;");
        test::write_text(web / "static" / "sub" / "index.html", "<p>sub</p>");
        test::write_text(web / "static" / "s.css", "p{}");
        test::write_text(dir.path / "secret.txt", "secret");
#ifdef _WIN32
        std::error_code no_links;  // a privilege on Windows, and missing under Wine
        fs::create_symlink(dir.path / "secret.txt", web / "static" / "link.txt", no_links);
#else
        fs::create_symlink(dir.path / "secret.txt", web / "static" / "link.txt");
#endif

        app.web_dir = web;
        app.routes = {
            {.method = verb::get,
             .pattern = "/echo/{name}",
             .handler = http::OnWorker{[](http::Request& r) {
                 http::Doc d = http::Doc::object();
                 d["name"] = r.params["name"];
                 d["q"] = *r.query_value("q");
                 d["n"] = r.query_value("n") ? r.query_int("n") : -1;
                 return http::json_response(d);
             }},
             .query = {{.name = "n", .type = http::ParamType::integer},
                       {.name = "q", .required = true}}},
            // Made once, after the start-up hook.
            {.method = verb::get, .pattern = "/fixed", .handler = http::Fixed{[this] {
                                                           ++fixed_made;
                                                           return http::text_response(
                                                               200, started ? "after" : "early",
                                                               "text/plain");
                                                       }}},
            {.method = verb::post,
             .pattern = "/body",
             .handler = http::OnLoop{[](http::Request& r) { return http::json_response(r.body); }},
             .json_body = true},
            // Holds the loop until the test releases it.
            {.method = verb::get,
             .pattern = "/hold",
             .handler = http::OnLoop{[this](http::Request&) {
                 ++held;
                 release_future.wait();
                 return http::text_response(200, "released", "text/plain");
             }}},
            {.method = verb::get,
             .pattern = "/boom",
             .handler = http::OnLoop{[](http::Request&) -> http::Response {
                 throw std::runtime_error("boom");
             }}},
            {.method = verb::get,
             .pattern = "/boom/streamed",
             .handler = http::StreamedOnWorker{[](http::Request&) -> http::Streamed {
                 throw std::runtime_error("boom");
             }}},
            {.method = verb::get,
             .pattern = "/boom/heavy",
             .handler = http::OnWorker{[](http::Request&) -> http::Response {
                 throw std::runtime_error("boom");
             }},
             .heavy = true},
            {.method = verb::get,
             .pattern = "/boom/heavy/streamed",
             .handler = http::StreamedOnWorker{[](http::Request&) -> http::Streamed {
                 throw std::runtime_error("boom");
             }},
             .heavy = true},
            // Heavy work held until the test releases it: a handler, and a
            // body whose first piece waits.
            {.method = verb::get,
             .pattern = "/heavy",
             .handler = http::OnWorker{[this](http::Request&) {
                 ++heavy_held;
                 release_future.wait();
                 return http::text_response(200, "done", "text/plain");
             }},
             .heavy = true},
            {.method = verb::get,
             .pattern = "/heavy/streamed",
             .handler = http::StreamedOnWorker{[this](http::Request&) {
                 struct Held : http::BodySource {
                     HttpServer* t;
                     int n = 0;
                     std::string_view next() override {
                         if (n++) return {};
                         ++t->heavy_held;
                         t->release_future.wait();
                         return "done";
                     }
                 };
                 auto body = std::make_unique<Held>();
                 body->t = this;
                 return http::Streamed{http::text_response(200, "", "text/plain"), std::move(body),
                                       std::nullopt};
             }},
             .heavy = true},
        };
        // A request dispatched had a place of its own: one past the cap is
        // answered 503 before dispatch.
        app.admit = [this](const http::Route& r, http::Request&) -> std::optional<http::Response> {
            if (r.pattern == "/hold") ++hold_placed;
            return std::nullopt;
        };
        app.on_startup = [this]() -> boost::asio::awaitable<void> {
            started = true;
            co_return;
        };
        http::ServerOptions opt;
        opt.address = "127.0.0.1";
        opt.port = 0;
        opt.header_timeout = header_timeout;
        opt.busy_header_timeout = busy_header_timeout;
        opt.max_connections = cap;
        opt.max_per_client = per_client;
        opt.heavy_at_once = 2;
        opt.heavy_queue = 2;
        opt.control = control;
        std::promise<unsigned short> ready;
        auto fut = ready.get_future();
        boost::asio::co_spawn(
            io,
            [&, opt]() -> boost::asio::awaitable<void> {
                co_await http::serve(app, pool, opt, [&](unsigned short p) { ready.set_value(p); });
                served = true;
            },
            boost::asio::detached);
        thread = std::thread([this] { io.run(); });
        port = fut.get();
    }
    void TearDown() override {
        release();
        io.stop();
        thread.join();
        pool.stop();  // sessions on the pool may wait on the stopped loop
        pool.join();
    }

    void release() {
        if (!released) release_promise.set_value();
        released = true;
    }

    static constexpr std::size_t kCap = 6;
    // What SetUp serves with; a derived fixture's constructor may change them.
    std::size_t cap = kCap;
    std::size_t per_client = 64;
    std::chrono::milliseconds header_timeout{500};
    std::chrono::milliseconds busy_header_timeout{2000};
    test::TempDir dir;
    fs::path web;
    std::atomic<int> held{0};
    bool started = false;  // on the loop, before the server listens
    std::atomic<int> fixed_made{0};
    std::atomic<int> heavy_held{0};
    std::atomic<int> hold_placed{0};  // /hold requests read on a place
    std::promise<void> release_promise;
    std::shared_future<void> release_future = release_promise.get_future().share();
    bool released = false;
    std::shared_ptr<http::ServerControl> control = std::make_shared<http::ServerControl>();
    std::atomic<bool> served{false};  // serve() returned
    http::App app;
    // The pool outlives the loop: the loop's pending handlers hold strands of it.
    boost::asio::thread_pool pool{2};
    boost::asio::io_context io{1};
    std::thread thread;
    unsigned short port = 0;
};

TEST_F(HttpServer, RoutesAndValidatesBeforeTheHandler) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* contains;
    } cases[] = {
        {"GET", "/echo/a%20b?q=x+y&n=7", "", 200, R"({"name":"a b","q":"x y","n":7})"},
        {"GET", "/echo/a?q=1&n=-3", "", 200, R"("n":-3)"},
        // Decoded once: an escaped "%" reaches the handler as "%25", and an
        // escaped "/" stays inside its segment.
        {"GET", "/echo/a%2525?q=%2525", "", 200, R"({"name":"a%25","q":"%25","n":-1})"},
        {"GET", "/echo/%2F%25?q=1", "", 200, R"({"name":"/%","q":"1")"},
        {"GET", "/echo/a?n=1", "", 422, "q"},
        {"GET", "/echo/a?q=1&n=1.5", "", 422, "integer"},
        {"GET", "/echo/a?q=1&n=abc", "", 422, "integer"},
        {"POST", "/echo/a?q=1", "", 405, ""},
        {"POST", "/body", R"({"a":1})", 200, R"({"a":1})"},
        {"POST", "/body", "[1]", 422, "JSON object"},
        {"POST", "/body", "{bad", 422, "JSON object"},
        {"POST", "/body", "\"\xff\"", 422, "JSON object"},
        // Valid JSON with a number no double holds: not "not an object".
        {"POST", "/body", R"({"period_s": 1e999})", 400, "out of range"},
        {"POST", "/body", R"({"period_s": -1e999})", 400, "out of range"},
        {"GET", "/boom", "", 500, ""},
        {"GET", "/boom/streamed", "", 500, ""},
        {"GET", "/boom/heavy", "", 500, ""},
        {"GET", "/boom/heavy/streamed", "", 500, ""},
        {"GET", "/nothing/here", "", 404, ""},
        {"POST", "/nothing/here", "", 404, ""},
        {"DELETE", "/index.html", "", 405, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = test::http_request(port, c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
}

TEST_F(HttpServer, MethodsOfAPath) {
    // A 405 says which methods the path has; a GET route answers HEAD.
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* allow;
    } cases[] = {
        {"POST", "/echo/a?q=1", 405, "GET, HEAD"},
        {"PUT", "/body", 405, "POST"},
        {"GET", "/body", 405, "POST"},
        {"POST", "/index.html", 405, "GET, HEAD"},
        {"DELETE", "/static/app.js", 405, "GET, HEAD"},
        {"POST", "/static/missing.js", 404, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = test::http_request(port, c.method, c.target, "{}");
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.allow) {
            EXPECT_EQ(r.headers["allow"], c.allow);
        }
    }
    for (const char* target : {"/echo/a%20b?q=x&n=7", "/static/app.js", "/docs"}) {
        SCOPED_TRACE(target);
        auto get = test::http_get(port, target);
        auto head = test::http_request(port, "HEAD", target);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
        EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
    }
}

// A POST sent by a page of another site is refused; the page itself is
// same-origin from any address it was loaded from, and clients that are not
// pages send neither Origin nor Referer.
TEST_F(HttpServer, RefusesCrossSiteRequests) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;     // "" leaves the header out
        std::string headers;  // Origin, Referer
        std::string type;     // Content-Type; "" leaves it out
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, "", "application/json", 200},  // curl, scripts
        {"127.0.0.1:" + p, "Origin: http://127.0.0.1:" + p + "\r\n", "application/json", 200},
        {"localhost:" + p, "Origin: http://localhost:" + p + "\r\n",
         "application/json; charset=utf-8", 200},
        {"LocalHost:" + p, "Origin: http://localhost:" + p + "\r\n", "Application/JSON", 200},
        // The page opened from another machine, through the server's address.
        {"192.168.1.20:8000", "Origin: http://192.168.1.20:8000\r\n", "application/json", 200},
        {"[::1]:" + p, "Origin: http://[::1]:" + p + "\r\n", "application/json", 200},
        {"10.0.0.5", "Origin: http://10.0.0.5\r\n", "application/json", 200},  // port 80 implied
        {"127.0.0.1:" + p, "Referer: http://127.0.0.1:" + p + "/index.html\r\n", "application/json",
         200},
        {"127.0.0.1:" + p, "Origin: http://evil.example\r\n", "application/json", 403},
        {"127.0.0.1:" + p, "Origin: http://127.0.0.1:9\r\n", "application/json", 403},
        {"127.0.0.1:" + p, "Origin: http://127.0.0.1\r\n", "application/json", 403},
        {"127.0.0.1:" + p, "Origin: null\r\n", "application/json", 403},
        {"127.0.0.1:" + p, "Referer: http://evil.example/page\r\n", "application/json", 403},
        // The Origin wins over a Referer that would pass.
        {"127.0.0.1:" + p,
         "Origin: http://evil.example\r\nReferer: http://127.0.0.1:" + p + "/\r\n",
         "application/json", 403},
        {"", "Origin: http://127.0.0.1:" + p + "\r\n", "application/json", 403},
        // What a page of another site can post without asking first.
        {"127.0.0.1:" + p, "Origin: http://evil.example\r\n", "text/plain", 403},
        {"127.0.0.1:" + p, "", "text/plain", 415},
        {"127.0.0.1:" + p, "", "application/x-www-form-urlencoded", 415},
        {"127.0.0.1:" + p, "", "", 415},
    };
    const std::string body = R"({"a":1})";
    for (auto& c : cases) {
        SCOPED_TRACE(c.host + " | " + c.headers + " | " + c.type);
        std::string req = "POST /body HTTP/1.1\r\n";
        if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
        req += c.headers;
        if (!c.type.empty()) req += "Content-Type: " + c.type + "\r\n";
        req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body;
        std::string out = test::raw_exchange(port, req);
        ASSERT_GE(out.size(), 12u) << out;
        EXPECT_EQ(std::atoi(out.c_str() + 9), c.status) << out;
        if (c.status == 403) {
            EXPECT_NE(out.find("cross-site request refused"), std::string::npos) << out;
        }
        if (c.status == 415) {
            EXPECT_NE(out.find("application/json"), std::string::npos) << out;
        }
    }
}

TEST_F(HttpServer, StaticFoldersServeFilesOnlyInsideTheWebFolder) {
    struct Case {
        const char* target;
        int status;
        const char* body;
        const char* type;
    } cases[] = {
        {"/static/app.js", 200, "let a;", "text/javascript"},
        {"/static/s.css", 200, "p{}", "text/css"},
        {"/app.mjs", 200, "export {}", "text/javascript"},
        {"/docs", 200, "<p>docs</p>", "text/html"},
        {"/docs/", 200, "<p>docs</p>", "text/html"},
        {"/index.html", 200, "<p>index</p>", "text/html"},
        {"/static/sub", 404, "", ""},  // a folder below /static serves nothing
        {"/static/sub/", 404, "", ""},
        {"/bare", 404, "", ""},  // a folder without index.html
        {"/missing.js", 404, "", ""},
        {"/../secret.txt", 404, "", ""},
        {"/static/../../secret.txt", 404, "", ""},
        {"/%2e%2e/secret.txt", 404, "", ""},
        {"/static/%2e%2e%2f%2e%2e%2fsecret.txt", 404, "", ""},
        {"/static/..%5c..%5csecret.txt", 404, "", ""},
        {"/static/link.txt", 404, "", ""},  // a link that points out
        {"//etc/passwd", 404, "", ""},
        {"/%2Fetc%2Fpasswd", 404, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = test::http_get(port, c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_NE(r.headers["content-type"].find(c.type), std::string::npos);
        } else {
            EXPECT_EQ(r.body.find("secret"), std::string::npos);
        }
    }
}

TEST_F(HttpServer, StaticFilesAnswerConditionalRequests) {
    auto first = test::http_get(port, "/static/app.js");
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.headers["etag"];
    const std::string date = first.headers["last-modified"];
    ASSERT_FALSE(tag.empty());
    ASSERT_FALSE(date.empty());
    EXPECT_EQ(first.headers["cache-control"], "no-cache");

    struct Case {
        const char* method;
        std::string headers;
        int status;
    } cases[] = {
        {"GET", "If-None-Match: " + tag + "\r\n", 304},
        {"GET", "If-None-Match: \"other\", W/" + tag + "\r\n", 304},
        {"GET", "If-None-Match: *\r\n", 304},
        {"GET", "If-None-Match: \"stale\"\r\n", 200},
        {"GET", "If-Modified-Since: " + date + "\r\n", 304},
        {"GET", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
        {"GET", "If-Modified-Since: yesterday\r\n", 200},
        // The tag decides when both are sent.
        {"GET", "If-None-Match: \"stale\"\r\nIf-Modified-Since: " + date + "\r\n", 200},
        {"HEAD", "", 200},
        {"HEAD", "If-None-Match: " + tag + "\r\n", 304},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.headers);
        auto r = test::http_request(port, c.method, "/static/app.js", "", 10.0, "", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["etag"], tag);
        EXPECT_EQ(r.headers["cache-control"], "no-cache");
        EXPECT_EQ(r.body, c.status == 200 && std::string(c.method) == "GET" ? "let a;" : "");
        if (std::string(c.method) == "HEAD" && c.status == 200) {
            EXPECT_EQ(r.headers["content-length"], "6");
        }
    }

    // On the wire, a 304 ends with its header.
    std::string out = test::raw_exchange(port,
                                         "GET /static/app.js HTTP/1.1\r\nHost: x\r\n"
                                         "If-None-Match: " +
                                             tag + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(out.rfind("HTTP/1.1 304", 0), 0u) << out;
    EXPECT_EQ(out.find("\r\n\r\n") + 4, out.size()) << out;

    // An edit of the same size gets a new tag: the old one no longer matches.
    test::write_text(web / "static" / "app.js", "let b;");
    fs::last_write_time(web / "static" / "app.js",
                        fs::last_write_time(web / "static" / "app.js") + std::chrono::seconds(2));
    auto edited = test::http_request(port, "GET", "/static/app.js", "", 10.0, "",
                                     "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(edited.status, 200);
    EXPECT_EQ(edited.body, "let b;");
    EXPECT_NE(edited.headers["etag"], tag);
    EXPECT_FALSE(edited.headers["etag"].empty());
}

TEST_F(HttpServer, KeepAliveAndMalformedRequests) {
    // Two requests on one connection, both answered.
    std::string two =
        "GET /static/s.css HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /static/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string out = test::raw_exchange(port, two);
    EXPECT_NE(out.find("p{}"), std::string::npos);
    EXPECT_NE(out.find("let a;"), std::string::npos);

    EXPECT_EQ(test::raw_exchange(port, "NOT HTTP\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: "
              "24\r\nConnection: close\r\n\r\n{\"detail\":\"Bad request\"}");
    // A handler that fails, of either kind: the last resort's answer, whole.
    for (const char* target : {"/boom", "/boom/streamed"})
        EXPECT_EQ(test::raw_exchange(port, std::string("GET ") + target +
                                               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nContent-Length: 21\r\nConnection: close\r\n\r\nInternal "
                  "Server Error")
            << target;
    for (std::size_t n : {9000, 20000}) {
        std::string big = "GET /" + std::string(n, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(test::raw_exchange(port, big).substr(0, 12), "HTTP/1.1 414") << n;
    }
    std::string many =
        "GET /static/s.css HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n";
    EXPECT_EQ(test::raw_exchange(port, many).substr(0, 12), "HTTP/1.1 431");
}

TEST_F(HttpServer, FixedAnswersAreMadeOnceAndKeepTheirForm) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n";
    // Kept alive, the serialised bytes; HEAD without the body; a close asked
    // for is said and done.
    EXPECT_EQ(test::raw_exchange(port,
                                 "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "HEAD /fixed HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /fixed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              head + "\r\nafter" + head + "\r\nafter" + head + "\r\n" + head +
                  "Connection: close\r\n\r\nafter");
    EXPECT_EQ(test::raw_exchange(port, "GET /fixed HTTP/1.0\r\nHost: x\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nafter");
    EXPECT_EQ(test::http_request(port, "POST", "/fixed").status, 405);
    EXPECT_EQ(fixed_made, 1);
}

// Reads from sock until `until` has come or the limit has passed.
std::string read_for(boost::asio::io_context& cio, boost::asio::ip::tcp::socket& sock,
                     const std::string& until, std::chrono::milliseconds limit) {
    std::string got;
    auto buf = boost::asio::dynamic_buffer(got);
    boost::asio::async_read_until(sock, buf, until, [](auto, auto) {});
    cio.restart();
    cio.run_for(limit);
    if (!cio.stopped()) {
        sock.cancel();
        cio.run();
    }
    return got;
}

TEST_F(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
    boost::asio::io_context cio;
    boost::asio::ip::tcp::socket sock(cio);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string body = R"({"a":2})";
    boost::asio::write(sock, boost::asio::buffer("POST /body HTTP/1.1\r\nHost: x\r\n"
                                                 "Content-Type: application/json\r\n"
                                                 "Expect: 100-continue\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n"));
    // The client waits for the 100 before it sends the body.
    EXPECT_EQ(read_for(cio, sock, "\r\n\r\n", std::chrono::seconds(5)),
              "HTTP/1.1 100 Continue\r\n\r\n");
    boost::asio::write(sock, boost::asio::buffer(body));
    std::string answer = read_for(cio, sock, body, std::chrono::seconds(5));
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find(body), std::string::npos) << answer;
}

// GET on a thread of its own; nullopt when no answer came within the limit.
// (The client's read limit does not hold against a server that accepted and
// says nothing, so a server that never answers must not hold the test.)
std::optional<test::HttpResult> get_within(unsigned short port, std::string target,
                                           std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<test::HttpResult>>();
    auto answer = done->get_future();
    std::thread([done, port, target] {
        done->set_value(test::http_get(port, target, 20));
    }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// The acceptor runs off the loop: a loop held by a handler delays neither new
// connections nor the routes of the worker threads.
TEST_F(HttpServer, AcceptsWhileTheLoopIsHeld) {
    auto hold = std::async(std::launch::async, [&] { return test::http_get(port, "/hold", 20); });
    ASSERT_TRUE(test::wait_until([&] { return held == 1; }, std::chrono::seconds(10)));
    // The loop stays held until release(): a slow machine (Wine on two cores)
    // gets the time it needs, a server that needs the loop never answers.
    auto worker = get_within(port, "/echo/x?q=1", std::chrono::seconds(20));
    auto file = get_within(port, "/static/s.css", std::chrono::seconds(20));
    release();
    ASSERT_TRUE(worker && file) << "no answer while the loop was held";
    EXPECT_EQ(worker->status, 200);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(hold.get().body, "released");
}

// Heavy routes (history, exports) run on a bounded pool of their own: past
// the answers in progress and the queue they are refused at once, and the
// light routes are served meanwhile, whatever the heavy ones hold.
class HttpServerHeavy : public HttpServer {
  protected:
    HttpServerHeavy() { cap = 64; }  // the heavy requests and the light ones all in
};

TEST_F(HttpServerHeavy, RoutesAreBoundedAndLightOnesNeverWaitBehindThem) {
    auto get = [&](const char* target) {
        return std::async(std::launch::async,
                          [this, target] { return test::http_get(port, target, 20); });
    };
    std::vector<std::future<test::HttpResult>> admitted;
    admitted.push_back(get("/heavy"));
    admitted.push_back(get("/heavy/streamed"));
    ASSERT_TRUE(test::wait_until([&] { return heavy_held == 2; }, std::chrono::seconds(10)));
    // Four more at once: two wait for a place, two are refused.
    std::vector<std::future<test::HttpResult>> more;
    for (int i = 0; i < 4; ++i) more.push_back(get(i % 2 ? "/heavy" : "/heavy/streamed"));
    for (int i = 0; i < 3; ++i) {
        auto light = get_within(port, "/echo/x?q=1", std::chrono::seconds(20));
        ASSERT_TRUE(light) << "a light route waited behind the heavy ones";
        EXPECT_EQ(light->status, 200);
    }
    std::vector<test::HttpResult> refused;
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (auto& f : more)
                if (f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    refused.push_back(f.get());
            return refused.size() >= 2;
        },
        std::chrono::seconds(10)));
    release();
    for (auto& r : refused) {
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "Busy with other exports and history requests; try again shortly.\n");
        EXPECT_EQ(r.headers["retry-after"], "5");
    }
    for (auto& f : more)
        if (f.valid()) admitted.push_back(std::move(f));
    ASSERT_EQ(admitted.size(), 4u);
    for (auto& f : admitted) {
        auto r = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "done");
    }
    EXPECT_EQ(heavy_held, 4);
}

// The stop: nothing is accepted any more, an idle kept-alive connection
// ends at once, and an answer in progress is still sent within the grace,
// or cut once it has passed; serve() returns when every connection ended.
class HttpServerStop : public HttpServer {
  protected:
    void stop_during_an_answer(bool finished) {
        boost::asio::io_context cio;
        boost::asio::ip::tcp::socket idle(cio);
        idle.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(idle, boost::asio::buffer(
                                     std::string("GET /static/s.css HTTP/1.1\r\nHost: x\r\n\r\n")));
        ASSERT_NE(read_for(cio, idle, "p{}", std::chrono::seconds(5)).find("p{}"),
                  std::string::npos);
        auto heavy =
            std::async(std::launch::async, [this] { return test::http_get(port, "/heavy", 20); });
        ASSERT_TRUE(test::wait_until([&] { return heavy_held == 1; }, std::chrono::seconds(10)));

        const auto grace = std::chrono::milliseconds(finished ? 20000 : 100);
        boost::asio::post(io, [this, grace] { control->stop(grace); });
        // The server ends the idle connection, and takes no new one.
        boost::system::error_code end;
        std::string rest;
        auto buf = boost::asio::dynamic_buffer(rest);
        boost::asio::async_read_until(idle, buf, "\x01", [&](auto e, auto) { end = e; });
        cio.restart();
        cio.run_for(std::chrono::seconds(10));
        EXPECT_EQ(end, boost::asio::error::eof);
        EXPECT_TRUE(
            test::wait_until([&] { return test::http_get(port, "/echo/x?q=1", 2).status == 0; },
                             std::chrono::seconds(10)));
        if (finished) {
            release();
            auto r = heavy.get();
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "done");
        } else {
            auto r = heavy.get();  // cut while its handler still runs
            EXPECT_EQ(r.status, 0) << r.body;
            EXPECT_FALSE(served);
            release();
        }
        EXPECT_TRUE(test::wait_until([&] { return served.load(); }, std::chrono::seconds(10)));
    }
};

TEST_F(HttpServerStop, AnAnswerInProgressIsSentWithinTheGrace) { stop_during_an_answer(true); }
TEST_F(HttpServerStop, AnAnswerInProgressPastTheGraceIsCut) { stop_during_an_answer(false); }

// A connection past the cap has two seconds at most to send its request:
// the fixture's half second would refuse a client slow to write as well.
class HttpServerAtCap : public HttpServer {
  protected:
    HttpServerAtCap() { header_timeout = std::chrono::seconds(10); }
};

TEST_F(HttpServerAtCap, ConnectionsPastTheCapAreAnswered503) {
    // Every place taken by a request that waits for the held loop, all of
    // them in before the next connection (which would otherwise take a place
    // meant for a holder still on its way).
    std::vector<std::future<test::HttpResult>> holders;
    for (std::size_t i = 0; i < kCap; ++i)
        holders.push_back(
            std::async(std::launch::async, [&] { return test::http_get(port, "/hold", 20); }));
    ASSERT_TRUE(test::wait_until([&] { return hold_placed == static_cast<int>(kCap); },
                                 std::chrono::seconds(20)));
    ASSERT_TRUE(test::wait_until([&] { return held == 1; }, std::chrono::seconds(10)));
    auto refused = get_within(port, "/echo/x?q=1", std::chrono::seconds(20));
    release();
    ASSERT_TRUE(refused) << "no answer";
    ASSERT_EQ(refused->status, 503);
    EXPECT_EQ(refused->headers["connection"], "close");
    EXPECT_EQ(refused->body, "Too many open connections; try again shortly.\n");
    EXPECT_EQ(refused->headers["content-type"], "text/plain; charset=utf-8");
    for (auto& h : holders) EXPECT_EQ(h.get().status, 200);
    // The places come back as the connections close.
    EXPECT_TRUE(
        test::wait_until([&] { return test::http_get(port, "/echo/x?q=1", 5).status == 200; },
                         std::chrono::seconds(10)));
}

#ifdef __linux__
// A child (ping, the browser) must inherit no socket of the server: the
// listening socket and every accepted one are close-on-exec.
TEST_F(HttpServer, SocketsAreCloseOnExec) {
    boost::asio::io_context cio;
    boost::asio::ip::tcp::socket sock(cio);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(
        sock, boost::asio::buffer(std::string("GET /static/s.css HTTP/1.1\r\nHost: x\r\n\r\n")));
    ASSERT_NE(read_for(cio, sock, "p{}", std::chrono::seconds(5)).find("p{}"), std::string::npos);
    // The session now waits for the next request on its accepted socket.
    int server_sockets = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            addr.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) != port) continue;
        ++server_sockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_EQ(server_sockets, 2);  // the acceptor and the accepted connection
}
#endif

TEST_F(HttpServer, SlowHeadersAreDroppedWithoutHoldingOthers) {
    // A client that never finishes its headers.
    boost::asio::io_context cio;
    boost::asio::ip::tcp::socket slow(cio);
    slow.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(slow, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost")));
    // Meanwhile another client is served.
    EXPECT_EQ(test::http_get(port, "/static/s.css").status, 200);
    // The slow one is closed after the header time-out.
    char c;
    boost::system::error_code ec;
    auto start = std::chrono::steady_clock::now();
    slow.read_some(boost::asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

#ifdef __linux__
// The caps as the program has them: 1024 connections, 64 per client address.
class HttpServerPerClient : public HttpServer {
  protected:
    HttpServerPerClient() {
        cap = 1024;
        header_timeout = std::chrono::seconds(60);
        busy_header_timeout = std::chrono::seconds(60);
    }
    // A connection from a client address of the loopback range.
    boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& cio,
                                              const std::string& from) {
        boost::asio::ip::tcp::socket s(cio, boost::asio::ip::tcp::v4());
        s.bind({boost::asio::ip::make_address(from), 0});
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        timeval tv{10, 0};  // a read that gets nothing fails rather than hangs
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }
    // One request on a kept-alive connection: the answer's status, 0 for none.
    static int ask(boost::asio::ip::tcp::socket& s) {
        namespace bh = boost::beast::http;
        boost::system::error_code ec;
        boost::asio::write(
            s, boost::asio::buffer(std::string("GET /echo/a?q=1 HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
        boost::beast::flat_buffer buf;
        bh::response<bh::string_body> res;
        bh::read(s, buf, res, ec);
        return ec ? 0 : static_cast<int>(res.result_int());
    }
    // Whether the server closed the connection (its end of stream is there).
    static bool closed_by_server(boost::asio::ip::tcp::socket& s) {
        pollfd p{s.native_handle(), POLLIN, 0};
        char c;
        return ::poll(&p, 1, 0) == 1 && ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
    }
};

TEST_F(HttpServerPerClient, TwoThousandIdleConnectionsOfOneClientLeaveTheOthersServed) {
    boost::asio::io_context cio;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 2000; ++i) idle.push_back(connect_from(cio, "127.0.0.2"));
    for (int i = 0; i < 20; ++i) {
        auto r = test::http_get(port, "/echo/x?q=1", 10);
        ASSERT_EQ(r.status, 200) << "probe " << i << ": " << r.error;
    }
    // That client keeps 64 of them at most: the rest are answered or closed.
    std::size_t left = 0;
    EXPECT_TRUE(test::wait_until(
        [&] {
            left = 0;
            for (auto& s : idle) left += !closed_by_server(s);
            return left == 64;
        },
        std::chrono::seconds(30)))
        << left << " still open";
}

class HttpServerFourPerClient : public HttpServerPerClient {
  protected:
    HttpServerFourPerClient() { per_client = 4; }
};

TEST_F(HttpServerFourPerClient, IdleKeptAliveConnectionsGiveTheirPlaceFirst) {
    boost::asio::io_context cio;
    std::vector<boost::asio::ip::tcp::socket> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(connect_from(cio, "127.0.0.2"));
        ASSERT_EQ(ask(kept.back()), 200);
    }
    // A fifth connection of that client is served: an idle one (the longest
    // idle, unless the server marked them in another order) goes.
    auto fifth = connect_from(cio, "127.0.0.2");
    EXPECT_EQ(ask(fifth), 200);
    std::optional<std::size_t> gone;
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (std::size_t i = 0; i < kept.size() && !gone; ++i)
                if (closed_by_server(kept[i])) gone = i;
            return gone.has_value();
        },
        std::chrono::seconds(10)));
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (i != gone) {
            EXPECT_EQ(ask(kept[i]), 200) << i;
        }

    // Connections that never sent a request are not idle ones: past the cap
    // the new one is refused.
    std::vector<boost::asio::ip::tcp::socket> fresh;
    for (int i = 0; i < 4; ++i) fresh.push_back(connect_from(cio, "127.0.0.3"));
    int refused = -1;
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto s = connect_from(cio, "127.0.0.3");
            refused = ask(s);
            return refused == 503;
        },
        std::chrono::seconds(10)))
        << refused;
    // Another client is not concerned.
    EXPECT_EQ(test::http_get(port, "/echo/x?q=1").status, 200);
}

class HttpServerBusyTimeout : public HttpServerPerClient {
  protected:
    HttpServerBusyTimeout() {
        per_client = 4;
        busy_header_timeout = std::chrono::milliseconds(200);
    }
};

// Near its cap (three of four), a client's new connection gets the short
// header time-out rather than the minute of the others. (Whether the first
// two read their next request before the third was counted is the server's
// race: they are not looked at.)
TEST_F(HttpServerBusyTimeout, NearTheCapTheHeaderTimeOutIsShort) {
    boost::asio::io_context cio;
    std::vector<boost::asio::ip::tcp::socket> s;
    for (int i = 0; i < 2; ++i) {
        s.push_back(connect_from(cio, "127.0.0.2"));
        EXPECT_EQ(ask(s.back()), 200);  // in, and counted, before the third
    }
    s.push_back(connect_from(cio, "127.0.0.2"));
    boost::asio::write(s.back(), boost::asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    EXPECT_TRUE(test::wait_until([&] { return closed_by_server(s[2]); }, std::chrono::seconds(20)));
}
#endif

}  // namespace
}  // namespace k418
