// The four export routes over a small recording: tabular files with rows on
// both sides of midnight in two UTC offsets, a half row, blank lines, mixed
// line ends; day folders with and without CSV files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "api/csv_scan.hpp"
#include "tests/export/route_server.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using test::http_get;
using test::write_text;
using test::zip_entries;

// The last column has no comma after it and the text carries no line end, so tests can append
// rows, a "\n" or further columns to it directly.
const std::string kRealHeader = "timestamp_iso,s1_X,s1_Y,s1_temperature";
// The trailing numbers count from 1 and the range tests select rows by them. The rows sit around
// two midnights in two offsets, so a filter that converted to one zone would give other days than
// the written dates do: row 2 belongs to the 12th although its UTC date is the 11th, and row 4
// stays on the 12th although it is already the 13th at +02:00.
const std::vector<std::string> kRealRows = {
    "2025-09-11T23:59:50+02:00,1.0,1.0,20.0",        // 1
    "2025-09-12T00:00:00+02:00,2.0,2.0,20.0",        // 2: the 11th in UTC
    "",                                              // 3
    "2025-09-12T22:30:00+00:00,3.0,3.0,20.0",        // 4: the 13th at +02:00
    "2025-09-12T23:59:59.500000+02:00,4.0,4.0,nan",  // 5
    "stray line",                                    // 6
    "2025-09-13T00:00:01+00:00,5.0,5.0,20.0",        // 7
    "2025-09-13T00:0",                               // 8: half row, no line end
};

// Line ends of every kind, an undecodable byte, blanks around the header.
const std::string kSimFile =
    " timestamp_iso,a_X,a_Y,a_temperature \n"
    "2025-09-12T10:00:00+02:00,1.0,1.0,1.0\r"
    "2025-09-12T10:00:10+02:00,2.0,2.0,2.0\xff\r\n"
    "\r"
    "2025-09-12T10:00:20+02:00,3.0,3.0,3.0\n";

// Keeps the archive's order and any repeated name, so comparing the result with a list also checks
// the sequence of the entries and that nothing extra was added.
std::vector<std::string> names_of(const std::vector<test::Entry>& entries) {
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    return names;
}

// Sets nothing but the logging directory, so the profiles stay unset and the routes run on their
// defaults for the rest.
Doc with_dir(const fs::path& dir) { return Doc{{"logging", {{"directory", dir.string()}}}}; }

// One temporary tree serves all the route tests, and each test points the server at the part it
// needs by calling configure again. The folder "log" has tabular files and no day folders, "logs"
// has day folders and no tabular files, and the other folders each hold one kind of unusable file.
class Export : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::path r = root.path;
        fs::create_directories(r / "log");
        std::string real = kRealHeader + "\r\n";
        // Puts CRLF between rows but none after the last, so row 8 looks like a row whose writing
        // was cut short. The tail route still shows it, while the range route leaves it out.
        for (std::size_t i = 0; i < kRealRows.size(); ++i)
            real += kRealRows[i] + (i + 1 < kRealRows.size() ? "\r\n" : "");
        write_text(r / "log" / "data_inclinos_real.csv", real);
        write_text(r / "log" / "data_inclinos_sim.csv", kSimFile);
        fs::create_directories(r / "empty_header");
        // The first line is blank, so there is no header, yet a complete row follows. The tail
        // route must still return that row, whereas the range route must refuse the file.
        write_text(r / "empty_header" / "data_inclinos_real.csv",
                   "\r\n2025-09-12T00:00:00+02:00,1.0,1.0,1.0\r\n");
        fs::create_directories(r / "empty_file");
        write_text(r / "empty_file" / "data_inclinos_real.csv", "");
        // A directory stands where the file is expected: the path exists, so a mere existence test
        // passes, but reading it fails with "Is a directory".
        fs::create_directories(r / "broken" / "data_inclinos_sim.csv");  // a folder: unreadable

        fs::path logs = r / "logs";
        // A folder whose name ends in .csv checks that entries are chosen by type as well as by
        // extension; x.csv inside it must not turn up in an archive.
        fs::create_directories(logs / "2025-09-12" / "sub.csv");
        write_text(logs / "2025-09-12" / "b.csv", "b-day");
        write_text(logs / "2025-09-12" / "a.csv", "a-day\r\n");
        write_text(logs / "2025-09-12" / "notes.txt", "not exported");
        write_text(logs / "2025-09-12" / "sub.csv" / "x.csv", "never entered");
        fs::create_directories(logs / "en-cours" / "2025-09-12");
        write_text(logs / "en-cours" / "2025-09-12" / "c.csv", "c-progress");
        // The same name exists in the day folder of the 12th, so the archive has to keep the two
        // apart. c.csv exists only here and needs no such distinction.
        write_text(logs / "en-cours" / "2025-09-12" / "a.csv", "a-progress");
        fs::create_directories(logs / "2025-09-13");
        write_text(logs / "2025-09-13" / "notes.txt", "no csv here");
        fs::create_directories(logs / "en-cours" / "2025-09-14");
        write_text(logs / "en-cours" / "2025-09-14" / "d.csv", "d-progress");
        fs::create_directories(logs / "2025-09-15");
        // The link's target does not exist, so the name is listed like any CSV but opening it
        // fails. The range archive reports this in an entry of its own, and the one-day download
        // refuses the request.
        fs::create_symlink(r / "nowhere", logs / "2025-09-15" / "broken.csv");

        server = std::make_unique<test::RouteServer>(r / "web");
        server->configure(with_dir(r / "log"));
    }

    test::HttpResult get(const std::string& target) { return http_get(server->port(), target); }

    // Declared before the server, so it is destroyed after it: the server is gone before the
    // folder it reads from is removed.
    test::TempDir root;
    std::unique_ptr<test::RouteServer> server;
};

TEST_F(Export, TailAnswersNewestFirst) {
    const std::string real_file = (root.path / "log" / "data_inclinos_real.csv").string();
    const std::string sim_file = (root.path / "log" / "data_inclinos_sim.csv").string();
    // Gives the last n rows, newest first, as the route should. For n = 3 these are rows 8, 7 and
    // 6, so the half row leads the answer and the stray line counts like any other.
    auto real_lines = [&](std::size_t n) {
        Doc a = Doc::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(kRealRows[kRealRows.size() - 1 - i]);
        return a;
    };
    // A lone "\r" ends a line just as "\n" and "\r\n" do, so the file has four lines after its
    // header. The second entry is the blank line made by the single "\r", and the row after it has
    // lost its undecodable byte.
    Doc sim_lines = {"2025-09-12T10:00:20+02:00,3.0,3.0,3.0", "",
                     "2025-09-12T10:00:10+02:00,2.0,2.0,2.0",
                     "2025-09-12T10:00:00+02:00,1.0,1.0,1.0"};
    // runtime_mode is the mode the server is running in, and target may ask for another. An empty
    // or absent mode parameter falls back to the running one, an unknown word gives "real" even
    // while "sim" is running, and blanks and case are ignored. For n, 0 and -5 both yield one
    // line. The date parameter has no effect here, as the case with 1999 shows.
    struct Case {
        std::string target, runtime_mode;
        Doc want;
    } cases[] = {
        {"/csv/tail?n=3",
         "real",
         {{"mode", "real"},
          {"file", real_file},
          {"lines", real_lines(3)},
          {"header", kRealHeader}}},
        {"/csv/tail?n=0",
         "real",
         {{"mode", "real"},
          {"file", real_file},
          {"lines", real_lines(1)},
          {"header", kRealHeader}}},
        {"/csv/tail?n=-5&date=1999-01-01",
         "real",
         {{"mode", "real"},
          {"file", real_file},
          {"lines", real_lines(1)},
          {"header", kRealHeader}}},
        // The default of 50 holds every row, the blank one included.
        {"/csv/tail",
         "real",
         {{"mode", "real"},
          {"file", real_file},
          {"lines", real_lines(8)},
          {"header", kRealHeader}}},
        {"/csv/tail?mode=%20SIM%20",
         "real",
         {{"mode", "sim"},
          {"file", sim_file},
          {"lines", sim_lines},
          {"header", "timestamp_iso,a_X,a_Y,a_temperature"}}},
        {"/csv/tail?mode=bogus",
         "sim",
         {{"mode", "real"},
          {"file", real_file},
          {"lines", real_lines(8)},
          {"header", kRealHeader}}},
        {"/csv/tail?mode=",
         "sim",
         {{"mode", "sim"},
          {"file", sim_file},
          {"lines", sim_lines},
          {"header", "timestamp_iso,a_X,a_Y,a_temperature"}}},
        {"/csv/tail",
         "",
         {{"mode", "real"},
          {"file", real_file},
          {"lines", real_lines(8)},
          {"header", kRealHeader}}},
    };
    for (const auto& c : cases) {
        // The server is configured again for each case because the running mode differs between
        // them; the directory stays the same.
        server->configure(with_dir(root.path / "log"), c.runtime_mode);
        auto r = get(c.target);
        ASSERT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.headers["content-type"], "application/json");
        // Ordered comparison: the members' order is part of the answer.
        EXPECT_EQ(Doc::parse(r.body).dump(), c.want.dump()) << c.target;
    }
    // Text that is not a number is refused, unlike a number that is out of range, which is raised
    // to 1.
    EXPECT_EQ(get("/csv/tail?n=abc").status, 422);
}

// A file that is missing, unreadable or empty still gets status 200 with an empty list, since a
// page polling the tail has to cope with a recording that has not begun.
TEST_F(Export, TailWithoutUsableFileHasNoHeader) {
    struct Case {
        std::string dir, mode;
        Doc lines;
    } cases[] = {
        {"nothing_here", "real", Doc::array()},
        {"broken", "sim", Doc::array()},  // unreadable: printed, answered without lines
        {"empty_file", "real", Doc::array()},
        {"empty_header", "real", {"2025-09-12T00:00:00+02:00,1.0,1.0,1.0"}},
    };
    for (const auto& c : cases) {
        server->configure(with_dir(root.path / c.dir), c.mode);
        auto r = get("/csv/tail");
        ASSERT_EQ(r.status, 200) << c.dir;
        // Built without a "header" member. The dumps are compared as text, so a header that was
        // present but null or empty would fail the test too.
        Doc want = {{"mode", c.mode},
                    {"file", (root.path / c.dir / ("data_inclinos_" + c.mode + ".csv")).string()},
                    {"lines", c.lines}};
        EXPECT_EQ(Doc::parse(r.body).dump(), want.dump()) << c.dir;
    }
}

TEST_F(Export, RangeSelectsTheWrittenDates) {
    // Takes the 1-based numbers from kRealRows and writes "\n" after each row, because the route
    // gives every line that ending although the recording uses CRLF.
    auto rows = [&](std::initializer_list<int> idx) {
        std::string s = kRealHeader + "\n";
        for (int i : idx) s += kRealRows[i - 1] + "\n";
        return s;
    };
    // A range includes both its end dates. From the 11th to the 13th, rows 1, 2, 4, 5 and 7 come
    // out; the blank line, the stray line and the half row have no complete timestamp and are
    // dropped. Months and days of one digit are accepted, and the file name writes them out with
    // two. A range without rows still answers 200 with the header alone.
    struct Case {
        std::string target, body, filename;
    } cases[] = {
        {"/logs/csv?from=2025-09-12&to=2025-09-12", rows({2, 4, 5}),
         "logs_2025-09-12_au_2025-09-12_REAL.csv"},
        {"/logs/csv?from=2025-9-11&to=2025-9-13&mode=real", rows({1, 2, 4, 5, 7}),
         "logs_2025-09-11_au_2025-09-13_REAL.csv"},
        {"/logs/csv?from=2025-09-13&to=2025-09-13&mode=x", rows({7}),
         "logs_2025-09-13_au_2025-09-13_REAL.csv"},
        {"/logs/csv?from=2025-09-14&to=2026-01-01", rows({}),
         "logs_2025-09-14_au_2026-01-01_REAL.csv"},
        // The header as written (blanks kept), the undecodable byte dropped.
        {"/logs/csv?from=2025-09-12&to=2025-09-12&mode=SIM",
         " timestamp_iso,a_X,a_Y,a_temperature \n2025-09-12T10:00:00+02:00,1.0,1.0,1.0\n"
         "2025-09-12T10:00:10+02:00,2.0,2.0,2.0\n2025-09-12T10:00:20+02:00,3.0,3.0,3.0\n",
         "logs_2025-09-12_au_2025-09-12_SIM.csv"},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.headers["content-type"], "text/csv; charset=utf-8");
        // The file name is unquoted here, while the ZIP routes put theirs in quotes; the
        // comparison is exact, so the two forms are not interchangeable.
        EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=" + c.filename);
    }
}

TEST_F(Export, RangeRefusalsArePlainText) {
    const std::string ok = "from=2025-09-12&to=2025-09-12";
    // The dates are checked for shape and for existence in the calendar: month 13, 30 February and
    // day-first order get the same message. Equal dates are valid, so only a "to" before "from"
    // counts as an inverted range. A file whose first line is blank is reported as empty even
    // though it has a row.
    struct Case {
        std::string dir, query;
        int status;
        std::string body;
    } cases[] = {
        {"log", "from=2025-13-01&to=2025-09-12", 400, "Bad date format. Use YYYY-MM-DD"},
        {"log", "from=2025-09-12&to=2025-02-30", 400, "Bad date format. Use YYYY-MM-DD"},
        {"log", "from=12-09-2025&to=2025-09-12", 400, "Bad date format. Use YYYY-MM-DD"},
        {"log", "from=2025-09-14&to=2025-09-12", 400, "Invalid range: 'to' < 'from'"},
        // Named inside the logging folder, never by the machine's path.
        {"log/../nothing_here", ok, 404, "CSV introuvable: data_inclinos_real.csv"},
        {"broken", ok + "&mode=sim", 404,
         "CSV introuvable: data_inclinos_sim.csv (Is a directory)"},
        {"empty_header", ok, 404, "CSV vide"},
        {"empty_file", ok, 404, "CSV vide"},
    };
    for (const auto& c : cases) {
        server->configure(with_dir(root.path / c.dir));
        auto r = get("/logs/csv?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.dir << " " << c.query;
        EXPECT_EQ(r.body, c.body) << c.dir << " " << c.query;
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
    // A missing parameter answers 422, unlike a malformed date, which answers 400.
    EXPECT_EQ(get("/logs/csv?from=2025-09-12").status, 422);
}

TEST_F(Export, ZipOfARangeTakesDayThenInProgressFolders) {
    const fs::path logs = root.path / "logs";
    server->configure(with_dir(logs));
    // For each day the day folder comes first, then the one in progress, each sorted by name. A
    // name already used by the day folder goes under "en-cours/", so a.csv appears twice while
    // c.csv stays directly under its day. The 13th has only a text file and adds nothing, and the
    // broken link of the 15th becomes an ERR_ text entry.
    const std::vector<std::string> names = {
        "2025-09-12/a.csv",          "2025-09-12/b.csv",
        "2025-09-12/en-cours/a.csv",  // same name in both folders: kept apart
        "2025-09-12/c.csv",          "2025-09-14/d.csv", "2025-09-15/ERR_broken.csv.txt",
    };
    // A short range probes each day; centuries list the folders instead.
    for (std::string q : {"from=2025-9-12&to=2025-09-15", "from=1000-01-01&to=9999-12-31"}) {
        auto r = get("/logs/zip?" + q);
        ASSERT_EQ(r.status, 200) << q << " " << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/zip");
        auto entries = zip_entries(r.body);
        EXPECT_EQ(names_of(entries), names) << q;
        // EXPECT_EQ lets the test go on after a mismatch, so the size is checked again before
        // indexing; with fewer entries, entries[5] would read past the end.
        if (entries.size() == names.size()) {
            EXPECT_EQ(entries[0].bytes, "a-day\r\n");
            EXPECT_EQ(entries[2].bytes, "a-progress");
            // The text holds the path relative to the logging folder and the system's own message,
            // so a reader of the archive learns which file failed and why.
            EXPECT_EQ(entries[5].bytes,
                      "Impossible d'ajouter 2025-09-15/broken.csv: No such file or directory");
        }
    }
    // The one-digit month of the query appears with two digits in the name, so the name depends on
    // the parsed date and not on the text sent.
    EXPECT_EQ(get("/logs/zip?from=2025-9-12&to=2025-09-15").headers["content-disposition"],
              "attachment; filename=\"logs_2025-09-12_au_2025-09-15.zip\"");

    // A day whose only file fails, and days without folders: README.txt.
    auto failed = zip_entries(get("/logs/zip?from=2025-09-15&to=2025-09-15").body);
    // An error entry does not count as an exported file, so the README that announces an empty
    // result is added after it.
    ASSERT_EQ(names_of(failed),
              (std::vector<std::string>{"2025-09-15/ERR_broken.csv.txt", "README.txt"}));
    EXPECT_EQ(failed[1].bytes, "Aucun fichier CSV trouvé entre 2025-09-15 et 2025-09-15.");
    auto none = zip_entries(get("/logs/zip?from=2030-01-01&to=2030-01-31").body);
    ASSERT_EQ(names_of(none), (std::vector<std::string>{"README.txt"}));
    EXPECT_EQ(none[0].bytes, "Aucun fichier CSV trouvé entre 2030-01-01 et 2030-01-31.");
}

TEST_F(Export, ZipAndDownloadRefusals) {
    const fs::path logs = root.path / "logs";
    const std::string bad = "format de date invalide (attendu: YYYY-MM-DD)";
    // The two routes differ in what they accept. "/download/" wants exactly YYYY-MM-DD or the
    // lower-case word "today", so "2025-9-12", "TODAY", an encoded slash and an encoded NUL are
    // bad dates, while the range route takes one-digit months. A missing logging folder is named
    // by the range route, without its trailing slash, but for a single day it is simply a day
    // without CSV.
    struct Case {
        fs::path dir;
        std::string target;
        int status;
        std::string detail;
    } cases[] = {
        {logs, "/logs/zip?from=2025-09-32&to=2025-10-01", 400, bad},
        {logs, "/logs/zip?from=2025-09-12&to=soon", 400, bad},
        {logs, "/logs/zip?from=2025-09-12&to=2025-09-11", 400,
         "intervalle invalide: 'to' < 'from'"},
        {root.path / "gone" / "", "/logs/zip?from=2025-09-12&to=2025-09-12", 404,
         "Répertoire logs introuvable: " + (root.path / "gone").string()},
        {logs, "/download/2025-9-12", 400, bad},
        {logs, "/download/2025-02-30", 400, bad},
        {logs, "/download/TODAY", 400, bad},
        {logs, "/download/..%2F2025-09-12", 400, bad},
        {logs, "/download/2025-09-12%00", 400, bad},
        {logs, "/download/2025-09-13", 404, "Aucun CSV pour 2025-09-13"},  // no CSV in it
        {logs, "/download/2025-09-16", 404, "Aucun CSV pour 2025-09-16"},  // no folder
        {root.path / "gone", "/download/2025-09-12", 404, "Aucun CSV pour 2025-09-12"},
    };
    for (const auto& c : cases) {
        server->configure(with_dir(c.dir));
        auto r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        // The ZIP routes answer refusals as JSON with a "detail" member, not as the plain text of
        // /logs/csv.
        EXPECT_EQ(r.body, Doc({{"detail", c.detail}}).dump()) << c.target;
    }
    server->configure(with_dir(logs));
    EXPECT_EQ(get("/logs/zip?to=2025-09-12").status, 422);
    // An unreadable file fails the one-day download as a whole.
    auto dangling = get("/download/2025-09-15");
    // With a single day asked for, one unreadable file makes the answer a 404; the range route
    // would still send an archive with an ERR_ entry for it.
    EXPECT_EQ(dangling.status, 404);
    EXPECT_EQ(dangling.body, Doc({{"detail",
                                   "Impossible d'ajouter 2025-09-15/broken.csv: No such file or "
                                   "directory"}})
                                 .dump());
}

TEST_F(Export, DownloadOfOneDay) {
    const fs::path logs = root.path / "logs";
    server->configure(with_dir(logs));
    auto r = get("/download/2025-09-12");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/zip");
    EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"logs_2025-09-12.zip\"");
    EXPECT_EQ(names_of(zip_entries(r.body)),
              (std::vector<std::string>{"2025-09-12/a.csv", "2025-09-12/b.csv",
                                        "2025-09-12/en-cours/a.csv", "2025-09-12/c.csv"}));

    // With no day folder for the 14th, d.csv collides with nothing and takes its place directly
    // under the date, without "en-cours/".
    auto only_progress = zip_entries(get("/download/2025-09-14").body);
    ASSERT_EQ(names_of(only_progress), (std::vector<std::string>{"2025-09-14/d.csv"}));
    EXPECT_EQ(only_progress[0].bytes, "d-progress");
}

TEST_F(Export, DownloadTodayUsesTheBackEndsZone) {
    // A zone far from the machine's, so that its date often differs.
    const TimeZone tz{14 * 3600};
    const fs::path logs = root.path / "logs";
    server->configure(with_dir(logs), "real", tz);
    // The date can change between this line and the request. Folders are therefore made for
    // today's date and for the date 60 seconds later, usually one and the same, and the date is
    // read again after the answer so that either one is accepted.
    std::string before = iso_date(now_epoch(), tz);
    for (const std::string& d : {before, iso_date(now_epoch() + 60, tz)}) {
        fs::create_directories(logs / "en-cours" / d);
        // Each file contains its own date, so the bytes of the entry tell which day the server
        // chose.
        write_text(logs / "en-cours" / d / "t.csv", d);
    }
    auto r = get("/download/today");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string after = iso_date(now_epoch(), tz);
    auto entries = zip_entries(r.body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].name == before + "/t.csv" || entries[0].name == after + "/t.csv")
        << entries[0].name;
    // Takes the date from the entry's content, so the name and the content must agree on one day
    // even if midnight passed during the request.
    EXPECT_EQ(r.headers["content-disposition"],
              "attachment; filename=\"logs_" + entries[0].bytes + ".zip\"");
}

// Relative directories are taken from the working folder. Every route's
// default is "./log", where the logger writes by the same default: the ZIP
// routes find its tabular files there.
TEST_F(Export, DefaultDirectoriesAreRelative) {
    // The working folder belongs to the whole process, so it must be put back even when an
    // assertion leaves the test early. The member "old" is initialised before the constructor's
    // body runs and thus holds the previous folder. The local object is destroyed before the
    // fixture removes the temporary tree.
    struct Cwd {
        fs::path old = fs::current_path();
        explicit Cwd(const fs::path& p) { fs::current_path(p); }
        ~Cwd() { fs::current_path(old); }
    } cwd(root.path);
    auto zip_names = [&](const std::string& target) {
        auto r = get(target);
        EXPECT_EQ(r.status, 200) << target << r.body;
        std::vector<std::string> names;
        for (const auto& e : zip_entries(r.body)) names.push_back(e.name);
        return names;
    };
    // The folder "log" has no day folders, so this entry can only come from the rows of the
    // tabular file, under the name that file has.
    const std::vector<std::string> tabular_day = {"2025-09-12/data_inclinos_real.csv"};

    server->configure(Doc::object());
    auto tail = Doc::parse(get("/csv/tail?n=1").body);
    // The path is reported relative, as configured, and without the leading "./".
    EXPECT_EQ(tail["file"], "log/data_inclinos_real.csv");
    EXPECT_EQ(tail["lines"], Doc({kRealRows.back()}));
    EXPECT_EQ(get("/logs/csv?from=2025-09-12&to=2025-09-12").status, 200);
    EXPECT_EQ(zip_names("/logs/zip?from=2025-09-12&to=2025-09-12"), tabular_day);
    EXPECT_EQ(zip_names("/download/2025-09-12"), tabular_day);

    // An unreadable setting falls back to "./log" for every route.
    server->configure(Doc{{"logging", "not a mapping"}});
    EXPECT_EQ(Doc::parse(get("/csv/tail").body)["file"], "log/data_inclinos_real.csv");
    EXPECT_EQ(zip_names("/logs/zip?from=2025-09-12&to=2025-09-12"), tabular_day);

    // The trailing slash and the leading "./" are dropped from the reported path, so "./log/" and
    // the default give the same text.
    server->configure(Doc{{"logging", {{"directory", "./log/"}}}}, "sim");
    EXPECT_EQ(Doc::parse(get("/csv/tail").body)["file"], "log/data_inclinos_sim.csv");

    // A relative directory is resolved when a request is handled: after this change of folder, the
    // same default leads to log/log, which does not exist.
    fs::current_path(root.path / "log");  // no ./log here
    server->configure(Doc::object());
    auto r = get("/logs/zip?from=2025-09-14&to=2025-09-14");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, Doc({{"detail", "Répertoire logs introuvable: log"}}).dump());
}

}  // namespace
}  // namespace k418

// --- the derived option

namespace k418 {
namespace {

// Three sensors: s1 and s2 with a reference (listed in the other order than
// the header's), s3 without; the second row has no reading of s1, the third
// no number for s1 and s2.
const std::string kDerivedHeader =
    "timestamp_iso,s1_X,s1_Y,s1_temperature,s2_X,s2_Y,s2_temperature,s3_X,s3_Y,s3_temperature";
// With the reference (1, 0.5), s1 is displaced by 1.5 - 1 = 0.5 in x and by 0 in y. With the
// reference (0, 0), s2 is displaced by 0 and -2.
const std::string kRow1 = "2025-09-12T10:00:00+02:00,1.5,0.5,20.0,0.0,-2.0,21.0,1.0,1.0,1.0";
// The -999 values stand for a missing reading of s1. They must not be taken as angles, or s1_dx
// would come out as -1000.
const std::string kRow2 = "2025-09-12T10:00:10+02:00,-999,-999,-999,-1.0,0.0,21.0,2.0,2.0,2.0";
// One unusable axis is enough to leave out a sensor's four derived fields: s1 has "nan" and s2 an
// empty x, although both have a valid y.
const std::string kRow3 = "2025-09-12T10:00:20+02:00,nan,0.5,20.0,,0.0,21.0,2.0,2.0,2.0";
// Each sensor of the header gets its four columns, in the header's order and not the
// configuration's. s3 has them too, though it has no reference.
const std::string kAdded =
    ",s1_dx,s1_dy,s1_resultant,s1_direction_deg,s2_dx,s2_dy,s2_resultant,s2_direction_deg"
    ",s3_dx,s3_dy,s3_resultant,s3_direction_deg";
// Twelve fields, each led by its comma, follow the original row. For s2 the displacement (0, -2)
// has the length 2 and points to 270 degrees, as the angle runs from 0 to 360 starting at the x
// axis. The last four fields, for s3, are empty.
const std::string kDerived1 = ",0.5,0.0,0.5,0.0,0.0,-2.0,2.0,270.0,,,,";
// s1 has no reading, so its four fields are empty. The displacement (-1, 0) of s2 points to 180
// degrees.
const std::string kDerived2 = ",,,,,-1.0,0.0,1.0,180.0,,,,";

class DerivedExport : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = root.path / "log";
        fs::create_directories(dir / "2025-09-12");
        write_text(dir / "data_inclinos_real.csv",
                   kDerivedHeader + "\r\n" + kRow1 + "\r\n" + kRow2 + "\r\n" + kRow3 + "\r\n");
        // A day file longer than the copy's blocks, rows across their ends.
        for (int i = 0; i < 6000; ++i) {
            // The plain and the derived text grow row by row in step, with kRow1 at even i and
            // kRow2 at odd i, so a row mangled at a block's end shows up as a difference.
            day_plain += (i % 2 ? kRow2 : kRow1) + "\r\n";
            day_derived += (i % 2 ? kRow2 + kDerived2 : kRow1 + kDerived1) + "\r\n";
        }
        // The header goes in front only now, and the closing kRow1 has no line end: its derived
        // fields must be added when the file ends, not when a line end is met.
        day_plain = kDerivedHeader + "\r\n" + day_plain + kRow1;  // the last without a line end
        day_derived = kDerivedHeader + kAdded + "\r\n" + day_derived + kRow1 + kDerived1;
        write_text(dir / "2025-09-12" / "day.csv", day_plain);
        server = std::make_unique<test::RouteServer>(root.path / "web");
        server->configure(Doc::parse(R"({"logging": {"directory": ")" + dir.string() +
                                     R"("}, "profiles": {"real": {"serial": {"sensors": [
            {"name": "s2", "reference": {"x": 0, "y": 0, "at": "2025-09-01T00:00:00+02:00"}},
            {"name": "s3"},
            {"name": "s1", "reference": {"x": 1, "y": 0.5, "at": "2025-09-01T00:00:00+02:00"}}
        ]}}}})"));
    }
    test::HttpResult get(const std::string& target) { return http_get(server->port(), target); }

    test::TempDir root;
    fs::path dir;
    std::string day_plain, day_derived;
    std::unique_ptr<test::RouteServer> server;
};

TEST_F(DerivedExport, ColumnsFromTheReferenceInForce) {
    const std::string range = "/logs/csv?from=2025-09-12&to=2025-09-12";
    // The CSV route ends its lines with "\n", whereas the day files in the archives keep their
    // CRLF.
    const std::string plain = kDerivedHeader + "\n" + kRow1 + "\n" + kRow2 + "\n" + kRow3 + "\n";
    for (const std::string q : {"", "&derived=0"}) {
        auto r = get(range + q);
        ASSERT_EQ(r.status, 200) << q;
        EXPECT_EQ(r.body, plain) << q;
    }
    auto r = get(range + "&derived=1");
    ASSERT_EQ(r.status, 200) << r.body;
    // The third row ends in twelve commas, four empty fields for each of three sensors, so it has
    // as many columns as the other rows.
    EXPECT_EQ(r.body, kDerivedHeader + kAdded + "\n" + kRow1 + kDerived1 + "\n" + kRow2 +
                          kDerived2 + "\n" + kRow3 + ",,,,,,,,,,,," + "\n");
    EXPECT_EQ(r.headers["content-type"], "text/csv; charset=utf-8");

    // The day folders: each file with its columns, line ends kept.
    for (const std::string target :
         {"/logs/zip?from=2025-09-12&to=2025-09-12", "/download/2025-09-12"}) {
        for (const std::string q : {"", "derived=0", "derived=1"}) {
            SCOPED_TRACE(target + " " + q);
            // The download route has no query yet and needs "?", while the range route already has
            // one and needs "&".
            auto z =
                get(target +
                    (q.empty() ? "" : (target.find('?') != std::string::npos ? "&" : "?") + q));
            ASSERT_EQ(z.status, 200) << z.body;
            auto entries = zip_entries(z.body);
            // The tabular file has rows for this day as well, but the day folder takes their
            // place, so day.csv is the only entry.
            ASSERT_EQ(names_of(entries), (std::vector<std::string>{"2025-09-12/day.csv"}));
            // Compares with == inside EXPECT_TRUE, so a failure does not print two texts of
            // several hundred kilobytes.
            EXPECT_TRUE(entries[0].bytes == (q == "derived=1" ? day_derived : day_plain));
        }
    }

    // A reference cleared: empty fields for that sensor, the columns stay.
    server->configure(
        Doc::parse(R"({"logging": {"directory": ")" + dir.string() + R"("}, "profiles": {}})"));
    r = get(range + "&derived=1");
    // The added columns follow the header of the recorded file, so they remain when the
    // configuration names no sensor at all.
    EXPECT_EQ(r.body, kDerivedHeader + kAdded + "\n" + kRow1 + ",,,,,,,,,,,," + "\n" + kRow2 +
                          ",,,,,,,,,,,," + "\n" + kRow3 + ",,,,,,,,,,,," + "\n");

    // A gauge length adds the displacements in mm after that sensor's angles.
    server->configure(Doc::parse(R"({"logging": {"directory": ")" + dir.string() +
                                 R"("}, "profiles": {"real": {"serial": {"sensors": [
            {"name": "s2", "gauge_length_m": 2,
             "reference": {"x": 0, "y": 0, "at": "2025-09-01T00:00:00+02:00"}}]}}}})"));
    r = get(range + "&derived=1");
    // A tilt over the gauge length L displaces the end by L times the sine of the angle; 2 m are
    // 2000 mm, so -2 degrees gives about -69.8 mm. decimal_text writes the number in the form the
    // route is compared with.
    auto mm_of = [](double deg) {
        return decimal_text(2000 * std::sin(deg * std::numbers::pi / 180));
    };
    // Both values are negative. As each row moves along one axis only, the resultant is that value
    // without its sign, which substr(1) yields by cutting off the minus.
    const std::string mm = mm_of(-2), mm1 = mm_of(-1);
    // Only s2 has a gauge length and so gets three more columns, right after its own four and
    // before those of s3. Each row thus has 4 + 7 + 4 = 15 added fields, which the third row
    // leaves empty. The configuration no longer has a reference for s1, so its fields are empty as
    // well.
    EXPECT_EQ(r.body,
              kDerivedHeader +
                  ",s1_dx,s1_dy,s1_resultant,s1_direction_deg,s2_dx,s2_dy,s2_resultant,"
                  "s2_direction_deg,s2_dx_mm,s2_dy_mm,s2_resultant_mm,s3_dx,s3_dy,s3_resultant,"
                  "s3_direction_deg\n" +
                  kRow1 + ",,,,,0.0,-2.0,2.0,270.0,0.0," + mm + "," + mm.substr(1) + ",,,,\n" +
                  kRow2 + ",,,,,-1.0,0.0,1.0,180.0," + mm1 + ",0.0," + mm1.substr(1) + ",,,,\n" +
                  kRow3 + ",,,,,,,,,,,,,,,\n");
}

TEST_F(DerivedExport, BadValuesAreRefusedLikeTheOtherParameters) {
    // The empty value is refused too: "derived=" is not the same as leaving the parameter out, and
    // "01" is not read as 1.
    for (const std::string v : {"2", "yes", "", "01"}) {
        SCOPED_TRACE(v);
        auto r = get("/logs/csv?from=2025-09-12&to=2025-09-12&derived=" + v);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Bad derived value. Use 0 or 1");
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        for (const std::string target : {"/logs/zip?from=2025-09-12&to=2025-09-12&derived=",
                                         "/download/2025-09-12?derived="}) {
            auto z = get(target + v);
            EXPECT_EQ(z.status, 400) << target;
            EXPECT_EQ(Doc::parse(z.body, nullptr, false)["detail"],
                      "valeur de derived invalide (attendu: 0 ou 1)")
                << target;
        }
    }
}

// Notes on the time line: refused shapes change nothing; notes are
// appended in order, read back by their written date, their text kept as
// text (one line), and the range's notes close the archive.
TEST(Notes, AppendedReadBackAndArchived) {
    test::TempDir root;
    const fs::path dir = root.path / "log";
    fs::create_directories(dir);
    write_text(dir / "data_inclinos_real.csv",
               "timestamp_iso,s1_X,s1_Y,s1_temperature\r\n2025-09-12T10:00:00+00:00,1,2,20\r\n");
    test::RouteServer server(root.path / "web");
    server.configure(Doc::parse(R"({"logging": {"directory": ")" + dir.string() + R"("}})"));
    auto post = [&](const std::string& body) {
        return test::http_request(server.port(), "POST", "/notes", body);
    };
    // Each body is paired with a fragment its refusal must contain, so the test also checks that
    // the right field is blamed. A text of blanks counts as empty, a time must be a valid date or
    // a non-negative number, and sensors must be a list of acceptable names.
    const std::pair<const char*, const char*> refused[] = {
        {R"({})", "text"},
        {R"({"text": "  \n "})", "vide"},
        {R"({"text": 5})", "text"},
        {R"({"text": "a", "t": "hier"})", "t:"},
        {R"({"text": "a", "t": -3})", "t:"},
        {R"({"text": "a", "sensors": "s1"})", "sensors"},
        {R"({"text": "a", "sensors": ["=cmd"]})", "sensors"},
    };
    for (const auto& [body, why] : refused) {
        SCOPED_TRACE(body);
        const auto r = post(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(why), std::string::npos) << r.body;
    }
    // The file appears with the first accepted note, so a refused one must not even leave a file
    // with just a header.
    EXPECT_FALSE(fs::exists(dir / "notes_real.csv"));

    // Holds what could break a CSV field or an HTML page: a comma, quotes, tags and a line break.
    // The break is stored as a space, which keeps each note on one line of the file.
    const std::string text = "Grue sur le quai, \"charge\" <b>lourde</b>\nsuite";
    ASSERT_EQ(
        post(Doc{{"t", "2025-09-12T10:30:00+02:00"}, {"text", text}, {"sensors", {"s1"}}}.dump())
            .status,
        200);
    ASSERT_EQ(post(R"({"t": 1757674800, "text": "Crue"})").status, 200);  // 2025-09-12T11:00Z
    ASSERT_EQ(
        post(R"({"t": "2025-09-14T08:00:00Z", "text": "Correction : grue partie à 10:45"})").status,
        200);
    const auto r = http_get(server.port(), "/notes?from=2025-09-12&to=2025-09-12");
    ASSERT_EQ(r.status, 200) << r.body;
    const Doc notes = Doc::parse(r.body)["notes"];
    ASSERT_EQ(notes.size(), 2u) << r.body;
    // 10:30 at +02:00 is 08:30 UTC, that is 1757635200 for midnight plus 30600 seconds.
    EXPECT_EQ(notes[0]["t"], 1757665800.0);
    EXPECT_EQ(notes[0]["text"], "Grue sur le quai, \"charge\" <b>lourde</b> suite");
    EXPECT_EQ(notes[0]["sensors"], Doc::array({"s1"}));
    EXPECT_TRUE(notes[0]["author"].is_null());
    // The address is the client's own with its port; only the start is compared because the port
    // changes from one connection to the next.
    EXPECT_EQ(notes[0]["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(notes[1]["text"], "Crue");
    // A note sent without sensors reads back as an empty list, not as null.
    EXPECT_EQ(notes[1]["sensors"], Doc::array());
    EXPECT_EQ(http_get(server.port(), "/notes?from=2025-09-13&to=2025-09-12").status, 400);

    const auto z = http_get(server.port(), "/logs/zip?from=2025-09-12&to=2025-09-12");
    ASSERT_EQ(z.status, 200);
    const auto entries = zip_entries(z.body);
    ASSERT_FALSE(entries.empty());
    // The notes come after the day entries, under their own file name and outside any day folder.
    EXPECT_EQ(entries.back().name, "notes_real.csv");
    const std::string& csv = entries.back().bytes;
    EXPECT_EQ(csv.rfind("timestamp_iso,sensors,text,author,address,added_iso\r\n", 0), 0u) << csv;
    // The text is quoted because of its comma and quotes, and its inner quotes are doubled; the
    // sensor name needs no quoting.
    EXPECT_NE(csv.find(",s1,\"Grue sur le quai, \"\"charge\"\" <b>lourde</b> suite\","),
              std::string::npos)
        << csv;
    EXPECT_EQ(csv.find("Correction"), std::string::npos);  // of another day

    // The day's report carries the note, as text.
    auto rep = http_get(server.port(), "/report/2025-09-12");
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_EQ(rep.headers["content-type"], "text/html; charset=utf-8");
    // The tags must arrive escaped, otherwise the browser would render the note's text as markup.
    EXPECT_NE(rep.body.find("&lt;b&gt;lourde&lt;/b&gt;"), std::string::npos) << rep.body;
    rep = http_get(server.port(), "/report/2025-09-12?format=csv");
    ASSERT_EQ(rep.status, 200);
    EXPECT_EQ(rep.headers["content-disposition"],
              "attachment; filename=rapport_2025-09-12_real.csv");
    // The recording has one row for this day, so minimum, maximum, mean and last are the same
    // reading; the "1" in the file is written as "1.0".
    EXPECT_EQ(
        rep.body.rfind("sensor,quantity,n,min,max,mean,last\r\ns1,x,1,1.0,1.0,1.0,1.0\r\n", 0), 0u)
        << rep.body;
    EXPECT_EQ(http_get(server.port(), "/report/2025-9-12").status, 400);
    EXPECT_EQ(http_get(server.port(), "/report/2025-09-12?format=pdf").status, 422);
}

// The "Tendance" route over a recorded creep toward failure: the estimate
// comes with its label; a sensor without a reference and a bad window are refused.
TEST(Trend, RouteOverARecordedCreep) {
    test::TempDir root;
    const fs::path dir = root.path / "log";
    fs::create_directories(dir);
    const double day0 = 1757635200;  // 2025-09-12T00:00Z
    // The failure is set eight days after the start, one day after the last rows, so the estimate
    // has to extrapolate beyond the data.
    const double tf = day0 + 8 * 86400;
    std::ostringstream o;
    // The default of six digits would round the angles to about 0.000001, while the first
    // ten-minute steps are only some 0.00004 degrees; the rates derived from them would be noisy.
    o.precision(17);
    o << "timestamp_iso,s1_X,s1_Y,s1_temperature\n";
    for (double t = day0; t < day0 + 7 * 86400; t += 600) {
        // Splits the time into whole days since 1970 and the seconds within the day, which gives
        // the UTC date and clock time of the stamp.
        const auto days = static_cast<long long>(t / 86400);
        const auto sec = static_cast<long long>(t) % 86400;
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "%sT%02lld:%02lld:%02lld+00:00",
                      api::Date::from_ordinal(days).text().c_str(), sec / 3600, sec / 60 % 60,
                      sec % 60);
        // The angle grows as -0.05 ln(tf - t) in days, so its rate is 0.05 / (tf - t) and the
        // inverse of the rate falls in a straight line to zero at tf. It starts near 0.896 degrees
        // with eight days left and ends near 1.0 with one day left. The loop stops a day before
        // tf, so the logarithm's argument stays positive.
        o << stamp << ',' << 1 - 0.05 * std::log((tf - t) / 86400) << ",0,20\n";
    }
    write_text(dir / "data_inclinos_real.csv", o.str());
    test::RouteServer server(root.path / "web");
    server.configure(Doc::parse(R"({"logging": {"directory": ")" + dir.string() +
                                R"("}, "profiles": {"real": {"serial": {"sensors": [
        {"name": "s1", "reference": {"x": 0, "y": 0}}, {"name": "s2"}]}}}})"));
    const auto r = http_get(server.port(), "/trend?sensor=s1&from=2025-09-12&to=2025-09-18");
    ASSERT_EQ(r.status, 200) << r.body;
    const Doc d = Doc::parse(r.body);
    // Seven days give 28 points, one for every six hours.
    EXPECT_EQ(d["points"].size(), 28u);
    ASSERT_TRUE(d["estimate"].is_object()) << d["reason"];
    // The estimate may miss the true time by three hours at most, although it looks a whole day
    // ahead.
    EXPECT_NEAR(d["estimate"]["t"].get<double>(), tf, 3 * 3600);
    EXPECT_EQ(d["estimate"]["label"], "Estimation à juger par l'ingénieur");
    EXPECT_GE(d["fit"]["r2"].get<double>(), 0.8);
    EXPECT_EQ(http_get(server.port(), "/trend?sensor=s2&from=2025-09-12&to=2025-09-18").status,
              422);
    EXPECT_EQ(http_get(server.port(), "/trend?sensor=s1&window_h=0").status, 422);
}

}  // namespace
}  // namespace k418
