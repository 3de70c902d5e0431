/*
 * Holds the text helpers: UTF-8 checking and decoding, trimming of white space, shortest decimal
 * output, and lists and CSV fields. The UTF-8 functions share one scanner, which judges the
 * sequence at an index and says how far to step; decoding is done apart and relies on that
 * verdict. Numbers are written into a caller's buffer, then appended to strings. CSV reading first
 * cuts a line into views, then removes the quotes.
 */
#include "text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace k418 {

// ---------------------------------------------------------------- UTF-8

Utf8Sequence utf8_sequence(std::string_view s, std::size_t i) {
    // The caller must keep i below s.size().
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {1, true};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c == 0xE0) {
        len = 3, lo = 0xA0;  // no overlong forms
    } else if (c == 0xED) {
        len = 3, hi = 0x9F;  // no surrogates
    } else if (c >= 0xE1 && c <= 0xEF) {
        len = 3;
    } else if (c == 0xF0) {
        len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        len = 4;
    } else if (c == 0xF4) {
        len = 4, hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte or a lead byte UTF-8 never uses. Length 1 lets callers step
        // over it.
        return {1, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A broken sequence reports only the bytes that fitted: E2 82 41 gives length 2, so the 41
        // is read next as a letter of its own.
        if (i + k >= s.size()) return {k, false};
        auto x = static_cast<unsigned char>(s[i + k]);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return {k, false};
    }
    return {len, true};
}

// Checks nothing: length must come from a valid utf8_sequence at i. For C3 A9, 0x03 shifted by 6
// joined with 0x29 gives U+00E9.
char32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t length) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (length) {
        case 1:
            return b(i);
        case 2:
            return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
        case 3:
            return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        default:
            return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
    }
}

namespace {

// Index of the first byte at or after i that is not ASCII, or s.size().
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool utf8_valid(std::string_view s) {
    for (std::size_t i = ascii_run_end(s, 0); i < s.size(); i = ascii_run_end(s, i)) {
        auto seq = utf8_sequence(s, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string utf8_drop_invalid(std::string_view s) {
    // The common case, plain ASCII, by a test the compiler vectorises.
    unsigned char acc = 0;
    // The OR of the bytes stays below 0x80 only if each of them is ASCII.
    for (char c : s) acc |= static_cast<unsigned char>(c);
    if (acc < 0x80) return std::string(s);
    std::size_t i = ascii_run_end(s, 0);
    std::string out;
    out.reserve(s.size());
    out.append(s.substr(0, i));
    while (i < s.size()) {
        auto seq = utf8_sequence(s, i);
        if (seq.valid) out.append(s.substr(i, seq.length));
        // The length is at least 1 even for an invalid sequence, so the loop always moves on.
        i += seq.length;
    }
    return out;
}

// ---------------------------------------------------------------- white space

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The result is a view into text and lives no longer than it. Invalid bytes count as content and
// stop the trimming at either end.
std::string_view strip_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto seq = utf8_sequence(text, begin);
        if (!seq.valid || !is_unicode_space(utf8_code_point(text, begin, seq.length))) break;
        begin += seq.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence.
        std::size_t lead = end - 1;
        while (lead > begin && end - lead < 4 &&
               (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        auto seq = utf8_sequence(text, lead);
        // The sequence must end exactly at end. In 20 80 the step back reaches the space, but its
        // length 1 is not 2, so the stray byte and the space stay.
        if (!seq.valid || seq.length != end - lead ||
            !is_unicode_space(utf8_code_point(text, lead, seq.length)))
            break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------- numbers

// The scientific form of to_chars, rearranged in place: next to nothing
// beside the digit generation, so that the hot writers (the stream's points,
// the recorded rows) can use it.
char* put_shortest(char* p, double v, int max_exponent) {
    // Zero is written here because to_chars would give "0e+00". The buffer at p needs at least 32
    // bytes, and NaN and infinities must be dealt with before the call, as append_decimal does.
    if (v == 0.0) {
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char* s = p + (v < 0);  // the digits: d[.ddd]e±XX[X]
    char* end = std::to_chars(p, p + 32, v, std::chars_format::scientific).ptr;
    // The exponent has two or three digits, so the 'e' is four or five places from the end.
    char* e = end[-4] == 'e' ? end - 4 : end - 5;
    int ex = 0;
    for (char* q = e + 2; q < end; ++q) ex = ex * 10 + (*q - '0');
    if (e[1] == '-') ex = -ex;
    const int n = ex + 1;                                        // position of the decimal point
    // 0.00001 stays "1e-05", while 0.0001 is laid out in full. A larger max_exponent needs a
    // buffer with room for the added zeros.
    if (ex > max_exponent || ex < -4) return end;                // already the exponent layout
    const int k = e == s + 1 ? 1 : static_cast<int>(e - s) - 1;  // digit count
    // 1200 comes as "1.2e+03", so n is 4 and k is 2: the 2 moves over the point, two zeros follow,
    // and ".0" makes "1200.0".
    if (n > 0 && k <= n) {                                       // digits[000].0
        if (k > 1) std::memmove(s + 1, s + 2, k - 1);
        std::memset(s + k, '0', n - k);
        s[n] = '.';
        s[n + 1] = '0';
        return s + n + 2;
    }
    // 12.34 comes as "1.234e+01" with n 2: only the 2 moves left, the point takes its place, and
    // "34" is already where it belongs.
    if (n > 0) {  // dig.its
        std::memmove(s + 1, s + 2, n - 1);
        s[n] = '.';
        return s + k + 1;
    }
    // 0.0012 comes as "1.2e-03", so z is 2. The digits must move right first, the leading one
    // last, before "0." and the zeros overwrite their old places.
    const int z = -n;  // 0.[000]digits
    if (k > 1) std::memmove(s + 3 + z, s + 2, k - 1);
    s[2 + z] = s[0];
    s[0] = '0';
    s[1] = '.';
    std::memset(s + 2, '0', z);
    return s + 2 + z + k;
}

void append_decimal(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
    } else if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
    } else {
        char buf[32];
        out.append(buf, put_shortest(buf, v));
    }
}

std::string decimal_text(double v) {
    std::string out;
    append_decimal(out, v);
    return out;
}

// ---------------------------------------------------------------- lists

std::string list_text(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += items[i];
    }
    return s + "]";
}

std::string names_list(const std::vector<std::string>& names) {
    std::vector<std::string> quoted;
    quoted.reserve(names.size());
    for (const auto& n : names) quoted.push_back("'" + n + "'");
    return list_text(quoted);
}

// Text without a comma, quote or line end is returned as it is. Otherwise it is wrapped and inner
// quotes are doubled: a"b becomes "a""b".
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The fields are views into line with their quotes still on. A doubled quote flips the flag twice
// and so changes nothing. An empty line gives one empty field, and a trailing comma adds an empty
// last one.
std::vector<std::string_view> csv_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ',' && !quoted) {
            out.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(line.substr(start));
    return out;
}

// A field not wrapped in quotes is copied unchanged. Inside the wrapping, the second quote of a
// pair is skipped, so "a""b" gives a"b, undoing csv_field.
std::string csv_unquoted(std::string_view f) {
    if (f.size() < 2 || f.front() != '"' || f.back() != '"') return std::string(f);
    std::string out;
    for (std::size_t i = 1; i + 1 < f.size(); ++i) {
        out += f[i];
        if (f[i] == '"' && f[i + 1] == '"') ++i;
    }
    return out;
}

// Unlike csv_fields, the result owns its text and may outlive line.
std::vector<std::string> csv_texts(std::string_view line) {
    std::vector<std::string> out;
    for (std::string_view f : csv_fields(line)) out.push_back(csv_unquoted(f));
    return out;
}

}  // namespace k418
