// Wall-clock helpers: the back end's fixed UTC offset and ISO 8601 texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace k418 {

// A fixed UTC offset, taken once (the local offset in effect at that moment).
struct TimeZone {
    int offset_s = 0;
};

// A date of the proleptic Gregorian calendar.
struct CivilDate {
    int year;
    unsigned month, day;
};

// The date `days` days after 1970-01-01 (before it when negative), for any
// count: std::chrono::year_month_day, which holds years -32767..32767, with
// whole 400-year cycles (the calendar's period) set aside.
CivilDate civil_from_days(long long days);

// Days from 1970-01-01 to the date (years -32767..32767). A day past the
// month's end counts on into the next month.
long long days_from_civil(int year, unsigned month, unsigned day);

// The local UTC offset now; UTC when it cannot be found.
TimeZone local_timezone();

// Wall clock, epoch seconds with sub-second precision.
double now_epoch();
// Monotonic clock (the schedules' steady clock), seconds from its own origin.
double now_mono();
// The instant of a text written by iso_timestamp; nothing for another text.
std::optional<double> parse_iso_timestamp(std::string_view text);
// A recorded time stamp: its instant, and the wall-clock time written (the
// offset not applied). Read as parse_iso_timestamp does, and also with a
// space for the 'T', and "Z" or no offset for UTC.
struct IsoStamp {
    double instant;
    double wall;
};
std::optional<IsoStamp> parse_iso_stamp(std::string_view text);

// "2025-09-12T14:03:05.123456+02:00"; the fraction is left out when the
// instant, rounded to the microsecond, has none.
std::string iso_timestamp(double epoch_s, TimeZone tz);

// "2025-09-12" of the instant in the zone.
std::string iso_date(double epoch_s, TimeZone tz);

}  // namespace k418
