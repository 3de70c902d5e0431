// Recording in the whole back end: another program holding the file's lock,
// a sensor added from the page, and the export of a range across both files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace k418::test {
namespace {

// Rows every 0.2 s: internal generator, short windows.
std::string config_for(const fs::path& log, const std::string& sensors) {
    return "mode: real\n"
           "profiles:\n"
           "  real:\n"
           "    sampling: {period_s: 0.2}\n"
           "    serial: {mode: raw_tcp, sensors: [" +
           sensors +
           "]}\n"
           "logging: {directory: \"" +
           log.string() + "\", skew_tol_s: 0.05, flush_margin_s: 0.02}\n";
}

nlohmann::json recording_status(unsigned short port) {
    auto r = http_get(port, "/status");
    if (r.status != 200) return nullptr;
    return nlohmann::json::parse(r.body)["recording"];
}

// Seconds of a row's time stamp (same date and offset throughout a test run).
double stamp_seconds(const std::string& row) {
    // 2026-12-21T04:15:00.123456+00:00
    auto t = row.find('T');
    return std::stod(row.substr(t + 1, 2)) * 3600 + std::stod(row.substr(t + 4, 2)) * 60 +
           std::stod(row.substr(t + 7, row.find_first_of("+-Z", t + 7) - t - 7));
}

TEST(BackendRecording, OutsideLockForThreeSecondsLosesNoRow) {
    TempDir dir;
    write_text(
        dir / "config.yaml",
        config_for(dir / "log", "{name: s1, address: \"sim:0\"}, {name: s2, address: \"sim:0\"}"));
    InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);
    const fs::path file = dir / "log" / "data_inclinos_real.csv";
    ASSERT_TRUE(wait_until([&] { return crlf_lines(read_text(file)).size() >= 4; },
                           std::chrono::seconds(20)));

    // Another program takes the lock the logger uses, for 3 s.
    Process holder(
        "/usr/bin/flock",
        {"-x", file.string(), "-c", "touch '" + (dir / "locked").string() + "'; sleep 3"},
        dir.path);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "locked"); }, std::chrono::seconds(10)));
    const std::size_t rows_at_lock = crlf_lines(read_text(file)).size();
    nlohmann::json held;
    ASSERT_TRUE(wait_until(
        [&] {
            held = recording_status(backend.port());
            return held.is_object() && held["held_up"] == true && held["rows_queued"] >= 3;
        },
        std::chrono::seconds(10)))
        << held.dump();
    EXPECT_EQ(held["reason"], "file locked by another program: '" + file.string() + "'");
    EXPECT_TRUE(held["held_up_since_ts"].is_number());
    EXPECT_EQ(held["file"], file.string());
    // Nothing reached the file meanwhile, and the loop went on serving.
    EXPECT_LE(crlf_lines(read_text(file)).size(), rows_at_lock + 1);
    EXPECT_EQ(http_get(backend.port(), "/healthz").status, 200);

    ASSERT_TRUE(holder.wait(std::chrono::seconds(10)).has_value());
    nlohmann::json after;
    ASSERT_TRUE(wait_until(
        [&] {
            after = recording_status(backend.port());
            return after.is_object() && after["held_up"] == false && after["rows_queued"] == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(after["rows_dropped"], 0);
    EXPECT_TRUE(after["reason"].is_null());

    // Every 0.2 s instant has its row, in order, the hold-up included.
    auto lines = crlf_lines(read_text(file));
    ASSERT_GE(lines.size(), rows_at_lock + 14);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i - 1] + " / " + lines[i]);
        double gap = stamp_seconds(lines[i]) - stamp_seconds(lines[i - 1]);
        EXPECT_GT(gap, 0.0);
        EXPECT_LT(gap, 0.5);
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 6);
    }
}

// A sensor added from the page: the old file keeps its rows under its own
// header under a dated name, the new one starts with both sensors, and the
// export of the range gives every row of both in one table.
TEST(BackendRecording, AddedSensorStartsNewFileAndExportReadsBoth) {
    TempDir dir;
    write_text(dir / "config.yaml", config_for(dir / "log", "{name: s1, address: \"sim:0\"}"));
    InProcessBackend backend(dir / "config.yaml");
    ASSERT_NE(backend.port(), 0);
    const fs::path file = dir / "log" / "data_inclinos_real.csv";
    ASSERT_TRUE(wait_until([&] { return crlf_lines(read_text(file)).size() >= 4; },
                           std::chrono::seconds(20)));

    auto r = http_request(backend.port(), "POST", "/config/sensor",
                          R"({"name": "s2", "address": "sim:0", "format": "SIM"})");
    ASSERT_EQ(r.status, 200) << r.body;
    fs::path renamed;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& e : fs::directory_iterator(dir / "log"))
                if (e.path().filename() != "data_inclinos_real.csv" &&
                    e.path().filename() != "audit.csv")  // the edit's row
                    renamed = e.path();
            return !renamed.empty() && crlf_lines(read_text(file)).size() >= 4;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(renamed.filename().string().rfind("data_inclinos_real_", 0), 0u) << renamed;
    auto old_lines = crlf_lines(read_text(renamed));
    EXPECT_EQ(old_lines[0], "timestamp_iso,s1_X,s1_Y,s1_temperature");
    auto status = recording_status(backend.port());
    EXPECT_EQ(status["file"], file.string());

    auto csv = http_get(backend.port(), "/logs/csv?from=2000-01-01&to=2100-12-31");
    ASSERT_EQ(csv.status, 200);
    auto new_lines = crlf_lines(read_text(file));  // read after the export: may have grown
    std::vector<std::string> got;
    std::size_t pos = 0, end;
    while ((end = csv.body.find('\n', pos)) != std::string::npos) {
        got.push_back(csv.body.substr(pos, end - pos));
        pos = end + 1;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "timestamp_iso,s1_X,s1_Y,s1_temperature,s2_X,s2_Y,s2_temperature");
    ASSERT_GE(got.size(), old_lines.size() + 2);
    ASSERT_LE(got.size(), old_lines.size() + new_lines.size() - 1);
    for (std::size_t i = 1; i < old_lines.size(); ++i)
        EXPECT_EQ(got[i], old_lines[i] + ",-999,-999,-999");
    for (std::size_t i = old_lines.size(); i < got.size(); ++i)
        EXPECT_EQ(got[i], new_lines[i - old_lines.size() + 1]);
}

// Threads of this process now.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A connection of the test's own: sends a request and reads until `until`
// has arrived.
class Peer {
  public:
    Peer(unsigned short port, const std::string& request, const std::string& until) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        while (got.find(until) == std::string::npos && read_some() > 0) {
        }
    }
    ~Peer() { ::close(fd_); }
    // Whether the server ends the connection (reading to its end, 20 s at most).
    bool ended_by_server() {
        ssize_t n;
        while ((n = read_some()) > 0) {
        }
        return n == 0;
    }
    std::string got;

  private:
    ssize_t read_some() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        return n;
    }
    int fd_ = -1;
};

// The polite stop tears the back end down: its server ends an open event
// stream and an idle kept-alive connection, every thread it started is
// joined and its state destroyed; a second back end in the same process, on
// the same folder, goes on from the first one's rows, and its own stop does
// the same.
TEST(BackendRecording, StoppedBackEndLeavesNoThreadAndTheNextGoesOnFromItsRows) {
    TempDir dir;
    // Senders of their own threads, each with a peer that refuses them.
    ReservedPort refusing;
    const std::string peer = "127.0.0.1:" + std::to_string(refusing.port());
    write_text(dir / "config.yaml", config_for(dir / "log", "{name: s1, address: \"sim:0\"}") +
                                        "notify:\n  webhooks:\n    - url: 'http://" + peer +
                                        "/hook'\n"
                                        "influx: {url: 'http://" +
                                        peer +
                                        "', database: k418}\nmqtt: {host: 127.0.0.1, port: " +
                                        std::to_string(refusing.port()) + "}\n");
    const fs::path file = dir / "log" / "data_inclinos_real.csv";
    // Process-wide pools: started once, they outlive every back end.
    blocking_pool();
    ordered_pool();
    const std::size_t threads_before = thread_count();

    std::string last_row;
    {
        InProcessBackend first(dir / "config.yaml");
        ASSERT_NE(first.port(), 0);
        ASSERT_TRUE(wait_until([&] { return crlf_lines(read_text(file)).size() >= 4; },
                               std::chrono::seconds(20)));
        Peer page(first.port(), "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "event: init");
        Peer idle(first.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\"ok\":true");
        ASSERT_NE(page.got.find("event: init"), std::string::npos) << page.got;
        ASSERT_NE(idle.got.find("200 OK"), std::string::npos) << idle.got;
        const unsigned short port = first.port();
        auto status = nlohmann::json::parse(http_get(port, "/status").body);
        ASSERT_EQ(status["notify"]["enabled"], true) << status["notify"];
        ASSERT_EQ(status["influx"]["enabled"], true) << status["influx"];

        CloseReport report = first.stop(3.0);
        EXPECT_TRUE(report.unwritten.empty()) << report.reason;
        EXPECT_TRUE(page.ended_by_server());
        EXPECT_TRUE(idle.ended_by_server());
        EXPECT_EQ(http_get(port, "/healthz", 2.0).status, 0) << "still listening";
        last_row = crlf_lines(read_text(file)).back();
    }
    EXPECT_EQ(thread_count(), threads_before);
    const std::string last_stamp = last_row.substr(0, last_row.find(','));

    {
        InProcessBackend second(dir / "config.yaml");
        ASSERT_NE(second.port(), 0);
        auto tail = http_get(second.port(), "/csv/tail?n=1000");
        ASSERT_EQ(tail.status, 200) << tail.body;
        EXPECT_NE(tail.body.find(last_stamp), std::string::npos) << last_stamp;
        // It records after the first one's last row, in the same file.
        ASSERT_TRUE(wait_until(
            [&] {
                auto lines = crlf_lines(read_text(file));
                return stamp_seconds(lines.back()) > stamp_seconds(last_row);
            },
            std::chrono::seconds(20)));
        EXPECT_TRUE(second.stop(3.0).unwritten.empty());
    }
    EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace k418::test
