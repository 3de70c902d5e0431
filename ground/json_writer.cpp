#include "ground/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace k418 {

std::string dump_json(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace k418
#include <fmt/format.h>

#include <cstring>

#include "text/text.hpp"

namespace k418::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Eight digits of v < 10^8 at p, in two independent halves.
void put_eight(char* p, std::uint32_t v) {
    const std::uint32_t hi = v / 10000, lo = v % 10000;
    std::memcpy(p, kPairs + 2 * (hi / 100), 2);
    std::memcpy(p + 2, kPairs + 2 * (hi % 100), 2);
    std::memcpy(p + 4, kPairs + 2 * (lo / 100), 2);
    std::memcpy(p + 6, kPairs + 2 * (lo % 100), 2);
}

// The decimal digits of n written ending at end; returns their start. Eight
// at a time: a chain of 64-bit divisions by 100 would cost more than the
// digits' search itself.
char* put_digits_before(char* end, std::uint64_t n) {
    while (n >= 100000000) {
        end -= 8;
        put_eight(end, static_cast<std::uint32_t>(n % 100000000));
        n /= 100000000;
    }
    auto m = static_cast<std::uint32_t>(n);
    while (m >= 100) {
        end -= 2;
        std::memcpy(end, kPairs + 2 * (m % 100), 2);
        m /= 100;
    }
    if (m >= 10) {
        end -= 2;
        std::memcpy(end, kPairs + 2 * m, 2);
    } else {
        *--end = static_cast<char>('0' + m);
    }
    return end;
}

}  // namespace

char* put_number(char* p, double v) {
    if (v == 0.0) return put_shortest(p, v, 14);
    // Built in place with copies of a fixed size (no call per piece), into
    // the room of 32 bytes the caller gives.
    char digits[40];
    char* const dend = digits + 20;
    std::memset(dend, '0', 20);  // the zeros of digits[000].0
    const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
    const char* d = put_digits_before(dend, dec.significand);
    const int k = static_cast<int>(dend - d);  // digit count
    const int ex = dec.exponent + k - 1;       // of the first digit
    char* q = p;
    if (std::signbit(v)) *q++ = '-';
    if (ex > 14 || ex < -4) {  // d[.ddd]e±XX[X]
        q[0] = d[0];
        q[1] = '.';
        std::memcpy(q + 2, d + 1, 16);
        q += k > 1 ? k + 1 : 1;
        *q++ = 'e';
        *q++ = ex < 0 ? '-' : '+';
        const int a = ex < 0 ? -ex : ex;
        if (a >= 100) *q++ = static_cast<char>('0' + a / 100);
        std::memcpy(q, kPairs + 2 * (a % 100), 2);
        q += 2;
    } else if (ex < 0) {  // 0.[000]digits
        std::memcpy(q, "0.000", 5);
        std::memcpy(q + 1 - ex, d, 20);
        q += 1 - ex + k;
    } else if (k <= ex + 1) {  // digits[000].0
        std::memcpy(q, d, 20);
        q += ex + 1;
        std::memcpy(q, ".0", 2);
        q += 2;
    } else {  // dig.its
        std::memcpy(q, d, 16);
        q[ex + 1] = '.';
        // At most 17 - (ex + 1) digits after the point: within 32 bytes.
        if (ex < 8)
            std::memcpy(q + ex + 2, d + ex + 1, 16);
        else
            std::memcpy(q + ex + 2, d + ex + 1, 8);
        q += k + 1;
    }
    return q;
}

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
        // A broken sequence (its maximal subpart) becomes one U+FFFD, and
        // reading resumes at the byte that broke it, as the tree's serializer does.
        auto seq = utf8_sequence(s, i);
        if (seq.valid)
            out.append(s.data() + i, seq.length);
        else
            out.append("\xEF\xBF\xBD");
        i += seq.length;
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
    // The shortest digits in the tree's layout: the tree's own conversion is
    // slower, and now and then a digit longer.
    char buf[32];
    char* end = numbers_ == Numbers::tree ? put_number(buf, d)
                                          : std::to_chars(buf, buf + sizeof buf, d).ptr;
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
