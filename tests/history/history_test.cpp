// The history route's reading and thinning over a fixture of several days:
// bucket bounds, the minimum and maximum of each bucket kept, gaps listed
// and drawn as null entries, the date range applied to the written dates.
#include "api/history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/rate_history.hpp"
#include "api/report.hpp"
#include "api/temp_fit.hpp"
#include "ground/timeutil.hpp"

namespace fs = std::filesystem;
using k418::api::Date;
using k418::api::history_of_files;
using k418::api::HistoryOptions;
using k418::api::parse_iso_epoch;

namespace {

void write_text_file(const fs::path& p, const std::string& text) {
    std::ofstream o(p, std::ios::binary);
    o << text;
}

// Writes an instant as local time with its offset, the reverse of what parse_iso_epoch reads:
// stamp(0, 2) gives 1970-01-01T02:00:00+02:00. The shift comes before the split into date and
// time, so the date written is the local one. The sign is a fixed plus, so offset_h must not be
// negative.
std::string stamp(long long epoch, int offset_h) {
    long long local = epoch + offset_h * 3600;
    Date d = Date::from_ordinal(local / 86400);
    long long s = local % 86400;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%sT%02lld:%02lld:%02lld+%02d:00", d.text().c_str(), s / 3600,
                  s / 60 % 60, s % 60, offset_h);
    return buf;
}

// Must be created inside a running test, since the folder name uses current_test_info(), which is
// null elsewhere. The time fields are computed from day0, so it has to stay declared before them.
struct Fixture {
    fs::path dir;
    fs::path file;
    long long day0 = Date{2025, 9, 10}.ordinal() * 86400 - 2 * 3600;  // local midnight at +02:00
    // Four days at 60 s. Sensor b reads -999 for 10 min of day 2; no row at
    // all for 30 min of day 3; spikes of sensor a on day 2 and day 3.
    long long b_off_from = day0 + 86400 + 6 * 3600, b_off_to = b_off_from + 600;
    // The end is exclusive: the 30 rows from 12:00 to 12:29 are left out and the one at 12:30 is
    // written.
    long long none_from = day0 + 2 * 86400 + 12 * 3600, none_to = none_from + 1800;
    // Both instants fall on the 60 s grid and outside the holes; otherwise the equality tests in
    // the constructor would never match and no spike would be written.
    long long spike_hi = day0 + 86400 + 3 * 3600 + 60, spike_lo = day0 + 2 * 86400 + 20 * 3600;
    long long rows_in_days_2_3 = 0;

    Fixture() {
        dir = fs::temp_directory_path() /
              ("k418_history_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder name can be the same from run to run, so leftovers of an interrupted run are
        // cleared first.
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "data_inclinos_real.csv";
        // Binary mode keeps the CRLF line ends as written on any platform. The stream closes when
        // the constructor ends, so the file is complete before a test reads it.
        std::ofstream o(file, std::ios::binary);
        o << "timestamp_iso,a_X,a_Y,a_temperature,b_X,b_Y,b_temperature\r\n";
        for (long long t = day0; t < day0 + 4 * 86400; t += 60) {
            if (t >= none_from && t < none_to) continue;
            // The sine stays within -1 and 1, so the spikes of 50 and -50 are the clear extremes
            // of sensor a.
            double x = std::sin(static_cast<double>(t) / 5000.0);
            if (t == spike_hi) x = 50.0;
            if (t == spike_lo) x = -50.0;
            o << stamp(t, 2) << ',' << x << ",0.5,20.5,";
            if (t >= b_off_from && t < b_off_to)
                o << "-999,-999,-999\r\n";
            else
                o << "1.0,2.0,nan\r\n";
            // Reached only for rows written, so it ends at 2 * 1440 - 30 = 2850. The -999 rows of
            // b count, since the row itself exists.
            if (t >= day0 + 86400 && t < day0 + 3 * 86400) ++rows_in_days_2_3;
        }
    }
    ~Fixture() { fs::remove_all(dir); }
};

// Both dates are inclusive: 11 to 12 September covers two whole days.
nlohmann::json run(const Fixture& f, Date from, Date to, std::size_t points) {
    auto a = history_of_files({f.file}, HistoryOptions{from, to, points});
    EXPECT_EQ(a.error, "");
    return nlohmann::json::parse(a.json);
}

}  // namespace

// Recorded stamps read by the one parser: the lenient reading of the files
// (a space, "Z" or no offset for UTC) and the strict one of the texts the
// program writes itself (iso_timestamp's form only), same instants.
TEST(HistoryTime, IsoStampsToEpoch) {
    struct Case {
        const char* text;
        std::optional<double> epoch;
        bool written_form;  // also read by parse_iso_timestamp
    } cases[] = {
        {"1970-01-01T00:00:00+00:00", 0.0, true},
        {"1970-01-01T02:00:00+02:00", 0.0, true},
        {"1970-01-01T00:00:00.5Z", 0.5, false},
        {"1970-01-01 00:00:01", 1.0, false},
        {"1969-12-31T19:00:01-05:00", 1.0, true},
        {"2025-09-12T14:03:05.123456+02:00", 1757678585.123456, true},
        {"2025-13-12T14:03:05+02:00", std::nullopt, false},
        {"2025-09-12T14:03", std::nullopt, false},
        {"2025-09-12T14:03:05+0200", std::nullopt, false},
        {"2025-09-12T14:03:05Zx", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto got = parse_iso_epoch(c.text);
        ASSERT_EQ(got.has_value(), c.epoch.has_value()) << c.text;
        if (got) {
            EXPECT_NEAR(*got, *c.epoch, 1e-6) << c.text;
        }
        auto strict = k418::parse_iso_timestamp(c.text);
        ASSERT_EQ(strict.has_value(), c.written_form) << c.text;
        if (strict) {
            EXPECT_EQ(*strict, *got) << c.text;
        }
    }
    // The written wall-clock time: the offset not applied.
    auto st = k418::parse_iso_stamp("1970-01-01T02:00:00+02:00");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->wall, 7200.0);
}

TEST(History, ThinsToTheBucketCountKeepingExtremesAndGaps) {
    Fixture f;
    auto j = run(f, Date{2025, 9, 11}, Date{2025, 9, 12}, 100);
    EXPECT_EQ(j["rows"], f.rows_in_days_2_3);
    EXPECT_EQ(j["sensors"], (nlohmann::json{"a", "b"}));
    EXPECT_DOUBLE_EQ(j["period_s"].get<double>(), 60.0);
    // Two days in 100 buckets: 172800 / 100 = 1728 s each.
    EXPECT_DOUBLE_EQ(j["bucket_s"].get<double>(), 2 * 86400 / 100.0);

    for (const char* s : {"a", "b"}) {
        const auto& ser = j["series"][s];
        const auto& t = ser["t"];
        std::size_t values = 0;
        double lo = 1e9, hi = -1e9;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (i) {
                EXPECT_LT(t[i - 1].get<double>(), t[i].get<double>()) << s << " order at " << i;
            }
            // The bounds are local midnights at +02:00. Days cut at UTC midnight would let in
            // points two hours past the end.
            EXPECT_GE(t[i].get<double>(), f.day0 + 86400.0);
            EXPECT_LT(t[i].get<double>(), f.day0 + 3 * 86400.0);
            // A null entry marks a gap and is not a bucket, so it stays out of the count and the
            // extremes.
            if (ser["x_min"][i].is_null()) continue;
            ++values;
            lo = std::min(lo, ser["x_min"][i].get<double>());
            hi = std::max(hi, ser["x_max"][i].get<double>());
        }
        // Buckets of 28.8 min: the 30 min without rows empties at most one.
        EXPECT_LE(values, 100u) << s;
        // The 10 minutes of -999 in b are shorter than a bucket and cannot empty one, so the same
        // bounds hold for both sensors.
        EXPECT_GE(values, 99u) << s;
        if (std::string(s) == "a") {
            EXPECT_EQ(hi, 50.0);  // both spikes survive the thinning
            EXPECT_EQ(lo, -50.0);
        } else {
            // A -999 taken as a reading would show here as the minimum.
            EXPECT_EQ(lo, 1.0);
            EXPECT_EQ(hi, 1.0);
            EXPECT_TRUE(ser["temp_min"][0].is_null());  // "nan" temperatures
        }
    }
    // The missing rows are a gap of both sensors; the -999 rows of b only.
    auto gap_list = [&](const char* s) {
        // Rounded to whole seconds so that the ends can be compared exactly.
        std::vector<std::pair<long long, long long>> out;
        for (const auto& g : j["gaps"][s])
            out.emplace_back(std::llround(g[0].get<double>()), std::llround(g[1].get<double>()));
        return out;
    };
    using G = std::vector<std::pair<long long, long long>>;
    // A gap runs from the last row before the hole to the first one after it, hence the 60 s taken
    // off the start: 1860 s for 30 missing minutes.
    EXPECT_EQ(gap_list("a"), (G{{f.none_from - 60, f.none_to}}));
    EXPECT_EQ(gap_list("b"), (G{{f.b_off_from - 60, f.b_off_to}, {f.none_from - 60, f.none_to}}));
    // Each gap puts one null entry between its ends.
    const auto& b = j["series"]["b"];
    int nulls = 0;
    for (std::size_t i = 0; i < b["t"].size(); ++i)
        if (b["x_max"][i].is_null()) {
            ++nulls;
            double t = b["t"][i].get<double>();
            EXPECT_TRUE((t > f.b_off_from - 60 && t < f.b_off_to) ||
                        (t > f.none_from - 60 && t < f.none_to));
        }
    // One null per gap, however many rows are missing; an emptied bucket adds none of its own.
    EXPECT_EQ(nulls, 2);
}

TEST(History, BucketsNeverExceedTheRowsNorTheRequest) {
    Fixture f;
    struct Case {
        Date from, to;
        // An upper bound on the values returned; 1440 and 0 also select the exact checks at the
        // end of the loop.
        std::size_t points, max_values;
    } cases[] = {
        {Date{2025, 9, 10}, Date{2025, 9, 13}, 2000, 2000},
        {Date{2025, 9, 13}, Date{2025, 9, 13}, 5000, 1440},  // one day at 60 s: every row
        {Date{2025, 9, 10}, Date{2025, 9, 13}, 1, 1},
        {Date{2025, 9, 20}, Date{2025, 9, 21}, 100, 0},  // no row in range
    };
    for (const auto& c : cases) {
        auto j = run(f, c.from, c.to, c.points);
        std::size_t values = 0;
        // If the series is absent, operator[] on this non-const JSON yields null, and the loop
        // runs zero times.
        for (const auto& v : j["series"]["a"]["x_max"])
            if (!v.is_null()) ++values;
        EXPECT_LE(values, c.max_values) << c.from.text() << " " << c.points;
        if (c.max_values == 1440) {
            EXPECT_EQ(values, 1440u);
        }
        if (c.max_values == 0) {
            EXPECT_EQ(j["rows"], 0);
        }
    }
}

TEST(History, ChunksReadInParallelGiveTheSameAnswer) {
    Fixture f;
    for (std::size_t points : {100u, 5000u}) {
        HistoryOptions one{Date{2025, 9, 10}, Date{2025, 9, 13}, points};
        HistoryOptions many = one;
        many.chunk_bytes = 4096;  // as many chunks as allowed, cut mid-row
        auto a = history_of_files({f.file}, one);
        auto b = history_of_files({f.file}, many);
        ASSERT_EQ(a.error, "");
        EXPECT_EQ(a.json, b.json) << points;
        k418::asio::thread_pool pool(3);
        many.workers = k418::Workers{&pool, 3};
        EXPECT_EQ(history_of_files({f.file}, many).json, a.json) << points;
    }
}

// A row's numbers read in one pass are those of its fields split at each
// comma and read one by one, whatever the field holds.
TEST(History, RowNumbersAsTheFieldsReadOneByOne) {
    for (std::string line :
         {"t,1.5,-0.25,20", "t,-999,-999.0,nan", "t,1e-05,1E20,-1.5e+3,inf", "t,,5,", "t,.5,5.,-",
          "t,1.0\r", "t,1.0\r,2", "t,\r", "t,1.5x,0x10,+1,--1,1.2.3", "t",
          "t,12345678901234567,1234567890.123456,0.0000000000000001"}) {
        std::vector<double> got;
        k418::api::recorded_numbers(line, got);
        std::vector<double> want;
        std::size_t at = 0;
        while (true) {
            std::size_t c = line.find(',', at);
            std::string_view f = std::string_view(line).substr(at, c - at);
            if (c == std::string::npos && !f.empty() && f.back() == '\r') f.remove_suffix(1);
            want.push_back(at == 0 ? NAN : k418::api::recorded_number(f));
            if (c == std::string::npos) break;
            at = c + 1;
        }
        ASSERT_EQ(got.size(), want.size()) << line;
        for (std::size_t i = 1; i < want.size(); ++i)
            EXPECT_TRUE(std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i])
                << line << " field " << i;
    }
}

// A request's work on a shared pool: every item once, whether the pool's
// threads help or are all held by other work (the caller then does it all,
// never waiting for a task queued behind them); an item's failure comes
// back to the caller once the others ended.
TEST(Spread, EveryItemOnceWithOrWithoutFreeHelpers) {
    k418::asio::thread_pool pool(2);
    for (bool pool_busy : {false, true}) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        if (pool_busy)
            for (int i = 0; i < 2; ++i) k418::asio::post(pool, [released] { released.wait(); });
        std::vector<std::atomic<int>> runs(200);
        k418::spread(k418::Workers{&pool, 2}, runs.size(), [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
        release.set_value();
    }
    std::atomic<int> ran{0};
    EXPECT_THROW(k418::spread(k418::Workers{&pool, 2}, 50,
                              [&](std::size_t i) {
                                  ++ran;
                                  if (i == 7) throw std::runtime_error("item 7");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
    pool.join();
}

// The readings parsed in chunks on threads (cut mid-row, over several
// batches) and passed per sensor on threads of their own come in the order
// of one serial read, each with its derived values.
TEST(RateHistory, ReadingsInChunksKeepTheirOrderPerSensor) {
    Fixture f;
    const k418::monitor::Reference ra{0.25, -0.5, {}}, rb{1, 1, {}};
    struct Seen {
        std::vector<std::vector<double>> of[2];
        std::vector<std::pair<double, double>> rows;
    };
    k418::asio::thread_pool pool(3);
    auto read = [&](bool threads, std::uint64_t chunk) {
        Seen s;
        const std::string err = k418::api::for_each_derived(
            {f.file}, "2025-09-10", "2025-09-12", {"a", "b"}, {&ra, &rb},
            [&](std::size_t k, double t, double wall, const k418::api::ReadingRow& r) {
                s.of[k].push_back({t, wall, r.x, r.y, r.temp, r.dx, r.dy, r.resultant});
            },
            [&](double t, double wall) { s.rows.emplace_back(t, wall); }, threads, chunk,
            threads ? k418::Workers{&pool, 3} : k418::Workers{});
        EXPECT_EQ(err, "");
        return s;
    };
    const Seen one = read(false, 1u << 30), many = read(true, 5000);
    ASSERT_FALSE(one.rows.empty());
    EXPECT_EQ(one.rows, many.rows);
    for (int k : {0, 1}) {
        ASSERT_EQ(one.of[k].size(), many.of[k].size()) << k;
        for (std::size_t i = 0; i < one.of[k].size(); ++i) {
            const auto &a = one.of[k][i], &b = many.of[k][i];
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t j = 0; j < a.size(); ++j)  // NaN temperatures of b equal too
                ASSERT_TRUE(a[j] == b[j] || (std::isnan(a[j]) && std::isnan(b[j])))
                    << k << " " << i << " " << j;
        }
    }
    // Sensor b's -999 rows give no reading; the derived values are the monitor's.
    EXPECT_LT(one.of[1].size(), one.of[0].size());
    const auto& r0 = one.of[0].front();
    const k418::monitor::Derived d = k418::monitor::derive(r0[2], r0[3], ra, std::nullopt, r0[4]);
    EXPECT_EQ(r0[5], d.dx);
    EXPECT_EQ(r0[7], d.resultant);
}

// The change since the reference: per bucket, from each row (the resultant
// of a constant Y is |ΔX|), only for sensors with a reference and only when
// asked; chunks read in parallel give the same answer.
TEST(History, ChangeSinceTheReferencePerBucket) {
    Fixture f;
    HistoryOptions plain{Date{2025, 9, 10}, Date{2025, 9, 13}, 500};
    plain.references["a"] = {0.25, 0.5, "2025-09-10T12:00:00+02:00", R"({"dx":null})"};
    const auto without = history_of_files({f.file}, plain);
    EXPECT_EQ(without.json,
              history_of_files({f.file}, HistoryOptions{plain.from, plain.to, 500}).json);
    HistoryOptions delta = plain;
    delta.delta = true;
    const auto a = history_of_files({f.file}, delta);
    ASSERT_EQ(a.error, "");
    delta.chunk_bytes = 4096;
    EXPECT_EQ(history_of_files({f.file}, delta).json, a.json);

    auto j = nlohmann::json::parse(a.json);
    EXPECT_EQ(j["references"], nlohmann::json::parse(R"({"a": {"x": 0.25, "y": 0.5,
        "at": "2025-09-10T12:00:00+02:00", "at_ts": 1757498400, "levels": {"dx": null}}})"));
    EXPECT_FALSE(j["series"]["b"].contains("dx_min"));
    const auto& s = j["series"]["a"];
    std::size_t nulls = 0;
    for (std::size_t i = 0; i < s["t"].size(); ++i) {
        SCOPED_TRACE(i);
        if (s["x_min"][i].is_null()) {
            EXPECT_TRUE(s["dx_min"][i].is_null() && s["resultant_max"][i].is_null());
            ++nulls;
            continue;
        }
        const double lo = s["x_min"][i].get<double>() - 0.25,
                     hi = s["x_max"][i].get<double>() - 0.25;
        EXPECT_EQ(s["dx_min"][i].get<double>(), lo);
        EXPECT_EQ(s["dx_max"][i].get<double>(), hi);
        EXPECT_EQ(s["dy_max"][i].get<double>(), 0.0);
        EXPECT_EQ(s["resultant_max"][i].get<double>(), std::max(std::fabs(lo), std::fabs(hi)));
        // Across the reference the least is that of a row, not 0.
        const double res_min = s["resultant_min"][i].get<double>();
        if (lo > 0 || hi < 0) {
            EXPECT_EQ(res_min, std::min(std::fabs(lo), std::fabs(hi)));
        } else {
            EXPECT_GT(res_min, 0.0);
            EXPECT_LE(res_min, std::min(std::fabs(lo), std::fabs(hi)));
        }
    }
    EXPECT_GT(nulls, 0u);  // the day without rows breaks these lines too
}

// A header written by an earlier version with a name holding a comma or a
// quote: the quoted fields are split as written, so every sensor is read.
TEST(History, QuotedNamesInTheHeaderKeepTheColumnsInPlace) {
    const fs::path dir = fs::temp_directory_path() /
                         ("k418_history_quoted_" +
                          std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir);
    const fs::path file = dir / "data_inclinos_real.csv";
    {
        std::ofstream o(file, std::ios::binary);
        o << "timestamp_iso,\"a,b_X\",\"a,b_Y\",\"a,b_temperature\",\"q\"\"_X\",\"q\"\"_Y\","
             "\"q\"\"_temperature\",c_X,c_Y,c_temperature\r\n";
        o << "2025-09-10T10:00:00+00:00,1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0\r\n";
    }
    auto a = history_of_files({file}, HistoryOptions{Date{2025, 9, 10}, Date{2025, 9, 10}, 10});
    ASSERT_EQ(a.error, "");
    auto j = nlohmann::json::parse(a.json);
    EXPECT_EQ(j["sensors"], (nlohmann::json{"a,b", "q\"", "c"}));
    for (auto [name, x] : {std::pair{"a,b", 1.0}, {"q\"", 4.0}, {"c", 7.0}}) {
        const auto& s = j["series"][name]["x_min"];
        ASSERT_FALSE(s.empty()) << name;
        EXPECT_EQ(s[0], x) << name;
    }
    fs::remove_all(dir);
}

// The rate series over a range: every row in order through a sliding window
// primed with the day before the range, -999 rows left out, sensors without
// a reference not answered.
TEST(RateHistory, SlopeOfAKnownLinePrimedByTheDayBefore) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("k418_rate_history_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "data_inclinos_real.csv";
    const long long day0 = Date{2025, 9, 10}.ordinal() * 86400;
    const double per_day = 0.25;  // of a's X; its Y is still
    {
        std::ofstream o(file, std::ios::binary);
        o.precision(17);
        o << "timestamp_iso,a_X,a_Y,a_temperature,b_X,b_Y,b_temperature\n";
        for (long long t = day0; t < day0 + 2 * 86400; t += 60) {
            const bool off = t >= day0 + 86400 + 3600 && t < day0 + 86400 + 1800 + 3600;
            const double x = 0.1 + per_day * static_cast<double>(t - day0) / 86400;
            o << stamp(t, 0) << ',';
            if (off)
                o << "-999,-999,-999";
            else
                o << x << ",-0.2,20";
            o << ",1,2,20\n";
        }
    }
    k418::api::RateHistoryOptions opt{Date{2025, 9, 11}, Date{2025, 9, 11}, 1, 24};
    const auto a = k418::api::rate_history_of_files(
        {file}, opt, {{"a", k418::monitor::Reference{0.1, -0.2, {}}}});
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.json["sensors"], nlohmann::json::array({"a"}));
    const auto& s = a.json["series"]["a"];
    ASSERT_EQ(s["t"].size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        // Each hour's value is the window's at its last row.
        EXPECT_EQ(s["t"][i].get<double>(), static_cast<double>(day0 + 86400 + 3600 * i + 3540));
        EXPECT_NEAR(s["dx"][i].get<double>(), per_day, 1e-9);
        EXPECT_NEAR(s["dy"][i].get<double>(), 0, 1e-9);
        EXPECT_NEAR(s["resultant"][i].get<double>(), per_day, 1e-9);  // dx > 0, dy = 0
        // A full hour's window from the first bucket on (the day before
        // primes it); the half hour of -999 rows is not counted.
        const int n = s["n"][i].get<int>();
        EXPECT_GE(n, i == 1 ? 28 : 59);
        EXPECT_LE(n, i == 1 ? 31 : 60);
    }
    fs::remove_all(dir);
}

// The temperature fit: X follows the temperature by a known coefficient,
// Y does not; too few readings or a steady temperature give no fit.
TEST(TempFit, KnownCoefficientR2AndResidualSpread) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("k418_temp_fit_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "data_inclinos_real.csv";
    const long long day0 = Date{2025, 9, 10}.ordinal() * 86400;
    const double per_c = 0.002, noise = 1e-4;
    double sum_t = 0;
    int n = 0;
    {
        std::ofstream o(file, std::ios::binary);
        o.precision(17);
        o << "timestamp_iso,a_X,a_Y,a_temperature,b_X,b_Y,b_temperature\n";
        for (long long t = day0; t < day0 + 86400; t += 300) {
            const double temp = 20 + 5 * std::sin(static_cast<double>(t - day0) / 6000);
            // A zero-mean alternating residual of known spread.
            const double r = (n % 2 ? noise : -noise);
            o << stamp(t, 0) << ',' << 3 + per_c * (temp - 20) + r << ',' << -0.5 + r << ',' << temp
              << ",1,1,20\n";
            sum_t += temp;
            ++n;
        }
        // A row without a reading of a, and one of the other day: left out.
        o << stamp(day0 + 86400 - 1, 0) << ",-999,-999,-999,1,1,20\n";
        o << stamp(day0 + 86400, 0) << ",9,9,40,1,1,20\n";
    }
    const Date d{2025, 9, 10};
    const auto a = k418::api::temp_fit_of_files({file}, "a", d, d);
    ASSERT_TRUE(a.fit) << a.error;
    EXPECT_EQ(a.fit->n, static_cast<std::uint64_t>(n));
    EXPECT_NEAR(a.fit->t0, sum_t / n, 1e-9);
    EXPECT_NEAR(a.fit->x.per_c, per_c, 1e-6);
    EXPECT_GT(a.fit->x.r2, 0.99);
    EXPECT_NEAR(a.fit->x.residual_sd, noise, 1e-5);
    EXPECT_NEAR(a.fit->y.per_c, 0, 1e-5);
    EXPECT_LT(a.fit->y.r2, 0.05);
    // b's temperature never moves; an unknown sensor has no readings.
    const auto b = k418::api::temp_fit_of_files({file}, "b", d, d);
    EXPECT_FALSE(b.fit);
    EXPECT_EQ(b.status, 422u);
    EXPECT_NE(b.error.find("varie trop peu"), std::string::npos);
    const auto c = k418::api::temp_fit_of_files({file}, "zz", d, d);
    EXPECT_FALSE(c.fit);
    EXPECT_NE(c.error.find("trop peu de mesures"), std::string::npos);
    fs::remove_all(dir);
}

// The daily report of a recorded day against figures computed here from the
// fixture's text: statistics per sensor and quantity, availability, rates
// (the day before primes their window), the day's alarms and notes, and
// the HTML holding outside text as text.
TEST(DayReport, MatchesTheFiguresOfTheRecordedDay) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("k418_report_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const long long day0 = Date{2025, 9, 10}.ordinal() * 86400;
    std::string csv = "timestamp_iso,a_X,a_Y,a_temperature,b<1>_X,b<1>_Y,b<1>_temperature\n";
    {
        std::ostringstream o;
        o.precision(17);
        for (long long t = day0; t < day0 + 2 * 86400; t += 120) {
            const double s = static_cast<double>(t - day0) / 86400;
            o << stamp(t, 0) << ',' << 0.1 + 0.25 * s << ',' << -0.2 + 0.1 * s << ",20,";
            if ((t / 120) % 7 == 0)
                o << "-999,-999,-999\n";
            else
                o << std::sin(static_cast<double>(t) / 977) << ",3,21\n";
        }
        csv += o.str();
    }
    write_text_file(dir / "data.csv", csv);
    write_text_file(dir / "alarms.csv",
                    "timestamp_iso,sensor,quantity,level,value,threshold,event,address\n"
                    "2025-09-10T23:59:00+00:00,a,dx,alert,1.0,1.0,change,\n"
                    "2025-09-11T08:00:00+00:00,a,rate_resultant,alarm,0.3,0.2,change,\n"
                    "2025-09-11T08:05:00+00:00,a,rate_resultant,alarm,0.3,0.2,ack,127.0.0.1:5\n");
    write_text_file(dir / "notes.csv",
                    std::string(k418::api::kNotesHeader) +
                        "\n2025-09-11T09:00:00+00:00,a,<script>x</script> grue,,h:1,"
                        "2025-09-11T09:01:00+00:00\n"
                        "2025-09-12T09:00:00+00:00,,autre jour,,h:1,2025-09-12T09:01:00+00:00\n");
    k418::api::ReportInputs in;
    in.tabular = {dir / "data.csv"};
    in.alarm_log = dir / "alarms.csv";
    in.notes = dir / "notes.csv";
    in.refs = {{"a", k418::monitor::Reference{0.1, -0.2, {}}}};
    in.rate_window_h = 1;
    const auto r = k418::api::day_report(in, Date{2025, 9, 11}, "real");
    ASSERT_EQ(r.error, "");

    // The independent figures: the day's rows of the fixture, parsed here.
    struct Acc {
        std::size_t n = 0;
        double min = 1e300, max = -1e300, sum = 0, last = 0;
        void add(double v) {
            ++n, min = std::min(min, v), max = std::max(max, v), sum += v, last = v;
        }
    };
    std::map<std::string, Acc> want;
    std::size_t rows = 0;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (line.rfind("2025-09-11", 0) != 0) continue;
        ++rows;
        std::vector<double> v;
        std::istringstream fields(line.substr(line.find(',') + 1));
        for (std::string f; std::getline(fields, f, ',');) v.push_back(std::stod(f));
        want["a/x"].add(v[0]);
        want["a/y"].add(v[1]);
        want["a/dx"].add(v[0] - 0.1);
        want["a/dy"].add(v[1] + 0.2);
        want["a/resultant"].add(std::hypot(v[0] - 0.1, v[1] + 0.2));
        if (v[3] != -999) want["b<1>/x"].add(v[3]), want["b<1>/y"].add(v[4]);
    }
    // The report's CSV, first section.
    std::map<std::string, std::vector<std::string>> got;
    std::istringstream out(k418::api::report_csv(r));
    std::getline(out, line);
    EXPECT_EQ(line, "sensor,quantity,n,min,max,mean,last\r");
    while (std::getline(out, line) && line != "\r") {
        line.pop_back();
        std::vector<std::string> f;
        std::istringstream fs_(line);
        for (std::string x; std::getline(fs_, x, ',');) f.push_back(x);
        if (f.size() == 6) f.emplace_back();
        got[f[0] + "/" + f[1]] = f;
    }
    EXPECT_EQ(got.size(), 8u + 2u);  // a: every quantity; b<1>: no reference, X and Y only
    for (const auto& [key, w] : want) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(got.count(key));
        const auto& g = got[key];
        EXPECT_EQ(std::stoul(g[2]), w.n);
        EXPECT_NEAR(std::stod(g[3]), w.min, 1e-12);
        EXPECT_NEAR(std::stod(g[4]), w.max, 1e-12);
        EXPECT_NEAR(std::stod(g[5]), w.sum / static_cast<double>(w.n), 1e-12);
        EXPECT_NEAR(std::stod(g[6]), w.last, 1e-12);
    }
    // Lines of known slopes: every rate of the day is the slope itself.
    const std::pair<const char*, double> rates[] = {
        {"a/rate_dx", 0.25}, {"a/rate_dy", 0.1}, {"a/rate_resultant", std::hypot(0.25, 0.1)}};
    for (const auto& [key, slope] : rates) {
        SCOPED_TRACE(key);
        const auto& g = got[key];
        EXPECT_EQ(std::stoul(g[2]), rows);  // primed: a value from the day's first row
        for (int i = 3; i < 7; ++i)
            EXPECT_NEAR(std::stod(g[static_cast<std::size_t>(i)]), slope, 1e-9);
    }
    const std::string text = k418::api::report_csv(r);
    EXPECT_NE(
        text.find("\r\na," + std::to_string(rows) + "," + std::to_string(rows) + ",100.0\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\nb<1>," + std::to_string(want["b<1>/x"].n) + ","), std::string::npos)
        << text;
    // The day's alarm rows (change and acknowledgement), not the day before's.
    ASSERT_EQ(r.alarms.size(), 2u);
    EXPECT_EQ(r.alarms[0].at, "2025-09-11T08:00:00+00:00");
    EXPECT_EQ(r.alarms[1].event, "ack");
    ASSERT_EQ(r.notes.size(), 1u);
    const std::string html = k418::api::report_html(r);
    EXPECT_NE(html.find("Rapport journalier du 2025-09-11"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt; grue"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("<h2>b&lt;1&gt;</h2>"), std::string::npos);
    fs::remove_all(dir);
}

// The answer's exact bytes over two files of other columns: numbers as the
// answers have always written them ("25", "1e-05", "1e+20"), gaps and their
// null entries, stamps with a space, "Z", no offset and a fraction, rows of
// the days around the range left out, the references' members in order. A
// chunk cut of a few bytes gives the same text.
TEST(History, AnswerBytesOfASmallFixture) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("k418_history_bytes_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path old_file = dir / "data_inclinos_real_2025-09-10T120000Z.csv";
    const fs::path new_file = dir / "data_inclinos_real.csv";
    // CR LF, as the logger writes, in the file of other columns: its rows are
    // laid out in the union's columns, and their last field still reads.
    write_text_file(old_file,
                    "timestamp_iso,a_X,a_Y,a_temperature\r\n"
                    "2025-09-09T23:59:59+00:00,9,9,9\r\n"
                    "2025-09-10T00:00:00+02:00,25,1e-05,20.5\r\n"
                    "2025-09-10 00:00:10Z,1e20,-0.125,nan\r\n"
                    "2025-09-10T00:00:20.25,-999,-999,-999\r\n"
                    "2025-09-10T00:00:30+00:00,0.1,0.2,bad\r\n"
                    "2025-09-10T06:00:00+00:00,-3,4,21\r\n");
    write_text_file(new_file,
                    "timestamp_iso,a_X,a_Y,a_temperature,b_X,b_Y,b_temperature\r\n"
                    "2025-09-10T12:00:00+00:00,-4.5,0,22,1,2,3\r\n"
                    "2025-09-10T12:00:10+00:00,-5,1,23,1.5,2.5,3.5\r\n"
                    "2025-09-11T23:59:50-01:00,10,11,12,7,8,9\r\n"
                    "2025-09-12T00:00:00+00:00,1,1,1,1,1,1\r\n"
                    "2025-09-11T23:59:59+00:00,1,1,1,1,1,1");  // being written
    HistoryOptions opt{Date{2025, 9, 10}, Date{2025, 9, 11}, 4};
    opt.delta = true;
    opt.references["a"] =
        HistoryOptions::Reference{1, -2, "2025-09-01T00:00:00+00:00", R"({"warn":1})", 2.5};
    const auto a = history_of_files({old_file, new_file}, opt);
    ASSERT_EQ(a.error, "");
    const std::string expected =
        R"({"from":"2025-09-10","to":"2025-09-11","points":4,"bucket_s":43200,"period_s":7210,"rows)"
        R"(":8,"sensors":["a","b"],"series":{"a":{"t":[1757455200,1757473215,1757494800,1757505600,)"
        R"(1757572200,1757638790],"x_min":[-3,null,null,-5,null,10],"x_max":[1e+20,null,null,-4.5,n)"
        R"(ull,10],"y_min":[-0.125,null,null,0,null,11],"y_max":[4,null,null,1,null,11],"temp_min":)"
        R"([20.5,null,null,22,null,12],"temp_max":[21,null,null,23,null,12],"dx_min":[-4,null,null,)"
        R"(-6,null,9],"dx_max":[1e+20,null,null,-5.5,null,9],"dy_min":[1.875,null,null,2,null,13],")"
        R"(dy_max":[6,null,null,3,null,13],"resultant_min":[2.3769728648009427,null,null,5.85234995)"
        R"(5359813,null,15.811388300841896],"resultant_max":[1e+20,null,null,6.708203932499369,null)"
        R"(,15.811388300841896]},"b":{"t":[1757505600,1757572200,1757638790],"x_min":[1,null,7],"x_)"
        R"(max":[1.5,null,7],"y_min":[2,null,8],"y_max":[2.5,null,8],"temp_min":[3,null,9],"temp_ma)"
        R"(x":[3.5,null,9]}},"gaps":{"a":[[1757462430,1757484000],[1757484000,1757505600],[17575056)"
        R"(10,1757638790]],"b":[[1757505610,1757638790]]},"references":{"a":{"x":1,"y":-2,"at":"202)"
        R"(5-09-01T00:00:00+00:00","at_ts":1756684800,"levels":{"warn":1},"gauge_length_m":2.5}}})";
    EXPECT_EQ(a.json, expected);
    opt.chunk_bytes = 16;
    EXPECT_EQ(history_of_files({old_file, new_file}, opt).json, expected);
    opt.delta = false;
    const std::string plain =
        R"({"from":"2025-09-10","to":"2025-09-11","points":4,"bucket_s":43200,"period_s":7210,"rows)"
        R"(":8,"sensors":["a","b"],"series":{"a":{"t":[1757455200,1757473215,1757494800,1757505600,)"
        R"(1757572200,1757638790],"x_min":[-3,null,null,-5,null,10],"x_max":[1e+20,null,null,-4.5,n)"
        R"(ull,10],"y_min":[-0.125,null,null,0,null,11],"y_max":[4,null,null,1,null,11],"temp_min":)"
        R"([20.5,null,null,22,null,12],"temp_max":[21,null,null,23,null,12]},"b":{"t":[1757505600,1)"
        R"(757572200,1757638790],"x_min":[1,null,7],"x_max":[1.5,null,7],"y_min":[2,null,8],"y_max")"
        R"(:[2.5,null,8],"temp_min":[3,null,9],"temp_max":[3.5,null,9]}},"gaps":{"a":[[1757462430,1)"
        R"(757484000],[1757484000,1757505600],[1757505610,1757638790]],"b":[[1757505610,1757638790])"
        R"(]}})";
    EXPECT_EQ(history_of_files({old_file, new_file}, opt).json, plain);
    fs::remove_all(dir);
}
