// GET /stream over a real socket: a tiny application with just that route,
// served on port 0 by its own loop thread; items are published from the loop.
#include "events/stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "events/bus.hpp"
#include "http/http.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

using namespace std::chrono_literals;
using test::SseClient;
using test::SseEvent;

class StreamServer {
  public:
    StreamServer() : io_(std::make_unique<asio::io_context>(1)) {
        rt_ = std::make_unique<Runtime>(io_->get_executor());
        app_.routes.push_back(
            {.method = http::bhttp::verb::get,
             .pattern = "/stream",
             .handler = http::StreamOnLoop{
                 [this](http::Request& q, http::Stream& s) { return stream(*rt_, q, s); }}});
        std::promise<unsigned short> listening;
        http::ServerOptions opt;
        opt.address = "127.0.0.1";
        opt.port = 0;
        asio::co_spawn(
            *io_, http::serve(app_, pool_, opt, [&](unsigned short p) { listening.set_value(p); }),
            asio::detached);
        thread_ = std::thread([this] { io_->run(); });
        port_ = listening.get_future().get();
    }
    ~StreamServer() {
        io_->stop();
        thread_.join();
        pool_.stop();  // sessions may wait on the stopped loop
        pool_.join();
        // Parked like the program's back end, never destroyed: frames of the
        // loop and of the pool refer to each other's executors.
        static auto* parked =
            new std::vector<std::pair<std::unique_ptr<asio::io_context>, std::unique_ptr<Runtime>>>;
        parked->emplace_back(std::move(io_), std::move(rt_));
    }
    unsigned short port() const { return port_; }

    template <class F>
    auto on_loop(F fn) {
        std::packaged_task<decltype(fn(std::declval<Runtime&>()))()> task([&] { return fn(*rt_); });
        auto fut = task.get_future();
        asio::post(*io_, [&] { task(); });
        return fut.get();
    }
    std::size_t subscribers() {
        return on_loop([](Runtime& rt) { return rt.sse_bus ? rt.sse_bus->subscribers() : 0; });
    }

  private:
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<Runtime> rt_;
    asio::thread_pool pool_{1};
    http::App app_;
    std::thread thread_;
    unsigned short port_ = 0;
};

void publish_point(Runtime& rt, const std::string& sensor, int seq, const std::string& raw = "") {
    Doc d = Doc::object();
    d["sensor"] = sensor;
    d["ts"] = 1734567890.0 + seq;
    d["x"] = 0.1;
    d["y"] = -0.2;
    d["temp"] = 25.0;
    d["raw"] = raw.empty() ? std::to_string(seq) : raw;
    sse_publish(rt, "point", d);
}

// The next event, parsed; fails the test on a time-out.
std::pair<std::string, Doc> next_event(SseClient& c, std::chrono::milliseconds limit = 10s) {
    std::optional<SseEvent> e = c.next(limit);
    if (!e) {
        ADD_FAILURE() << "no event within " << limit.count() << " ms";
        return {};
    }
    return {e->event, Doc::parse(e->data)};
}

// Sends the request and returns what arrives until `want` bytes after the
// header are in (the stream never ends by itself).
std::string exchange(unsigned short port, const std::string& request, std::size_t want) {
    asio::io_context cio;
    asio::ip::tcp::socket s(cio);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(request));
    timeval tv{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (true) {
        auto he = got.find("\r\n\r\n");
        if (he != std::string::npos && got.size() >= he + 4 + want) break;
        ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(Stream, AnswersAnEventStreamHeader) {
    StreamServer srv;
    std::string got = exchange(srv.port(), "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 13);
    auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got;
    std::string head = got.substr(0, head_end);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(got.substr(head_end + 4, 13), "event: init\nd");
}

TEST(Stream, SnapshotFirstThenOnlyWhatWasPublishedAfterIt) {
    StreamServer srv;
    srv.on_loop([](Runtime& rt) {
        rt.app_version = "2.5";
        rt.period_s = 0.5;
        rt.buffers.emplace();
        auto b = std::make_shared<RingBuffer>(10);
        b->push({100.0, 0.1, 0.2, 25.0});
        b->push({100.5, 0.3, 0.4, std::numeric_limits<double>::quiet_NaN()});
        rt.buffers->set("sensor2", b);
        rt.buffers->set("sensor10", std::make_shared<RingBuffer>(10));
        rt.sensor_index.set("sensor2", nullptr);
        rt.sensor_index.set("sensor10", nullptr);
        // Published while no page is open: the snapshot covers it, so it
        // must not be replayed after it.
        get_sse_bus(rt);
        publish_point(rt, "sensor2", -1);
    });

    SseClient c(srv.port());
    ASSERT_EQ(c.status(), 200);
    auto [ev, init] = next_event(c);
    ASSERT_EQ(ev, "init");
    EXPECT_EQ(init.dump(),
              R"({"version":"2.5","period_s":0.5,"buffers":{"sensor2":[)"
              R"({"t":100.0,"x":0.1,"y":0.2,"temp":25.0},{"t":100.5,"x":0.3,"y":0.4,"temp":null}],)"
              R"("sensor10":[]},"sensors":["sensor10","sensor2"]})");

    srv.on_loop([](Runtime& rt) { publish_point(rt, "sensor2", 1); });
    auto [ev2, pt] = next_event(c);
    EXPECT_EQ(ev2, "point");
    EXPECT_EQ(pt.dump(),
              R"({"sensor":"sensor2","ts":1734567891.0,"x":0.1,"y":-0.2,"temp":25.0,"raw":"1"})");
    // Nothing else came in between: the next event is the next point published.
    srv.on_loop([](Runtime& rt) { publish_point(rt, "sensor2", 2); });
    auto [ev3, pt3] = next_event(c);
    EXPECT_EQ(ev3, "point");
    EXPECT_EQ(pt3["raw"], "2");
}

TEST(Stream, TwoStreamsEachReceiveEveryPointAndAClosedOneIsDroppedAtOnce) {
    StreamServer srv;
    SseClient a(srv.port()), b(srv.port());
    ASSERT_EQ(next_event(a).first, "init");
    ASSERT_EQ(next_event(b).first, "init");
    ASSERT_EQ(srv.subscribers(), 2u);

    const int kPoints = 600;
    for (int batch = 0; batch < kPoints / 100; ++batch)
        srv.on_loop([batch](Runtime& rt) {
            for (int i = 0; i < 100; ++i) {
                int seq = batch * 100 + i;
                publish_point(rt, "sensor" + std::to_string(seq % 3 + 1), seq);
            }
        });
    for (SseClient* c : {&a, &b})
        for (int seq = 0; seq < kPoints; ++seq) {
            auto [ev, d] = next_event(*c);
            ASSERT_EQ(ev, "point");
            ASSERT_EQ(d["raw"], std::to_string(seq));
        }

    a.close();
    EXPECT_TRUE(test::wait_until([&] { return srv.subscribers() == 1; }, 2s));
    srv.on_loop([](Runtime& rt) { publish_point(rt, "sensor1", kPoints); });
    EXPECT_EQ(next_event(b).second["raw"], std::to_string(kPoints));
}

TEST(Stream, KeepAliveAfterAQuietInterval) {
    StreamServer srv;
    srv.on_loop([](Runtime& rt) { rt.durations.keepalive_s = 0.2; });
    SseClient c(srv.port());
    ASSERT_EQ(next_event(c).first, "init");
    for (int round = 0; round < 2; ++round) {
        auto [ev, d] = next_event(c, 5s);
        ASSERT_EQ(ev, "keepalive");
        ASSERT_EQ(d.size(), 1u);
        EXPECT_NEAR(d["ts"].get<double>(), now_epoch(), 5.0);
        // An item in between (a slow machine may let one more keep-alive
        // through first), then the quiet interval again.
        srv.on_loop([](Runtime& rt) { publish_point(rt, "sensor1", 7); });
        std::string ev2;
        do ev2 = next_event(c).first;
        while (ev2 == "keepalive");
        EXPECT_EQ(ev2, "point");
    }
}

// A page that asks for the stream and then never reads, with a small
// receive buffer so the kernel holds little for it.
asio::ip::tcp::socket stalled_reader(asio::io_context& io, unsigned short port) {
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    int small = 4096;
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(std::string("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")));
    return s;
}

TEST(Stream, AReaderThatStopsReadingHoldsNobodyUp) {
    StreamServer srv;
    asio::io_context cio;
    asio::ip::tcp::socket stalled = stalled_reader(cio, srv.port());
    ASSERT_TRUE(test::wait_until([&] { return srv.subscribers() == 1; }, 5s));

    SseClient fast(srv.port());
    ASSERT_EQ(next_event(fast).first, "init");

    // 40 MB of events: far more than the stalled connection's socket buffers
    // and its queue of 2000 can hold.
    const std::string raw(10000, 'r');
    const int kBatches = 40, kPer = 100;
    for (int batch = 0; batch < kBatches; ++batch) {
        srv.on_loop([&](Runtime& rt) {
            for (int i = 0; i < kPer; ++i) publish_point(rt, "sensor1", batch * kPer + i, raw);
        });
        for (int i = 0; i < kPer; ++i) {
            auto [ev, d] = next_event(fast);
            ASSERT_EQ(ev, "point");
            ASSERT_EQ(d["ts"].get<double>(), 1734567890.0 + batch * kPer + i);
        }
    }
    // The stalled stream's queue filled and dropped, it did not slow the loop.
    EXPECT_GT(srv.on_loop([](Runtime& rt) { return rt.sse_bus->dropped(); }), 0u);

    stalled.close();
    EXPECT_TRUE(test::wait_until([&] { return srv.subscribers() == 1; }, 5s));
}

// Replaces the stream's limits for one test; restored once the server
// (declared after it) has stopped.
struct LimitsOverride {
    StreamLimits saved = stream_limits();
    explicit LimitsOverride(StreamLimits l) { stream_limits() = l; }
    ~LimitsOverride() { stream_limits() = saved; }
};

// Full buffers, a snapshot cut into many pieces, and a producer that, like
// a sensor task, takes each point into the buffer and publishes it after a
// suspension: ten pages connecting at once must each get the whole
// snapshot and then every later point, once.
TEST(Stream, TenPagesAtOnceGetTheFullSnapshotThenEveryPoint) {
    LimitsOverride limits({60.0, 300});
    StreamServer srv;
    const std::vector<std::string> names = {"s1", "s2", "s3"};
    const std::size_t kCapacity = 6000;
    std::map<std::string, std::shared_ptr<RingBuffer>> bufs;
    srv.on_loop([&](Runtime& rt) {
        rt.buffers.emplace();
        for (const auto& n : names) {
            auto b = std::make_shared<RingBuffer>(kCapacity);
            for (std::size_t i = 0; i < kCapacity + 250; ++i)  // full, and wrapped
                b->push({static_cast<double>(i), 0.5, -0.5, 20.0});
            rt.buffers->set(n, b);
            rt.sensor_index.set(n, nullptr);
            bufs[n] = b;
        }
        get_sse_bus(rt);
    });

    // 300 rounds of one point per sensor: fewer than a queue holds.
    const int kRounds = 300;
    std::atomic<bool> go{false};
    std::promise<void> produced;
    srv.on_loop([&](Runtime& rt) {
        asio::co_spawn(
            rt.loop,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer t(rt.loop);
                while (!go) {
                    t.expires_after(1ms);
                    co_await t.async_wait(asio::use_awaitable);
                }
                for (int r = 0; r < kRounds; ++r) {
                    for (const auto& n : names) {
                        double ts = static_cast<double>(bufs[n]->pushed());
                        bufs[n]->push({ts, 0.5, -0.5, 20.0});
                        // The logger's write comes in between: a page may
                        // subscribe after the push and before the publish.
                        t.expires_after(1ms);
                        co_await t.async_wait(asio::use_awaitable);
                        Doc d = {{"sensor", n}, {"ts", ts},     {"x", 0.5},
                                 {"y", -0.5},   {"temp", 20.0}, {"raw", ""}};
                        sse_publish(rt, "point", d);
                    }
                    t.expires_after(2ms);
                    co_await t.async_wait(asio::use_awaitable);
                }
                produced.set_value();
            },
            asio::detached);
    });

    std::vector<std::unique_ptr<SseClient>> pages;
    go = true;
    for (int i = 0; i < 10; ++i) pages.push_back(std::make_unique<SseClient>(srv.port()));
    produced.get_future().wait();
    const double last = static_cast<double>(kCapacity + 250 + kRounds - 1);

    for (std::size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        ASSERT_EQ(pages[p]->status(), 200);
        auto [ev, init] = next_event(*pages[p], 30s);
        ASSERT_EQ(ev, "init");
        EXPECT_EQ(init["sensors"], Doc(names));
        std::map<std::string, std::vector<double>> ts;
        for (const auto& n : names) {
            for (auto& pt : init["buffers"][n]) ts[n].push_back(pt["t"].get<double>());
            // A full buffer, less what aged out while the snapshot was sent.
            EXPECT_GE(ts[n].size(), kCapacity - kRounds) << n;
        }
        std::size_t done = 0;
        while (done < names.size()) {
            auto [e, d] = next_event(*pages[p]);
            ASSERT_EQ(e, "point");
            auto& v = ts[d["sensor"].get<std::string>()];
            v.push_back(d["ts"].get<double>());
            if (v.back() == last) ++done;
        }
        for (const auto& n : names) {
            const auto& v = ts[n];
            for (std::size_t i = 1; i < v.size(); ++i)
                ASSERT_EQ(v[i], v[i - 1] + 1) << n << ": gap or duplicate after " << v[i - 1];
            EXPECT_EQ(v.back(), last) << n;
        }
    }
}

TEST(Stream, AReaderThatStopsReadingIsClosedAfterTheSendTimeOut) {
    LimitsOverride limits({0.3, 4096});
    StreamServer srv;
    asio::io_context cio;
    asio::ip::tcp::socket stalled = stalled_reader(cio, srv.port());
    ASSERT_TRUE(test::wait_until([&] { return srv.subscribers() == 1; }, 5s));

    // A reader that keeps reading stays open all along.
    SseClient reading(srv.port());
    ASSERT_EQ(next_event(reading).first, "init");

    // Far more than the socket buffers hold, so the writer's write stalls.
    const std::string raw(10000, 'r');
    for (int batch = 0; batch < 20; ++batch) {
        srv.on_loop([&](Runtime& rt) {
            for (int i = 0; i < 100; ++i) publish_point(rt, "sensor1", batch * 100 + i, raw);
        });
        for (int i = 0; i < 100; ++i) ASSERT_EQ(next_event(reading).first, "point");
    }
    EXPECT_TRUE(test::wait_until([&] { return srv.subscribers() == 1; }, 10s))
        << "the stalled stream is still subscribed";
    // Its connection was closed: reading it now ends (a reset, or the end
    // of what was queued) instead of waiting.
    timeval tv{10, 0};
    setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    ssize_t n;
    do n = ::recv(stalled.native_handle(), buf, sizeof buf, 0);
    while (n > 0);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "recv: " << std::strerror(errno);

    srv.on_loop([](Runtime& rt) { publish_point(rt, "sensor1", 99999); });
    EXPECT_EQ(next_event(reading).second["raw"], "99999");
}

}  // namespace
}  // namespace k418
