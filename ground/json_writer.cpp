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

// The decimal digits of n (at most 17) written ending at end; returns their start.
char* put_digits_before(char* end, std::uint64_t n) {
    while (n >= 100) {
        end -= 2;
        std::memcpy(end, kPairs + 2 * (n % 100), 2);
        n /= 100;
    }
    if (n >= 10) {
        end -= 2;
        std::memcpy(end, kPairs + 2 * n, 2);
    } else {
        *--end = static_cast<char>('0' + n);
    }
    return end;
}

}  // namespace

char* put_number(char* p, double v) {
    if (v == 0.0) return put_shortest(p, v, 14);
    if (std::signbit(v)) *p++ = '-';
    const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
    char digits[24];
    char* const dend = digits + sizeof digits;
    const char* d = put_digits_before(dend, dec.significand);
    const int k = static_cast<int>(dend - d);  // digit count
    const int ex = dec.exponent + k - 1;       // of the first digit
    if (ex > 14 || ex < -4) {                  // d[.ddd]e±XX[X]
        *p++ = d[0];
        if (k > 1) {
            *p++ = '.';
            std::memcpy(p, d + 1, static_cast<std::size_t>(k - 1));
            p += k - 1;
        }
        *p++ = 'e';
        *p++ = ex < 0 ? '-' : '+';
        const int a = ex < 0 ? -ex : ex;
        if (a >= 100) *p++ = static_cast<char>('0' + a / 100);
        std::memcpy(p, kPairs + 2 * (a % 100), 2);
        return p + 2;
    }
    const int n = ex + 1;  // digits before the decimal point
    if (n <= 0) {          // 0.[000]digits
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<std::size_t>(-n));
        p += -n;
        std::memcpy(p, d, static_cast<std::size_t>(k));
        return p + k;
    }
    if (k <= n) {  // digits[000].0
        std::memcpy(p, d, static_cast<std::size_t>(k));
        std::memset(p + k, '0', static_cast<std::size_t>(n - k));
        p += n;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    std::memcpy(p, d, static_cast<std::size_t>(n));  // dig.its
    p[n] = '.';
    std::memcpy(p + n + 1, d + n, static_cast<std::size_t>(k - n));
    return p + k + 1;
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

Writer& Writer::close(char c) {
    out_.push_back(c);
    need_comma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view k) {
    separate();
    out_.push_back('"');
    append_escaped(out_, k);
    out_.append("\":");
    need_comma_ = false;
    return *this;
}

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
    char* end = put_number(buf, d);
    text(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    return *this;
}

Writer& Writer::value(long long v) {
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
            return value(static_cast<unsigned long long>(j.get<std::uint64_t>()));
        case T::number_float:
            return value(j.get<double>());
        case T::string:
            return value(std::string_view(j.get_ref<const std::string&>()));
        case T::object:
            begin_object();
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
