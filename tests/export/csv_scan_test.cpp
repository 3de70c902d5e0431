// The reading rules under the export routes: dates, time stamps, text and
// lines split at every block boundary.
#include "api/csv_scan.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace k418::api {
namespace {

using test::TempDir;
using test::write_text;

// One-digit months and days are padded, so 2025-9-1 reads as 2025-09-01, but the year needs
// exactly four digits. The day is checked against the calendar: 29 February passes in 2024 and is
// refused in 2025. A sign, a blank at either end or the year 0000 also gives an empty result.
TEST(DateRules, QueryDatesAllowShortMonthAndDay) {
    struct Case {
        const char* text;
        const char* parsed;  // nullptr: refused
    } cases[] = {
        {"2025-09-12", "2025-09-12"}, {"2025-9-1", "2025-09-01"}, {"2024-02-29", "2024-02-29"},
        {"2025-02-29", nullptr},      {"2025-02-30", nullptr},    {"2025-13-01", nullptr},
        {"2025-00-10", nullptr},      {"2025-09-00", nullptr},    {"25-09-12", nullptr},
        {"02025-09-12", nullptr},     {"2025-009-12", nullptr},   {"2025-09-123", nullptr},
        {"2025/09/12", nullptr},      {" 2025-09-12", nullptr},   {"2025-09-12 ", nullptr},
        {"0000-01-01", nullptr},      {"2025-09-", nullptr},      {"", nullptr},
        {"2025-+9-12", nullptr},
    };
    for (const auto& c : cases) {
        auto d = parse_date_param(c.text);
        if (c.parsed) {
            ASSERT_TRUE(d) << c.text;
            EXPECT_EQ(d->text(), c.parsed) << c.text;
        } else {
            EXPECT_FALSE(d) << c.text;
        }
    }
    // The strict form of the download route wants both digits.
    EXPECT_TRUE(parse_date_strict("2025-09-01"));
    // A check of the digit pattern alone would pass 2025-09-31, so the strict form has to know
    // month lengths too. The two slash cases show that extra characters around a good date refuse
    // it instead of being skipped.
    for (const char* s : {"2025-9-01", "2025-09-1", "2025-09-31", "../2025-09-12", "2025-09-12/"})
        EXPECT_FALSE(parse_date_strict(s)) << s;
}

TEST(DateRules, OrdinalsRoundTrip) {
    for (const char* s : {"1970-01-01", "2000-02-29", "2025-12-31", "0001-01-01", "9999-12-31"}) {
        Date d = *parse_date_strict(s);
        EXPECT_EQ(Date::from_ordinal(d.ordinal()), d) << s;
    }
    EXPECT_EQ(Date::from_ordinal(parse_date_strict("2024-02-28")->ordinal() + 1).text(),
              "2024-02-29");
}

// iso_written_date returns the date digits as they stand, without shifting them by the offset,
// though the offset must be valid: +25:00 is refused. The time may stop after the hour, the minute
// or the second, but a started field needs both digits, so T14 passes and T14:03:0 does not.
TEST(DateRules, TimeStampsGiveTheWrittenDate) {
    struct Case {
        const char* text;
        const char* date;  // nullptr: not a date or date-time
    } cases[] = {
        {"2025-09-12T23:59:59.500000+02:00", "2025-09-12"},  // the 12th, whatever the UTC date
        {"2025-09-12T00:30:00-05:00", "2025-09-12"},
        {"2025-09-12T14:03:05+02:00", "2025-09-12"},
        {"2025-09-12", "2025-09-12"},
        {"2025-09-12 14:03", "2025-09-12"},
        {"2025-09-12T14:03:05Z", "2025-09-12"},
        {"2025-09-12T14:03:05.1+0200", "2025-09-12"},
        {"2025-09-12T14", "2025-09-12"},
        {"2025-09-12T14:03:0", nullptr},  // a row cut while it was written
        {"2025-09-12T", nullptr},
        {"2025-09-12T24:00:00", nullptr},
        {"2025-09-12T14:60", nullptr},
        {"2025-09-12T14:03:05+25:00", nullptr},
        {"2025-09-12T14:03:05+02:00x", nullptr},
        {"2025-09-12x", nullptr},
        {"2025-02-30T00:00:00", nullptr},
        {"2025-9-12T00:00:00", nullptr},
        {"timestamp_iso", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto d = iso_written_date(c.text);
        if (c.date) {
            ASSERT_TRUE(d) << c.text;
            EXPECT_EQ(d->text(), c.date) << c.text;
        } else {
            EXPECT_FALSE(d) << c.text;
        }
    }
}

// Single-dot parts, doubled slashes and a trailing slash go, while .. stays, since dropping a/..
// could lead elsewhere if a is a link. Two leading slashes are kept but three become one, and
// empty text becomes a single dot.
TEST(TextRules, PathNotation) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"./log", "log"}, {"./log/", "log"},    {"log//x", "log/x"}, {"/a/./b/", "/a/b"}, {"", "."},
        {".", "."},       {"a/../b", "a/../b"}, {"//a", "//a"},      {"///a", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(normal_notation(c.in), c.out) << c.in;
    EXPECT_EQ(join_notation("./log", "data.csv"), "log/data.csv");
    EXPECT_EQ(join_notation("", "data.csv"), "data.csv");
}

// Line ends of every kind, placed so that some block boundary falls between
// a CR and its LF whatever the block size.
const std::string kMixed = "head\r\nA\rB\r\n\r\nC\nD\r\r\nE\n\nF\r";

// A whole-text model that the block readers are compared with. CR, LF and CRLF end a line alike,
// so kMixed yields ten lines: head, A, B, empty, C, D, empty, E, empty, F.
std::vector<std::string> reference_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(cur);
            cur.clear();
            // Step over the LF of a CRLF pair, or it would count as one more empty line. In D CR
            // CR LF E the first CR ends D and the second pairs with the LF, which leaves one empty
            // line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur.push_back(text[i]);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

TEST(LineReading, EveryBlockSizeSplitsTheSameLines) {
    TempDir dir;
    for (const std::string& text :
         {kMixed, std::string("x"), std::string("\r\n\r"), std::string()}) {
        write_text(dir / "f.csv", text);
        for (std::size_t block : {1, 2, 3, 4, 5, 7, 64}) {
            std::vector<std::string> got;
            auto err = for_each_line(dir / "f.csv", block,
                                     [&](std::string_view l) { got.emplace_back(l); });
            EXPECT_EQ(err, "");
            EXPECT_EQ(got, reference_lines(text)) << "block " << block;
        }
    }
}

TEST(LineReading, LastLinesReadBackwardsMatchAForwardRead) {
    TempDir dir;
    const std::string texts[] = {
        kMixed,       "head",        "head\n",
        "head\r\n",   "head\r",      "head\nonly",
        "head\n\n\n", "\r\n\r\nrow", "head\nlong line that spans many small blocks\r\nshort\r",
        "",
    };
    for (const std::string& text : texts) {
        write_text(dir / "f.csv", text);
        auto all = reference_lines(text);
        // read_last_lines leaves out the file's first line, the header, so the expectation does
        // too. An empty file is split off because begin() + 1 on an empty vector is undefined.
        std::vector<std::string> after_first(all.empty() ? all.begin() : all.begin() + 1,
                                             all.end());
        for (std::size_t n : {1, 2, 3, 5, 50}) {
            // The last n lines in file order, or all of them when there are fewer; without the
            // size test, end() - n would run before the start.
            std::vector<std::string> want(after_first.size() > n
                                              ? after_first.end() - static_cast<long>(n)
                                              : after_first.begin(),
                                          after_first.end());
            for (std::size_t block : {1, 2, 3, 5, 8, 4096}) {
                auto got = read_last_lines(dir / "f.csv", n, block);
                EXPECT_EQ(got.error, "");
                EXPECT_EQ(got.lines, want)
                    << "text " << testing::PrintToString(text) << " n " << n << " block " << block;
            }
        }
        for (std::size_t block : {1, 3, 4096})
            EXPECT_EQ(read_first_line(dir / "f.csv", block).text, all.empty() ? "" : all.front());
    }
}

TEST(LineReading, MissingFileGivesTheSystemsReason) {
    TempDir dir;
    EXPECT_EQ(read_last_lines(dir / "none.csv", 5).error, "No such file or directory");
    EXPECT_EQ(read_first_line(dir / "none.csv").error, "No such file or directory");
    EXPECT_EQ(read_last_lines(dir.path, 5).error, "Is a directory");
}

TEST(RangeScan, BlockBoundariesDoNotChangeTheSelection) {
    TempDir dir;
    // The 13th and the 11th fall outside the range, the blank line and the stamp cut at 10:0 have
    // no date, and the undecodable bytes are dropped, so the row behind 0xff still starts with its
    // date. The literal is split after \xff because the digits that follow would otherwise join
    // the hex escape.
    write_text(dir / "f.csv",
               "h\r\n2025-09-12T10:00:00+02:00,1\r2025-09-13T00:00:00+02:00,2\r\n\r\n"
               "2025-09-12,3\n2025-09-12T10:0\r\n\xff"
               "2025-09-12T11:00:00+02:00,4\xfe\r\n"
               "2025-09-11T23:59:59+00:00,5");
    Date d12 = *parse_date_strict("2025-09-12");
    for (std::size_t block : {1, 2, 3, 7, 4 << 20}) {
        auto scan = scan_date_range(dir / "f.csv", d12, d12, block);
        EXPECT_EQ(scan.error, "");
        EXPECT_TRUE(scan.has_header);
        // Selected rows keep the file's order and come out with a plain LF, whether they ended in
        // CR, LF or CRLF.
        EXPECT_EQ(scan.body,
                  "h\n2025-09-12T10:00:00+02:00,1\n2025-09-12,3\n2025-09-12T11:00:00+02:00,4\n")
            << "block " << block;
    }
}

}  // namespace
}  // namespace k418::api
