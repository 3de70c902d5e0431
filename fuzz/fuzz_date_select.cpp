// Date parameters and the written date of a row's first field: never a
// crash, and an accepted date always writes back as a date that parses again.
#include <cstdint>
#include <string_view>

#include "api/csv_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto d : {k418::api::parse_date_param(text), k418::api::parse_date_strict(text),
                   k418::api::iso_written_date(text)}) {
        if (!d) continue;
        auto again = k418::api::parse_date_strict(d->text());
        if (!again || *again != *d) __builtin_trap();
        if (k418::api::Date::from_ordinal(d->ordinal()) != *d) __builtin_trap();
    }
    return 0;
}
