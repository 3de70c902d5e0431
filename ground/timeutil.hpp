// Wall-clock helpers: the back end's fixed UTC offset and ISO 8601 texts.
#pragma once

#include <string>

namespace k418 {

// A fixed UTC offset, taken once (the local offset in effect at that moment).
struct TimeZone {
    int offset_s = 0;
};

// The local UTC offset now; UTC when it cannot be found.
TimeZone local_timezone();

// Wall clock, epoch seconds with sub-second precision.
double now_epoch();

// "2025-09-12T14:03:05.123456+02:00"; the fraction is left out when the
// instant, rounded to the microsecond, has none.
std::string iso_timestamp(double epoch_s, TimeZone tz);

// "2025-09-12" of the instant in the zone.
std::string iso_date(double epoch_s, TimeZone tz);

}  // namespace k418
