/*
 * Checks the text side of the sensor protocol: reply lines turned into readings, decimal text into
 * doubles, commands into bytes, and simulated readings into reply lines. Reply parsing is driven
 * by one table, where a row holds either the reading or the exact error text that parse_line must
 * give, so a new case is usually just a new row. The round-trip test goes over kFormats instead,
 * feeding what a format's writer produces to its own parser and to the others. The tests share
 * only constants, so they can run in any order.
 */
#include "acquisition/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace k418 {
namespace {

constexpr double kNaN = NAN;

// One reply line with the format to read it by. A row expects success when reading is set and a
// refusal when it is empty; error is compared only for a refusal.
struct LineCase {
    const char* label;
    std::string fmt;
    std::string line;
    std::optional<Reading> reading;  // expected reading, or
    std::string error;               // expected error text
};

LineCase ok(const char* label, std::string fmt, std::string line, Reading r) {
    return {label, std::move(fmt), std::move(line), std::move(r), {}};
}
LineCase err(const char* label, std::string fmt, std::string line, std::string error) {
    return {label, std::move(fmt), std::move(line), std::nullopt, std::move(error)};
}

// Stands before the table because the rows copy it while the table is being initialised, and
// objects in one file are initialised in order of definition.
const std::string kXdrLine = "$IIXDR,A,0.100000,D,N,A,-0.200000,D,E,C,24.500,C,T-N1A2B*00";

// Expected readings are x, y, temperature, serial. SIM sends them in that order, but XDR and TCM
// send y first: "$P0.100000,R-0.200000*00" gives x = -0.2 and y = 0.1. Blanks around the whole
// line go before the split, so " S " as the last field keeps its leading blank and becomes " S".
// XDR numbers end at the first character that does not fit: "6.25.9" counts as 6.25 and the ".9"
// is not taken as the next number.
const std::vector<LineCase> kLineCases = {
    ok("SIM reply", "SIM", "$0.012345,-0.067890,25.125,N1A2B",
       {0.012345, -0.06789, 25.125, "N1A2B"}),
    ok("SIM with blanks and CR LF around", "SIM", "  $0.012345,-0.067890,25.125,N1A2B\r\n",
       {0.012345, -0.06789, 25.125, "N1A2B"}),
    ok("SIM with Unicode blanks around", "SIM", "\xc2\xa0$1,2,3,S\xe3\x80\x80", {1, 2, 3, "S"}),
    err("SIM with three fields", "SIM", "$1,2,3", "bad SIM fields"),
    ok("SIM with an empty serial", "SIM", "$1,2,3,", {1, 2, 3, ""}),
    ok("SIM extra fields ignored", "SIM", "$1,2,3,S,9,9", {1, 2, 3, "S"}),
    ok("SIM blanks inside fields, exponent, plus sign", "SIM", "$ 1 ,+2.5e1, -3. , S ",
       {1, 25, -3, " S"}),
    err("SIM without dollar", "SIM", "1,2,3,S", "bad SIM"),
    err("SIM empty line", "SIM", "\r\n", "bad SIM"),
    err("SIM given an XDR reply", "SIM", kXdrLine, "could not convert string to float: 'IIXDR'"),
    err("SIM empty number field", "SIM", "$,2,3,S", "could not convert string to float: ''"),
    err("SIM bad temperature keeps its blanks", "SIM", "$1,2, 3x ,S",
        "could not convert string to float: ' 3x '"),
    err("SIM quote in field", "SIM", "$1,it's,3,S", "could not convert string to float: \"it's\""),
    ok("XDR reply", "XDR", kXdrLine, {-0.2, 0.1, 24.5, "N1A2B"}),
    ok("XDR without serial", "XDR", "$IIXDR,A,0.1,D,N,A,-0.2,D,E,C,24.5,C*00",
       {-0.2, 0.1, 24.5, "N/A"}),
    err("XDR with two numbers", "XDR", "$IIXDR,A,,D,N,A,-0.2,D,E,C,24.5,C,T-N1A2B*00",
        "bad XDR numbers"),
    ok("XDR number stops before exponent", "XDR", "$IIXDR,A,1e3,D,N,A,2,D,E,C,3,C,T-S1*00",
       {2, 1, 3, "S1"}),
    err("XDR keyword missing", "XDR", "$IIXDX,A,1,D,N,A,2,D,E,C,3,C,T-S1*00", "bad XDR"),
    err("XDR keyword is case-sensitive", "XDR", "$iixdr,A,1,D,N,A,2,D,E,C,3,C", "bad XDR"),
    ok("XDR takes numbers by order, not position", "XDR", "XDR,,x,+5,y,6.25.9,-7",
       {6.25, 5, -7, "N/A"}),
    ok("XDR point without digits ends the number", "XDR", "XDR,1.,2,3", {2, 1, 3, "N/A"}),
    ok("XDR serial at first T- followed by letters", "XDR", "XDR,1,2,3,T-*T-Ab9_x",
       {2, 1, 3, "Ab9"}),
    ok("TCM reply", "TCM", "$P0.100000,R-0.200000*00", {-0.2, 0.1, kNaN, "N/A"}),
    ok("TCM pair anywhere", "TCM", "ok $P1,R2", {2, 1, kNaN, "N/A"}),
    ok("TCM first broken pair skipped", "TCM", "$Px $P1.,R2 $P+1.5,R-2*ZZ", {-2, 1.5, kNaN, "N/A"}),
    err("TCM wrong separator", "TCM", "$P1;R2", "bad TCM"),
    err("TCM leading point", "TCM", "$P.5,R2", "bad TCM"),
    // An angle that is not a finite number is a bad reply; a NaN temperature is kept.
    err("SIM X not a number", "SIM", "$nan,2,3,S", "bad SIM"),
    err("SIM X beyond a double", "SIM", "$1e999,2,3,S", "bad SIM"),
    err("SIM Y infinite", "SIM", "$1,-inf,3,S", "bad SIM"),
    ok("SIM temperature not a number", "SIM", "$1,2,nan,S", {1, 2, kNaN, "S"}),
    err("XDR 400-digit Y", "XDR", "$IIXDR,A," + std::string(400, '9') + ",D,N,A,2,D,E,C,3,C*00",
        "bad XDR numbers"),
    err("XDR 400-digit X", "XDR", "$IIXDR,A,1,D,N,A,-" + std::string(400, '9') + ",D,E,C,3,C*00",
        "bad XDR numbers"),
    err("TCM 400-digit X", "TCM", "$P1,R" + std::string(400, '9') + "*00", "bad TCM"),
    err("unknown keyword", "K418", "$1,2,3,S", "fmt inconnu"),
    err("keywords are case-sensitive", "sim", "$1,2,3,S", "fmt inconnu"),
    err("empty keyword", "", kXdrLine, "fmt inconnu"),
};

TEST(ParseLine, Table) {
    for (const auto& c : kLineCases) {
        SCOPED_TRACE(std::string(c.label) + ": [" + c.fmt + "] " + c.line);
        ParseResult r = parse_line(c.line, c.fmt);
        // The error text must match in full, including the quotes around the rejected field.
        if (!c.reading) {
            EXPECT_FALSE(r);
            EXPECT_EQ(r.error, c.error);
            continue;
        }
        // Stops the whole test on failure, since the lines below dereference the reading.
        ASSERT_TRUE(r) << r.error;
        EXPECT_DOUBLE_EQ(r.reading->x, c.reading->x);
        EXPECT_DOUBLE_EQ(r.reading->y, c.reading->y);
        // NaN compares unequal even to itself, so an expected NaN temperature needs its own check.
        if (std::isnan(c.reading->temp)) {
            EXPECT_TRUE(std::isnan(r.reading->temp)) << r.reading->temp;
        } else {
            EXPECT_DOUBLE_EQ(r.reading->temp, c.reading->temp);
        }
        EXPECT_EQ(r.reading->serial, c.reading->serial);
    }
}

TEST(ParseDecimal, WrittenForms) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Blanks are accepted around a number but not inside it, and an exponent needs digits.
    // Overflow is not an error at this level: "1e999" gives infinity, and it is parse_line that
    // refuses it as an angle.
    const Case cases[] = {
        {"1", 1.0},
        {" -0.5\t", -0.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"1E-3", 1e-3},
        {"1e999", INFINITY},
        {"-1e-999", -0.0},
        {"-Infinity", -INFINITY},
        {"", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"--1", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_decimal(c.text);
        // Ends the test on a mismatch, so the expected value below is dereferenced only when it
        // exists.
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_EQ(*v, *c.value);
        }
    }
    auto nan = parse_decimal("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Commands, Bytes) {
    // format_command does not check the keyword: "K418" is formatted like any other, though
    // parse_line answers "fmt inconnu" to it.
    EXPECT_EQ(kPollCommand, "*9900XY\r\n");
    EXPECT_EQ(format_command("SIM"), "*9900SO-SIM\r\n");
    EXPECT_EQ(format_command("K418"), "*9900SO-K418\r\n");
}

// Every row's writer gives what its own parser reads back: a row that
// pairs a writer with another format's parser fails here.
TEST(SensorFormats, EachWriterIsReadByItsParser) {
    // x and y differ in size and sign, so a writer and parser that disagree on their order fail.
    // Both need six decimals: 0.123456 written as 0.12346 would not compare equal.
    const SimulatedReading r{0.123456, -0.654321, 24.5, "N1A2B"};
    for (std::string_view keyword : kFormats) {
        SCOPED_TRACE(std::string(keyword));
        const SensorFormat* f = sensor_format(keyword);
        ASSERT_NE(f, nullptr);
        std::string line;
        f->write(line, r);
        // The writer's line has no line ending to rely on here; CR LF is added to show that the
        // parser strips it.
        ParseResult p = parse_line(line + "\r\n", keyword);
        ASSERT_TRUE(p) << line << ": " << p.error;
        EXPECT_DOUBLE_EQ(p.reading->x, r.x);
        EXPECT_DOUBLE_EQ(p.reading->y, r.y);
        // TCM carries neither temperature nor serial.
        if (!std::isnan(p.reading->temp)) {
            EXPECT_DOUBLE_EQ(p.reading->temp, r.temp);
        }
        // A line must also be refused under the other keywords, so a wrongly configured format
        // gives an error instead of plausible values. The SIM parser, for example, stops at
        // 'IIXDR' when given an XDR line.
        for (std::string_view other : kFormats) {
            if (other != keyword) {
                EXPECT_FALSE(parse_line(line, other)) << other;
            }
        }
    }
    EXPECT_EQ(sensor_format("sim"), nullptr);  // keywords as the table writes them
}

}  // namespace
}  // namespace k418
