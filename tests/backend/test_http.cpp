#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "backend/http.hpp"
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
        app.routes.push_back(
            {verb::get,
             "/echo/{name}",
             {{"n", http::ParamType::integer, false}, {"q", http::ParamType::text, true}},
             false,
             http::Runs::worker,
             [](http::Request& r) {
                 http::Doc d = http::Doc::object();
                 d["name"] = r.params["name"];
                 d["q"] = *r.query_value("q");
                 d["n"] = r.query_value("n") ? r.query_int("n") : -1;
                 return http::json_response(d);
             },
             {},
             {}});
        app.routes.push_back({verb::post,
                              "/body",
                              {},
                              true,
                              http::Runs::loop,
                              [](http::Request& r) { return http::json_response(r.body); },
                              {},
                              {}});
        app.routes.push_back(
            {verb::get,
             "/boom",
             {},
             false,
             http::Runs::loop,
             [](http::Request&) -> http::Response { throw std::runtime_error("boom"); },
             {},
             {}});
        http::ServerOptions opt;
        opt.address = "127.0.0.1";
        opt.port = 0;
        opt.header_timeout = std::chrono::milliseconds(500);
        std::promise<unsigned short> ready;
        auto fut = ready.get_future();
        boost::asio::co_spawn(
            io,
            [&, opt]() -> boost::asio::awaitable<void> {
                co_await http::serve(app, pool, opt, [&](unsigned short p) { ready.set_value(p); });
            },
            boost::asio::detached);
        thread = std::thread([this] { io.run(); });
        port = fut.get();
    }
    void TearDown() override {
        io.stop();
        thread.join();
        pool.stop();  // sessions on the pool may wait on the stopped loop
        pool.join();
    }

    test::TempDir dir;
    fs::path web;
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
        {"GET", "/echo/a?n=1", "", 422, "q"},
        {"GET", "/echo/a?q=1&n=1.5", "", 422, "integer"},
        {"GET", "/echo/a?q=1&n=abc", "", 422, "integer"},
        {"POST", "/echo/a?q=1", "", 405, ""},
        {"POST", "/body", R"({"a":1})", 200, R"({"a":1})"},
        {"POST", "/body", "[1]", 422, "JSON object"},
        {"POST", "/body", "{bad", 422, "JSON object"},
        {"POST", "/body", "\"\xff\"", 422, "JSON object"},
        {"GET", "/boom", "", 500, ""},
        {"GET", "/nothing/here", "", 404, ""},
        {"DELETE", "/index.html", "", 405, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = test::http_request(port, c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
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

TEST_F(HttpServer, KeepAliveAndMalformedRequests) {
    // Two requests on one connection, both answered.
    std::string two =
        "GET /static/s.css HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /static/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string out = test::raw_exchange(port, two);
    EXPECT_NE(out.find("p{}"), std::string::npos);
    EXPECT_NE(out.find("let a;"), std::string::npos);

    EXPECT_EQ(test::raw_exchange(port, "NOT HTTP\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
    std::string big = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(test::raw_exchange(port, big).substr(0, 12), "HTTP/1.1 431");
}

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

}  // namespace
}  // namespace k418
