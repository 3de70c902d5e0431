// The inclinometer line protocol: the two commands, the table of reply
// formats (acquisition/formats.def: parser, simulator's writer, line end,
// selection rule) and the reply parser. No I/O, no state; shared by
// K418Monitor and tiltbench.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace k418 {

inline constexpr std::string_view kPollCommand = "*9900XY\r\n";

// The reply formats the parser reads, in the order the texts list them
// (the keywords of acquisition/formats.def).
inline constexpr std::array kFormats = {
#define K418_FORMAT(keyword, ...) std::string_view(#keyword),
#include "acquisition/formats.def"
#undef K418_FORMAT
};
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

// How a reply of the format ends: at its LF, or (the simulator's SIM) at a
// lone CR when no LF comes; such a reply may also be lost with the end of
// the stream, and a poll that cannot be written shows in its read.
enum class LineEnd { lf, lf_or_cr };
// Whether a failed format selection (its write or the drain after it)
// fails the connection.
enum class Selection { required, optional };

// What a simulated sensor reads of the time: the tilt in degrees, the
// temperature in degrees Celsius and its serial.
struct SimulatedReading {
    double x = 0;
    double y = 0;
    double temp = 0;
    std::string_view serial;
};

// One row of acquisition/formats.def.
struct SensorFormat {
    std::string_view keyword;
    ParseResult (*parse)(std::string_view stripped_line);
    // Appends the reply line without its CR LF.
    void (*write)(std::string& line, const SimulatedReading& r);
    LineEnd line_end;
    Selection selection;
};

// The row of a keyword (exactly as kFormats writes it), or nullptr.
const SensorFormat* sensor_format(std::string_view keyword);

// A decimal number as the SIM fields are read: blanks around it allowed, an
// optional sign, digits with an optional fraction and exponent, or inf,
// infinity, nan in any letter case. Nothing when the text is not one.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace k418
