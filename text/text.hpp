// The text rules shared by K418Monitor and tiltbench: UTF-8 sequences, white
// space, the shortest number text and the list text of names. Standard
// library only, so that every layer (and the simulator) can link it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace k418 {

// --- UTF-8

// The UTF-8 sequence at s[i] (Unicode table 3-7: no overlong forms, no
// surrogates, nothing above U+10FFFF): how many bytes it spans and whether it
// is well formed. A broken one spans its maximal subpart (the longest prefix
// that could still have started a valid sequence), so that a reader drops or
// replaces just that and resumes at the byte that broke it.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence(std::string_view s, std::size_t i);

// The code point of the well-formed sequence of `length` bytes at s[i].
char32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t length);

// True when every sequence of s is well formed.
bool utf8_valid(std::string_view s);

// s with every broken sequence dropped (each maximal subpart, so decoding
// resumes at the byte that broke it).
std::string utf8_drop_invalid(std::string_view s);

// --- white space

// Python's str.isspace() set: ASCII \t..\r, 0x1C..0x20, and U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// Python's str.strip(): white space (ASCII and Unicode) removed from both
// ends; a broken sequence is no white space and stops the strip.
std::string_view strip_space(std::string_view s);

// --- numbers

// Longest text put_shortest writes ("-2.2250738585072014e-308").
inline constexpr std::size_t kShortestMax = 24;

// The shortest digits of finite v that read back exactly, laid out
// positionally (with at least one decimal: 10.0, 2.5, 0.0001) for decimal
// exponents -4..max_exponent, as d.ddde±XX otherwise (1e-05, 1.5e+16).
// Python's repr uses 15, nlohmann's JSON writer 14. Writes at most
// kShortestMax bytes at p (which needs 32 bytes of room) and returns the end.
char* put_shortest(char* p, double v, int max_exponent = 15);

// put_shortest's text (Python's repr of a float), with nan, inf and -inf.
std::string decimal_text(double v);
// The same appended to out, without allocating.
void append_decimal(std::string& out, double v);

// --- lists

// Python-like list text of items written as given: [a, b].
std::string list_text(const std::vector<std::string>& items);
// Python-like list text of names, each quoted: ['a', 'b'].
std::string names_list(const std::vector<std::string>& names);

// A CSV field as the program writes it: quoted, its quotes doubled, only when
// it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);
// The fields of a CSV line as written (quotes kept), split at the commas
// outside quotes.
std::vector<std::string_view> csv_fields(std::string_view line);
// A field of csv_fields as text: its quotes removed, doubled ones made single.
std::string csv_unquoted(std::string_view field);
// The fields of a CSV line as texts (csv_fields, each csv_unquoted).
std::vector<std::string> csv_texts(std::string_view line);

}  // namespace k418
