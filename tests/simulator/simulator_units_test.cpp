/*
 * Compares the simulator's command parsing, reply formatting and serial naming with literal
 * expectations, without sockets or a running program. One table feeds received blocks to the
 * parser and compares the resulting actions as a single string; another compares whole reply lines
 * byte for byte. The serial test checks form and repeatability rather than fixed values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "simulator/commands.hpp"

namespace k418::sim {
namespace {

// Actions rendered as text so that a table row reads like the block it tests.
std::string describe(const std::vector<Action>& actions) {
    std::string out;
    for (const auto& a : actions) {
        // The separator goes only between items, so a block without commands yields "", which the
        // rows for ignored text expect.
        if (!out.empty()) out += ' ';
        out += a.kind == Action::Kind::poll ? "poll" : "fmt=" + a.format;
    }
    return out;
}

TEST(ActionsForBlock, Table) {
    struct Case {
        const char* label;
        std::string block;
        std::string actions;
    };
    // The literal after \xff is split because a hex escape takes every hex digit that follows, so
    // the zeros of "00XY" would join it.
    const Case cases[] = {
        {"poll", "*9900XY\r\n", "poll"},
        {"lower-case format then poll", "*9900so-xdr\r\n*9900xy", "fmt=XDR poll"},
        {"order kept across several commands", "*9900XY\r\n*9900SO-TCM\r\n*9900XY\r\n",
         "poll fmt=TCM poll"},
        {"blanks and empty lines", "  *9900XY \t\r\n\r\n\n\r", "poll"},
        {"unknown format ignored", "*9900SO-K418\r\n*9900SO-\r\n*9900SO-SIM X\r\n", ""},
        {"name after the last dash", "*9900SO-X-TCM\r\n", "fmt=TCM"},
        {"poll is a prefix", "*9900XYZ\r\n", "poll"},
        {"other text ignored", "hello\r\n*9900X\r\n9900XY\r\n", ""},
        {"Unicode line breaks", "*9900XY\xe2\x80\xa8*9900XY\v*9900XY\xc2\x85*9900XY\x1e*9900XY",
         "poll poll poll poll poll"},
        {"invalid bytes dropped before matching",
         "*99\xff"
         "00XY\r\n",
         "poll"},
        {"non-ASCII letters with ASCII capitals", "*9900\xc5\xbfo-s\xc4\xb1m\r\n", "fmt=SIM"},
        {"command cut at the block's end stays a piece", "*9900XY\r\n*9900S", "poll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(actions_for_block(c.block)), c.actions);
    }
}

// The XDR and TCM rows carry y before x, the SIM rows x before y. A u1 of -0.00000049 gives x =
// -4.9e-9, which rounds to zero at six decimals but keeps its minus sign.
TEST(MakeLine, ExactForms) {
    struct Case {
        std::string fmt;
        double u1, u2;
        std::string line;
    };
    // At t = 0: x = 0.01 u1, y = 0.15 + 0.01 u2, temperature 25.
    const Case cases[] = {
        {"SIM", 0, 0, "$0.000000,0.150000,25.000,N0A1B\r\n"},
        {"SIM", -1, 1, "$-0.010000,0.160000,25.000,N0A1B\r\n"},
        {"XDR", -1, 1, "$IIXDR,A,0.160000,D,N,A,-0.010000,D,E,C,25.000,C,T-N0A1B*00\r\n"},
        {"TCM", -1, 1, "$P0.160000,R-0.010000*00\r\n"},
        {"SIM", 0.00000049, 0, "$0.000000,0.150000,25.000,N0A1B\r\n"},
        {"SIM", -0.00000049, 0, "$-0.000000,0.150000,25.000,N0A1B\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(make_line(c.fmt, 0.0, "N0A1B", c.u1, c.u2), c.line);
    }
    // Negative temperatures do not occur (23..27 degrees), the sign of the
    // angles does: a moment where x is at its minimum.
    double t = -2.5 * std::numbers::pi;  // sin(t / 5) = -1
    EXPECT_TRUE(make_line("TCM", t, "", 0, 0).find(",R-0.150000*00") != std::string::npos);
    // t / 60 is pi / 2 here, so 25 + 2 sin(t / 60) peaks at 27.000.
    EXPECT_NE(make_line("SIM", 30 * std::numbers::pi, "S", 0, 0).find(",27.000,S\r\n"),
              std::string::npos);
}

TEST(SerialForName, FourUpperHexDigitsStablePerName) {
    for (const char* name : {"sensor1", "sensor2", "", "sensor200"}) {
        std::string serial = serial_for_name(name);
        // A wrong length ends the test here, before the checks that index and search the string.
        ASSERT_EQ(serial.size(), 5u) << serial;
        EXPECT_EQ(serial[0], 'N');
        EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << serial;
        EXPECT_EQ(serial_for_name(name), serial);
    }
    EXPECT_NE(serial_for_name("sensor1"), serial_for_name("sensor2"));
}

}  // namespace
}  // namespace k418::sim
