// Derived values from a reference, the rates of change, the alarm state
// machine and the 24 h communication window, as tables on given instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "monitor/alarms.hpp"
#include "monitor/comms_window.hpp"
#include "monitor/trend.hpp"

namespace k418::monitor {
namespace {

TEST(Derived, SignsQuadrantsAxesAndAzimuth) {
    struct Case {
        double x, y, x0, y0;
        std::optional<double> azimuth;
        double dx, dy, resultant, direction;
        std::optional<double> bearing;
    };
    const double r2 = std::sqrt(2.0);
    const Case cases[] = {
        {1, 0, 0, 0, {}, 1, 0, 1, 0, {}},        // +X axis
        {0, 1, 0, 0, {}, 0, 1, 1, 90, {}},       // +Y axis
        {-1, 0, 0, 0, {}, -1, 0, 1, 180, {}},    // -X axis
        {0, -1, 0, 0, {}, 0, -1, 1, 270, {}},    // -Y axis
        {2, 2, 1, 1, {}, 1, 1, r2, 45, {}},      // quadrant I, reference off the origin
        {0, 2, 1, 1, {}, -1, 1, r2, 135, {}},    // II
        {0, 0, 1, 1, {}, -1, -1, r2, 225, {}},   // III
        {2, 0, 1, 1, {}, 1, -1, r2, 315, {}},    // IV
        {-3, -4, -3, -4, {}, 0, 0, 0, 0, {}},    // no displacement: direction 0
        {1, 0, 0, 0, 90, 1, 0, 1, 0, 90},        // azimuth turns X to east
        {0, -1, 0, 0, 120, 0, -1, 1, 270, 30},   // 120 + 270 wraps to 30
        {0, -1, 0, 0, -90, 0, -1, 1, 270, 180},  // negative azimuth
        {1, 0, 0, 0, 360, 1, 0, 1, 0, 0},        // 360 is 0
        {0, 0, 0, 0, 45, 0, 0, 0, 0, 45},        // no displacement: the azimuth
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " ref " << c.x0 << "," << c.y0);
        Derived d = derive(c.x, c.y, Reference{c.x0, c.y0, {}}, c.azimuth);
        EXPECT_DOUBLE_EQ(d.dx, c.dx);
        EXPECT_DOUBLE_EQ(d.dy, c.dy);
        EXPECT_NEAR(d.resultant, c.resultant, 1e-12);
        EXPECT_NEAR(d.direction_deg, c.direction, 1e-9);
        EXPECT_GE(d.direction_deg, 0.0);
        EXPECT_LT(d.direction_deg, 360.0);
        ASSERT_EQ(d.bearing_deg.has_value(), c.bearing.has_value());
        if (c.bearing) {
            EXPECT_NEAR(*d.bearing_deg, *c.bearing, 1e-9);
        }
    }
    // Signed zeros (atan2 gives ±180 for them) and a tiny negative angle stay in range.
    EXPECT_EQ(derive(-0.0, -0.0, Reference{0.0, 0.0, {}}, {}).direction_deg, 0.0);
    EXPECT_LT(normalise_deg(-1e-18), 360.0);
}

TEST(Derived, DisplacementOverTheGaugeLength) {
    struct Case {
        std::optional<double> length_m;
        double x, y;
        std::optional<double> dx_mm, dy_mm, res_mm;
    };
    const double s1 = 1000 * std::sin(std::numbers::pi / 180);  // 1° over 1 m
    const Case cases[] = {
        {{}, 1, 1, {}, {}, {}},                                 // no gauge length: none
        {1, 1, 0, s1, 0, s1},                                   // 1° over 1 m: 17.45 mm
        {2.5, -1, 0, -2.5 * s1, 0, 2.5 * s1},                   // sign of Δ kept
        {1, 0, 0, 0, 0, 0},                                     // no displacement
        {1, 3, 4, 1000 * std::sin(3 * std::numbers::pi / 180),  // resultant of 5°
         1000 * std::sin(4 * std::numbers::pi / 180), 1000 * std::sin(5 * std::numbers::pi / 180)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length_m.value_or(-1) << " " << c.x << "," << c.y);
        Reference ref{0, 0, {}};
        ref.gauge_length_m = c.length_m;
        const Derived d = derive(c.x, c.y, ref, {});
        ASSERT_EQ(d.dx_mm.has_value(), c.dx_mm.has_value());
        if (!c.dx_mm) continue;
        EXPECT_NEAR(*d.dx_mm, *c.dx_mm, 1e-9);
        EXPECT_NEAR(*d.dy_mm, *c.dy_mm, 1e-9);
        EXPECT_NEAR(*d.resultant_mm, *c.res_mm, 1e-9);
    }
    // Read with the reference only; zero, negative and text lengths are none.
    for (const auto& [entry, want] : std::vector<std::pair<const char*, std::optional<double>>>{
             {R"({"gauge_length_m": 3, "reference": {"x": 0, "y": 0}})", 3},
             {R"({"gauge_length_m": 3})", {}},
             {R"({"gauge_length_m": 0, "reference": {"x": 0, "y": 0}})", {}},
             {R"({"gauge_length_m": -1, "reference": {"x": 0, "y": 0}})", {}},
             {R"({"gauge_length_m": "3", "reference": {"x": 0, "y": 0}})", {}}}) {
        const Doc e = Doc::parse(entry);
        const Settings s = settings_of(&e);
        EXPECT_EQ(s.reference ? s.reference->gauge_length_m : std::nullopt, want) << entry;
    }
}

TEST(Derived, TemperatureCorrectionBeforeTheReference) {
    struct Case {
        const char* what;
        std::optional<TempCoeff> tc;
        double temp;
        double dx, dy;
    };
    const Case cases[] = {
        {"none", {}, 30, 1, 2},
        {"at t0", TempCoeff{0.01, -0.02, 20}, 20, 1, 2},
        {"10 °C above", TempCoeff{0.01, -0.02, 20}, 30, 0.9, 2.2},
        {"5 °C below", TempCoeff{0.01, -0.02, 20}, 15, 1.05, 1.9},
        {"no temperature: raw", TempCoeff{0.01, -0.02, 20}, std::nan(""), 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reference ref{0.5, -1, {}};
        ref.temp_coeff = c.tc;
        const Derived d = derive(1.5, 1, ref, {}, c.temp);
        EXPECT_NEAR(d.dx, c.dx, 1e-12);
        EXPECT_NEAR(d.dy, c.dy, 1e-12);
    }
    for (const auto& [entry, set] : std::vector<std::pair<const char*, bool>>{
             {R"({"temp_coeff": {"x": 0.01, "y": 0, "t0": 20}, "reference": {"x": 0, "y": 0}})",
              true},
             {R"({"temp_coeff": {"x": 0.01, "y": 0}, "reference": {"x": 0, "y": 0}})", false},
             {R"({"temp_coeff": {"x": "a", "y": 0, "t0": 1}, "reference": {"x": 0, "y": 0}})",
              false},
             {R"({"temp_coeff": [1, 2, 3], "reference": {"x": 0, "y": 0}})", false}}) {
        const Doc e = Doc::parse(entry);
        EXPECT_EQ(settings_of(&e).reference->temp_coeff.has_value(), set) << entry;
    }
}

// One sensor's alarm state after each step of a sequence of readings.
struct Step {
    double x;             // dx with a reference at 0 (also |dx| and the resultant, y = 0)
    double temp;          // NaN: the format carries none
    Level dx_level;       // expected after the reading
    std::size_t changes;  // changes the reading produced
};

Settings levels() {
    Settings s;
    s.reference = Reference{0, 0, {}};
    s.levels[static_cast<std::size_t>(Quantity::dx)] = Thresholds{1.0, 2.0, 0.25};
    s.levels[static_cast<std::size_t>(Quantity::temperature)] = Thresholds{{}, 40.0, 1.0};
    s.no_data_periods = 3;
    return s;
}

TEST(AlarmStateMachine, RisesThroughAlertToAlarmAndClearsBelowHysteresis) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // dx and resultant are the same value here; only dx has levels.
    const Step steps[] = {
        {0.5, 20, Level::normal, 0},   {1.0, 20, Level::alert, 1},  // at the threshold: entered
        {2.5, 20, Level::alarm, 1},    {1.8, 20, Level::alarm, 0},  // above 2 - 0.25: held
        {1.75, 20, Level::alarm, 0},    // exactly threshold - hysteresis: held
        {1.7, 20, Level::alert, 1},     // below: falls to alert (still >= 1)
        {0.8, 20, Level::alert, 0},     // held by the alert's hysteresis
        {-0.9, 20, Level::alert, 0},    // |dx| counts: a negative displacement too
        {0.7, 20, Level::normal, 1},    // below 1 - 0.25
        {-2.0, 20, Level::alarm, 1},    // straight to alarm
        {nan, 20, Level::alarm, 0},     // not a number: no change
        {0.0, 41, Level::normal, 2},    // dx clears; temperature enters alarm
        {0.0, 39.5, Level::normal, 0},  // temperature held (40 - 1)
        {0.0, nan, Level::normal, 0},   // no temperature: kept as it was
        {0.0, 38.9, Level::normal, 1},  // temperature clears
    };
    SensorMonitor m;
    m.configure(levels());
    double t = 1000;
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "x=" << s.x << " temp=" << s.temp);
        std::optional<Derived> d;
        Changes ch;
        m.on_reading(t += 1, s.x, 0, s.temp, d, ch);
        EXPECT_EQ(m.state(Quantity::dx).level, s.dx_level);
        EXPECT_EQ(ch.n, s.changes);
        EXPECT_EQ(m.state(Quantity::resultant).level, Level::normal);  // no levels: never active
    }
}

TEST(AlarmStateMachine, SinceThresholdAndAcknowledgement) {
    SensorMonitor m;
    m.configure(levels());
    std::optional<Derived> d;
    Changes ch;
    EXPECT_FALSE(m.acknowledge(Quantity::dx));  // nothing active
    m.on_reading(10, 1.2, 0, 20, d, ch);
    ASSERT_EQ(ch.n, 1u);
    EXPECT_EQ(ch.items[0].quantity, Quantity::dx);
    EXPECT_EQ(ch.items[0].state.threshold, 1.0);
    EXPECT_EQ(ch.items[0].state.value, 1.2);
    EXPECT_TRUE(m.acknowledge(Quantity::dx));
    EXPECT_TRUE(m.state(Quantity::dx).acknowledged);
    // A rise asks for a new acknowledgement; since stays the start of the alarm.
    m.on_reading(11, 2.2, 0, 20, d, ch);
    EXPECT_FALSE(m.state(Quantity::dx).acknowledged);
    EXPECT_EQ(m.state(Quantity::dx).since, 10);
    EXPECT_EQ(m.state(Quantity::dx).threshold, 2.0);
    EXPECT_TRUE(m.acknowledge(Quantity::dx));
    // A fall keeps it, until the alarm clears.
    m.on_reading(12, 1.5, 0, 20, d, ch);
    EXPECT_EQ(m.state(Quantity::dx).level, Level::alert);
    EXPECT_TRUE(m.state(Quantity::dx).acknowledged);
    m.on_reading(13, 0.1, 0, 20, d, ch);
    EXPECT_FALSE(m.state(Quantity::dx).acknowledged);
    m.on_reading(14, 1.1, 0, 20, d, ch);
    EXPECT_FALSE(m.state(Quantity::dx).acknowledged);
    EXPECT_EQ(m.state(Quantity::dx).since, 14);
    // A restart keeps nothing: a new monitor starts normal.
    SensorMonitor fresh;
    fresh.configure(levels());
    EXPECT_EQ(fresh.state(Quantity::dx).level, Level::normal);
}

TEST(AlarmStateMachine, NoDataAfterMissedPeriodsEndsWithAReading) {
    SensorMonitor m;
    m.configure(levels());
    std::optional<Derived> d;
    Changes ch;
    m.on_missed(1, 1, ch);
    m.on_missed(2, 1, ch);
    EXPECT_EQ(ch.n, 0u);
    m.on_missed(3, 1, ch);  // third period missed
    ASSERT_EQ(ch.n, 1u);
    EXPECT_EQ(ch.items[0].quantity, Quantity::no_data);
    EXPECT_EQ(ch.items[0].state.level, Level::alarm);
    EXPECT_EQ(ch.items[0].state.threshold, 3);
    Changes again;
    m.on_missed(4, 5, again);  // already active: no new change
    EXPECT_EQ(again.n, 0u);
    Changes back;
    m.on_reading(5, 0, 0, 20, d, back);
    ASSERT_EQ(back.n, 1u);
    EXPECT_EQ(back.items[0].state.level, Level::normal);
    // A reading resets the count; a long cycle counts all its slots at once.
    Changes gap;
    m.on_missed(6, 2, gap);
    EXPECT_EQ(gap.n, 0u);
    m.on_reading(7, 0, 0, 20, d, gap);
    m.on_missed(8, 2, gap);
    EXPECT_EQ(gap.n, 0u);
    m.on_missed(9, 4, gap);
    EXPECT_EQ(gap.n, 1u);
    // Without no_data_periods, no such alarm.
    SensorMonitor none;
    Changes n;
    none.on_missed(1, 1000, n);
    EXPECT_EQ(n.n, 0u);
}

TEST(AlarmSettings, FromTheSensorEntry) {
    const Doc entry = Doc::parse(R"({
        "name": "s1", "reference": {"x": 0.5, "y": -1, "at": "2026-01-01T00:00:00+00:00"},
        "azimuth_deg": 30,
        "alarms": {"dx": {"alert": 1, "alarm": 2, "hysteresis": 0.1},
                   "resultant": {"alarm": 3}, "temperature": {"alert": "hot"},
                   "dy": [1], "no_data_periods": 4}})");
    Settings s = settings_of(&entry);
    ASSERT_TRUE(s.reference);
    EXPECT_EQ(s.reference->x, 0.5);
    EXPECT_EQ(s.reference->y, -1);
    EXPECT_EQ(s.reference->at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(s.azimuth_deg, 30);
    EXPECT_EQ(s.levels[0].alert, 1);
    EXPECT_EQ(s.levels[0].hysteresis, 0.1);
    EXPECT_FALSE(s.levels[1].any());  // dy of the wrong kind: absent
    EXPECT_FALSE(s.levels[2].alert);
    EXPECT_EQ(s.levels[2].alarm, 3);
    EXPECT_FALSE(s.levels[3].any());  // a text is not a threshold
    EXPECT_EQ(s.no_data_periods, 4u);
    // A reference without y is no reference.
    const Doc partial = Doc::parse(R"({"reference": {"x": 1}})");
    EXPECT_FALSE(settings_of(&partial).reference);
    EXPECT_FALSE(settings_of(nullptr).reference);
}

// The rate windows' slope against a least-squares fit of the readings the
// window holds (those from the start of its oldest slice), in long double
// from the mean: the independent answer.
struct Fit {
    std::size_t n = 0;
    std::optional<double> slope_per_day;
};
Fit brute_fit(const std::vector<std::pair<double, double>>& pts, double window_s) {
    const double width = window_s / RateWindow::kBuckets;
    const double newest = std::floor(pts.back().first / width);
    const double start = (newest - RateWindow::kBuckets + 1) * width;
    long double mt = 0, my = 0;
    std::vector<std::pair<long double, long double>> in;
    for (const auto& [t, y] : pts)
        if (t >= start) in.emplace_back(t, y);
    Fit f;
    f.n = in.size();
    if (in.size() < kMinRateReadings) return f;
    for (const auto& [t, y] : in) mt += t, my += y;
    mt /= in.size();
    my /= in.size();
    long double stt = 0, sty = 0;
    for (const auto& [t, y] : in) stt += (t - mt) * (t - mt), sty += (t - mt) * (y - my);
    f.slope_per_day = static_cast<double>(sty / stt * 86400);
    return f;
}

TEST(Rates, SlopeOverTheWindowAgainstAnIndependentFit) {
    struct Case {
        const char* what;
        double period_s, window_h, duration_s;
        double slope_per_day;     // of the line under the readings
        double noise;             // uniform amplitude added
        double gap_from, gap_to;  // s after the start without readings
        double bend_at;           // s after which the slope becomes -2x (eviction), 0: none
    };
    const Case cases[] = {
        {"exact line, full window", 10, 1, 7200, 0.5, 0, 0, 0, 0},
        {"window not yet full", 10, 24, 1800, -3, 0, 0, 0, 0},
        {"gap inside the window", 10, 1, 7200, 1.2, 1e-4, 5000, 6500, 0},
        {"old slope evicted", 10, 1, 3 * 3600, 2, 0, 0, 0, 3600},
        {"0.1 s, noisy, tiny slope at epoch 1.8e9", 0.1, 1, 5400, 1e-4, 1e-3, 0, 0, 0},
        {"168 h window at 60 s, longer than the buffer", 60, 168, 9 * 86400, 0.01, 1e-3, 0, 0,
         3 * 86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RateWindow w(c.window_h * 3600);
        std::vector<std::pair<double, double>> pts;
        const double t0 = 1.8e9 + 0.37;
        std::uint64_t seed = 12345;
        auto noise = [&] {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return c.noise * (static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5);
        };
        const auto steps = static_cast<std::int64_t>(c.duration_s / c.period_s);
        for (std::int64_t i = 0; i <= steps; ++i) {
            const double s = i * c.period_s;
            if (s >= c.gap_from && s < c.gap_to) continue;
            double y = 0.2 + c.slope_per_day * s / 86400;
            if (c.bend_at > 0 && s > c.bend_at)
                y = 0.2 + c.slope_per_day * (c.bend_at - 2 * (s - c.bend_at)) / 86400;
            y += noise();
            pts.emplace_back(t0 + s, y);
            w.add(t0 + s, y, -y, 2 * y);
        }
        const RateValue v = w.value();
        const Fit f = brute_fit(pts, c.window_h * 3600);
        EXPECT_EQ(v.n, f.n);
        ASSERT_TRUE(v.dx && f.slope_per_day);
        const double tol = 1e-9 * std::max(1.0, std::fabs(*f.slope_per_day));
        EXPECT_NEAR(*v.dx, *f.slope_per_day, tol);
        EXPECT_NEAR(*v.dy, -*f.slope_per_day, tol);
        EXPECT_NEAR(*v.resultant, 2 * *f.slope_per_day, 2 * tol);
        if (c.noise == 0 && c.bend_at == 0) {
            EXPECT_NEAR(*v.dx, c.slope_per_day, 1e-9 * std::fabs(c.slope_per_day));
        }
        if (c.bend_at > 0 && c.window_h == 1) {
            EXPECT_NEAR(*v.dx, -2 * c.slope_per_day, 1e-9);  // nothing of the old slope left
        }
    }
}

TEST(Rates, TooFewReadingsClockStepsAndRestarts) {
    const double t0 = 1.8e9;
    RateWindow w(3600);
    EXPECT_EQ(w.value().n, 0u);
    for (std::uint64_t i = 0; i < kMinRateReadings - 1; ++i) w.add(t0 + i, i, 0, 0);
    EXPECT_EQ(w.value().n, kMinRateReadings - 1);
    EXPECT_FALSE(w.value().dx);  // below the minimum count: no value
    w.add(t0 + 9, 9, 0, 0);
    ASSERT_TRUE(w.value().dx);
    EXPECT_NEAR(*w.value().dx, 86400, 1e-6);
    EXPECT_EQ(w.value().span_s, 9);
    // Ten readings at one instant: no slope.
    RateWindow same(3600);
    for (int i = 0; i < 12; ++i) same.add(t0, i, 0, 0);
    EXPECT_EQ(same.value().n, 12u);
    EXPECT_FALSE(same.value().dx);
    // NaN readings are left out.
    w.add(t0 + 10, std::nan(""), 0, 0);
    EXPECT_EQ(w.value().n, 10u);
    // A clock stepped back by more than the window, or a gap longer than it:
    // the window starts again from the next reading.
    for (double t0b : {t0 - 7200, t0 + 20000}) {
        RateWindow r(3600);
        for (int i = 0; i < 20; ++i) r.add(t0 + i, i, 0, 0);
        r.add(t0b, 0, 0, 0);
        EXPECT_EQ(r.value().n, 1u);
    }
    // Instants near the epoch: the window's first slices have negative indices.
    RateWindow early(3600);
    for (int i = 0; i < 20; ++i) early.add(i, 0.5 * i, 0, 0);
    EXPECT_EQ(early.value().n, 20u);
    EXPECT_NEAR(*early.value().dx, 43200, 1e-6);
    // A restart of the program: the windows fill again from the new readings.
    w.clear();
    EXPECT_EQ(w.value().n, 0u);
    for (int i = 0; i < 15; ++i) w.add(t0 + 100 + i, -0.5 * i, 0, 0);
    EXPECT_EQ(w.value().n, 15u);
    EXPECT_NEAR(*w.value().dx, -43200, 1e-6);
}

TEST(Rates, SettingsWindowsAndTheirAlarms) {
    struct Case {
        const char* root;
        std::vector<double> windows;
    };
    const Case cases[] = {
        {R"({})", {1, 24, 168}},
        {R"({"rate_windows_h": [0.5, 6]})", {0.5, 6}},
        {R"({"rate_windows_h": []})", {1, 24, 168}},
        {R"({"rate_windows_h": [1, "2"]})", {1, 24, 168}},
        {R"({"rate_windows_h": [1, 1]})", {1, 24, 168}},
        {R"({"rate_windows_h": [0]})", {1, 24, 168}},
        {R"({"rate_windows_h": [9000]})", {1, 24, 168}},
        {R"({"rate_windows_h": [1,2,3,4,5,6,7,8,9]})", {1, 24, 168}},
        {R"({"rate_windows_h": 3})", {1, 24, 168}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const Doc root = Doc::parse(c.root);
        EXPECT_EQ(settings_of(nullptr, &root).rate_windows_h, c.windows);
    }
    const Doc entry = Doc::parse(R"({"alarms": {
        "rate_dx": {"alert": 0.5, "alarm": 1, "hysteresis": 0.1, "window_h": 6},
        "rate_resultant": {"alarm": 2, "window_h": -1}}})");
    const Settings s = settings_of(&entry);
    const auto at = [](Quantity q) { return static_cast<std::size_t>(q); };
    EXPECT_EQ(s.levels[at(Quantity::rate_dx)].alert, 0.5);
    EXPECT_EQ(s.levels[at(Quantity::rate_dx)].hysteresis, 0.1);
    EXPECT_EQ(s.rate_alarm_window_h[0], 6);
    EXPECT_FALSE(s.levels[at(Quantity::rate_dy)].any());
    EXPECT_EQ(s.levels[at(Quantity::rate_resultant)].alarm, 2);
    EXPECT_EQ(s.rate_alarm_window_h[2], kDefaultRateAlarmWindowH);  // a bad window: the default
    EXPECT_EQ(quantity_of("rate_resultant"), Quantity::rate_resultant);
}

// A rate alarm on a 1 h window: the slope crosses the levels only once half
// the window is covered, rises to alarm, and falls back after the movement
// stops and the window has moved past it.
TEST(Rates, AlarmThroughTheLevelMachine) {
    Settings s;
    s.reference = Reference{0, 0, {}};
    s.rate_windows_h = {24};
    s.levels[static_cast<std::size_t>(Quantity::rate_resultant)] = Thresholds{1.0, 5.0, 0.5};
    s.rate_alarm_window_h = {24, 24, 1};
    SensorMonitor m;
    m.configure(s);
    const double t0 = 1.8e9;
    std::vector<std::pair<double, Level>> seen;  // (s after t0, level) of each change
    auto feed = [&](double from, double to, double per_day, double x0) {
        for (double u = from; u < to; u += 10) {
            Changes ch;
            std::optional<Derived> d;
            m.on_reading(t0 + u, x0 + per_day * (u - from) / 86400, 0, 20, d, ch);
            ASSERT_TRUE(d);
            ASSERT_EQ(d->n_rates, 1u);  // only the shown window
            EXPECT_EQ(d->rates[0].window_h, 24);
            for (std::size_t i = 0; i < ch.n; ++i)
                if (ch.items[i].quantity == Quantity::rate_resultant)
                    seen.emplace_back(u, ch.items[i].state.level);
        }
    };
    feed(0, 3600, 8, 0);                // 8 °/day for an hour
    feed(3600, 3 * 3600, 0, 8.0 / 24);  // then still
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, Level::alarm);  // straight to alarm...
    EXPECT_GE(seen[0].first, 1800);           // ...once half the window is covered
    EXPECT_LT(seen[0].first, 1900);
    EXPECT_EQ(seen[1].second, Level::alert);
    EXPECT_EQ(seen[2].second, Level::normal);
    EXPECT_GT(seen[2].first, seen[1].first);
    EXPECT_LT(seen[2].first, 3 * 3600);
    // A new reference starts the rates again: the first readings give none.
    s.reference = Reference{1, 0, {}};
    m.configure(s);
    Changes ch;
    std::optional<Derived> d;
    m.on_reading(t0 + 4 * 3600, 1, 0, 20, d, ch);
    EXPECT_EQ(d->rates[0].n, 1u);
    m.on_reading(t0 + 4 * 3600 + 10, 1, 0, 20, d, ch);
    EXPECT_EQ(d->rates[0].n, 2u);
    // So does a new temperature correction; a new gauge length does not.
    s.reference->gauge_length_m = 2;
    m.configure(s);
    m.on_reading(t0 + 4 * 3600 + 20, 1, 0, 20, d, ch);
    EXPECT_EQ(d->rates[0].n, 3u);
    s.reference->temp_coeff = TempCoeff{0.001, 0, 20};
    m.configure(s);
    m.on_reading(t0 + 4 * 3600 + 30, 1, 0, 20, d, ch);
    EXPECT_EQ(d->rates[0].n, 1u);
}

// The inverse-velocity trend on synthetic series whose answer is known: the
// creep law v = A / (tf - t) (1/v falls on a line reaching zero at tf), the
// same after a steady start (the fit begins with the acceleration), a
// steady rate and noise (no estimate).
TEST(Trend, CreepLawGivesItsFailureTimeAndSteadyOrNoisySeriesNone) {
    const double t0 = 1.8e9, day = 86400;
    const double tf = t0 + 8 * day;
    std::uint64_t seed = 99;
    auto noise = [&](double amp) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return amp * (static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5);
    };
    struct Case {
        const char* what;
        std::function<double(double)> u;  // resultant at epoch t
        bool estimate;
        double onset;  // the fit starts at or after this (epoch s)
    };
    const double A = 0.05;                      // degrees
    const double v0 = A / (8 * day - 3 * day);  // the creep's speed at day 3, per s
    const Case cases[] = {
        {"creep law", [&](double t) { return -A * std::log((tf - t) / day); }, true, t0},
        {"steady, then creep from day 3",
         [&](double t) {
             return t < t0 + 3 * day ? v0 * (t - t0)
                                     : v0 * 3 * day - A * std::log((tf - t) / (5 * day));
         },
         true, t0 + 2.5 * day},
        {"steady rate", [&](double t) { return 0.01 * (t - t0) / day; }, false, 0},
        {"steady rate with noise", [&](double t) { return 0.01 * (t - t0) / day + noise(2e-4); },
         false, 0},
        {"noise only", [&](double) { return 0.3 + noise(1e-3); }, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrendBuilder b(t0, 6 * 3600);
        for (double t = t0; t < t0 + 7 * day; t += 600) b.add(t, c.u(t));
        const Trend tr = b.finish();
        EXPECT_EQ(tr.points.size(), 28u);
        EXPECT_EQ(tr.t_zero.has_value(), c.estimate) << tr.reason;
        if (c.estimate) {
            ASSERT_TRUE(tr.fit);
            EXPECT_GE(tr.fit->r2, kTrendMinR2);
            EXPECT_LT(tr.fit->slope, 0);
            EXPECT_GE(tr.fit->from_t, c.onset);
            EXPECT_NEAR(*tr.t_zero, tf, 3 * 3600) << (*tr.t_zero - tf) / 3600 << " h";
            EXPECT_TRUE(tr.reason.empty());
        } else {
            EXPECT_FALSE(tr.reason.empty());
        }
    }
    // Windows with too few readings give no point; too few points, no fit.
    TrendBuilder sparse(t0, 6 * 3600);
    for (int w = 0; w < 5; ++w)
        for (int i = 0; i < 4; ++i)
            sparse.add(t0 + w * 6 * 3600 + i * 60, -A * std::log(8 - w * 0.25));
    sparse.add(t0 + 5 * 6 * 3600, 1);  // one reading: no point
    const Trend few = sparse.finish();
    EXPECT_EQ(few.points.size(), 5u);
    EXPECT_FALSE(few.t_zero);
    EXPECT_EQ(few.reason, "trop peu de fenêtres où la résultante croît pour un ajustement");
}

// Instants given by the test (monotonic s): bucket b starts at 300 b.
TEST(CommsWindow, EverySlotCountsInItsOwnBucketAndIsForgottenAfter24h) {
    constexpr double day = 300.0 * kCommsBuckets;
    CommsWindow w;
    const double t0 = 1000 * 300.0;  // start of bucket 1000
    w.event(t0, Comm::connected);
    // Period 50 s: 6 slots per bucket. Bucket 1000: 6 slots, 4 readings.
    for (int i = 0; i < 6; ++i) {
        const double t = t0 + 50.0 * i;
        w.slots(t, 50, 1, i != 2 && i != 5, false);
        if (i != 2 && i != 5) w.reading(t + 1);
    }
    w.event(t0 + 100, Comm::timeout);
    w.event(t0 + 250, Comm::connect_failed);
    // A cycle at t0+300 with a reading that passed over the next 9 slots:
    // 6 in bucket 1001 (the cycle's own among them), 4 in 1002.
    w.slots(t0 + 300, 50, 10, true, false);
    w.reading(t0 + 301);
    w.event(t0 + 800, Comm::lost);
    w.event(t0 + 810, Comm::connected);
    // Stopped by the operator through bucket 1003.
    w.slots(t0 + 900, 50, 6, false, true);

    const double now = t0 + 1250;  // bucket 1004, no slot yet
    WindowCounts c = w.counts(now, t0 + 1);
    EXPECT_EQ(c.slots, 22u);
    EXPECT_EQ(c.readings, 5u);
    EXPECT_EQ(c.stopped, 6u);
    EXPECT_EQ(c.timeouts, 1u);
    EXPECT_EQ(c.connect_failures, 1u);
    EXPECT_EQ(c.disconnections, 1u);
    EXPECT_EQ(c.reconnections, 1u);  // the first connection is none
    EXPECT_DOUBLE_EQ(c.longest_gap_s, now - (t0 + 301));
    auto r = w.ratios(now);
    ASSERT_EQ(r.size(), kCommsBuckets);
    const std::size_t last = kCommsBuckets - 1;  // bucket 1004, the current one
    EXPECT_FALSE(r[last]);                       // no slot in it yet
    ASSERT_TRUE(r[last - 1] && r[last - 2] && r[last - 3] && r[last - 4]);
    EXPECT_EQ(r[last - 1]->stopped, 1.0);  // 1003: all stopped
    EXPECT_EQ(r[last - 1]->readings, 0.0);
    EXPECT_EQ(r[last - 2]->readings, 0.0);  // 1002: 4 passed over
    EXPECT_EQ(r[last - 2]->stopped, 0.0);
    EXPECT_DOUBLE_EQ(r[last - 3]->readings, 1.0 / 6);  // 1001: the cycle's reading
    EXPECT_DOUBLE_EQ(r[last - 4]->readings, 4.0 / 6);  // 1000
    EXPECT_FALSE(r[last - 5]);

    // A day on: only the last 288 buckets count, and the gap begun before
    // the window is cut at its start.
    const double later = t0 + day + 610;  // bucket 1290: the window begins at bucket 1003
    w.slots(later - 5, 50, 1, true, false);
    w.reading(later - 4);
    c = w.counts(later, t0 + 1);
    EXPECT_EQ(c.slots, 7u);  // the six stopped of bucket 1003 and the new one
    EXPECT_EQ(c.stopped, 6u);
    EXPECT_EQ(c.readings, 1u);
    EXPECT_EQ(c.timeouts, 0u);
    EXPECT_EQ(c.reconnections, 0u);
    EXPECT_DOUBLE_EQ(c.longest_gap_s, (later - 4) - 1003 * 300.0);

    // A span longer than the window (a tiny period, a long cycle) is
    // counted in its last day only, and costs no more than a day of buckets.
    CommsWindow tiny;
    tiny.slots(0, 1e-6, 3'000'000'000'000ULL, false, false);  // 3e6 s of slots
    const auto tc = tiny.counts(3e6, std::nullopt);
    // (the window's 287 whole buckets before the current one, which is empty)
    EXPECT_NEAR(static_cast<double>(tc.slots), 287 * 300 / 1e-6, 1000);
    // A sensor that never gave a reading has no gap.
    EXPECT_DOUBLE_EQ(tc.longest_gap_s, 0);
}

}  // namespace
}  // namespace k418::monitor
