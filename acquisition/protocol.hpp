// The inclinometer line protocol: the two commands and the reply parser.
// No I/O, no state; shared by K418Monitor and tiltbench.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace k418 {

inline constexpr std::string_view kPollCommand = "*9900XY\r\n";

// The reply formats the parser reads, in the order the texts list them.
inline constexpr std::array<std::string_view, 3> kFormats = {"SIM", "XDR", "TCM"};
// "SIM, XDR, TCM", for refusals and messages.
std::string formats_text();
// The format keyword of a text naming one in any letter case ("xdr" is
// "XDR"), blanks around it allowed; nothing when it names none.
std::optional<std::string> format_keyword(std::string_view text);

// "*9900SO-{fmt}\r\n", the keyword written as given.
std::string format_command(std::string_view fmt);

struct Reading {
    double x = 0;     // degrees
    double y = 0;     // degrees
    double temp = 0;  // degrees Celsius; NaN when the format carries none
    std::string serial = "N/A";
};

// A reading, or the error text ("bad SIM", "fmt inconnu", ...).
struct ParseResult {
    std::optional<Reading> reading;
    std::string error;
    explicit operator bool() const { return reading.has_value(); }
};

// Parses one reply line in the format keyword (exactly "SIM", "XDR", "TCM").
ParseResult parse_line(std::string_view line, std::string_view fmt);

// A decimal number as the SIM fields are read: blanks around it allowed, an
// optional sign, digits with an optional fraction and exponent, or inf,
// infinity, nan in any letter case. Nothing when the text is not one.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace k418
