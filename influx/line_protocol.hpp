// The InfluxDB line protocol: one point per line,
// `measurement,tag=value,... field=value,... timestamp`, with the escapes each
// part needs. Both the 1.x `/write` and the 2.x `/api/v2/write` read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace k418::influx {

// Measurement names: commas and spaces.
std::string escape_measurement(std::string_view s);
// Tag keys, tag values and field keys: commas, equals signs and spaces.
std::string escape_key(std::string_view s);
// A field's string value, quotes included: double quotes and backslashes.
std::string quote_field(std::string_view s);

// Why a text cannot be a measurement or a tag value, or nothing. No escape
// can carry a line break, and a backslash before a space, a comma, an
// equals sign or at the end is read differently by 1.x and 2.x servers (1.x
// has no escape for a backslash).
std::optional<std::string> unwritable(std::string_view s);

struct Field {
    std::string key;
    enum Kind { number, text, boolean } kind = number;
    double num = 0;
    std::string str;
    bool flag = false;
    static Field of(std::string k, double v) { return {std::move(k), number, v, {}, false}; }
    static Field of(std::string k, std::string v) {
        return {std::move(k), text, 0, std::move(v), false};
    }
    static Field of(std::string k, bool v) { return {std::move(k), boolean, 0, {}, v}; }
};

// One line without its line end; tags are sorted by key (the servers'
// preferred order) and those with an empty value left out (the protocol has
// none); a field whose number is not finite is left out. Empty when no field
// is left. ts_ms: Unix time in milliseconds (the writes say precision=ms).
std::string line(std::string_view measurement,
                 std::vector<std::pair<std::string, std::string>> tags,
                 const std::vector<Field>& fields, long long ts_ms);

}  // namespace k418::influx
