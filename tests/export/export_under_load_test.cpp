// A 200 MB recording exported while three TCP sensors are polled at 0.1 s
// by the back end in this process: the export reads off the loop, so no
// slot is missed, and every reading taken meanwhile is recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <map>
#include <thread>

#include "acquisition/sensor_task.hpp"
#include "fake_sensor.hpp"
#include "tests/support/support.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kNames = {"s1", "s2", "s3"};

std::string header() {
    std::string h = "timestamp_iso";
    for (const auto& n : kNames) h += "," + n + "_X," + n + "_Y," + n + "_temperature";
    return h;
}

// Rows as the logger writes them, a day of 2024 after another.
std::uint64_t generate(const fs::path& p, std::uint64_t bytes, std::uint64_t& rows) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::string buf = header() + "\r\n";
    rows = 0;
    std::uint64_t written = 0;
    for (long t = 0; written + buf.size() < bytes; t += 10) {
        char row[160];
        int n = std::snprintf(row, sizeof row,
                              "2024-%02ld-%02ldT%02ld:%02ld:%02ld+01:00,1.25,-0.5,21.0,1.5,-0.75,"
                              "21.5,2.0,-1.0,22.0\r\n",
                              1 + (t / 86400 / 28) % 12, 1 + (t / 86400) % 28, (t / 3600) % 24,
                              (t / 60) % 60, t % 60);
        buf.append(row, static_cast<std::size_t>(n));
        ++rows;
        if (buf.size() > (4u << 20)) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            written += buf.size();
            buf.clear();
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    written += buf.size();
    // On disk before the logger appends: its first sync would otherwise
    // write out the whole fresh file while it holds the loop.
    std::fflush(f);
    ::fsync(fileno(f));
    std::fclose(f);
    return written;
}

// Each sensor's X readings in the rows after `from` (values other than -999).
std::map<std::string, std::vector<double>> readings_after(const fs::path& p, std::uint64_t from) {
    std::string text = test::read_text(p).substr(from);
    std::map<std::string, std::vector<double>> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t e = text.find('\n', pos);
        if (e == std::string::npos) break;  // a row being appended
        std::string row = text.substr(pos, e - pos);
        pos = e + 1;
        std::vector<std::string> f;
        for (std::size_t a = 0, b; (b = row.find(',', a)) != std::string::npos || a <= row.size();
             a = b + 1) {
            f.push_back(row.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (b == std::string::npos) break;
        }
        for (std::size_t k = 0; k < kNames.size() && 1 + 3 * k < f.size(); ++k)
            if (f[1 + 3 * k] != "-999") out[kNames[k]].push_back(std::stod(f[1 + 3 * k]));
    }
    return out;
}

TEST(ExportUnderLoad, TwoHundredMegabytesWhileThreeTcpSensorsRunAtATenthOfASecond) {
    test::TempDir dir;
    fs::create_directories(dir / "log");
    const fs::path csv = dir / "log" / "data_inclinos_real.csv";
    std::uint64_t rows = 0;
    const std::uint64_t generated = generate(csv, 200u << 20, rows);

    asio::io_context sensors_io;
    auto work = asio::make_work_guard(sensors_io);
    std::atomic<bool> answer{true};
    std::vector<std::unique_ptr<test::FakeSensor>> fakes;
    for (std::size_t i = 0; i < kNames.size(); ++i)
        fakes.push_back(std::make_unique<test::FakeSensor>(sensors_io, [&](int n) {
            if (!answer) return std::optional<test::Reply>();
            return std::optional<test::Reply>(
                test::Reply{"$" + std::to_string(n) + ".5,2.25,3.5,S\r\n"});
        }));
    std::thread sensors_thread([&] { sensors_io.run(); });

    std::string list;
    for (std::size_t i = 0; i < kNames.size(); ++i)
        list += "        - {name: " + kNames[i] + ", address: '" + fakes[i]->address() +
                "', format: SIM}\n";
    test::write_text(dir / "config.yaml",
                     "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n"
                     "    serial:\n      mode: raw_tcp\n      sensors:\n" +
                         list + "logging: {directory: '" + (dir / "log").string() +
                         "', skew_tol_s: 0.04, flush_margin_s: 0.02}\n");
    {
        test::InProcessBackend backend(dir / "config.yaml");
        ASSERT_NE(backend.port(), 0);
        auto pushed = [&] {
            std::map<std::string, std::uint64_t> out;
            backend.on_loop([&](Runtime& rt) {
                for (const auto& [name, buf] : *rt.buffers) out[name] = buf->pushed();
            });
            return out;
        };
        ASSERT_TRUE(test::wait_until(
            [&] {
                auto p = pushed();
                return p.size() == 3 && p["s1"] >= 10 && p["s2"] >= 10 && p["s3"] >= 10;
            },
            20s));

        std::map<std::string, std::uint64_t> skipped_before;
        backend.on_loop([&](Runtime& rt) {
            for (const auto& [name, task] : rt.sensor_index)
                skipped_before[name] = task->schedule.skipped_slots;
        });
        auto r = test::http_get(backend.port(), "/logs/csv?from=2000-01-01&to=2100-12-31", 120);
        ASSERT_EQ(r.status, 200) << r.error;
        // The rows as they were when the export began: the generated ones,
        // then whatever the logger had appended by then.
        EXPECT_EQ(r.body.rfind(header() + "\n", 0), 0u);
        EXPECT_GE(static_cast<std::uint64_t>(std::count(r.body.begin(), r.body.end(), '\n')),
                  rows + 1);
        EXPECT_GE(r.body.size(), generated - (rows + 1));  // each CR LF became an LF

        backend.on_loop([&](Runtime& rt) {
            for (const auto& [name, task] : rt.sensor_index) {
                EXPECT_EQ(task->schedule.skipped_slots, skipped_before[name]) << name;
                EXPECT_FALSE(task->last_error) << name << ": " << *task->last_error;
            }
        });

        // Once the sensors fall silent and the last windows are flushed,
        // the file holds every reading the buffers took, in order, the
        // first one after the connection included.
        answer = false;
        std::map<std::string, std::vector<double>> in_file, taken;
        test::wait_until(
            [&] {
                backend.on_loop([&](Runtime& rt) {
                    for (const auto& [name, buf] : *rt.buffers) {
                        taken[name].clear();
                        for (std::size_t i = 0; i < buf->size(); ++i)
                            taken[name].push_back(buf->at(i).x);
                    }
                });
                in_file = readings_after(csv, generated);
                return in_file == taken;
            },
            20s);
        for (const auto& n : kNames) {
            const auto& a = in_file[n];
            const auto& b = taken[n];
            auto d = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
            EXPECT_TRUE(a == b) << n << ": " << a.size() << " readings in the file, " << b.size()
                                << " taken; first difference at " << (d.first - a.begin()) << ": "
                                << (d.first != a.end() ? std::to_string(*d.first) : "end") << " vs "
                                << (d.second != b.end() ? std::to_string(*d.second) : "end");
            EXPECT_GE(taken[n].size(), 10u) << n;  // the warm-up alone took 10
        }
    }
    work.reset();
    sensors_io.stop();
    sensors_thread.join();
}

}  // namespace
}  // namespace k418
