// What the logging folder may hold that the readers must not trust: links
// to files outside it, FIFOs (an open would wait for a writer for ever),
// files that are missing or unreadable; and the tail's bound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/export/route_server.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Serves a logging folder filled with links and FIFOs through the real export routes and checks
// what each route answers. SetUp builds the folder and starts the server on it, and both tests
// send their requests through get(), which also searches each body for the marker text of the
// outside file. The first test goes through the tail, range, history, ZIP and day routes; the
// second points the same server at a plain folder to check a missing file and the line limit.
class UntrustedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = root.path / "log";
        const fs::path day = dir / "2025-09-12";
        fs::create_directories(day);
        fs::create_directories(dir / "inner");
        fs::create_directories(root.path / "outside");
        const fs::path secret = root.path / "outside" / "secret.csv";
        write_text(secret, "timestamp_iso,SECRET\n2025-09-12T10:00:00+02:00,SECRET\n");
        // The link's target exists and holds a row for the requested day, so a reader that
        // followed it would return the marker instead of failing for some other reason.
        fs::create_symlink(secret, dir / "data_inclinos_real.csv");
        ASSERT_EQ(::mkfifo((dir / "data_inclinos_sim.csv").c_str(), 0600), 0);
        fs::create_symlink(secret, day / "link.csv");
        ASSERT_EQ(::mkfifo((day / "fifo.csv").c_str(), 0600), 0);
        write_text(dir / "inner" / "real.csv", "inner");
        // The target is relative to the link's own folder: 2025-09-12/../inner/real.csv is
        // inner/real.csv, still under the logging folder. Refusing links altogether would
        // therefore fail the test too.
        fs::create_symlink("../inner/real.csv", day / "inside.csv");  // stays inside: read
        fs::create_directories(dir / "en-cours");
        // Here the day folder itself is the link, so checking only the files inside it would not
        // be enough.
        fs::create_symlink(root.path / "outside", dir / "en-cours" / "2025-09-12");
        server = std::make_unique<test::RouteServer>(root.path / "web");
        server->configure(Doc{{"logging", {{"directory", dir.string()}}}});
    }
    test::HttpResult get(const std::string& target) {
        auto r = test::http_get(server->port(), target);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
        return r;
    }

    test::TempDir root;
    fs::path dir;
    std::unique_ptr<test::RouteServer> server;
};

TEST_F(UntrustedFiles, LinksOutAndFifosAreNeverRead) {
    const std::string outside = "hors du dossier de journalisation";
    const std::string fifo = "pas un fichier ordinaire";
    for (const std::string mode : {"real", "sim"}) {
        SCOPED_TRACE(mode);
        auto tail = get("/csv/tail?mode=" + mode);
        ASSERT_EQ(tail.status, 200);
        EXPECT_EQ(Doc::parse(tail.body)["lines"], Doc::array());
        EXPECT_FALSE(Doc::parse(tail.body).contains("header"));

        const std::string name = "data_inclinos_" + mode + ".csv";
        const std::string why = mode == "real" ? outside : fifo;
        auto csv = get("/logs/csv?from=2025-09-12&to=2025-09-12&mode=" + mode);
        EXPECT_EQ(csv.status, 404);
        EXPECT_EQ(csv.body, "CSV introuvable: " + name + " (" + why + ")");
        auto history = get("/history?from=2025-09-12&to=2025-09-12&mode=" + mode);
        EXPECT_EQ(history.status, 404);
        EXPECT_EQ(history.body,
                  Doc({{"detail", "CSV introuvable: " + name + " (" + why + ")"}}).dump());
    }

    auto zip = get("/logs/zip?from=2025-09-12&to=2025-09-12");
    ASSERT_EQ(zip.status, 200);
    auto entries = test::zip_entries(zip.body);
    // fifo.csv, inside.csv and link.csv give one entry each. They come in the order of the source
    // names, which is why ERR_link follows inside.csv.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "2025-09-12/ERR_fifo.csv.txt");
    EXPECT_EQ(entries[0].bytes, "Impossible d'ajouter 2025-09-12/fifo.csv: " + fifo);
    EXPECT_EQ(entries[1].name, "2025-09-12/inside.csv");
    EXPECT_EQ(entries[1].bytes, "inner");
    EXPECT_EQ(entries[2].name, "2025-09-12/ERR_link.csv.txt");
    EXPECT_EQ(entries[2].bytes, "Impossible d'ajouter 2025-09-12/link.csv: " + outside);
    // Not one name from the folder linked from outside (en-cours/2025-09-12).
    for (const auto& e : entries) {
        EXPECT_EQ(e.name.find("secret"), std::string::npos) << e.name;
        EXPECT_EQ(e.bytes.find("SECRET"), std::string::npos) << e.name;
    }

    auto day = get("/download/2025-09-12");
    // The range archive replaces a refused file with an ERR_ entry, while the one-day download
    // fails as a whole and names fifo.csv.
    EXPECT_EQ(day.status, 404);
    EXPECT_EQ(day.body,
              Doc({{"detail", "Impossible d'ajouter 2025-09-12/fifo.csv: " + fifo}}).dump());
    // No folder that day, and the tabular file leads outside: nothing to give.
    EXPECT_EQ(get("/download/2025-09-13").status, 404);
}

TEST_F(UntrustedFiles, MissingFilesAnswer404AndTheTailIsBounded) {
    server->configure(Doc{{"logging", {{"directory", (root.path / "empty").string()}}}});
    fs::create_directories(root.path / "empty");
    auto history = get("/history?from=2025-09-12&to=2025-09-12&mode=sim");
    EXPECT_EQ(history.status, 404);
    // A file that is absent gets no reason in parentheses, unlike a refused link or FIFO.
    EXPECT_EQ(history.body, Doc({{"detail", "CSV introuvable: data_inclinos_sim.csv"}}).dump());

    write_text(root.path / "empty" / "data_inclinos_real.csv", "timestamp_iso\n2025-09-12\n");
    // The limit is inclusive: 10000 lines are accepted, and 10001 is an error rather than being
    // cut down to 10000.
    EXPECT_EQ(get("/csv/tail?n=10000").status, 200);
    auto over = get("/csv/tail?n=10001");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, Doc({{"detail", "n trop grand (au plus 10000 lignes)"}}).dump());
}

}  // namespace
}  // namespace k418
