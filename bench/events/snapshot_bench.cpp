// The stream's connect-time snapshot: 3 sensors x 86,400 points (24 h at 1 s)
// built and serialised by the direct writer, side by side with a JSON tree
// (nlohmann) and with Python's json.dumps and orjson on the same data, all
// measured in this run.
//
//   snapshot_bench [points_per_sensor=86400] [runs=10]
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "ground/platform.hpp"
#include "http/http.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Best and median of `runs` timings of fn.
template <class F>
std::pair<double, double> time_runs(int runs, F fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        fn();
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

// The baseline: the same points held as Python dicts in a deque per sensor,
// the payload built and serialised with json.dumps (and orjson when it is
// installed), best of a few runs.
const char* kPython = R"PY(
import collections, json, sys, time
doc = json.load(open(sys.argv[1]))
buffers = {k: collections.deque(v) for k, v in doc["buffers"].items()}
def payload():
    return {"version": doc["version"], "period_s": float(doc["period_s"]),
            "buffers": {k: list(dq) for k, dq in buffers.items()},
            "sensors": sorted(doc["sensors"])}
def best(fn, runs):
    out = []
    for _ in range(runs):
        t0 = time.perf_counter(); fn(); out.append((time.perf_counter() - t0) * 1000)
    return min(out)
res = {"json_dumps": best(lambda: json.dumps(payload()), 3)}
try:
    import orjson
    res["orjson"] = best(lambda: orjson.dumps(payload()), 5)
except ImportError:
    pass
print(json.dumps(res))
)PY";

}  // namespace

int main(int argc, char** argv) {
    using namespace k418;
    const std::size_t per_sensor = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 86400;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;

    asio::io_context io;
    Runtime rt(io.get_executor());
    rt.period_s = 1.0;
    rt.buffers.emplace();
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double t0 = 1734567890.0;
    for (int s = 1; s <= 3; ++s) {
        std::string name = "sensor" + std::to_string(s);
        auto buf = std::make_shared<RingBuffer>(per_sensor);
        for (std::size_t i = 0; i < per_sensor; ++i) {
            // What the internal generator produces, with a wall-clock jitter.
            double t = t0 + static_cast<double>(i) + 0.001 * u(gen);
            buf->push({t, 0.5 * std::sin(t / 30) + 0.01 * (u(gen) - 0.5),
                       0.5 * std::cos(t / 37) + 0.01 * (u(gen) - 0.5), 25 + 2 * std::sin(t / 120)});
        }
        rt.buffers->set(name, buf);
        rt.sensor_index.set(name, nullptr);
    }

    std::string text;
    auto [best, median] = time_runs(runs, [&] { text = init_payload_json(rt, true); });

    auto [tree_best, tree_median] = time_runs(std::max(1, runs / 3), [&] {
        Doc d = Doc::object();
        d["version"] = rt.app_version;
        d["period_s"] = rt.period_s;
        d["buffers"] = Doc::object();
        for (const auto& [name, buf] : *rt.buffers) {
            Doc list = Doc::array();
            for (std::size_t i = 0; i < buf->size(); ++i) {
                const Point& p = buf->at(i);
                list.push_back({{"t", p.t}, {"x", p.x}, {"y", p.y}, {"temp", p.temp}});
            }
            d["buffers"][name] = std::move(list);
        }
        d["sensors"] = rt.sensor_index.sorted_keys();
        std::string s = http::dump_json(d);
        if (s.size() < text.size() / 2) std::abort();
    });
    (void)tree_median;

    std::printf("snapshot: 3 sensors x %zu points, %.1f MB of JSON\n", per_sensor,
                text.size() / 1e6);
    std::printf("  direct writer        best %8.1f ms   median %8.1f ms\n", best, median);
    std::printf("  JSON tree (nlohmann) best %8.1f ms   ratio %.1fx\n", tree_best,
                tree_best / best);

    auto path = std::filesystem::temp_directory_path() /
                ("k418-snapshot-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    platform::RunResult r = platform::run_capture({"python3", "-c", kPython, path.string()});
    std::filesystem::remove(path);
    if (!r.error.empty() || r.exit_code != 0) {
        std::printf("  python3: not run (%s)\n", r.error.empty() ? "failed" : r.error.c_str());
        return 0;
    }
    Doc py = Doc::parse(r.out, nullptr, false);
    if (py.is_discarded()) {
        std::printf("  python3: unreadable answer: %s\n", r.out.c_str());
        return 0;
    }
    double dumps = py["json_dumps"].get<double>();
    std::printf("  python json.dumps    best %8.1f ms   ratio %.1fx (goal >= 8x)\n", dumps,
                dumps / best);
    if (py.contains("orjson")) {
        double oj = py["orjson"].get<double>();
        std::printf("  python orjson        best %8.1f ms   ratio %.2fx (goal > 1x)\n", oj,
                    oj / best);
    } else {
        std::printf("  python orjson        not importable\n");
    }
    return 0;
}
