/*
 * Converts between epoch seconds and ISO 8601 text in a fixed UTC offset, and reads the wall and
 * steady clocks. Writing goes through breakdown, which applies the offset, splits the time into
 * days and time of day and takes the date from civil_from_days. Reading goes through parse_stamp,
 * which walks the text by hand and returns to a day count with days_from_civil. The two public
 * parsers differ in its strict flag alone.
 */
#include "ground/timeutil.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace k418 {

namespace {

// Calendar fields with the offset already applied; micros is 0 to 999999, also for times before
// 1970.
struct Broken {
    int year;
    unsigned month, day, hour, minute, second;
    long long micros;
};

Broken breakdown(double epoch_s, TimeZone tz) {
    // Whole seconds and fraction apart: epoch_s * 1e6 would round twice and
    // can land a microsecond off. Ties go to even, as round() does.
    if (!std::isfinite(epoch_s)) epoch_s = 0;
    // Keeps the microsecond count within 64 bits: 1e12 seconds are 1e18 microseconds.
    epoch_s = std::clamp(epoch_s, -1e12, 1e12);
    double whole = 0;
    double frac = std::modf(epoch_s, &whole);
    // A fraction that rounds up to 1000000 carries into the next second, because it is added
    // before the split.
    long long us = static_cast<long long>(whole) * 1000000LL +
                   static_cast<long long>(std::nearbyint(frac * 1e6)) +
                   static_cast<long long>(tz.offset_s) * 1000000LL;
    // Rounds down, not towards zero, so that micros stays non-negative: -0.25 s gives us =
    // -250000, secs = -1 and micros = 750000. The days below work alike: secs = -1 gives day -1
    // and sod 86399, which is 23:59:59.
    long long secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    long long micros = us - secs * 1000000;
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long sod = secs - days * 86400;
    Broken b{};
    const CivilDate date = civil_from_days(days);
    b.year = date.year;
    b.month = date.month;
    b.day = date.day;
    b.hour = static_cast<unsigned>(sod / 3600);
    b.minute = static_cast<unsigned>(sod / 60 % 60);
    b.second = static_cast<unsigned>(sod % 60);
    b.micros = micros;
    return b;
}

}  // namespace

CivilDate civil_from_days(long long days) {
    constexpr long long kCycleDays = 146097;  // 400 years
    // Division towards zero leaves a remainder of less than one cycle either way, well within
    // chrono's years. Day 146097 gives one cycle and remainder 0, so 1970 + 400 = 2370-01-01.
    const long long cycles = days / kCycleDays;
    const std::chrono::year_month_day ymd{
        std::chrono::sys_days{std::chrono::days{days - cycles * kCycleDays}}};
    return CivilDate{static_cast<int>(ymd.year()) + static_cast<int>(cycles * 400),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// The month must be 1 to 12, which parse_stamp checks first. 2025-02-30 counts as 2 March.
long long days_from_civil(int year, unsigned month, unsigned day) {
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                          std::chrono::day{day}};
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

TimeZone local_timezone() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &now) != 0) return {};
    std::tm utc{};
    if (gmtime_s(&utc, &now) != 0) return {};
    // With both flags cleared, mktime treats both times as standard time and summer time stays in
    // the difference: 14:00 local against 12:00 UTC gives 7200.
    local.tm_isdst = 0;
    utc.tm_isdst = 0;
    // Difference of the two broken-down times read back as local times.
    double diff = std::difftime(std::mktime(&local), std::mktime(&utc));
    return TimeZone{static_cast<int>(diff)};
#else
    if (!localtime_r(&now, &local)) return {};
    return TimeZone{static_cast<int>(local.tm_gmtoff)};
#endif
}

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double now_mono() {
    using namespace std::chrono;
    // Setting the system clock does not disturb differences between these values, but they cannot
    // be compared with now_epoch.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// YYYY-MM-DD(T| )HH:MM:SS[.fff...][(+|-)HH:MM|Z]; strict: 'T' and the
// numeric offset only, as iso_timestamp writes them.
std::optional<IsoStamp> parse_stamp(std::string_view s, bool strict) {
    std::size_t i = 0;
    // Reads exactly n digits at the cursor i and moves it on success; signs and blanks are
    // refused.
    auto digits = [&](std::size_t n, long long& out) {
        if (i + n > s.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    // Moves the cursor even on a mismatch, which is harmless because the callers then give up.
    auto sep = [&](char c) { return i < s.size() && s[i++] == c; };
    auto date_time_sep = [&] {
        if (i >= s.size()) return false;
        const char c = s[i++];
        return c == 'T' || (!strict && c == ' ');
    };
    long long y, mo, d, h, mi, se, oh = 0, om = 0;
    if (!digits(4, y) || !sep('-') || !digits(2, mo) || !sep('-') || !digits(2, d) ||
        !date_time_sep() || !digits(2, h) || !sep(':') || !digits(2, mi) || !sep(':') ||
        !digits(2, se))
        return std::nullopt;
    double frac = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        double scale = 0.1;
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            frac += (s[i++] - '0') * scale;
            scale /= 10;
        }
        // A point needs at least one digit after it.
        if (i == from) return std::nullopt;
    }
    int sign = 1;
    // No offset or a final Z leaves oh and om at 0. A Z with text after it goes to the other
    // branch and is refused.
    if (!strict && (i == s.size() || (s[i] == 'Z' && i + 1 == s.size()))) {
        // UTC
    } else {
        if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
        sign = s[i++] == '-' ? -1 : 1;
        // Reaching the end of the text is part of the test, so trailing characters are refused.
        if (!digits(2, oh) || !sep(':') || !digits(2, om) || i != s.size()) return std::nullopt;
    }
    // Second 60 is accepted for leap seconds and counts as the start of the next minute. Day 31
    // passes for every month; days_from_civil carries the surplus over.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    const long long days =
        days_from_civil(static_cast<int>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d));
    const double wall = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + se) + frac;
    // Offsets east of Greenwich are subtracted: 14:03 at +02:00 is the instant 12:03 UTC, while
    // wall keeps 14:03.
    return IsoStamp{wall - sign * static_cast<double>(oh * 3600 + om * 60), wall};
}

}  // namespace

std::optional<double> parse_iso_timestamp(std::string_view s) {
    auto st = parse_stamp(s, true);
    if (!st) return std::nullopt;
    return st->instant;
}

std::optional<IsoStamp> parse_iso_stamp(std::string_view s) { return parse_stamp(s, false); }

std::string iso_timestamp(double epoch_s, TimeZone tz) {
    Broken b = breakdown(epoch_s, tz);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", b.year, b.month, b.day,
                          b.hour, b.minute, b.second);
    if (b.micros != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", b.micros);
    int off = tz.offset_s;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the division works on a positive number: -5400 gives
    // -01:30.
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    return buf;
}

// The offset can change the date: 22:30 UTC at +02:00 already belongs to the next day.
std::string iso_date(double epoch_s, TimeZone tz) {
    Broken b = breakdown(epoch_s, tz);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", b.year, b.month, b.day);
    return buf;
}

}  // namespace k418
