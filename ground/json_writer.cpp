/*
 * Appends compact JSON to a string the caller owns, either from a finished tree or piece by piece.
 * One flag, need_comma_, serves every nesting level: a value or closing bracket sets it, an
 * opening bracket or key clears it, and the next item looks at it before writing. A tree given to
 * value() is walked through these same methods. Nothing checks that brackets pair up or that a key
 * precedes each object value, so the caller must keep that order.
 */
#include "ground/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace k418 {

std::string dump_json(const nlohmann::ordered_json& j) {
    // Without the replace handler, the library's default one throws on the first invalid UTF-8
    // byte.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace k418

namespace k418::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence that starts at s[i] (Unicode
// table 3-7), 0 when it is not one. A sequence cut by a wrong byte gives 0
// with bad set to the offset of that byte, so that it is read again on its
// own, as the tree's serializer does; cut by the end of the text, bad is the
// remaining length.
std::size_t utf8_length(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t need;
    // Four lead bytes narrow this range: after E0 and F0 the low values would be overlong forms,
    // after ED the high ones are surrogates, and after F4 they pass U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 could only start overlong ASCII, and 80 to BF never start a sequence, so they fall
    // through to the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t j = 1; j <= need; ++j) {
        if (i + j >= s.size()) {
            bad = s.size() - i;
            return 0;
        }
        auto c = static_cast<unsigned char>(s[i + j]);
        bool ok = j == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        // In E2 82 41 the third byte fails at j = 2, so bad is 2: one replacement covers E2 82,
        // and 41 is read again as "A".
        if (!ok) {
            bad = j;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

// Each pass consumes at least one byte, since bad is never 0, so the loop ends for any input.
void append_escaped(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // Runs of plain characters are copied at once.
            std::size_t j = i;
            while (j < s.size()) {
                auto c = static_cast<unsigned char>(s[j]);
                if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') break;
                ++j;
            }
            if (j > i) {
                out.append(s.data() + i, j - i);
                i = j;
                continue;
            }
            // Only a quote, a backslash or a control character gets here; anything else below 0x80
            // was taken by the run above.
            switch (b) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                default: {
                    char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
                    out.append(u, 6);
                }
            }
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t n = utf8_length(s, i, bad);
        if (n) {
            out.append(s.data() + i, n);
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
}

Writer& Writer::open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
    return *this;
}

// No separate() here, so an empty or finished container never ends in a comma.
Writer& Writer::close(char c) {
    out_.push_back(c);
    need_comma_ = true;
    return *this;
}

// The comma belongs before the name; clearing the flag lets the value follow the colon directly.
Writer& Writer::key(std::string_view k) {
    separate();
    out_.push_back('"');
    append_escaped(out_, k);
    out_.append("\":");
    need_comma_ = false;
    return *this;
}

// s goes out unescaped and must be a complete, non-empty piece of JSON, because a comma is due
// after it in any case.
void Writer::text(std::string_view s) {
    separate();
    out_.append(s);
    need_comma_ = true;
}

Writer& Writer::value(std::string_view s) {
    separate();
    out_.push_back('"');
    append_escaped(out_, s);
    out_.push_back('"');
    need_comma_ = true;
    return *this;
}

Writer& Writer::value(bool b) {
    text(b ? "true" : "false");
    return *this;
}

Writer& Writer::value(std::nullptr_t) {
    text("null");
    return *this;
}

Writer& Writer::value(double d) {
    if (!std::isfinite(d)) {
        text("null");
        return *this;
    }
    // The tree's own shortest round-trip conversion, so the digits agree.
    char buf[64];
    // Whole numbers keep their fraction (1.0, not 1), and no terminator is written, so the length
    // comes from end.
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    text(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    return *this;
}

Writer& Writer::value(long long v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    return *this;
}

Writer& Writer::value(unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    return *this;
}

Writer& Writer::value(const nlohmann::ordered_json& j) {
    using T = nlohmann::ordered_json::value_t;
    switch (j.type()) {
        case T::null:
            return value(nullptr);
        case T::boolean:
            return value(j.get<bool>());
        case T::number_integer:
            return value(static_cast<long long>(j.get<std::int64_t>()));
        case T::number_unsigned:
            // Kept apart from the signed case so that values above 9223372036854775807 do not turn
            // negative.
            return value(static_cast<unsigned long long>(j.get<std::uint64_t>()));
        case T::number_float:
            return value(j.get<double>());
        case T::string:
            return value(std::string_view(j.get_ref<const std::string&>()));
        case T::object:
            begin_object();
            // The iterator form is needed for key(); a range loop would give the values alone.
            for (auto it = j.begin(); it != j.end(); ++it) {
                key(it.key());
                value(*it);
            }
            return end_object();
        case T::array:
            begin_array();
            for (const auto& e : j) value(e);
            return end_array();
        default:
            // Binary and discarded values never come from a configuration.
            text(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
            return *this;
    }
}

}  // namespace k418::json
