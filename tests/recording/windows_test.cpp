// How readings are gathered into rows: the waits, the tolerance, replacement
// and loss, the simulated network's delay. Durations are small; a wait is
// checked from below exactly (a timer never fires early) and from above with
// room for a busy machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/recording/logger_fixture.hpp"

namespace k418::test {
namespace {

struct ExpectedRow {
    double anchor;            // after kT0
    std::optional<double> a;  // x of sensor a, none for -999
    std::optional<double> b;  // x of sensor b
    double opened_at_s;       // loop time of the reading that opened the window
    double wait_s;            // expected wait from there to the row
};

struct WindowCase {
    const char* name;
    Settings settings;
    const char* sim_delay;  // $K418_SIM_DELAY_S, nullptr for unset
    std::vector<Feed> feeds;
    std::vector<ExpectedRow> rows;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

std::string expected_line(const ExpectedRow& r) {
    std::string s = iso_timestamp(kT0 + r.anchor, kPlus2);
    for (const auto& x : {r.a, r.b}) {
        if (x)
            s += "," + csv_value_text(*x) + "," + csv_value_text(*x + 0.5) + ",20.0";
        else
            s += ",-999,-999,-999";
    }
    return s;
}

// Room above an expected wait for a loaded machine; every case's wrong
// behaviour would come later than this.
constexpr double kSlack = 1.5;

class Windows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Windows, RowsAndWaits) {
    const WindowCase& c = GetParam();
    if (c.sim_delay)
        ::setenv("K418_SIM_DELAY_S", c.sim_delay, 1);
    else
        ::unsetenv("K418_SIM_DELAY_S");
    LoggerFixture fx(c.settings);
    auto seen = fx.run(c.feeds, c.rows.size());
    ASSERT_EQ(seen.size(), c.rows.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const ExpectedRow& r = c.rows[i];
        EXPECT_EQ(seen[i].line, expected_line(r));
        EXPECT_GE(seen[i].at_s, r.opened_at_s + r.wait_s - 0.001);
        EXPECT_LT(seen[i].at_s, r.opened_at_s + r.wait_s + kSlack);
    }
    // Nothing else is written afterwards.
    fx.run({}, c.rows.size() + 1, 0.5);
    EXPECT_EQ(lines_of(read_text(fx.watched())).size(), c.rows.size() + 1);
}

Settings with(double min_period, double skew, double margin, std::string mode = "real") {
    return Settings{min_period, skew, margin, std::move(mode)};
}

// Wait and tolerance 0.3 s; a period below the skew tolerance never holds a window.
const Settings kReal = with(0.2, 0.2, 0.1);

INSTANTIATE_TEST_SUITE_P(
    Logger, Windows,
    ::testing::Values(
        // The first window never waits for the minimum period.
        WindowCase{"FirstWindowWaitsSkewPlusMargin",
                   with(5.0, 0.2, 0.1),
                   nullptr,
                   {{0, "a", 0, 1}},
                   {{0, 1.0, std::nullopt, 0, 0.3}}},
        WindowCase{"ReadingWithinToleranceJoinsTheRow",
                   kReal,
                   nullptr,
                   {{0, "a", 0, 1}, {0.05, "b", 0.25, 2}},
                   {{0, 1.0, 2.0, 0, 0.3}}},
        // b's reading lies 0.35 s from the anchor: -999, and it is not kept
        // for the next row either.
        WindowCase{"LateReadingGetsFillAndIsDropped",
                   kReal,
                   nullptr,
                   {{0, "a", 0, 1}, {0.05, "b", 0.35, 2}, {0.6, "a", 0.6, 3}},
                   {{0, 1.0, std::nullopt, 0, 0.3}, {0.6, 3.0, std::nullopt, 0.6, 0.3}}},
        // A second reading of a sensor closes the window: each reading keeps
        // its row, whatever the period.
        WindowCase{"SecondReadingOfASensorClosesTheWindow",
                   kReal,
                   nullptr,
                   {{0, "a", 0, 1}, {0.05, "b", 0.05, 11}, {0.1, "a", 0.1, 2}},
                   {{0, 1.0, 11.0, 0, 0.1}, {0.1, 2.0, std::nullopt, 0.1, 0.3}}},
        // The first reading after a connection comes late and the next one
        // soon after: two rows, the second held back by the minimum period.
        WindowCase{"LateFirstReadingAfterConnectKeepsItsRow",
                   with(1.0, 0.2, 0.1),
                   nullptr,
                   {{0.15, "a", 0.15, 1}, {0.2, "a", 0.2, 2}},
                   {{0.15, 1.0, std::nullopt, 0.15, 0.05}, {0.2, 2.0, std::nullopt, 0.2, 1.05}}},
        // Window 0.6 s, period 0.4 s: a row per period, each closed by the
        // next reading; the last one waits its whole window.
        WindowCase{"PeriodShorterThanWindow",
                   with(0.4, 0.5, 0.1),
                   nullptr,
                   {{0, "a", 0, 1},
                    {0, "b", 0, 11},
                    {0.4, "a", 0.4, 2},
                    {0.4, "b", 0.4, 12},
                    {0.8, "a", 0.8, 3},
                    {0.8, "b", 0.8, 13},
                    {1.2, "a", 1.2, 4},
                    {1.2, "b", 1.2, 14}},
                   {{0, 1.0, 11.0, 0, 0.4},
                    {0.4, 2.0, 12.0, 0.4, 0.4},
                    {0.8, 3.0, 13.0, 0.8, 0.4},
                    {1.2, 4.0, 14.0, 1.2, 0.6}}},
        // The shipped tolerances (0.2 + 0.1 s) at a 0.1 s period: one row
        // per slot, every reading in it.
        WindowCase{"TenthOfASecondWithShippedTolerances",
                   with(0.1, 0.2, 0.1),
                   nullptr,
                   {{0, "a", 0, 1},
                    {0.01, "b", 0.01, 11},
                    {0.1, "a", 0.1, 2},
                    {0.11, "b", 0.11, 12},
                    {0.2, "a", 0.2, 3},
                    {0.21, "b", 0.21, 13},
                    {0.3, "a", 0.3, 4},
                    {0.31, "b", 0.31, 14}},
                   {{0, 1.0, 11.0, 0, 0.1},
                    {0.1, 2.0, 12.0, 0.1, 0.1},
                    {0.2, 3.0, 13.0, 0.2, 0.1},
                    {0.3, 4.0, 14.0, 0.3, 0.3}}},
        // 0.4 s after the first row's anchor, a 1 s minimum period holds the
        // next window 0.6 s (+ margin) instead of the skew tolerance.
        WindowCase{"MinimumPeriodHoldsNextWindowBack",
                   with(1.0, 0.2, 0.1),
                   nullptr,
                   {{0, "a", 0, 1}, {0.4, "a", 0.4, 2}},
                   {{0, 1.0, std::nullopt, 0, 0.3}, {0.4, 2.0, std::nullopt, 0.4, 0.7}}},
        // Delay 0.3 s: wait and tolerance grow to 0.6 s.
        WindowCase{"SimModeAddsNetworkDelay",
                   with(5.0, 0.2, 0.1, "sim"),
                   "0.3",
                   {{0, "a", 0, 1}, {0.1, "b", 0.5, 2}},
                   {{0, 1.0, 2.0, 0, 0.6}}},
        // Delay 10 s with a 0.5 s period: the wait takes only 0.6 × 0.5 of
        // it, the tolerance all of it.
        WindowCase{"SimDelayCappedInWaitNotInTolerance",
                   with(0.5, 0.2, 0.1, "sim"),
                   "10",
                   {{0, "a", 0, 1}, {0.1, "b", 5.0, 2}},
                   {{0, 1.0, 2.0, 0, 0.6}}},
        WindowCase{"RealModeIgnoresSimDelay",
                   kReal,
                   "10",
                   {{0, "a", 0, 1}, {0.1, "b", 0.5, 2}},
                   {{0, 1.0, std::nullopt, 0, 0.3}}}),
    [](const auto& p) { return std::string(p.param.name); });

struct ExtraCase {
    const char* mode;
    const char* env;  // nullptr for unset
    double extra;
};

TEST(Logger, ExtraNetworkDelay) {
    const ExtraCase cases[] = {
        {"sim", "1.5", 1.5},  {" Sim \n", "2", 2.0}, {"sim", " 0.25 ", 0.25}, {"sim", "+1", 1.0},
        {"real", "1.5", 0.0}, {"", "1.5", 0.0},      {"sim", nullptr, 0.0},   {"sim", "-1", 0.0},
        {"sim", "abc", 0.0},  {"sim", "1.5x", 0.0},  {"sim", "", 0.0},        {"sim", "nan", 0.0},
        {"sim", "inf", 0.0},
    };
    LoggerFixture fx(Settings{});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode '") + c.mode + "' env " + (c.env ? c.env : "unset"));
        if (c.env)
            ::setenv("K418_SIM_DELAY_S", c.env, 1);
        else
            ::unsetenv("K418_SIM_DELAY_S");
        fx.rt.mode = c.mode;
        EXPECT_EQ(fx.logger->extra_net_delay_s(), c.extra);
    }
}

TEST(Logger, FileFollowsRuntimeMode) {
    const std::pair<const char*, const char*> cases[] = {
        {"sim", "data_inclinos_sim.csv"},    {" SIM ", "data_inclinos_sim.csv"},
        {"real", "data_inclinos_real.csv"},  {"", "data_inclinos_real.csv"},
        {"other", "data_inclinos_real.csv"},
    };
    LoggerFixture fx(Settings{});
    for (const auto& [mode, file] : cases) {
        fx.rt.mode = mode;
        EXPECT_EQ(fx.logger->resolve_filepath(), fx.dir / "log" / file) << "mode '" << mode << "'";
    }
    // A map without "real" still has a file for every mode.
    TabularLogger odd(fx.rt, fx.dir.path.string(), kPlus2, {"a"}, 5, 1, 0.3, {{"sim", "s.csv"}});
    fx.rt.mode = "other";
    EXPECT_EQ(odd.resolve_filepath(), fx.dir / "data_inclinos_real.csv");
}

}  // namespace
}  // namespace k418::test
