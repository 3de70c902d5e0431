/*
 * Turns one reply line of a sensor into a reading or an error text, and writes the same line
 * shapes for simulated readings. A format keyword picks a row of the table built from formats.def;
 * parse_line strips the line and hands it to that row's parser, while the row's writer does the
 * reverse. Parsers share number_end to find where a number stops and parse_decimal to convert it.
 * Nothing is kept between calls, so they need no order.
 */
#include "acquisition/protocol.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace k418 {

namespace {

// Plain ASCII range tests: the result does not depend on the locale, and a negative char is simply
// outside the range.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alnum(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first because the loop indexes b by the size of a.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The offending field quoted the way the converter reports it: single quotes
// unless the text holds one, control characters escaped.
std::string quoted(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only for a text with single quotes and no double ones: it's becomes
    // "it's". With both kinds inside, single quotes enclose it and the inner single ones are
    // escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    static const char* hex = "0123456789abcdef";
    for (char ch : text) {
        // As a signed char, a byte from 0x80 up would be negative, pass the c < 0x20 test and give
        // a bad index into hex. Unsigned, such bytes are copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        if (ch == q || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += q;
    return out;
}

// End of a number of the reply grammar ([+-]?digits(.digits)?) starting at
// pos, or npos when none starts there. Greedy, as a regular expression is.
std::size_t number_end(std::string_view s, std::size_t pos) {
    std::size_t p = pos;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t digits = p;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == digits) return std::string_view::npos;
    // The point belongs to the number only when a digit follows: "12.5" is taken whole, but "12."
    // ends after the 2.
    if (p + 1 < s.size() && s[p] == '.' && is_digit(s[p + 1])) {
        p += 2;
        while (p < s.size() && is_digit(s[p])) ++p;
    }
    return p;
}

// The grammar guarantees a conversion; only its range can still be exceeded.
double grammar_number(std::string_view s) { return *parse_decimal(s); }

ParseResult fail(std::string text) { return ParseResult{std::nullopt, std::move(text)}; }

ParseResult parse_sim(std::string_view line) {
    if (line.empty() || line.front() != '$') return fail("bad SIM");
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(1);
    for (;;) {
        auto comma = rest.find(',');
        // Without a further comma the count is npos and substr takes the whole rest, so the last
        // field is kept, even an empty one after a trailing comma.
        fields.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Fields are x, y, temperature and serial. "$1,2,3" has three and is refused; fields past the
    // fourth are ignored, and an empty serial is accepted.
    if (fields.size() < 4) return fail("bad SIM fields");
    double values[3];
    for (int i = 0; i < 3; ++i) {
        auto v = parse_decimal(fields[i]);
        if (!v) return fail("could not convert string to float: " + quoted(fields[i]));
        values[i] = *v;
    }
    // An angle that is not a finite number is no reading (the temperature may be NaN).
    if (!std::isfinite(values[0]) || !std::isfinite(values[1])) return fail("bad SIM");
    return ParseResult{Reading{values[0], values[1], values[2], std::string(fields[3])}, {}};
}

// Takes the first three numbers that directly follow a comma. In
// "$IIXDR,A,0.5,D,N,A,-1.2,D,E,C,25.0,C,T-AB12*00" the commas before letters are passed over,
// leaving 0.5, -1.2 and 25.0, with serial AB12.
ParseResult parse_xdr(std::string_view line) {
    if (line.find("XDR") == std::string_view::npos) return fail("bad XDR");
    double numbers[3];
    int found = 0;
    for (std::size_t i = 0; i < line.size() && found < 3;) {
        if (line[i] == ',') {
            auto end = number_end(line, i + 1);
            if (end != std::string_view::npos) {
                numbers[found++] = grammar_number(line.substr(i + 1, end - i - 1));
                // Resumes on the character after the number without the ++i below; if it is a
                // comma, it can introduce the next number.
                i = end;
                continue;
            }
        }
        ++i;
    }
    // A number of hundreds of digits reads as infinity: no reading.
    if (found < 3 || !std::isfinite(numbers[0]) || !std::isfinite(numbers[1]))
        return fail("bad XDR numbers");
    std::string serial = "N/A";
    // Looks for the first "T-" with a letter or digit right after it; a bare "T-" is passed over.
    // The serial stops at the first other character, so a closing "*00" stays out of it.
    for (auto t = line.find("T-"); t != std::string_view::npos; t = line.find("T-", t + 1)) {
        std::size_t p = t + 2, q = p;
        while (q < line.size() && is_alnum(line[q])) ++q;
        if (q > p) {
            serial = std::string(line.substr(p, q - p));
            break;
        }
    }
    // The line carries y before x, hence the swapped indices.
    return ParseResult{Reading{numbers[1], numbers[0], numbers[2], std::move(serial)}, {}};
}

// Tries each "$P" in turn until one is followed by a number, ",R" and another number:
// "$P0.5,R-1.2" gives y 0.5 and x -1.2. A match with an infinite angle ends the search with an
// error.
ParseResult parse_tcm(std::string_view line) {
    for (auto at = line.find("$P"); at != std::string_view::npos; at = line.find("$P", at + 1)) {
        std::size_t y_begin = at + 2;
        auto y_end = number_end(line, y_begin);
        if (y_end == std::string_view::npos || line.substr(y_end, 2) != ",R") continue;
        std::size_t x_begin = y_end + 2;
        auto x_end = number_end(line, x_begin);
        if (x_end == std::string_view::npos) continue;
        Reading r;
        r.y = grammar_number(line.substr(y_begin, y_end - y_begin));
        r.x = grammar_number(line.substr(x_begin, x_end - x_begin));
        if (!std::isfinite(r.x) || !std::isfinite(r.y)) return fail("bad TCM");
        // This format carries no temperature; the serial keeps its default "N/A".
        r.temp = std::numeric_limits<double>::quiet_NaN();
        return ParseResult{std::move(r), {}};
    }
    return fail("bad TCM");
}

}  // namespace

std::string format_command(std::string_view fmt) {
    std::string cmd = "*9900SO-";
    cmd += fmt;
    cmd += "\r\n";
    return cmd;
}

std::optional<double> parse_decimal(std::string_view text) {
    std::string_view s = strip_space(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        // from_chars refuses a leading '+', so the sign is taken off here and applied at the end.
        // A second sign, as in "+-1", then fails the digit count.
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] | . digits, then an optional exponent; checked here so
    // that from_chars never sees a form it reads differently.
    std::size_t p = 0, int_digits = 0, frac_digits = 0;
    while (p < s.size() && is_digit(s[p])) ++p, ++int_digits;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && is_digit(s[p])) ++p, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        std::size_t exp_digits = p;
        while (p < s.size() && is_digit(s[p])) ++p;
        // "1e" is refused here; from_chars would accept the 1 and stop before the e.
        if (p == exp_digits) return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;

    double value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars leaves value untouched when out of range, so without this branch "1e999" would
    // read as 0. The string copy gives strtod its terminating null.
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero; strtod knows which.
        value = std::strtod(std::string(s).c_str(), nullptr);
    }
    (void)ptr;
    return negative ? -value : value;
}

namespace {

// to_chars writes a point whatever the locale, so a comma in a line is always a field separator.
void append_fixed(std::string& out, double v, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out.append(buf, r.ptr);
}

void write_sim(std::string& line, const SimulatedReading& r) {
    line += '$';
    append_fixed(line, r.x, 6);
    line += ',';
    append_fixed(line, r.y, 6);
    line += ',';
    append_fixed(line, r.temp, 3);
    line += ',';
    line += r.serial;
}

// Writes y first, as parse_xdr expects, and puts a letter after every comma that does not
// introduce a number.
void write_xdr(std::string& line, const SimulatedReading& r) {
    line += "$IIXDR,A,";
    append_fixed(line, r.y, 6);
    line += ",D,N,A,";
    append_fixed(line, r.x, 6);
    line += ",D,E,C,";
    append_fixed(line, r.temp, 3);
    line += ",C,T-";
    line += r.serial;
    line += "*00";
}

// The temperature and serial of r are not written, since the format has no place for them.
void write_tcm(std::string& line, const SimulatedReading& r) {
    line += "$P";
    append_fixed(line, r.y, 6);
    line += ",R";
    append_fixed(line, r.x, 6);
    line += "*00";
}

// Expands the same formats.def as kFormats, so rows and keywords share one order. The parsers and
// writers named there must be declared above this point.
constexpr SensorFormat kSensorFormats[] = {
#define K418_FORMAT(keyword, parser, writer, line_end, selection) \
    {#keyword, parser, writer, line_end, selection},
#include "acquisition/formats.def"
#undef K418_FORMAT
};
static_assert(std::size(kSensorFormats) == kFormats.size());

}  // namespace

// The match is exact, letter case included. The pointer refers to a static row and stays valid for
// the whole run.
const SensorFormat* sensor_format(std::string_view keyword) {
    for (const SensorFormat& f : kSensorFormats)
        if (f.keyword == keyword) return &f;
    return nullptr;
}

ParseResult parse_line(std::string_view line, std::string_view fmt) {
    const SensorFormat* f = sensor_format(fmt);
    return f ? f->parse(strip_space(line)) : fail("fmt inconnu");
}

std::string formats_text() {
    std::string out;
    for (std::string_view f : kFormats) {
        if (!out.empty()) out += ", ";
        out += f;
    }
    return out;
}

// Returns the table's own spelling rather than the caller's, so the result can be passed to the
// exact match in sensor_format.
std::optional<std::string> format_keyword(std::string_view text) {
    std::string_view t = strip_space(text);
    for (std::string_view f : kFormats)
        if (iequals(t, f)) return std::string(f);
    return std::nullopt;
}

}  // namespace k418
