/*
 * Checks a sensor name and words the refusal in French. The public function wraps a private one
 * that walks the name code point by code point, using the UTF-8 helpers of text.hpp, and stops at
 * the first fault it can report. ASCII characters are tested against a fixed set, others by binary
 * search in the included range tables. No state is kept between calls.
 */
#include "text/sensor_name.hpp"

#include <algorithm>
#include <cstdio>

#include "text/text.hpp"

namespace k418 {

namespace {

struct CodeRange {
    char32_t first, last;
};

#include "text/name_chars.inc"

// The table must be sorted and free of overlaps, since only the last range starting at or before
// cp is tried. With {10,20} and {30,40}, 25 lands on the first range and fails because 25 > 20.
template <std::size_t N>
bool in(const CodeRange (&table)[N], char32_t cp) {
    auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                               [](char32_t c, const CodeRange& r) { return c < r.first; });
    return it != std::begin(table) && cp <= std::prev(it)->last;
}

bool ascii_word(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ' ';
}

// A character as the refusal names it: itself when it is printable ASCII.
std::string shown(char32_t cp) {
    char b[32];
    if (cp > 0x20 && cp < 0x7F)
        std::snprintf(b, sizeof b, "« %c »", static_cast<char>(cp));
    else
        std::snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(cp));
    return b;
}

std::optional<std::string> what_is_wrong(std::string_view name) {
    if (name.empty()) return "nom vide";
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size();) {
        auto seq = utf8_sequence(name, i);
        if (!seq.valid) return std::string("texte qui n'est pas de l'UTF-8");
        const char32_t cp = utf8_code_point(name, i, seq.length);
        // Must be read before i moves on.
        const bool first = i == 0;
        i += seq.length;
        // A name over the limit is still read to its end, so the refusal gives its true length and
        // bad UTF-8 is still caught.
        if (++count > kMaxSensorNameChars) continue;  // counted to the end below
        if (first && (cp == '-' || cp == ' ' || cp == '=' || cp == '+' || cp == '@'))
            return "commence par " + (cp == ' ' ? std::string("une espace") : shown(cp));
        // A combining mark needs a character before it, so it is refused in first place.
        if (cp < 0x80 ? ascii_word(cp) : in(kNameLetters, cp) || (!first && in(kNameMarks, cp)))
            continue;
        return "caractère " + shown(cp) + " non permis";
    }
    if (count > kMaxSensorNameChars) return "nom de " + std::to_string(count) + " caractères";
    return std::nullopt;
}

}  // namespace

// The 64 is written out here: change it together with kMaxSensorNameChars.
const char* const kSensorNameRule =
    "un nom de capteur a de 1 à 64 caractères : lettres (toutes écritures), chiffres, espace, "
    "« _ », « - » et « . », et ne commence ni par « = », « + », « - », « @ » ni par une espace";

std::optional<std::string> sensor_name_problem(std::string_view name) {
    auto wrong = what_is_wrong(name);
    if (!wrong) return std::nullopt;
    return "nom de capteur refusé (" + *wrong + ") : " + kSensorNameRule;
}

}  // namespace k418
