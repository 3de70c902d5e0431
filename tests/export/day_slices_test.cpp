// The ZIP routes over a recording that has no day folders: each day's CSV
// comes from the mode's tabular files (the current one and one renamed aside
// with fewer columns), laid in the union of their columns; a day that has a
// folder keeps its folder's files.
#include <gtest/gtest.h>

#include "tests/export/route_server.hpp"

namespace k418 {
namespace {

namespace fs = std::filesystem;
using test::write_text;

const std::string kOld = "timestamp_iso,s1_X,s1_Y,s1_temperature";
const std::string kNew = kOld + ",s2_X,s2_Y,s2_temperature";

class DaySlices : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = root.path / "log";
        fs::create_directories(dir / "2025-09-13");
        write_text(dir / "data_inclinos_real_2025-09-12T120000Z.csv",
                   kOld + "\r\n2025-09-11T23:00:00+02:00,1.0,1.0,20.0\r\n" +
                       "2025-09-12T10:00:00+02:00,2.0,2.0,20.0\r\n");
        write_text(dir / "data_inclinos_real.csv",
                   kNew + "\n2025-09-12T15:00:00+02:00,3.0,3.0,20.0,4.0,4.0,21.0\n" +
                       "2025-09-13T08:00:00+02:00,5.0,5.0,20.0,6.0,6.0,21.0\n" +
                       "2025-09-14T08:00:00+02:00,7.0,7.0,20.0,8.0,8.0,21.0\n" +
                       "2025-09-14T08:0");  // a row being written
        write_text(dir / "data_inclinos_sim.csv", "timestamp_iso,a_X,a_Y,a_temperature\n" +
                                                      std::string("2025-09-12T10:00:00Z,1,2,3\n"));
        write_text(dir / "2025-09-13" / "manual.csv", "folder day");
        server = std::make_unique<test::RouteServer>(root.path / "web");
        server->configure(Doc::parse(R"({"logging": {"directory": ")" + dir.string() +
                                     R"("}, "profiles": {"real": {"serial": {"sensors": [
            {"name": "s1", "reference": {"x": 1, "y": 1, "at": "2025-09-01T00:00:00+02:00"}}
        ]}}}})"));
    }
    test::HttpResult get(const std::string& target) {
        return test::http_get(server->port(), target);
    }

    test::TempDir root;
    fs::path dir;
    std::unique_ptr<test::RouteServer> server;
};

const std::string kDay11 = kNew + "\n2025-09-11T23:00:00+02:00,1.0,1.0,20.0,-999,-999,-999\n";
const std::string kDay12 = kNew +
                           "\n2025-09-12T10:00:00+02:00,2.0,2.0,20.0,-999,-999,-999\n"
                           "2025-09-12T15:00:00+02:00,3.0,3.0,20.0,4.0,4.0,21.0\n";
const std::string kDay14 = kNew + "\n2025-09-14T08:00:00+02:00,7.0,7.0,20.0,8.0,8.0,21.0\n";

TEST_F(DaySlices, EveryRecordedRowOfTheRangeIsInTheArchive) {
    auto r = get("/logs/zip?from=2025-09-10&to=2025-09-15");
    ASSERT_EQ(r.status, 200) << r.body;
    auto entries = test::zip_entries(r.body);
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"2025-09-11/data_inclinos_real.csv", kDay11},
        {"2025-09-12/data_inclinos_real.csv", kDay12},
        {"2025-09-13/manual.csv", "folder day"},  // its folder, not its rows
        {"2025-09-14/data_inclinos_real.csv", kDay14}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(entries[i].name, want[i].first);
        EXPECT_EQ(entries[i].bytes, want[i].second) << want[i].first;
    }

    // The mode parameter as /logs/csv reads it.
    entries = test::zip_entries(get("/logs/zip?from=2025-09-12&to=2025-09-12&mode=SIM").body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "2025-09-12/data_inclinos_sim.csv");

    // A range without rows or folders still answers its README.
    entries = test::zip_entries(get("/logs/zip?from=2025-10-01&to=2025-10-02").body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "README.txt");
}

TEST_F(DaySlices, OneDayFromTheTabularFiles) {
    auto r = get("/download/2025-09-12");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"logs_2025-09-12.zip\"");
    auto entries = test::zip_entries(r.body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "2025-09-12/data_inclinos_real.csv");
    EXPECT_EQ(entries[0].bytes, kDay12);

    EXPECT_EQ(test::zip_entries(get("/download/2025-09-13").body)[0].name, "2025-09-13/manual.csv");
    auto none = get("/download/2025-09-20");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, Doc({{"detail", "Aucun CSV pour 2025-09-20"}}).dump());

    // derived=1: the derived columns after the union's, from the reference in force.
    entries = test::zip_entries(get("/download/2025-09-14?derived=1").body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].bytes,
              kNew +
                  ",s1_dx,s1_dy,s1_resultant,s1_direction_deg,s2_dx,s2_dy,s2_resultant,"
                  "s2_direction_deg\n2025-09-14T08:00:00+02:00,7.0,7.0,20.0,8.0,8.0,21.0,6.0,"
                  "6.0,8.48528137423857,45.0,,,,\n");
}

}  // namespace
}  // namespace k418
