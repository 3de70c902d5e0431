// The delivered program writing to Debian's influxd (1.x), started by the
// test on ports of its own network namespace: every reading of the CSV file
// arrives exactly once, through a stop and restart of the database, with a
// site, sensor names and a measurement that need escaping.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cmath>
#include <sstream>
#include <thread>

#include "docs_blocks.hpp"
#include "fake_sensor.hpp"
#include "ground/config.hpp"
#include "support/support.hpp"

namespace k418::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the monitor against a real influxd and compares what the database holds with the CSV file
// written beside it. Three fake sensors answer on an io_context thread, Monitor reads them, and
// Influxd is stopped and started again in between. Each phase waits on a counter from the influx
// part of /status instead of a fixed time. At the end both sides are reduced to a Series, sensor
// name to ordered readings, and must be equal, so one comparison catches a loss, a double and a
// change of order.
std::string encoded(const std::string& s) {
    std::string out;
    char buf[4];
    // Unsigned, because std::isalnum is undefined for a negative char and %02X would print a
    // sign-extended one with eight digits. The two UTF-8 bytes of é become %C3%A9, each filling
    // buf exactly with its terminator.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// influxd with its data, meta and WAL folders in dir, HTTP on a loopback
// port, no reporting; stopped and started again on the same port and data.
class Influxd {
  public:
    explicit Influxd(const fs::path& dir) : dir_(dir) {
        // Both ports are reserved before either is released, so that they cannot come out the
        // same.
        ReservedPort http, rpc;
        port_ = http.release();
        const unsigned short rpc_port = rpc.release();
        fs::create_directories(dir_);
        // max-row-limit 0 leaves query results uncut, which the comparison of whole series needs.
        write_text(
            dir_ / "influxdb.conf",
            "reporting-disabled = true\nbind-address = \"127.0.0.1:" + std::to_string(rpc_port) +
                "\"\n[meta]\n  dir = \"" + (dir_ / "meta").string() + "\"\n[data]\n  dir = \"" +
                (dir_ / "data").string() + "\"\n  wal-dir = \"" + (dir_ / "wal").string() +
                "\"\n  query-log-enabled = false\n[http]\n  bind-address = \"127.0.0.1:" +
                std::to_string(port_) +
                "\"\n  log-enabled = false\n  max-row-limit = 0\n[monitor]\n"
                "  store-enabled = false\n[continuous_queries]\n  enabled = false\n");
        start();
    }
    ~Influxd() { stop(); }
    unsigned short port() const { return port_; }
    void start() {
        proc_ = std::make_unique<Process>(
            "/usr/bin/influxd",
            std::vector<std::string>{"-config", (dir_ / "influxdb.conf").string()}, dir_);
        // influxd answers /ping with 204 once its HTTP side is up, so a query may follow as soon
        // as start() returns.
        if (!wait_until([&] { return http_get(port_, "/ping", 1).status == 204; }, 30s))
            throw std::runtime_error("influxd did not start: " + proc_->err());
    }
    // Does nothing when already stopped, so the destructor may follow an explicit stop(). SIGKILL
    // comes only after SIGTERM has had ten seconds.
    void stop() {
        if (!proc_) return;
        proc_->signal(SIGTERM);
        if (!proc_->wait(10s)) proc_->signal(SIGKILL);
        proc_->wait(10s);
        proc_.reset();
    }
    Json query(const std::string& q, const std::string& method = "GET") {
        auto r = http_request(port_, method, "/query?db=k418&epoch=ms&q=" + encoded(q), "", 10);
        // Parsed without exceptions: a body that is not JSON gives a discarded value, for which
        // is_object() is false.
        return Json::parse(r.body, nullptr, false);
    }

  private:
    fs::path dir_;
    unsigned short port_ = 0;
    // Null while the database is stopped.
    std::unique_ptr<Process> proc_;
};

const std::vector<std::string> kNames = {"Mur Est é1", "Quai nord", "Pile.3"};
// Comma, space and equals sign separate parts of InfluxDB's line protocol, so an unescaped one
// would split the tag.
const std::string kSite = "Mur \"Est\" é\\1, quai=2";
const std::string kMeasurement = "incl, essai";

struct Reading {
    double x, y, t;
    // Exact comparison: a value rounded on one side only fails, and so does the NaN put in for a
    // missing field.
    bool operator==(const Reading&) const = default;
};
using Series = std::map<std::string, std::vector<Reading>>;

// Each sensor's readings in the CSV file, in order.
Series csv_readings(const fs::path& file) {
    Series s;
    std::istringstream in(read_text(file));
    std::string line;
    std::vector<std::string> head;
    while (std::getline(in, line)) {
        // std::getline leaves the carriage return of a CRLF ending, which would stick to the last
        // field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ',');) f.push_back(x);
        if (head.empty()) {
            head = f;
            continue;
        }
        // Column 0 is skipped, then each sensor has three columns: with ten columns i is 1, 4 and
        // 7. A group cut short at the end of a row is ignored.
        for (std::size_t i = 1; i + 2 < f.size() && i + 2 < head.size(); i += 3) {
            if (f[i] == "-999" || f[i].empty()) continue;
            const std::string name = head[i].substr(0, head[i].size() - 2);  // "_X"
            s[name].push_back({std::stod(f[i]), std::stod(f[i + 1]), std::stod(f[i + 2])});
        }
    }
    return s;
}

TEST(InfluxProgram, EveryReadingArrivesOnceThroughADatabaseOutage) {
    TempDir dir;
    Influxd db(dir / "influxd");
    ASSERT_TRUE(db.query("CREATE DATABASE k418", "POST").is_object());

    asio::io_context io;
    // Keeps io.run() from returning while no sensor has anything to do.
    auto work = asio::make_work_guard(io);
    // Atomic because the test thread writes it while the sensors' thread reads it.
    std::atomic<bool> answering{true};
    std::vector<std::unique_ptr<FakeSensor>> sensors;
    for (int k = 0; k < 3; ++k)
        sensors.push_back(std::make_unique<FakeSensor>(io, [&, k](int n) -> std::optional<Reply> {
            if (!answering) return std::nullopt;
            // Each reading its own values, so that a loss or a double shows.
            char buf[96];
            // For k = 2 and n = 15 this gives $2.0150,-0.0075,22.5,S.
            std::snprintf(buf, sizeof buf, "$%.4f,%.4f,%.1f,S\r\n", 0.001 * n + k, -0.0005 * n,
                          20 + k + 0.1 * (n % 10));
            return Reply{buf};
        }));
    std::thread sensor_thread([&] { io.run(); });
    // Its destructor also runs when an ASSERT returns early; destroying a thread still joinable
    // would end the process. Declared after the sensors and before mon, it runs once mon is gone
    // and while the sensors still exist.
    struct Join {
        std::function<void()> fn;
        ~Join() { fn(); }
    } join{[&] {
        asio::post(io, [&] {
            for (auto& s : sensors) s->shut();
        });
        work.reset();
        io.stop();
        sensor_thread.join();
    }};

    // The documentation's 1.x configuration, pointed at this server, with
    // names that need escaping and the short periods of a test.
    Json influx = config::parse_yaml(influx_doc_blocks().at(0))["influx"];
    influx["url"] = "http://127.0.0.1:" + std::to_string(db.port());
    influx.erase("username");
    influx.erase("password");
    influx["site"] = kSite;
    influx["measurement"] = kMeasurement;
    influx["interval_s"] = 0.5;
    influx["retry_first_s"] = 0.1;
    influx["retry_max_s"] = 0.5;
    std::string entries;
    // Sensor 1 sends x = 1 + 0.001 n, so with its reference at 1 dx is 0.001 n and reaches the
    // alert level 0.06 at n = 60. The alarm level of 1000 stays out of reach.
    for (int k = 0; k < 3; ++k) {
        entries += "        - name: '" + kNames[k] + "'\n          address: '" +
                   sensors[k]->address() + "'\n          format: SIM\n";
        // Quai nord rises past its alert level during the run.
        if (k == 1)
            entries +=
                "          reference: {x: 1, y: 0, at: '2026-01-01T00:00:00+00:00'}\n"
                "          alarms:\n            dx: {alert: 0.06, alarm: 1000}\n";
    }
    // The influx section goes in as JSON, which YAML reads as a flow mapping, so the quote and
    // backslash of the site stay escaped.
    const std::string config =
        "mode: real\nprofiles:\n  real:\n    sampling: {period_s: 0.1}\n    serial:\n"
        "      mode: raw_tcp\n      sensors:\n" +
        entries + "  sim: {}\nlogging: {directory: log}\ninflux: " + influx.dump() + "\n";

    Monitor mon(dir, config);
    ASSERT_TRUE(mon.ready) << mon.proc->out() << mon.proc->err();
    auto status = [] {
        auto j = Json::parse(http_get(8000, "/status").body, nullptr, false);
        return j.is_object() ? j["influx"] : Json();
    };
    // Gives -1 when there is no answer or no number, which meets neither a wait for a positive
    // count nor the final test for an empty queue.
    auto number = [&](const char* key) {
        const Json s = status();
        return s.is_object() && s[key].is_number() ? s[key].get<double>() : -1.0;
    };
    // Three sensors every 0.1 s make about 30 readings a second, so 120 takes about four seconds.
    ASSERT_TRUE(wait_until([&] { return number("sent") >= 120; }, 30s)) << status().dump();

    db.stop();  // an outage of about four seconds of readings
    const double queued_before = number("queued");
    ASSERT_TRUE(wait_until([&] { return number("queued") >= queued_before + 120; }, 30s))
        << status().dump();
    EXPECT_TRUE(status()["last_error"].is_string()) << status().dump();
    const double sent_at_restart = number("sent");
    db.start();
    // More than the 120 readings the outage had to queue, so that sending is also seen to go on
    // after the restart.
    ASSERT_TRUE(wait_until([&] { return number("sent") >= sent_at_restart + 240; }, 30s))
        << status().dump();
    // Without this the file and the database would keep growing between the two reads below.
    answering = false;  // the readings end; the last ones reach the file and the server

    Series csv, stored;
    std::map<std::string, std::map<std::string, std::string>> tags;
    std::string why;
    // Each round reads both sides afresh, but why is kept: a wrong dx seen in any round fails the
    // test.
    const bool same = wait_until(
        [&] {
            csv = csv_readings(dir / "log" / "data_inclinos_real.csv");
            stored.clear();
            tags.clear();
            // GROUP BY * returns one series for each set of tags, with the tags beside the rows.
            const Json r = db.query("SELECT x, y, temperature, dx FROM \"incl, essai\" GROUP BY *");
            // A result without rows has no "series" key, hence the empty default.
            for (const Json& s : r["results"][0].value("series", Json::array())) {
                const std::string name = s["tags"]["sensor"];
                tags[name] = s["tags"].get<std::map<std::string, std::string>>();
                auto num = [](const Json& v) {
                    return v.is_number() ? v.get<double>() : std::nan("");
                };
                // Column 0 is the time, 1 to 3 the reading and 4 dx. Only Quai nord may have a dx,
                // and it must be x - 1: 1.06 gives 0.06.
                for (const Json& v : s["values"]) {
                    stored[name].push_back({num(v[1]), num(v[2]), num(v[3])});
                    // Derived values only where the sensor has a reference.
                    if ((name == "Quai nord") != v[4].is_number() ||
                        (v[4].is_number() && std::fabs(num(v[4]) - (num(v[1]) - 1)) > 1e-9))
                        why = name + ": dx " + v.dump();
                }
            }
            return csv == stored && number("queued") == 0;
        },
        20s);
    ASSERT_TRUE(same) << why << "\n" << status().dump();
    EXPECT_TRUE(why.empty()) << why;
    // Two empty maps would also be equal, so the number of sensors and of readings is checked
    // apart.
    ASSERT_EQ(csv.size(), 3u);
    for (const auto& [name, readings] : csv) EXPECT_GE(readings.size(), 60u) << name;
    // The whole map is compared, so an extra tag fails as well as a name or site that comes back
    // altered.
    for (const std::string& name : kNames)
        EXPECT_EQ(tags[name], (std::map<std::string, std::string>{
                                  {"mode", "real"}, {"sensor", name}, {"site", kSite}}));
    EXPECT_EQ(number("dropped"), 0);

    // The alert of Quai nord as the alarm log has it.
    const Json a = db.query(
        "SELECT level, acknowledged FROM \"incl, essai_alarm\" WHERE "
        "quantity = 'dx' GROUP BY *");
    // Must come before the indexing below: a missing key on a const Json is undefined behaviour.
    ASSERT_TRUE(a["results"][0].contains("series")) << a.dump();
    const Json& s = a["results"][0]["series"][0];
    EXPECT_EQ(s["tags"]["sensor"], "Quai nord");
    EXPECT_EQ(s["tags"]["site"], kSite);
    // The first row is the earliest; its column 0 is the time, then level and acknowledged.
    EXPECT_EQ(s["values"][0][1], "alert");
    EXPECT_EQ(s["values"][0][2], false);
}

}  // namespace
}  // namespace k418::test
