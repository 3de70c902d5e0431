// Large answers of the export routes go out in pieces: a slow reader gets
// the whole answer however long it takes, as long as bytes keep moving; a
// reader that stops is cut off after the (injected) time without progress;
// the ZIP archives are built as they are sent, with nothing written aside.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <random>

#include "api/csv_scan.hpp"
#include "api/zip_stream.hpp"
#include "ground/platform.hpp"
#include "tests/export/route_server.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Doc with_dir(const fs::path& dir) { return Doc{{"logging", {{"directory", dir.string()}}}}; }

// A raw connection with a small receive buffer, so the server's writes wait
// on the reader.
struct Reader {
    asio::io_context io;
    asio::ip::tcp::socket sock{io};
    Reader(unsigned short port, const std::string& target) {
        sock.open(asio::ip::tcp::v4());
        int small = 16384;
        setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{10, 0};
        setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        asio::write(sock,
                    asio::buffer("GET " + target +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    // Reads to the end of the connection, `pause` between reads of `step`.
    std::string read_all(std::size_t step, std::chrono::milliseconds pause,
                         std::size_t reads = SIZE_MAX) {
        std::string got;
        std::vector<char> buf(step);
        while (reads-- > 0) {
            ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got.append(buf.data(), static_cast<std::size_t>(n));
            if (pause.count()) std::this_thread::sleep_for(pause);
        }
        return got;
    }
};

// The body of a chunked answer; `complete` tells whether the last chunk came.
std::string dechunk(const std::string& answer, bool& complete) {
    complete = false;
    std::size_t p = answer.find("\r\n\r\n");
    if (p == std::string::npos) return {};
    p += 4;
    std::string body;
    while (true) {
        std::size_t e = answer.find("\r\n", p);
        if (e == std::string::npos) return body;
        std::size_t n = std::stoul(answer.substr(p, e - p), nullptr, 16);
        if (n == 0) {
            complete = answer.compare(e, 4, "\r\n\r\n") == 0;
            return body;
        }
        if (e + 2 + n + 2 > answer.size()) return body + answer.substr(e + 2);
        body.append(answer, e + 2, n);
        p = e + 2 + n + 2;
    }
}

class Streaming : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "log");
        // About 12 MB of rows, a row a second from 12 September on.
        std::string csv = "timestamp_iso,s_X,s_Y,s_temperature\r\n";
        for (int i = 0; csv.size() < (12u << 20); ++i) {
            char row[96];
            const int t = i;
            std::snprintf(row, sizeof row, "2025-09-%02dT%02d:%02d:%02d+02:00,%d.25,-%d.5,21.0\r\n",
                          12 + t / 86400, (t / 3600) % 24, (t / 60) % 60, t % 60, i % 90, i % 7);
            csv += row;
        }
        file = root / "log" / "data_inclinos_real.csv";
        test::write_text(file, csv);
        http::ServerOptions opt;
        opt.send_progress_timeout = kLimit;
        server = std::make_unique<test::RouteServer>(root / "web", opt);
        server->configure(with_dir(root / "log"));
    }
    static constexpr std::chrono::milliseconds kLimit{500};
    test::TempDir root;
    fs::path file;
    std::unique_ptr<test::RouteServer> server;
};

TEST_F(Streaming, ASlowReaderGetsTheWholeExportAndAStoppedOneIsCutOff) {
    const std::string target = "/logs/csv?from=2025-09-13&to=2025-09-14";
    auto want = api::scan_date_range(file, {2025, 9, 13}, {2025, 9, 14});
    ASSERT_GT(want.body.size(), 1u << 20);

    // 32 KB every 20 ms: the transfer lasts many times the limit, and no
    // pause comes near it.
    Reader slow(server->port(), target);
    std::string answer = slow.read_all(32768, 20ms);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(
        answer.find(
            "Content-Disposition: attachment; filename=logs_2025-09-13_au_2025-09-14_REAL.csv\r\n"),
        std::string::npos);
    bool complete = false;
    std::string body = dechunk(answer, complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(body == want.body) << body.size() << " bytes instead of " << want.body.size();

    // A reader that takes nothing for well over the limit is dropped: what
    // it reads afterwards is the part that was under way, without its end.
    // (All days: far more than the socket buffers hold.)
    Reader stopped(server->port(), "/logs/csv?from=2025-09-01&to=2025-09-30");
    std::this_thread::sleep_for(kLimit * 5);
    std::string cut = stopped.read_all(65536, 0ms);
    dechunk(cut, complete);
    EXPECT_FALSE(complete);
    EXPECT_LT(cut.size(), fs::file_size(file));

    // The server goes on serving.
    EXPECT_EQ(test::http_get(server->port(), "/csv/tail?n=1").status, 200);
}

TEST_F(Streaming, ZipAnswersAreBuiltAsTheyAreSentWithNothingWrittenAside) {
    const fs::path day = root / "logs" / "2025-10-01";
    const fs::path progress = root / "logs" / "en-cours" / "2025-10-01";
    fs::create_directories(day);
    fs::create_directories(progress);
    std::mt19937 rng(7);
    std::string noise(3 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < (2u << 20)) text += "2025-10-01T10:00:00+02:00,1.0,2.0,3.0\r\n";
    test::write_text(day / "noise.csv", noise);  // does not compress
    test::write_text(day / "empty.csv", "");
    test::write_text(day / "rows.csv", text);
    test::write_text(progress / "rows.csv", "in progress\n");
    server->configure(with_dir(root / "logs"));
    // A temporary folder of this test's own, to see that nothing goes there.
    const fs::path tmp = root / "tmp";
    fs::create_directories(tmp);
    struct TmpDir {
        std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        explicit TmpDir(const fs::path& p) { ::setenv("TMPDIR", p.c_str(), 1); }
        ~TmpDir() { old.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", old.c_str(), 1); }
    } tmpdir(tmp);

    const std::vector<std::pair<std::string, std::string>> want = {
        {"2025-10-01/empty.csv", ""},
        {"2025-10-01/noise.csv", noise},
        {"2025-10-01/rows.csv", text},
        {"2025-10-01/en-cours/rows.csv", "in progress\n"}};
    for (std::string target : {"/logs/zip?from=2025-10-01&to=2025-10-01", "/download/2025-10-01"}) {
        SCOPED_TRACE(target);
        // A reader that takes its time gets the whole archive; while it
        // is under way nothing of it lies in the temporary folder (so a kill
        // leaves nothing there either).
        Reader slow(server->port(), target);
        std::string answer = slow.read_all(65536, 0ms, 1);
        EXPECT_TRUE(fs::is_empty(tmp));
        answer += slow.read_all(65536, 2ms);
        EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        bool complete = false;
        const std::string body = dechunk(answer, complete);
        EXPECT_TRUE(complete);
        auto entries = test::zip_entries(body);
        ASSERT_EQ(entries.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(entries[i].name, want[i].first);
            EXPECT_TRUE(entries[i].bytes == want[i].second) << want[i].first;
        }
        const fs::path got = root / "got.zip";
        test::write_text(got, body);
        EXPECT_EQ(platform::run_capture({"unzip", "-tq", got.string()}).exit_code, 0);
        auto py = platform::run_capture({"python3", "-c",
                                         "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                         "sys.exit(1 if z.testzip() else 0)",
                                         got.string()});
        EXPECT_EQ(py.exit_code, 0) << py.out;
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// More entries than the classic end record counts: the ZIP64 end records
// carry the count, and archivers and libzip read every entry.
TEST(ZipStream, ManyEntriesGetZip64EndRecords) {
    test::TempDir dir;
    api::ZipStream zip;
    std::string archive;
    constexpr int kEntries = 70000;
    for (int i = 0; i < kEntries; ++i) {
        zip.begin("d/" + std::to_string(i) + ".csv", 0);
        zip.write(std::to_string(i));
        zip.end();
        archive += zip.take();
    }
    zip.finish();
    archive += zip.take();
    auto entries = test::zip_entries(archive);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(entries[69999].name, "d/69999.csv");
    EXPECT_EQ(entries[69999].bytes, "69999");
    const fs::path file = dir.path / "many.zip";
    test::write_text(file, archive);
    auto py = platform::run_capture(
        {"python3", "-c",
         "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
         "sys.exit(0 if len(z.namelist()) == 70000 and not z.testzip() else 1)",
         file.string()});
    EXPECT_EQ(py.exit_code, 0) << py.out;
}

}  // namespace
}  // namespace k418
