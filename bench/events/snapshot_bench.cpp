// The stream's connect-time snapshot: 3 sensors x 86,400 points (24 h at 1 s)
// built and serialised by the direct writer, side by side with a JSON tree
// (nlohmann) and with Python's json.dumps and orjson on the same data, all
// measured in this run, the benchmark and Python pinned to one CPU (the
// last one the benchmark may use, or --cpu K): the figures are per core.
//
//   snapshot_bench [points_per_sensor=86400] [runs=10] [--cpu K]
#include <sched.h>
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

#include "bench/goal.hpp"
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
    // For an even number of runs this is the upper of the two middle values: with 10 runs, t[5],
    // the sixth fastest. runs must be at least 1, since front() needs an element.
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
built = payload()
res = {"json_dumps": best(lambda: json.dumps(payload()), 3),
       "json_dumps_only": best(lambda: json.dumps(built), 3),
       "python": sys.version.split()[0]}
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
    std::vector<std::string> args;
    // Stays -1 until a CPU is named with --cpu or found in the affinity mask below.
    int cpu = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--cpu" && i + 1 < argc)
            cpu = std::atoi(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    const std::size_t per_sensor =
        args.size() > 0 ? std::strtoul(args[0].c_str(), nullptr, 10) : 86400;
    const int runs = args.size() > 1 ? std::atoi(args[1].c_str()) : 10;
    {
        // One CPU for this process and the Python it starts.
        cpu_set_t set;
        CPU_ZERO(&set);
        // The loop overwrites cpu at each permitted CPU, so the highest one remains: a mask of 0
        // to 7 gives 7. If the query fails, cpu stays -1 and CPU 0 is used.
        if (cpu < 0 && ::sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) cpu = c;
        CPU_ZERO(&set);
        CPU_SET(cpu < 0 ? 0 : cpu, &set);
        // Child processes inherit the affinity, which is how Python lands on the same CPU. A
        // failure is reported and the run goes on unpinned.
        if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    }
    {
        auto up = platform::run_capture({"uptime"});
        // The searched text is 14 characters long, so substr starts at the first figure. Without
        // that text the whole output is printed.
        auto p = up.out.find("load average: ");
        std::string load = p == std::string::npos ? up.out : up.out.substr(p + 14);
        while (!load.empty() && (load.back() == '\n' || load.back() == ' ')) load.pop_back();
        std::printf("pinned to CPU %d; load average %s\n", cpu < 0 ? 0 : cpu, load.c_str());
    }

    // Never run: it is here to give the Runtime an executor.
    asio::io_context io;
    Runtime rt(io.get_executor());
    rt.period_s = 1.0;
    // The container has to exist before the sensors' buffers are set in it below.
    rt.buffers.emplace();
    // The fixed seed and the fixed start time below give the same points in each run of the
    // program, so results can be compared.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double t0 = 1734567890.0;
    for (int s = 1; s <= 3; ++s) {
        std::string name = "sensor" + std::to_string(s);
        // The capacity equals the number of points pushed, so the full series is there to be
        // serialised.
        auto buf = std::make_shared<RingBuffer>(per_sensor);
        for (std::size_t i = 0; i < per_sensor; ++i) {
            // What the internal generator produces, with a wall-clock jitter.
            double t = t0 + static_cast<double>(i) + 0.001 * u(gen);
            buf->push({t, 0.5 * std::sin(t / 30) + 0.01 * (u(gen) - 0.5),
                       0.5 * std::cos(t / 37) + 0.01 * (u(gen) - 0.5), 25 + 2 * std::sin(t / 120)});
        }
        rt.buffers->set(name, buf);
        // Registers the name without a sensor task; the tree below needs just the sorted keys.
        rt.sensor_index.set(name, nullptr);
    }

    std::string text;
    // The text of the last run is kept: it is the size reference for the tree and the input for
    // Python.
    auto [best, median] = time_runs(runs, [&] { text = init_payload_json(rt, true); });

    // A third of the runs, but at least one: 10 gives 3, and 2 would give 0 without the max.
    auto [tree_best, tree_median] = time_runs(std::max(1, runs / 3), [&] {
        // The tree is built anew inside the timed function, so its figure covers building and
        // serialising, as the payload baseline in Python does.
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
            // Moved, because copying an array with one object per point would add to the measured
            // time.
            d["buffers"][name] = std::move(list);
        }
        d["sensors"] = rt.sensor_index.sorted_keys();
        std::string s = http::dump_json(d);
        // Checks that the tree holds a comparable payload: beside 20 MB of direct text, a dump
        // under 10 MB aborts the benchmark.
        if (s.size() < text.size() / 2) std::abort();
    });
    (void)tree_median;

    std::printf("snapshot: 3 sensors x %zu points, %.1f MB of JSON\n", per_sensor,
                text.size() / 1e6);
    std::printf("  direct writer        best %8.1f ms   median %8.1f ms\n", best, median);
    std::printf("  JSON tree (nlohmann) best %8.1f ms   ratio %.1fx\n", tree_best,
                tree_best / best);

    // The process id keeps the files of two simultaneous runs apart.
    auto path = std::filesystem::temp_directory_path() /
                ("k418-snapshot-" + std::to_string(::getpid()) + ".json");
    {
        // The enclosing block closes the stream, and so flushes it, before Python opens the file.
        std::ofstream f(path, std::ios::binary);
        f << text;
    }
    // Debian's interpreter for json.dumps; orjson from it, or else from the
    // python3 first on PATH (a separate installation may carry it).
    auto run_python = [&](const std::string& exe) {
        // With -c, the path after the script text arrives as sys.argv[1].
        platform::RunResult r = platform::run_capture({exe, "-c", kPython, path.string()});
        // Parsing is told not to throw, so bad output gives a discarded value. That, a failed
        // start and a non-zero exit all end in the is_object test below and return null.
        Doc py =
            r.error.empty() && r.exit_code == 0 ? Doc::parse(r.out, nullptr, false) : Doc(nullptr);
        if (!py.is_object()) {
            std::printf("  %s: not run or unreadable (%s)\n", exe.c_str(),
                        r.error.empty() ? r.out.c_str() : r.error.c_str());
            py = Doc(nullptr);
        }
        return py;
    };
    const std::string debian =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    Doc py = run_python(debian);
    std::string orjson_from = debian;
    Doc other = nullptr;
    // The second interpreter is tried when the first one worked but lacks orjson. If the first was
    // already the python3 on PATH, asking again would give the same answer.
    if (py.is_object() && !py.contains("orjson") && debian != "python3") {
        other = run_python("python3");
        orjson_from = "python3 on PATH";
    }
    // Removed after the last interpreter that reads it, and before the early return below.
    std::filesystem::remove(path);
    if (!py.is_object()) return 0;
    double dumps = py["json_dumps"].get<double>();
    // Leaves out the building of the lists and dict, so the distance to json_dumps shows what that
    // building costs.
    double dumps_only = py["json_dumps_only"].get<double>();
    std::printf(
        "  %s %s json.dumps, payload built and dumped\n"
        "                       best %8.1f ms   ratio %.1fx\n",
        debian.c_str(), py["python"].get<std::string>().c_str(), dumps, dumps / best);
    k418::bench::goal("json.dumps/ours", k418::bench::ratio_of(dumps, best), false, 8);
    std::printf(
        "  json.dumps of the built payload only\n"
        "                       best %8.1f ms   ratio %.1fx\n",
        dumps_only, dumps_only / best);
    // Refers to whichever answer may hold orjson. other is still null if the second interpreter
    // was not tried or failed, hence the is_object test before contains.
    const Doc& oj_doc = py.contains("orjson") ? py : other;
    if (oj_doc.is_object() && oj_doc.contains("orjson")) {
        double oj = oj_doc["orjson"].get<double>();
        std::printf(
            "  orjson (%s, Python %s)\n"
            "                       best %8.1f ms   ratio %.2fx\n",
            orjson_from.c_str(), oj_doc["python"].get<std::string>().c_str(), oj, oj / best);
        k418::bench::goal("orjson/ours", k418::bench::ratio_of(oj, best), false, 2);
    } else {
        std::printf(
            "  orjson               not importable: not packaged by Debian, and PyPI\n"
            "                       is unreachable from this machine; no ratio to it\n");
        // Still reports the goal, with the missing marker in place of a ratio, so the absence
        // shows in the results.
        k418::bench::goal("orjson/ours", k418::bench::kMissing, false, 2);
    }
    return 0;
}
