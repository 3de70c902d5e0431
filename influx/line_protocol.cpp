/*
 * Turns a measurement, its tags and its fields into one line of text for an InfluxDB write. line()
 * assembles it from left to right and leaves the escaping of each part to a helper that puts a
 * backslash before that part's special characters. These helpers reject nothing, so a text that no
 * escape can carry has to be caught beforehand with unwritable().
 */
#include "influx/line_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace k418::influx {

namespace {

std::string escaped(std::string_view s, std::string_view special) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// v must be finite, which line() ensures by skipping other values. The buffer holds the longest
// results, about 330 characters (5e-324 is "0." and 324 digits), so r.ec is not looked at.
void put_number(std::string& out, double v) {
    // Shortest digits that read back exactly, without an exponent (1.x reads
    // one, but a plain decimal is what every reader takes).
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

}  // namespace

std::string escape_measurement(std::string_view s) { return escaped(s, ", "); }

std::string escape_key(std::string_view s) { return escaped(s, ",= "); }

std::string quote_field(std::string_view s) {
    std::string out = "\"";
    out += escaped(s, "\"\\");
    out += '"';
    return out;
}

// The unsigned cast lets the bytes of accented UTF-8 letters pass: as negative chars they would
// count as below 0x20.
std::optional<std::string> unwritable(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return "un caractère de contrôle ne peut pas y figurer";
        if (c == '\\' &&
            (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == ',' || s[i + 1] == '='))
            return "une barre oblique inverse ne peut pas finir le texte ni précéder une espace, "
                   "une virgule ou un signe égal";
    }
    return std::nullopt;
}

std::string line(std::string_view measurement,
                 std::vector<std::pair<std::string, std::string>> tags,
                 const std::vector<Field>& fields, long long ts_ms) {
    std::string out = escape_measurement(measurement);
    std::sort(tags.begin(), tags.end());
    for (const auto& [k, v] : tags) {
        if (v.empty()) continue;
        out += ',';
        out += escape_key(k);
        out += '=';
        out += escape_key(v);
    }
    // The first field written takes the space that ends the tags, later ones a comma. A separator
    // still a space after the loop means that no field was written.
    char sep = ' ';
    for (const Field& f : fields) {
        if (f.kind == Field::number && !std::isfinite(f.num)) continue;
        out += sep;
        sep = ',';
        out += escape_key(f.key);
        out += '=';
        switch (f.kind) {
            case Field::number:
                put_number(out, f.num);
                break;
            case Field::text:
                out += quote_field(f.str);
                break;
            case Field::boolean:
                out += f.flag ? "true" : "false";
                break;
        }
    }
    if (sep == ' ') return "";
    out += ' ';
    out += std::to_string(ts_ms);
    return out;
}

}  // namespace k418::influx
