/*
 * Turns epoch seconds and a fixed UTC offset into ISO 8601 text, and reads the clock and the local
 * offset. Both formatters go through breakdown, which adds the offset, splits the instant with
 * floor division so that times before 1970 work, and leaves the date to civil_from_days.
 */
#include "ground/timeutil.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace k418 {

namespace {

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, so that a leap day falls at the end of its year. For 1970-01-01,
    // z = 719468 gives era 4, yoe 369, doy 306 and mp 10: January 1, with the year raised from
    // 1969 to 1970.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

struct Broken {
    int year;
    unsigned month, day, hour, minute, second;
    long long micros;
};

Broken breakdown(double epoch_s, TimeZone tz) {
    // Whole seconds and fraction apart: epoch_s * 1e6 would round twice and
    // can land a microsecond off. Ties go to even, as round() does.
    if (!std::isfinite(epoch_s)) epoch_s = 0;
    // Keeps the microsecond count near 1e18 at most, within long long.
    epoch_s = std::clamp(epoch_s, -1e12, 1e12);
    double whole = 0;
    double frac = std::modf(epoch_s, &whole);
    // A fraction that rounds up to a full second carries over in this sum: 1.9999996 gives
    // 2000000.
    long long us = static_cast<long long>(whole) * 1000000LL +
                   static_cast<long long>(std::nearbyint(frac * 1e6)) +
                   static_cast<long long>(tz.offset_s) * 1000000LL;
    // Rounds down, not towards zero: us = -1 gives secs = -1 and micros = 999999, then day -1 and
    // second 86399 of that day.
    long long secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    long long micros = us - secs * 1000000;
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long sod = secs - days * 86400;
    Broken b{};
    civil_from_days(days, b.year, b.month, b.day);
    b.hour = static_cast<unsigned>(sod / 3600);
    b.minute = static_cast<unsigned>(sod / 60 % 60);
    b.second = static_cast<unsigned>(sod % 60);
    b.micros = micros;
    return b;
}

}  // namespace

TimeZone local_timezone() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &now) != 0) return {};
    std::tm utc{};
    if (gmtime_s(&utc, &now) != 0) return {};
    // The same flag on both sides keeps daylight saving from skewing the difference: 14:00 local
    // against 12:00 UTC gives 7200.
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

std::string iso_timestamp(double epoch_s, TimeZone tz) {
    Broken b = breakdown(epoch_s, tz);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", b.year, b.month, b.day,
                          b.hour, b.minute, b.second);
    if (b.micros != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", b.micros);
    int off = tz.offset_s;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing: -12600 prints as -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    return buf;
}

std::string iso_date(double epoch_s, TimeZone tz) {
    Broken b = breakdown(epoch_s, tz);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", b.year, b.month, b.day);
    return buf;
}

}  // namespace k418
