// JSON written straight into a string, byte for byte as the tree's compact
// dump (dump_json) would give it: numbers in the same layout (their digits
// the shortest that read back exactly, which the tree's misses for about
// one value in 2000, writing a 17th digit), NaN and infinities as null,
// control characters escaped, invalid UTF-8 replaced by U+FFFD. Routes
// answered per request use it instead of building a tree.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace k418 {
// The tree's compact dump: invalid UTF-8 replaced by U+FFFD.
std::string dump_json(const nlohmann::ordered_json& j);
}  // namespace k418

namespace k418::json {

// put_shortest(p, v, 14) for finite v, the same bytes at about a third of
// the cost (fmt's Dragonbox for the digits in place of the standard
// library's Ryu): the snapshot of full buffers is nearly all numbers.
// Writes at most 32 bytes at p (which needs that room); returns the end of
// the text.
char* put_number(char* p, double v);

class Writer {
  public:
    // How doubles are written: as the tree writes them ("25.0", "1e-05"),
    // or as std::to_chars' shortest form ("25", "1e-05", "1e+20"), the one
    // the history's answers have always had.
    enum class Numbers { tree, shortest };
    explicit Writer(std::string& out, Numbers numbers = Numbers::tree)
        : out_(out), numbers_(numbers) {}

    Writer& begin_object() { return open('{'); }
    Writer& end_object() { return close('}'); }
    Writer& begin_array() { return open('['); }
    Writer& end_array() { return close(']'); }
    // A member's name; its value comes next.
    Writer& key(std::string_view k);

    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(bool b);
    Writer& value(std::nullptr_t);
    Writer& value(double d);
    Writer& value(long long v);
    Writer& value(unsigned long long v);
    Writer& value(int v) { return value(static_cast<long long>(v)); }
    Writer& value(long v) { return value(static_cast<long long>(v)); }
    Writer& value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
    Writer& value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
    Writer& value(const nlohmann::ordered_json& j);
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : value(nullptr);
    }

    // Text already written by a Writer (members or a value), as the next item.
    Writer& raw(std::string_view json) {
        text(json);
        return *this;
    }

    template <class T>
    Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

  private:
    Writer& open(char c);
    Writer& close(char c);
    void separate() {
        if (need_comma_) out_.push_back(',');
    }
    void text(std::string_view s);

    std::string& out_;
    Numbers numbers_;
    bool need_comma_ = false;
};

// The text as a JSON string literal's contents (no quotes), escaped as
// dump_json escapes it.
void append_escaped(std::string& out, std::string_view s);

}  // namespace k418::json
