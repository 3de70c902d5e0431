#include "ground/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace k418 {

std::string dump_json(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace k418
#include "text/text.hpp"

namespace k418::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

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
    // The standard library's shortest digits in the tree's layout: the
    // tree's own conversion is slower, and now and then a digit longer.
    char buf[32];
    char* end = put_shortest(buf, d, 14);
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
