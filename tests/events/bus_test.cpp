// The bus's queues and the direct JSON writer of the "init" payload.
#include "events/bus.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <random>

#include "http/http.hpp"

namespace k418 {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The same state rendered through a JSON tree, the reference for the writer.
Doc tree_of(const Runtime& rt, bool with_sensors) {
    Doc d = Doc::object();
    d["version"] = rt.app_version;
    d["period_s"] = rt.period_s;
    d["buffers"] = Doc::object();
    if (rt.buffers)
        for (const auto& [name, buf] : *rt.buffers) {
            Doc list = Doc::array();
            for (const Point& p : buf->to_vector())
                list.push_back({{"t", p.t}, {"x", p.x}, {"y", p.y}, {"temp", p.temp}});
            d["buffers"][name] = list;
        }
    if (with_sensors) d["sensors"] = rt.sensor_index.sorted_keys();
    return d;
}

std::shared_ptr<RingBuffer> buffer_of(const std::vector<Point>& pts, std::size_t cap = 0) {
    auto b = std::make_shared<RingBuffer>(cap ? cap : pts.size());
    for (const Point& p : pts) b->push(p);
    return b;
}

struct WriterTest : ::testing::Test {
    asio::io_context io;
    Runtime rt{io.get_executor()};
};

TEST_F(WriterTest, NumbersAndNullTemperaturesMatchTheTreeRendering) {
    // Boundaries of the positional and exponent layouts, and the values the
    // sensors really produce.
    const std::vector<double> values = {0.0,
                                        -0.0,
                                        0.1,
                                        25.0,
                                        -0.456,
                                        1e-05,
                                        0.0001,
                                        0.00012345,
                                        1.5e-07,
                                        123456789012345.6,
                                        999999999999999.0,
                                        1e15,
                                        1.2345e15,
                                        1e16,
                                        1.7e308,
                                        5e-324,
                                        1734567890.123456,
                                        1734567890.0,
                                        0.30000000000000004,
                                        kNaN,
                                        std::numeric_limits<double>::infinity()};
    std::vector<Point> pts;
    for (double v : values) pts.push_back({v, v, -v, v});
    pts.push_back({1734567890.5, 0.123, -0.456, kNaN});  // a reading without temperature
    rt.buffers.emplace();
    rt.buffers->set("s1", buffer_of(pts));
    rt.period_s = 10.0;

    std::string text = init_payload_json(rt, false);
    EXPECT_EQ(text, http::dump_json(tree_of(rt, false)));
    Doc parsed = Doc::parse(text);  // strict: a bare NaN would not parse
    EXPECT_TRUE(parsed["buffers"]["s1"].back()["temp"].is_null());
    EXPECT_NE(text.find("\"period_s\":10.0,"), std::string::npos);
}

TEST_F(WriterTest, RandomValuesMatchTheTreeRendering) {
    std::mt19937_64 gen(418);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-30, 30);
    std::uniform_int_distribution<std::uint64_t> bits;
    std::vector<Point> pts;
    for (int i = 0; i < 20000; ++i) {
        double any_bits = std::bit_cast<double>(bits(gen));
        pts.push_back(
            {1.7e9 + 1e4 * unit(gen), unit(gen), std::ldexp(unit(gen), expo(gen) * 3), any_bits});
    }
    rt.buffers.emplace();
    rt.buffers->set("s", buffer_of(pts, 15000));  // wrapped, across storage blocks
    // The tree's writer does not always find the shortest digits (about one
    // value in 2000 gets a 17th digit), so compare values, not texts: every
    // number must read back as the same double, and never be longer.
    std::string mine = init_payload_json(rt, false);
    std::string tree = http::dump_json(tree_of(rt, false));
    EXPECT_TRUE(Doc::parse(mine) == Doc::parse(tree));
    EXPECT_LE(mine.size(), tree.size());
}

TEST_F(WriterTest, LargeSnapshotsSplitAcrossThreadsJoinSeamlessly) {
    // Enough points to be shared out; chunk edges fall inside and between
    // buffers, one of which is empty.
    std::vector<Point> a, b;
    for (int i = 0; i < 40000; ++i) a.push_back({1.0 * i, 0.25 * i, -1.0 * i, i % 7 ? 25.5 : kNaN});
    for (int i = 0; i < 30001; ++i) b.push_back({0.5 * i, 0.0, 1e-05 * i, 20.0});
    rt.buffers.emplace();
    rt.buffers->set("a", buffer_of(a, 39000));  // wrapped
    rt.buffers->set("empty", buffer_of({}, 10));
    rt.buffers->set("b", buffer_of(b));
    rt.sensor_index.set("a", nullptr);
    // Values, not texts: see the random values above.
    Doc mine = Doc::parse(init_payload_json(rt, true));
    EXPECT_TRUE(mine == Doc::parse(http::dump_json(tree_of(rt, true))));
    EXPECT_EQ(mine["buffers"]["a"].size(), 39000u);
    EXPECT_EQ(mine["buffers"]["a"][0]["t"], 1000.0);
}

TEST_F(WriterTest, ShapeOrderAndNames) {
    // Not yet initialised: no buffers at all.
    EXPECT_EQ(init_payload_json(rt, false), R"({"version":"1.0.0","period_s":10.0,"buffers":{}})");

    rt.app_version = "2";
    rt.period_s = 0.5;
    rt.buffers.emplace();
    // A wrapped ring buffer is written oldest first.
    rt.buffers->set("sensor2", buffer_of({{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}, 2));
    rt.buffers->set("sensor10", buffer_of({}, 4));
    rt.buffers->set("odd \"name\"\\\x01\xc3\xa9\xff", buffer_of({}, 1));
    for (auto& n : {"sensor2", "sensor10", "odd \"name\"\\\x01\xc3\xa9\xff"})
        rt.sensor_index.set(n, nullptr);

    std::string text = init_payload_json(rt, true);
    EXPECT_EQ(text, http::dump_json(tree_of(rt, true)));
    Doc d = Doc::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "period_s", "buffers", "sensors"}));
    EXPECT_EQ(d["buffers"]["sensor2"].dump(),
              R"([{"t":2.0,"x":2.0,"y":2.0,"temp":2.0},{"t":3.0,"x":3.0,"y":3.0,"temp":3.0}])");
    // Character-code order: sensor10 before sensor2.
    EXPECT_EQ(d["sensors"][1], "sensor10");
    EXPECT_EQ(d["sensors"][2], "sensor2");

    // The fallback form keeps the sensors but no points.
    EXPECT_EQ(Doc::parse(init_payload_json(rt, true, false))["buffers"], Doc::object());
}

TEST(SseFrame, LineBreaksInDataBecomeDataLines) {
    struct Case {
        std::string event, data, frame;
    } cases[] = {
        {"point", R"({"a":1})", "event: point\ndata: {\"a\":1}\n\n"},
        {"init", "{\n \"a\": 1\n}", "event: init\ndata: {\ndata:  \"a\": 1\ndata: }\n\n"},
        {"init", "a\r\nb\rc", "event: init\ndata: a\ndata: b\ndata: c\n\n"},
        {"in\nit\r", "x", "event: init\ndata: x\n\n"},
        {"e", "", "event: e\ndata: \n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(sse_frame(c.event, c.data), c.frame) << c.data;
}

BusItem item(int i) { return {"point", std::make_shared<const std::string>(std::to_string(i))}; }

TEST(SseBusQueues, EachSubscriberGetsEveryItemUpToItsCapacity) {
    asio::io_context io;
    SseBus bus;
    bus.publish(item(-1));  // nobody listens: kept nowhere

    SseBus::Subscriber a(io.get_executor()), b(io.get_executor());
    auto ra = bus.subscribe(a);
    auto rb = bus.subscribe(b);
    for (std::size_t i = 0; i < SseBus::kCapacity; ++i) bus.publish(item(static_cast<int>(i)));
    // Both share the rendered text rather than copies.
    EXPECT_EQ(a.queue.front().frame.use_count(), 2);
    b.queue.clear();  // b keeps up, a does not
    bus.publish(item(-2));

    ASSERT_EQ(a.queue.size(), SseBus::kCapacity);
    EXPECT_EQ(*a.queue.front().frame, "0");
    EXPECT_EQ(*a.queue.back().frame, std::to_string(SseBus::kCapacity - 1));
    EXPECT_EQ(a.dropped, 1u);
    ASSERT_EQ(b.queue.size(), 1u);
    EXPECT_EQ(*b.queue.front().frame, "-2");
    EXPECT_EQ(b.dropped, 0u);

    rb.reset();
    EXPECT_EQ(bus.subscribers(), 1u);
    bus.publish(item(-3));
    EXPECT_EQ(b.queue.size(), 1u);
}

TEST(SseBusQueues, SubscriptionMayOutliveTheBus) {
    asio::io_context io;
    SseBus::Subscriber s(io.get_executor());
    SseBus::Subscription r;
    {
        SseBus bus;
        r = bus.subscribe(s);
        EXPECT_EQ(bus.subscribers(), 1u);
    }
    r.reset();  // must not touch the bus that is gone
}

TEST(SsePublish, GoesNowhereWithoutABusOrAStream) {
    asio::io_context io;
    Runtime rt(io.get_executor());
    sse_publish(rt, "point", Doc::object());
    EXPECT_FALSE(rt.sse_bus);  // publishing does not create the bus

    SseBus& bus = get_sse_bus(rt);
    EXPECT_EQ(&bus, &get_sse_bus(rt));
    SseBus::Subscriber s(io.get_executor());
    auto reg = bus.subscribe(s);
    Doc d = Doc::object();
    d["temp"] = kNaN;
    sse_publish(rt, "point", d);
    ASSERT_EQ(s.queue.size(), 1u);
    EXPECT_EQ(*s.queue.front().frame, "event: point\ndata: {\"temp\":null}\n\n");
}

}  // namespace
}  // namespace k418
