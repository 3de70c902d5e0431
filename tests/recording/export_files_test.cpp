// Which recorded files an export reads, and how rows of several headers
// become one table.
#include <gtest/gtest.h>

#include "api/csv_scan.hpp"
#include "tests/support/support.hpp"

namespace k418::test {
namespace {

using api::ColumnUnion;
using api::Date;

TEST(ExportFiles, RenamedFilesSelectedByDateInStampOrder) {
    TempDir dir;
    const fs::path current = dir / "data_inclinos_real.csv";
    // Each file holds the same lone header line, so the results below can only come from the
    // names. The list puts _10 before _2, as plain text order would, so a sort by text cannot
    // pass.
    for (const char* name :
         {"data_inclinos_real.csv", "data_inclinos_real_2025-09-10T120000Z.csv",
          "data_inclinos_real_2025-09-12T080000Z.csv",
          "data_inclinos_real_2025-09-12T080000Z_1.csv",
          "data_inclinos_real_2025-09-12T080000Z_10.csv",
          "data_inclinos_real_2025-09-12T080000Z_2.csv",
          // not renamed files of this mode
          "data_inclinos_real_backup.csv", "data_inclinos_real_2025-09-12T0800Z.csv",
          "data_inclinos_sim_2025-09-12T080000Z.csv"})
        write_text(dir / name, "h\n");
    auto names = [&](Date from, Date to) {
        std::vector<std::string> out;
        for (const auto& p : api::tabular_files(current, from, to))
            out.push_back(p.filename().string());
        return out;
    };
    // Files sharing a stamp go by their suffix as a number: none, 1, 2, 10. The current file has
    // no stamp and comes last, as it holds the newest rows.
    const std::vector<std::string> on_the_12th{
        "data_inclinos_real_2025-09-12T080000Z.csv", "data_inclinos_real_2025-09-12T080000Z_1.csv",
        "data_inclinos_real_2025-09-12T080000Z_2.csv",
        "data_inclinos_real_2025-09-12T080000Z_10.csv", "data_inclinos_real.csv"};
    // A stamp marks the end of its file's rows. With the day's margin the range starts on the
    // 11th, so the file closed on the 10th is left out.
    EXPECT_EQ(names({2025, 9, 12}, {2025, 9, 12}), on_the_12th);
    // Before every change: the oldest file only. A day either side counts.
    EXPECT_EQ(names({2025, 9, 1}, {2025, 9, 5}),
              std::vector<std::string>{"data_inclinos_real_2025-09-10T120000Z.csv"});
    // The margin now reaches back to the 10th, which adds that file to the five above.
    EXPECT_EQ(names({2025, 9, 11}, {2025, 9, 11}).size(), 6u);
    EXPECT_EQ(names({2025, 10, 1}, {2025, 10, 2}),
              std::vector<std::string>{"data_inclinos_real.csv"});

    TempDir plain;
    // With no renamed file beside it, the current one is returned alone.
    write_text(plain / "data_inclinos_real.csv", "h\n");
    EXPECT_EQ(api::tabular_files(plain / "data_inclinos_real.csv", {2025, 1, 1}, {2026, 1, 1}),
              std::vector<fs::path>{plain / "data_inclinos_real.csv"});
}

TEST(ExportFiles, ColumnUnionLaysOutEveryRow) {
    ColumnUnion u(
        {"timestamp_iso,a_X,\"q,x_X\"", "timestamp_iso,b_X,a_X", "timestamp_iso,a_X,\"q,x_X\""});
    EXPECT_EQ(u.header(), "timestamp_iso,a_X,\"q,x_X\",b_X");
    const struct {
        std::size_t file;
        const char* row;
        const char* out;
    } cases[] = {
        {0, "t0,1.0,2.0", "t0,1.0,2.0,-999\n"},
        {1, "t1,5.0,6.0", "t1,6.0,-999,5.0\n"},
        {1, "t1,5.0", "t1,-999,-999,5.0\n"},  // a short row: what is missing is -999
        {2, "t2,\"7,0\",8.0", "t2,\"7,0\",8.0,-999\n"},
        // a CR LF file's line end stays at the end, not inside the moved field
        {1, "t1,5.0,6.0\r", "t1,6.0,-999,5.0\r\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        u.append_row(c.file, c.row, out);
        EXPECT_EQ(out, c.out) << c.row;
    }
    ColumnUnion same({"timestamp_iso,a_X", "timestamp_iso,a_X"});
    std::string out;
    same.append_row(1, "t,odd,,row,", out);  // the same columns: the line as it is
    EXPECT_EQ(out, "t,odd,,row,\n");
}

}  // namespace
}  // namespace k418::test
