// The stream of the real back end: start-up publishes two "init" events and
// the internal generator produces points; two pages open at once must each
// get every point, once, after their own snapshot.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/support.hpp"

namespace k418 {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::map<std::string, std::vector<double>> ts;  // per sensor, snapshot then live points
    std::vector<std::pair<std::string, double>> live;
    std::vector<std::string> sensors;
};

// Reads the snapshot, then events until `points` live points have arrived.
Seen read_stream(test::SseClient& c, std::size_t points) {
    Seen s;
    auto first = c.next(30s);
    if (!first || first->event != "init") {
        ADD_FAILURE() << "no snapshot first";
        return s;
    }
    Doc init = Doc::parse(first->data);
    s.sensors = init["sensors"].get<std::vector<std::string>>();
    for (auto& [name, pts] : init["buffers"].items())
        for (auto& p : pts) s.ts[name].push_back(p["t"].get<double>());
    while (s.live.size() < points) {
        auto e = c.next(20s);
        if (!e) {
            ADD_FAILURE() << "stream stalled after " << s.live.size() << " points";
            break;
        }
        // Start-up's own "init" events were published before any page was
        // open: the snapshot covers them, they are not replayed.
        EXPECT_NE(e->event, "init");
        if (e->event != "point") continue;
        Doc d = Doc::parse(e->data);
        s.live.emplace_back(d["sensor"], d["ts"].get<double>());
        s.ts[d["sensor"]].push_back(d["ts"].get<double>());
    }
    return s;
}

TEST(BackendStream, TwoPagesEachGetEveryPointOfEverySensorOnce) {
    test::TempDir dir;
    test::write_text(dir / "config.yaml",
                     "mode: sim\nprofiles:\n  sim:\n    sampling: {period_s: 0.1}\n"
                     "    serial:\n      mode: sim\n      sensors:\n"
                     "        - {name: sensor2, address: 'sim:0'}\n"
                     "        - {name: sensor10, address: 'sim:0'}\n"
                     "        - {name: sensor1, address: 'sim:0'}\n"
                     "logging: {directory: '" +
                         (dir / "log").string() + "'}\n");
    test::InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);

    test::SseClient a(backend.port());
    test::SseClient b(backend.port());
    Seen sa = read_stream(a, 30);
    Seen sb = read_stream(b, 30);

    for (const Seen* s : {&sa, &sb}) {
        EXPECT_EQ(s->sensors, (std::vector<std::string>{"sensor1", "sensor10", "sensor2"}));
        std::set<std::string> live_sensors;
        for (auto& [name, t] : s->live) live_sensors.insert(name);
        EXPECT_EQ(live_sensors.size(), 3u);
        // Snapshot and live points together: each reading once, in order.
        for (auto& [name, ts] : s->ts)
            for (std::size_t i = 1; i < ts.size(); ++i)
                ASSERT_LT(ts[i - 1], ts[i]) << name << " point " << i;
    }
    // The page that connected second sees the same live points as the first
    // from its own first one on.
    auto start = std::find(sa.live.begin(), sa.live.end(), sb.live.front());
    ASSERT_NE(start, sa.live.end());
    std::size_t overlap = std::min<std::size_t>(sa.live.end() - start, sb.live.size());
    EXPECT_GT(overlap, 0u);
    EXPECT_TRUE(std::equal(start, start + overlap, sb.live.begin()));
}

}  // namespace
}  // namespace k418
