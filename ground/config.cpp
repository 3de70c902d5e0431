/*
 * Reads the YAML configuration into a Doc, answers questions about its settings, and writes an
 * edited Doc back without losing how it was spelled. parse_yaml checks the bytes, lets yaml-cpp
 * build nodes and converts them, noting under JSON pointers the keys and big integers a Doc cannot
 * hold exactly; emit_yaml looks up the same pointers. FileRecords ties the steps together per
 * path: resolve_path stores the named files that were absent, accept_read stores notes, stamp and
 * any block, and write_file obeys them. A file must therefore be read and accepted before
 * write_file can notice outside changes.
 */
#include "ground/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "ground/platform.hpp"
#include "text/text.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace k418::config {

namespace fs = std::filesystem;

namespace {

// The characters a YAML stream may hold: tab, line breaks and printable
// characters (no other C0 or C1 controls, no surrogates or U+FFFE/FFFF).
bool printable_yaml(std::string_view s) {
    // The text must already be valid UTF-8: sequence lengths are taken from the lead byte alone
    // and the following bytes are read with no bounds check. parse_yaml keeps that order.
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
            ++i;
            continue;
        }
        int n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for sequences of 2, 3 or 4
        // bytes. For C3 89, C3 & 1F gives 3, and 3 << 6 | 09 gives C9, the letter É.
        std::uint32_t cp = c & (0xFF >> (n + 1));
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        // U+0085 is let through because YAML 1.1 counts it as a line break, unlike the rest of the
        // C1 block.
        if ((cp >= 0x80 && cp <= 0x9F && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// YAML 1.1 allows underscores between digits, so 1_000 has to become 1000 before any conversion.
std::string strip_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out.push_back(c);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text as well, so callers that need at least one digit test for it separately.
bool only(std::string_view s, std::string_view allowed) {
    for (char c : s)
        if (allowed.find(c) == std::string_view::npos) return false;
    return true;
}

// dec = dec * m + a, dec holding decimal digits, most significant first.
void muladd(std::string& dec, unsigned m, unsigned a) {
    // Works like multiplication by hand, from the last digit up. With dec "12", m 16 and a 5:
    // 2*16+5 = 37 writes 7 and carries 3, 1*16+3 = 19 writes 9 and carries 1, and the leftover 1
    // goes in front, giving "197".
    unsigned carry = a;
    for (auto it = dec.rbegin(); it != dec.rend(); ++it) {
        unsigned v = static_cast<unsigned>(*it - '0') * m + carry;
        *it = static_cast<char>('0' + v % 10);
        carry = v / 10;
    }
    // The carry may have several digits; its lowest goes in first, so each later one lands in
    // front of it.
    for (; carry; carry /= 10) dec.insert(dec.begin(), static_cast<char>('0' + carry % 10));
}

// Digits in another base than ten, converted; beyond this length the
// quadratic conversion is not worth it and the text stays a text.
constexpr std::size_t kMaxBaseDigits = 4000;

// One muladd over the whole result per digit: "ff" goes 0, 15, then 15*16+15 = 255. Digits must
// already be checked against the base and free of underscores, since no character is refused here.
std::string to_decimal(std::string_view digits, unsigned base) {
    std::string dec = "0";
    for (char c : digits) {
        // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f'
        // both give 15.
        unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0')
                                 : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        muladd(dec, base, d);
    }
    return dec;
}

// What a plain scalar reads as: its value, and for an integer beyond 64 bits
// its decimal digits (the value is then the nearest double).
struct Plain {
    Doc value;
    std::string big;
};

// Picks the narrowest holder that is exact: signed 64 bits, then unsigned 64 bits, then a double
// accompanied by the digits. 18446744073709551615 still fits the unsigned type;
// 18446744073709551616 becomes a double and keeps its text in big.
Plain integer(bool neg, std::string dec) {
    auto nz = dec.find_first_not_of('0');
    // Leading zeros go so that equal numbers get equal digits; an empty text or one made of zeros
    // becomes "0", which then also drops a minus sign.
    dec = nz == std::string::npos ? "0" : dec.substr(nz);
    std::string t = (neg && dec != "0" ? "-" : "") + dec;
    long long v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // Both the error code and the end pointer are checked, so a partly read text is not taken for
    // a number.
    if (r.ec == std::errc{} && r.ptr == t.data() + t.size()) return {v, {}};
    unsigned long long u = 0;
    auto r2 = std::from_chars(t.data(), t.data() + t.size(), u);
    if (!neg && r2.ec == std::errc{} && r2.ptr == t.data() + t.size()) return {u, {}};
    return {std::strtod(t.c_str(), nullptr), t};
}

// "1:20:30" parts after the first: each [0-5]?[0-9].
bool sexagesimal_tail(std::string_view s, std::vector<unsigned>& parts) {
    // ":20:30" fills parts with 20 and 30, while ":75" fails because a two-digit part may not
    // start above 5. On failure parts may already hold the earlier values, so callers use it only
    // after a true result.
    while (!s.empty()) {
        if (s[0] != ':') return false;
        s.remove_prefix(1);
        std::size_t n = 0;
        while (n < s.size() && is_digit(s[n])) ++n;
        if (n == 0 || n > 2 || (n == 2 && s[0] > '5')) return false;
        parts.push_back(n == 1 ? static_cast<unsigned>(s[0] - '0')
                               : static_cast<unsigned>((s[0] - '0') * 10 + (s[1] - '0')));
        s.remove_prefix(n);
    }
    return !parts.empty();
}

// Plain scalars resolved as YAML 1.1 (the implicit types of the common safe
// loaders): null, booleans, integers in bases 2, 8, 10, 16 and 60, floats
// with a point (an exponent needs its sign), .inf and .nan. Timestamps, "="
// and "<<" have no kind of their own here: they stay texts.
Plain resolve_plain(const std::string& s) {
    // The order of the tests matters: fixed words first, then integers, then floats, and what
    // matches none of them stays a text. An empty plain scalar, as after "key:", is null.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {nullptr, {}};
    static const std::set<std::string> truthy = {"true", "True", "TRUE", "yes", "Yes",
                                                 "YES",  "on",   "On",   "ON"};
    static const std::set<std::string> falsy = {"false", "False", "FALSE", "no", "No",
                                                "NO",    "off",   "Off",   "OFF"};
    if (truthy.count(s)) return {true, {}};
    if (falsy.count(s)) return {false, {}};
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return {NAN, {}};
    std::string_view body = s;
    bool signed_ = body.front() == '+' || body.front() == '-';
    bool neg = body.front() == '-';
    if (signed_) body.remove_prefix(1);
    // A sign with nothing after it is a text. This test also guards the body[0] reads further
    // down.
    if (body.empty()) return {s, {}};
    if (body == ".inf" || body == ".Inf" || body == ".INF") return {neg ? -INFINITY : INFINITY, {}};
    const Plain text{s, {}};

    // Integers.
    auto based = [&](std::string_view digits, unsigned base) -> Plain {
        // The length is counted without underscores, since to_decimal works on the digits alone.
        std::string d = strip_underscores(digits);
        if (d.size() > kMaxBaseDigits) return text;
        return integer(neg, to_decimal(d, base));
    };
    if (body.size() > 2 && body.substr(0, 2) == "0b" && only(body.substr(2), "01_")) {
        // "0b_" passes the character test but has no digit, so it stays a text.
        if (strip_underscores(body.substr(2)).empty()) return text;
        return based(body.substr(2), 2);
    }
    if (body.size() > 2 && body.substr(0, 2) == "0x" &&
        only(body.substr(2), "0123456789abcdefABCDEF_")) {
        if (strip_underscores(body.substr(2)).empty()) return text;
        return based(body.substr(2), 16);
    }
    // A leading zero means octal: 0755 reads as 7*64 + 5*8 + 5 = 493. 09 fails here because 9 is
    // no octal digit, and as it has no point either it ends as a text.
    if (body.size() > 1 && body[0] == '0' && only(body.substr(1), "01234567_"))
        return based(body.substr(1), 8);
    if (body == "0" || (body[0] >= '1' && body[0] <= '9' && only(body, "0123456789_")))
        return integer(neg, strip_underscores(body));
    // Base 60, as YAML 1.1 has it: 1:20:30 goes 1, 1*60+20 = 80, 80*60+30 = 4830. An unquoted
    // 12:30 therefore reads as 750. The first part must not start with 0, so 01:20 stays a text.
    auto colon = body.find(':');
    std::vector<unsigned> parts;
    if (colon != std::string_view::npos && body[0] >= '1' && body[0] <= '9' &&
        only(body.substr(0, colon), "0123456789_") && sexagesimal_tail(body.substr(colon), parts)) {
        std::string dec = strip_underscores(body.substr(0, colon));
        if (dec.size() > kMaxBaseDigits) return text;
        for (unsigned p : parts) muladd(dec, 60, p);
        return integer(neg, dec);
    }

    // Floats: [0-9][0-9_]*.[0-9_]*([eE][-+][0-9]+)?, or .[0-9_]+(...) unsigned.
    {
        std::size_t i = 0;
        while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
        // A number may start with a digit or, when unsigned, directly with the point: .5 and -0.5
        // are floats, but -.5 is a text.
        bool lead = i > 0 && is_digit(body[0]);
        if ((lead || (i == 0 && !signed_)) && i < body.size() && body[i] == '.') {
            std::size_t frac = ++i;
            while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
            // "1." is a float without decimals, whereas a point alone has no digit on either side
            // and fails.
            bool ok = lead || i > frac;
            if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
                ++i;
                // An exponent without a sign is not a YAML 1.1 float: 1.0e+5 is a number and 1.0e5
                // is a text.
                ok = i < body.size() && (body[i] == '+' || body[i] == '-');
                std::size_t es = ++i;
                while (i < body.size() && is_digit(body[i])) ++i;
                ok = ok && i > es;
            }
            std::string t = strip_underscores(body);
            // Once underscores are gone a digit must still stand before any exponent: "._e+1"
            // becomes ".e+1", whose first digit follows the e, so it stays a text.
            if (ok && i == body.size() && t.find_first_of("0123456789") < t.find_first_of("eE"))
                return {std::strtod(((neg ? "-" : "") + t).c_str(), nullptr), {}};
        }
    }
    // Sexagesimal floats: [0-9][0-9_]*(:[0-5]?[0-9])+.[0-9_]*
    if (colon != std::string_view::npos && is_digit(body[0]) &&
        only(body.substr(0, colon), "0123456789_")) {
        // 1:20:30.5 is split at the point: the whole parts before the last give 1*60+20 = 80, then
        // the last part is joined to its decimals as "30.5", and 80*60+30.5 gives 4830.5.
        auto dot = body.find('.', colon);
        std::vector<unsigned> fparts;
        if (dot != std::string_view::npos && only(body.substr(dot + 1), "0123456789_") &&
            sexagesimal_tail(body.substr(colon, dot - colon), fparts)) {
            double v = std::strtod(strip_underscores(body.substr(0, colon)).c_str(), nullptr);
            for (std::size_t k = 0; k + 1 < fparts.size(); ++k) v = v * 60 + fparts[k];
            std::string last =
                std::to_string(fparts.back()) + "." + strip_underscores(body.substr(dot + 1));
            v = v * 60 + std::strtod(last.c_str(), nullptr);
            return {neg ? -v : v, {}};
        }
    }
    return text;
}

// yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted one; the long names are
// the core YAML types. With another tag convert stops, because a Doc has no way to carry it and a
// write would lose it.
bool standard_tag(const std::string& tag) {
    static const std::set<std::string> ok = {
        "",
        "?",
        "!",
        "tag:yaml.org,2002:str",
        "tag:yaml.org,2002:int",
        "tag:yaml.org,2002:float",
        "tag:yaml.org,2002:bool",
        "tag:yaml.org,2002:null",
        "tag:yaml.org,2002:map",
        "tag:yaml.org,2002:seq",
    };
    return ok.count(tag) > 0;
}

std::string where(const YAML::Node& n) {
    auto m = n.Mark();
    // A null mark means the node has no position in the text. Real marks count from zero, hence
    // the + 1 on both numbers.
    if (m.is_null()) return "";
    return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// The reason, placed at the node.
[[noreturn]] void fail_at(const YAML::Node& n, const std::string& why) {
    // Without a position the error carries no line or column, rather than a misleading 1:1.
    auto m = n.Mark();
    if (m.is_null()) throw ParseError(why, std::nullopt, std::nullopt);
    throw ParseError(why + where(n), m.line + 1, m.column + 1);
}

// Line and column (1-based, the column in characters) of byte offset at.
std::pair<int, int> place_of(std::string_view text, std::size_t at) {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            // Continuation bytes (10xxxxxx) are not counted, so a two-byte letter moves the column
            // by one. In "é=" the sign at byte offset 2 is at column 2.
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

// Offset of the first byte that starts no valid UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        Utf8Sequence q = utf8_sequence(text, i);
        if (!q.valid) return i;
        i += q.length;
    }
    return text.size();
}

// JSON pointer of an entry below ptr.
std::string child(const std::string& ptr, const std::string& key) {
    // "~" and "/" inside a key are escaped, so the key a/b below /x gives /x/a~1b and cannot be
    // confused with an entry b inside a. Reader and writer both build pointers here; a change on
    // one side only would leave the notes unfound.
    std::string out = ptr + "/";
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out.push_back(c);
    }
    return out;
}

std::string scalar_yaml(const Doc& v);

// Turns a node and its children into a Doc. ptr is the place of this value and the key for its
// note; big, when given, receives the digits of an integer beyond 64 bits. Mapping keys use big
// because they have no place of their own in the notes' value table.
Doc convert(const YAML::Node& n, int depth, const std::string& ptr, Notes* notes,
            std::string* big = nullptr) {
    // The recursion takes stack for each level, so depth is capped. The error is a plain
    // runtime_error with no line, which reread_file catches separately from ParseError.
    if (depth > 200) throw std::runtime_error("document nested too deeply");
    const std::string& tag = n.Tag();
    if (!standard_tag(tag)) fail_at(n, "tag " + tag + " is not plain data");
    switch (n.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar: {
            const std::string& s = n.Scalar();
            // Escapes such as "\xF7" must still give UTF-8 text.
            if (!utf8_valid(s)) fail_at(n, "text is not valid UTF-8");
            // Quoted scalars and those tagged as strings skip resolution: "12" in quotes stays the
            // text 12, and "no" in quotes does not become false.
            if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
            // An explicit tag is checked against what the text resolves to; it does not force a
            // conversion, except that a float tag turns an integer such as 3 into 3.0.
            Plain p = resolve_plain(s);
            Doc& v = p.value;
            if (tag == "tag:yaml.org,2002:int" && !v.is_number_integer() && p.big.empty())
                fail_at(n, "not an integer: " + s);
            if (tag == "tag:yaml.org,2002:float") {
                if (v.is_number()) return v.get<double>();
                fail_at(n, "not a float: " + s);
            }
            if (tag == "tag:yaml.org,2002:bool" && !v.is_boolean())
                fail_at(n, "not a boolean: " + s);
            if (tag == "tag:yaml.org,2002:null" && !v.is_null()) fail_at(n, "not null: " + s);
            if (!p.big.empty()) {
                if (notes) notes->big_ints[ptr] = p.big;
                if (big) *big = p.big;
            }
            return v;
        }
        case YAML::NodeType::Sequence: {
            Doc arr = Doc::array();
            for (const auto& item : n)
                arr.push_back(
                    convert(item, depth + 1, child(ptr, std::to_string(arr.size())), notes));
            return arr;
        }
        case YAML::NodeType::Map: {
            Doc obj = Doc::object();
            for (const auto& kv : n) {
                // The key is converted without notes, since a note stored under ptr would describe
                // the mapping itself. Its big digits come back through key_big instead.
                std::string key_big;
                Doc key = convert(kv.first, depth + 1, ptr, nullptr, &key_big);
                std::string k;
                // A Doc has text keys only, so other scalars get a text form: 1 becomes "1", an
                // unquoted yes becomes "True", and a big integer keeps its exact digits rather
                // than those of the nearest double.
                if (key.is_string())
                    k = key.get<std::string>();
                else if (!key_big.empty())
                    k = key_big;
                else if (key.is_null())
                    k = "null";
                else if (key.is_primitive())
                    k = scalar_text(key);
                else
                    fail_at(kv.first, "a mapping key must be a scalar");
                // Compared after the conversion to text, so 1 and "1" in the same mapping clash,
                // as do yes and true. Without the test the later value would silently replace the
                // earlier one.
                if (obj.contains(k)) fail_at(kv.first, "duplicate key '" + k + "'");
                std::string at = child(ptr, k);
                // Remembers how a key that was no text must be written. Without the note the key 1
                // would be written back as "1" in quotes and change its kind; with it, a key read
                // from yes is written as true.
                if (notes && !key.is_string())
                    notes->keys[at] = key_big.empty() ? scalar_yaml(key) : key_big;
                obj[k] = convert(kv.second, depth + 1, at, notes);
            }
            return obj;
        }
    }
    return nullptr;
}

// --- writing ---

// Decodes the UTF-8 sequence at s[i] (valid by the reader's check).
std::uint32_t code_point(const std::string& s, std::size_t& i) {
    // Moves i past the sequence, so callers loop without stepping i themselves. The s.size() test
    // keeps a sequence cut short from reading beyond the text.
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    return cp;
}

// Characters written as escapes: controls, DEL, the C1 controls (U+0085, a
// line break to YAML 1.1 readers, among them), the line and paragraph
// separators, the byte order mark and the two non-characters.
bool escaped(std::uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Whether a text may be written plain and read back as the same text by
// YAML 1.1 and 1.2 readers alike. Every implicit kind other than text (in
// either version: numbers, dates, .inf, ~, "=", "<<") begins with a digit, a
// sign, a point or a symbol, so plain texts begin with a letter, "_" or "/"
// and are no word that some version reads as a boolean or null.
bool plain_safe(const std::string& s) {
    if (s.empty()) return false;
    unsigned char f = static_cast<unsigned char>(s.front());
    // Bytes from 0x80 up begin a character outside ASCII, so a text starting with an accented
    // letter can stay unquoted.
    bool letter =
        (f >= 'A' && f <= 'Z') || (f >= 'a' && f <= 'z') || f == '_' || f == '/' || f >= 0x80;
    if (!letter) return false;
    // The longest word in the list is "false" with five letters, so longer texts need no lookup.
    if (s.size() <= 5) {
        std::string lower;
        for (char c : s)
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        static const std::set<std::string> words = {"y",  "n",   "yes",   "no",  "true",
                                                    "on", "off", "false", "null"};
        if (words.count(lower)) return false;
    }
    // A reader would drop a trailing space and take a trailing colon for the end of a key. In the
    // next test, ": " would start a value and " #" a comment.
    if (s.back() == ' ' || s.back() == ':') return false;
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
    for (std::size_t i = 0; i < s.size();)
        if (escaped(code_point(s, i))) return false;
    return true;
}

std::string quote(const std::string& s) {
    // Double quotes are the YAML style that has escapes, which control characters need. Characters
    // that need none are copied byte for byte.
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        std::uint32_t cp = code_point(s, i);
        // A continue inside this switch goes on to the next character of the for loop, so these
        // five characters never reach the general escape below.
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (escaped(cp)) {
            char b[12];
            if (cp <= 0xFF)
                std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned>(cp));
            else
                std::snprintf(b, sizeof b, "\\u%04X", static_cast<unsigned>(cp));
            out += b;
        } else {
            out.append(s, start, i - start);
        }
    }
    return out + "\"";
}

std::string text_yaml(const std::string& s) { return plain_safe(s) ? s : quote(s); }

// The YAML spelling of one scalar, which resolve_plain reads back as the same kind; scalar_text is
// the display form and differs (None, True). An array or object must not come here, as the last
// line asks for a string.
std::string scalar_yaml(const Doc& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return ".nan";
        if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
        std::string t = decimal_text(d);
        // YAML 1.1 floats need a point: 1e-05 is written 1.0e-05.
        auto e = t.find('e');
        if (e != std::string::npos && t.find('.') == std::string::npos) t.insert(e, ".0");
        return t;
    }
    return text_yaml(v.get<std::string>());
}

// Walks a Doc and appends block-style YAML to out, two spaces per level. The ptr arguments follow
// the same path as in convert, so the notes taken at reading are found again. notes is borrowed,
// may be null, and must outlive the emitter.
struct Emitter {
    const Notes* notes;
    std::string out;

    // Only floats are looked up, because an integer that fitted 64 bits was never noted.
    // 18446744073709551616, held as a double, is thus written with its own digits instead of a
    // rounded form.
    std::string value(const Doc& v, const std::string& ptr) const {
        if (notes && v.is_number_float()) {
            auto it = notes->big_ints.find(ptr);
            // Only while the value is still the one read: an edit replaces it.
            if (it != notes->big_ints.end() &&
                std::strtod(it->second.c_str(), nullptr) == v.get<double>())
                return it->second;
        }
        return scalar_yaml(v);
    }

    // A noted key is already YAML text and goes out as it is; text_yaml would put quotes around it
    // and make it a string.
    std::string key(const std::string& k, const std::string& ptr) const {
        if (notes) {
            auto it = notes->keys.find(ptr);
            if (it != notes->keys.end()) return it->second;
        }
        return text_yaml(k);
    }

    // Expects out to end just after the ":" or "-" and leaves it at the start of a new line.
    void block_value(const Doc& v, int indent, const std::string& ptr) {
        // After "key:" or "-": scalars and empty containers inline, others below.
        if ((v.is_object() || v.is_array()) && !v.empty()) {
            // An empty container cannot take this path: node would write nothing below the key,
            // and the value would read back as null.
            out += "\n";
            node(v, indent, ptr);
        } else if (v.is_object()) {
            out += " {}\n";
        } else if (v.is_array()) {
            out += " []\n";
        } else {
            out += " " + value(v, ptr) + "\n";
        }
    }

    void node(const Doc& v, int indent, const std::string& ptr) {
        std::string pad(static_cast<std::size_t>(indent), ' ');
        if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                std::string at = child(ptr, it.key());
                std::string kt = key(it.key(), at);
                // Implicit keys are limited to 1024 characters: longer ones are
                // written in the explicit form.
                if (kt.size() > 1000)
                    out += pad + "? " + kt + "\n" + pad + ":";
                else
                    out += pad + kt + ":";
                block_value(it.value(), indent + 2, at);
            }
        } else if (v.is_array()) {
            std::size_t index = 0;
            for (const auto& item : v) {
                std::string at = child(ptr, std::to_string(index++));
                // The sub-emitter writes the mapping at indent + 2, then its first indent + 2
                // spaces are cut and replaced by the pad and "- ", which have the same width. At
                // indent 2, four spaces give way to "  - ", and the later keys stay aligned with
                // the first.
                if (item.is_object() && !item.empty()) {
                    // "- key: value" with the rest of the mapping aligned under it.
                    Emitter sub{notes, {}};
                    sub.node(item, indent + 2, at);
                    out += pad + "- " + sub.out.substr(static_cast<std::size_t>(indent) + 2);
                } else {
                    out += pad + "-";
                    block_value(item, indent + 2, at);
                }
            }
        } else {
            // Reached when the whole document is a single scalar; block_value and the list branch
            // pass in non-empty containers only.
            out += pad + value(v, ptr) + "\n";
        }
    }
};

// --- the file ---

std::uint64_t fnv1a(std::string_view bytes) {
    // The 64-bit FNV-1a hash with its standard offset and prime. It tells two contents of the same
    // size apart; it is no protection against deliberate collisions.
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Size and hash describe the bytes the caller holds, while the time comes from the file on disk.
// When the time cannot be had, the field keeps its default and the stamp is still usable.
FileStamp stamp_of(const fs::path& target, std::string_view bytes) {
    FileStamp s;
    s.exists = true;
    s.size = bytes.size();
    s.hash = fnv1a(bytes);
    std::error_code ec;
    auto t = fs::last_write_time(target, ec);
    if (!ec)
        s.mtime_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return s;
}

// The file as it is now; nullopt when it cannot be read.
std::optional<FileStamp> current_stamp(const fs::path& target) {
    // A missing file gives a default stamp, so "was absent, is absent" compares equal and a file
    // created since then does not. When the state cannot be told the result is nullopt, which
    // changed_outside treats as a change.
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        if (ec) return std::nullopt;
        return FileStamp{};
    }
    std::ifstream f(target, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return stamp_of(target, ss.str());
}

// "config.yaml" and "./config.yaml" share one record because the path is made absolute and
// normalised as text. Links are not followed, and a relative path depends on the working directory
// at the time of the call.
std::string record_key(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(platform::path_from_utf8(path), ec);
    return ec ? path : abs.lexically_normal().string();
}

// Temporary files of write-back: ".<name>.tmp-" and six letters or digits
// (the form without "-" is the one earlier versions left). Names compared in
// the system's own form (wide on Windows), never converted.
fs::path temp_prefix(const fs::path& file) {
    fs::path p = ".";
    p += file.filename();
    p += ".tmp";
    return p;
}

// For config.yaml it accepts .config.yaml.tmp-aB3xY9 and .config.yaml.tmpaB3xY9 but not
// .config.yaml.tmp-old. Matches get deleted, so the test must stay as strict as the names
// random_suffix makes.
bool own_temp(const fs::path& entry, const fs::path& file) {
    const auto name = entry.native();
    const auto prefix = temp_prefix(file).native();
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size()) return false;
    auto rest = name.substr(prefix.size());
    if (!rest.empty() && rest[0] == '-') rest.erase(0, 1);
    if (rest.size() != 6) return false;
    for (auto c : rest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// Clears what an interrupted write left beside the file. A name does not tell a leftover from a
// temporary file still being written, so this must not run during a write_file on the same file.
void remove_stale_temps(const fs::path& file) {
    // A bare file name has an empty parent, which directory_iterator would refuse, hence ".".
    fs::path dir = file.parent_path();
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status does not follow links, so a link that happens to bear such a name is left
        // alone.
        if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
        if (own_temp(it->path().filename(), file)) fs::remove(it->path(), sec);
    }
}

// Six characters out of 62 (26 + 26 + 10), the form own_temp recognises. The generator is shared,
// so the mutex covers its use; the clock is mixed into the seed in case random_device repeats
// itself.
std::string random_suffix() {
    static std::mutex m;
    static std::mt19937_64 gen{
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::lock_guard lk(m);
    std::string s;
    for (int i = 0; i < 6; ++i) s.push_back(alphabet[gen() % 62]);
    return s;
}

// Must be called right after the failing call, before anything else can overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Writes bytes into a new temporary file beside file, synced to disk, with
// the given permissions (POSIX). Its path, or the error text.
std::optional<std::string> write_temp(const fs::path& file, const std::string& bytes, int mode,
                                      fs::path& tmp) {
    // Only a name already taken leads to another attempt; any other failure to create the file
    // ends the function. A nullopt result means success, with the path left in tmp.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path name = temp_prefix(file);
        name += "-" + random_suffix();
        // The temporary file sits in the directory of the file it will replace, so that the later
        // rename stays within one file system.
        tmp = file.parent_path() / name;
#ifdef _WIN32
        int fd = ::_wopen(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
#else
        // O_EXCL refuses an existing name, so no other file or planted link is opened. The file
        // starts as 0600 and gets its real permissions through fchmod, which the umask does not
        // affect.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno_text();
        }
        std::optional<std::string> err;
#ifndef _WIN32
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno_text();
#else
        (void)mode;
#endif
        // A write may take fewer bytes than asked, so off records how far it got. An interrupted
        // call is repeated from the same place.
        std::size_t off = 0;
        while (!err && off < bytes.size()) {
#ifdef _WIN32
            int n =
                ::_write(fd, bytes.data() + off,
                         static_cast<unsigned>(std::min<std::size_t>(bytes.size() - off, 1 << 20)));
#else
            ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
#endif
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno_text();
            } else {
                off += static_cast<std::size_t>(n);
            }
        }
#ifdef _WIN32
        if (!err && ::_commit(fd) != 0) err = errno_text();
        if (::_close(fd) != 0 && !err) err = errno_text();
#else
        // The data must reach the disk before the rename, or a power cut could leave the final
        // name on an incomplete file. Close is checked too, as some file systems report a write
        // error only there; the first error is the one kept.
        if (!err && ::fsync(fd) != 0) err = errno_text();
        if (::close(fd) != 0 && !err) err = errno_text();
#endif
        if (err) {
            std::error_code ec;
            fs::remove(tmp, ec);
        }
        return err;
    }
    return std::string("no free name for a temporary file");
}

// dest gets bytes whole or keeps what it had: a synced temporary file
// renamed over it.
std::optional<std::string> replace_with(const fs::path& file, const fs::path& dest,
                                        const std::string& bytes, int mode) {
    // The temporary file is named after file even when dest is the .bak copy, so
    // remove_stale_temps finds the leftovers of both kinds of write.
    fs::path tmp;
    if (auto err = write_temp(file, bytes, mode, tmp)) return err;
    if (auto err = platform::replace_file(tmp, dest)) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return err;
    }
    return std::nullopt;
}

}  // namespace

// Returns a copy, so the caller can read it after the lock is gone while another thread updates
// the record.
std::optional<FileRecords::Record> FileRecords::find(const std::string& path) const {
    const std::string key = record_key(path);
    std::lock_guard lk(m_);
    auto it = records_.find(key);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

// Creates an empty record if the path has none. change runs with m_ held, so it should do no more
// than edit the record.
void FileRecords::update(const std::string& path, const std::function<void(Record&)>& change) {
    const std::string key = record_key(path);
    std::lock_guard lk(m_);
    change(records_[key]);
}

std::string resolve_path(FileRecords& records, const std::vector<std::string>& args,
                         const char* env_config, const fs::path& backend_dir) {
    // Candidates in falling priority: the value after the first --config or -c, the environment's
    // path, config.yaml in the working directory, then the one in backend_dir. An option with
    // nothing after it adds no candidate.
    std::vector<std::string> candidates;
    std::size_t named = 0;  // the first candidates, those given by the operator
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" || args[i] == "-c") {
            if (i + 1 < args.size()) candidates.push_back(args[i + 1]);
            break;
        }
    }
    if (env_config && *env_config) candidates.push_back(env_config);
    named = candidates.size();
    candidates.push_back("config.yaml");
    if (!backend_dir.empty()) candidates.push_back((backend_dir / "config.yaml").string());
    // A file saved as "<name>.txt" (an editor's completion, hidden by the
    // file manager) is the operator's file under another name: read_file
    // then says so rather than run on another file or on the defaults. The
    // twin of a named path comes before the later candidates; that of a
    // default place only when nothing exists.
    std::string chosen;
    for (std::size_t i = 0; i < candidates.size() && chosen.empty(); ++i) {
        std::error_code ec;
        if ((fs::exists(platform::path_from_utf8(candidates[i]), ec) && !ec) ||
            (i < named && txt_twin(candidates[i])))
            chosen = candidates[i];
    }
    // Named paths that were not found, kept only when nothing at all was found and config.yaml is
    // chosen by default. accept_read uses them to block writing, so that a mistyped path does not
    // end in a new file elsewhere.
    std::vector<std::string> meant;
    for (std::size_t i = named; i < candidates.size() && chosen.empty(); ++i)
        if (txt_twin(candidates[i])) chosen = candidates[i];
    if (chosen.empty()) {
        chosen = "config.yaml";
        for (std::size_t i = 0; i < named; ++i)
            if (record_key(candidates[i]) != record_key(chosen) &&
                std::find(meant.begin(), meant.end(), candidates[i]) == meant.end())
                meant.push_back(candidates[i]);
    }
    // Stored even when empty, so an earlier call's list for the same file does not linger.
    records.update(chosen, [&](FileRecords::Record& rec) { rec.meant = std::move(meant); });
    return chosen;
}

Doc parse_yaml(std::string_view text, Notes* notes) {
    if (!utf8_valid(text)) {
        // A file saved in a legacy code page (É as the single byte C9).
        auto [line, column] = place_of(text, first_invalid_utf8(text));
        throw ParseError("the file is not valid UTF-8 text (line " + std::to_string(line) +
                             ", column " + std::to_string(column) + ")",
                         line, column);
    }
    // Comes after the UTF-8 test, which printable_yaml relies on for its unchecked reads.
    if (!printable_yaml(text)) throw ParseError("the file holds control characters", {}, {});
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) throw ParseError(e.what(), std::nullopt, std::nullopt);
        throw ParseError(e.what(), e.mark.line + 1, e.mark.column + 1);
    }
    // Collected apart and handed over once convert has succeeded: when it throws, the caller's
    // notes are as they were.
    Notes found;
    Doc d = convert(root, 0, "", &found);
    if (notes) *notes = std::move(found);
    // An empty file, or one with comments only, counts as an empty mapping, so the lookups below
    // find no key instead of a wrong shape.
    if (d.is_null()) return Doc::object();
    return d;
}

// Reads without touching the records, so a caller can look at the result first and call
// accept_read only if it keeps it.
ReadResult reread_file(const std::string& path) {
    ReadResult r;
    fs::path target = platform::link_target(platform::path_from_utf8(path));
    remove_stale_temps(target);
    if (target != platform::path_from_utf8(path))
        remove_stale_temps(platform::path_from_utf8(path));

    Notes notes;
    bool missing = false;
    std::error_code ec;
    if (fs::is_directory(platform::path_from_utf8(path), ec)) {
        r.error = "Is a directory: '" + path + "'";
    } else {
        std::ifstream f(platform::path_from_utf8(path), std::ios::binary);
        if (!f) {
            // The reason is taken from errno before fs::exists below can change it. The file
            // counts as missing only when its absence is certain: one that may not be read, or
            // whose state is unknown, stays an error.
            r.error = errno_text() + ": '" + path + "'";
            std::error_code eec;
            missing = !fs::exists(target, eec) && !eec;
        } else {
            std::ostringstream ss;
            ss << f.rdbuf();
            // Stamped from the same bytes that are parsed, and before parsing, so a file with a
            // syntax error has its stamp as well.
            r.stamp = stamp_of(target, ss.str());
            try {
                r.doc = parse_yaml(ss.str(), &notes);
            } catch (const ParseError& e) {
                r.error = e.what();
                r.line = e.line;
                r.column = e.column;
                r.doc = Doc::object();
            } catch (const std::exception& e) {
                r.error = e.what();
                r.doc = Doc::object();
            }
        }
    }
    if (missing) {
        if (auto twin = txt_twin(path)) {
            // Not the defaults: the operator's settings are most likely there.
            r.error = "not found, but " +
                      platform::path_to_utf8(platform::path_from_utf8(*twin).filename()) +
                      " exists beside it: rename it " +
                      platform::path_to_utf8(platform::path_from_utf8(path).filename());
            missing = false;
        }
    }
    // A missing file has both error and missing set; accept_read needs the two to tell it from an
    // unreadable one. Its default stamp makes a file that appears later count as an outside
    // change.
    r.missing = r.error && missing;
    if (r.missing) r.stamp = FileStamp{};
    r.notes = std::move(notes);
    return r;
}

ReadResult read_file(FileRecords& records, const std::string& path) {
    ReadResult r = reread_file(path);
    accept_read(records, path, r);
    return r;
}

// Makes a read the reference for later writes. A file that exists but failed to read blocks
// writing, as the defaults would overwrite its content. A missing file blocks it only if the
// operator had named another path; otherwise the first write creates the file.
void accept_read(FileRecords& records, const std::string& path, const ReadResult& r) {
    records.update(path, [&](FileRecords::Record& rec) {
        rec.notes = r.notes;
        rec.stamp = r.stamp;
        rec.blocked.reset();
        if (r.error && !r.missing) {
            rec.blocked = "the configuration file " + path + " could not be read at start-up (" +
                          *r.error + "); it is left as it is: correct it and restart the program";
        } else if (r.error && !rec.meant.empty()) {
            rec.blocked = "the configuration file " + rec.meant.front() +
                          " could not be read at start-up (it does not exist); nothing is written "
                          "to " +
                          path + ": create or name the right file and restart the program";
        }
    });
}

// Gives "config.yaml.txt" for "config.yaml", provided that the path itself does not exist and the
// twin is a regular file. If existence cannot be checked, there is no twin.
std::optional<std::string> txt_twin(const std::string& path) {
    std::error_code ec;
    if (fs::exists(platform::path_from_utf8(path), ec) || ec) return std::nullopt;
    const std::string twin = path + ".txt";
    if (fs::is_regular_file(platform::path_from_utf8(twin), ec) && !ec) return twin;
    return std::nullopt;
}

// Without a recorded stamp there is nothing to compare with, so no change is reported. Each call
// reads the whole file again, following a link to its target as the read did.
std::optional<std::string> changed_outside(const FileRecords& records, const std::string& path) {
    const auto rec = records.find(path);
    if (!rec || !rec->stamp) return std::nullopt;
    if (current_stamp(platform::link_target(platform::path_from_utf8(path))) == rec->stamp)
        return std::nullopt;
    return "le fichier de configuration " + path +
           " a été modifié en dehors du programme depuis sa dernière lecture : rien n'y est "
           "écrit. Relisez le fichier (« Relire le fichier »), puis refaites la modification";
}

std::optional<std::string> edit_blocked_reason(const FileRecords& records,
                                               const std::string& path) {
    const auto rec = records.find(path);
    if (!rec) return std::nullopt;
    return rec->blocked;
}

std::string emit_yaml(const Doc& doc, const Notes* notes) {
    // The emitter writes nothing for an empty container, and empty text reads back as a mapping,
    // so an empty list would change its kind without these two lines.
    if (doc.is_object() && doc.empty()) return "{}\n";
    if (doc.is_array() && doc.empty()) return "[]\n";
    Emitter e{notes, {}};
    e.node(doc, 0, "");
    return e.out;
}

// Returns nullopt on success, otherwise the reason. The checks run before the first byte is
// written: block, outside change, directory, write permission. The .bak copy comes next and the
// new text last, so a failure at any step leaves the current file as it was.
std::optional<std::string> write_file(FileRecords& records, const std::string& path,
                                      const Doc& doc) {
    Notes notes;
    if (const auto rec = records.find(path)) {
        if (rec->blocked) return rec->blocked;
        notes = rec->notes;
    }
    if (auto changed = changed_outside(records, path)) return changed;
    const std::string text = emit_yaml(doc, &notes);
    auto failed = [&](const std::string& why) { return why + ": '" + path + "'"; };

    // Through a link to its target: the link stays a link.
    const fs::path target = platform::link_target(platform::path_from_utf8(path));
    std::error_code ec;
    if (fs::is_directory(target, ec)) return "Is a directory: '" + path + "'";
    // Used for a new file; an existing one passes its own permissions on to both the new file and
    // the copy.
    int mode = 0644;
    if (fs::exists(target, ec)) {
        // The file's own permissions still count: what may not be written in
        // place is not replaced either.
#ifndef _WIN32
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
        // Opened for writing without truncation, then closed: a pure permission test. Renaming
        // over a file needs rights on the directory only, so a read-only file would otherwise be
        // replaced.
        int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return failed(errno_text());
        ::close(fd);
#else
        {
            std::ofstream probe(target, std::ios::binary | std::ios::app);
            if (!probe) return failed("Permission denied");
        }
#endif
        // The previous file is kept whole beside it before anything replaces it.
        std::ifstream old(target, std::ios::binary);
        // Copying an empty file sets the fail bit on bytes, not on old. That is why old alone is
        // checked: an empty previous file is no error.
        std::ostringstream bytes;
        if (old) bytes << old.rdbuf();
        if (!old || old.bad()) return failed("cannot read the previous file to keep it");
        fs::path bak = target;
        bak += ".bak";
        if (auto err = replace_with(target, bak, bytes.str(), mode))
            return failed("cannot keep the previous file as a .bak copy (" + *err + ")");
    }
    if (auto err = replace_with(target, target, text, mode)) return failed(*err);
    // Recorded so that the program's own write does not look like an outside change next time. The
    // notes stay as they were read, ready for the next write.
    const FileStamp written = stamp_of(target, text);
    records.update(path, [&](FileRecords::Record& rec) { rec.stamp = written; });
    return std::nullopt;
}

// A key with no value (null) is treated like an absent one. The pointer leads into parent and
// holds only while parent lives and is not changed.
const Doc* get_value(const Doc& parent, std::string_view key) {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(std::string(key));
    if (it == parent.end() || it->is_null()) return nullptr;
    return &*it;
}

// nullptr means absent or null, which callers answer with a default; a wrong shape throws, so that
// "serial: 5" is not mistaken for no serial settings.
const Doc* get_map(const Doc& parent, std::string_view key) {
    if (!parent.is_object())
        throw ShapeError("expected a mapping holding '" + std::string(key) + "'");
    const Doc* v = get_value(parent, key);
    if (v && !v->is_object()) throw ShapeError("'" + std::string(key) + "' is not a mapping");
    return v;
}

const Doc* get_list(const Doc& parent, std::string_view key) {
    if (!parent.is_object())
        throw ShapeError("expected a mapping holding '" + std::string(key) + "'");
    const Doc* v = get_value(parent, key);
    if (v && !v->is_array()) throw ShapeError("'" + std::string(key) + "' is not a list");
    return v;
}

// Accepts numbers and decimal text, so " 12.5 " in quotes gives 12.5. "0x10" stops at the x and
// gives nullopt, and so does a boolean.
std::optional<double> number_value(const Doc* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (!v->is_string()) return std::nullopt;
    const std::string& s = v->get_ref<const std::string&>();
    constexpr const char* kBlanks = " \t\r\n\f\v";
    auto b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return std::nullopt;
    auto e = s.find_last_not_of(kBlanks) + 1;
    const char* first = s.data() + b;
    const char* last = s.data() + e;
    // from_chars takes no leading plus sign, so it is skipped by hand.
    if (*first == '+') ++first;
    double d = 0;
    // from_chars in its general form reads decimal text only: no hex floats.
    auto r = std::from_chars(first, last, d);
    // Well-formed but too large or too small for a double, such as 1e999: NaN says "a number, but
    // unusable", and the isfinite tests of the callers turn it away.
    if (r.ec == std::errc::result_out_of_range && r.ptr == last)
        return std::numeric_limits<double>::quiet_NaN();
    if (r.ec != std::errc{} || r.ptr != last) return std::nullopt;
    return d;
}

namespace {

// Quotes show the reader of a message that the value was a text: '5' against 5.
std::string shown(const Doc& v) {
    return v.is_string() ? "'" + v.get<std::string>() + "'" : scalar_text(v);
}

}  // namespace

// An absent value and a refused one both give nullopt; refused is filled only for the second,
// which is how callers tell them apart. The upper bound is always included, the lower one only if
// min_inclusive is set.
std::optional<double> number_in_range(const NumberKey& k, const Doc* v, std::string* refused) {
    if (!v) return std::nullopt;
    std::optional<double> d = number_value(v);
    bool ok = d && std::isfinite(*d) && (k.min_inclusive ? *d >= k.min : *d > k.min) && *d <= k.max;
    if (ok) return d;
    if (refused)
        *refused = std::string(k.key) + "=" + shown(*v) + " refusé : " + k.range + " attendu";
    return std::nullopt;
}

std::optional<double> usable_period(const Doc* v, std::string* refused) {
    // Called without refused on purpose: a value such as "abc" gives nullopt and leaves the
    // caller's text untouched. Only a finite period above kMaxPeriodS sets it below.
    std::optional<double> d = number_in_range(kPeriodKey, v);
    if (!d && refused) {
        // Only this refusal was ever announced; the others fall back silently.
        std::optional<double> n = number_value(v);
        if (n && std::isfinite(*n) && *n > kMaxPeriodS)
            *refused = "period_s=" + decimal_text(*n) +
                       " refused: longer than 1e9 s, beyond what the monotonic clock can schedule";
    }
    return d;
}

// A missing value gives the fallback quietly, a refused one gives the fallback with a warning. A
// logging entry that is not a mapping throws from get_map instead.
double logging_number(const Doc& doc, const NumberKey& k, std::string* warning) {
    const Doc* logging = get_map(doc, "logging");
    const Doc* v = logging ? get_value(*logging, k.key) : nullptr;
    std::string why;
    std::optional<double> d = number_in_range(k, v, &why);
    if (d) return *d;
    if (warning && v) *warning = "logging." + why;
    return k.fallback;
}

// "real" stands for a missing, null or empty mode. Other kinds go through scalar_text, so an
// unquoted off, a boolean in YAML 1.1, gives "False".
std::string runtime_mode(const Doc& doc) {
    const Doc* m = get_value(doc, "mode");
    std::string t = m ? scalar_text(*m) : "";
    return t.empty() ? "real" : t;
}

// The key alone decides, even with a null value: resolve_profile then returns an empty profile and
// does not look at the top-level sampling and serial.
bool has_profiles(const Doc& doc) { return doc.is_object() && doc.contains("profiles"); }

// Gives both file layouts the same shape. With profiles, the entry for mode is returned, or an
// empty mapping if there is none; without, sampling and serial are gathered from the top level.
// The result is a copy, so editing it does not change doc.
Doc resolve_profile(const Doc& doc, const std::string& mode) {
    if (!doc.is_object()) throw ShapeError("the document is not a mapping");
    if (has_profiles(doc)) {
        const Doc* profiles = get_map(doc, "profiles");
        if (!profiles) return Doc::object();
        const Doc* p = get_value(*profiles, mode);
        if (!p) return Doc::object();
        if (!p->is_object()) throw ShapeError("profile '" + mode + "' is not a mapping");
        return *p;
    }
    Doc p = Doc::object();
    const Doc* sampling = get_map(doc, "sampling");
    const Doc* serial = get_map(doc, "serial");
    p["sampling"] = sampling ? *sampling : Doc::object();
    p["serial"] = serial ? *serial : Doc::object();
    return p;
}

// The profile's mode wins over the top-level one. contains is used rather than get_value, so a
// mode key without a value in the profile still hides the top-level mode. The pointer leads into
// one of the arguments.
const Doc* applied_serial_mode(const Doc& doc, const Doc* profile_serial) {
    if (profile_serial && profile_serial->contains("mode")) return &profile_serial->at("mode");
    const Doc* top = get_map(doc, "serial");
    if (top && top->contains("mode")) return &top->at("mode");
    return nullptr;
}

std::string configured_serial_mode(const Doc& doc, const Doc& profile) {
    const Doc* mode = applied_serial_mode(doc, get_map(profile, "serial"));
    return mode ? scalar_text(*mode) : "raw_tcp";
}

namespace {

const Doc* logging_directory_value(const Doc& doc) {
    const Doc* logging = get_map(doc, "logging");
    return logging ? get_value(*logging, "directory") : nullptr;
}

}  // namespace

// Throws ShapeError when logging is not a mapping; logging_directory_or_default takes the default
// in that case and also for a list or mapping given as directory.
std::string logging_directory(const Doc& doc) {
    const Doc* dir = logging_directory_value(doc);
    return dir ? scalar_text(*dir) : kDefaultLoggingDirectory;
}

std::string logging_directory_or_default(const Doc& doc) {
    return readable_logging_directory(doc).value_or(kDefaultLoggingDirectory);
}

const Doc* sensor_list(const Doc& profile) {
    const Doc* serial = get_map(profile, "serial");
    return serial ? get_list(*serial, "sensors") : nullptr;
}

// The variant that never reports a wrong shape: absent, null, structured or misplaced values all
// give nullopt, and the caller chooses what that means.
std::optional<std::string> readable_logging_directory(const Doc& doc) {
    try {
        const Doc* dir = logging_directory_value(doc);
        if (!dir || dir->is_structured()) return std::nullopt;
        return scalar_text(*dir);
    } catch (const ShapeError&) {
        return std::nullopt;
    }
}

// Absent means false without a message. An unquoted yes or on is already a boolean after parsing,
// but "true" in quotes is a text: it is refused and counts as false.
bool trace_readings(const Doc& doc, std::string* refused) {
    const Doc* logging = doc.is_object() ? get_map(doc, "logging") : nullptr;
    const Doc* v = logging ? get_value(*logging, "trace_readings") : nullptr;
    if (!v || v->is_boolean()) return v && v->get<bool>();
    if (refused) *refused = "logging.trace_readings=" + scalar_text(*v) + " is not true or false";
    return false;
}

// Usable names are returned even when others are refused; the refused ones are listed together in
// one message. A wrong shape is reported the same way instead of being thrown, and leaves the list
// empty.
std::vector<std::string> allowed_hosts(const Doc& doc, std::string* refused) {
    std::vector<std::string> names;
    std::vector<std::string> bad;
    try {
        const Doc* http = doc.is_object() ? get_map(doc, "http") : nullptr;
        const Doc* list = http ? get_list(*http, "allowed_hosts") : nullptr;
        // Mixing *list with a temporary makes the conditional yield a copy, which the range-for
        // keeps alive until the loop ends.
        for (const Doc& e : list ? *list : Doc::array()) {
            std::string name = e.is_string() ? e.get<std::string>() : "";
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // "Lab-PC.Local." becomes "lab-pc.local": case and one final dot make no difference to
            // a host name. A port is not part of one, so "lab:8000" is refused for its colon.
            if (!name.empty() && name.back() == '.') name.pop_back();
            bool ok = !name.empty();
            for (char c : name)
                ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_');
            if (ok)
                names.push_back(std::move(name));
            else
                bad.push_back(e.is_string() ? "'" + e.get<std::string>() + "'" : scalar_text(e));
        }
    } catch (const ShapeError& e) {
        bad.push_back(e.what());
    }
    if (refused && !bad.empty())
        *refused = "http.allowed_hosts: not a host name: " + list_text(bad);
    return names;
}

// An entry without a name gives null instead of being skipped, so position i in the result is
// entry i of the list.
std::vector<Doc> entry_names(const Doc& sensors) {
    std::vector<Doc> names;
    for (const auto& e : sensors) {
        if (!e.is_object()) throw ShapeError("a sensor entry is not a mapping");
        names.push_back(e.contains("name") ? e["name"] : Doc(nullptr));
    }
    return names;
}

// Text names are quoted and others are not, so the name "5" shows as '5' and the number as 5; a
// missing name shows as None.
std::string names_text(const std::vector<Doc>& names) {
    std::vector<std::string> items;
    items.reserve(names.size());
    for (const auto& n : names) {
        if (!n.is_string()) {
            items.push_back(scalar_text(n));
            continue;
        }
        // Appended: GCC 12 warns falsely (stringop-overflow) on "'" + text.
        std::string& quoted = items.emplace_back("'");
        quoted += n.get_ref<const std::string&>();
        quoted += '\'';
    }
    return list_text(items);
}

// Used for messages and settings, and also by convert to turn boolean and number keys into text.
// Changing a spelling here, such as "True", therefore changes the keys that lookups in a loaded
// Doc must use.
std::string scalar_text(const Doc& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return decimal_text(v.get<double>());
    return v.dump();
}

}  // namespace k418::config
