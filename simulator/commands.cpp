/*
 * Turns received bytes into actions, and a poll's moment and noise into a reply line.
 * actions_for_block drops invalid UTF-8, cuts the block at line breaks and hands each trimmed,
 * non-empty piece to handle_command, which appends at most one action for it. Nothing is kept
 * between calls, so equal arguments give equal results.
 */
#include "simulator/commands.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "acquisition/protocol.hpp"
#include "text/text.hpp"

namespace k418::sim {

namespace {

// Line breaks as str.splitlines() knows them; the text is valid UTF-8 here.
// Returns the length of the break at s[i], or 0.
std::size_t line_break_at(std::string_view s, std::size_t i) {
    switch (s[i]) {
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case '\x1c':
        case '\x1d':
        case '\x1e':
            return 1;
        // This lead byte and 0xE2 also begin ordinary characters, so the bytes after them decide.
        // The length tests come first: a lead byte at the very end must not cause a read past s.
        case '\xc2':  // U+0085
            return (i + 1 < s.size() && s[i + 1] == '\x85') ? 2 : 0;
        case '\xe2':  // U+2028, U+2029
            return (i + 2 < s.size() && s[i + 1] == '\x80' &&
                    (s[i + 2] == '\xa8' || s[i + 2] == '\xa9'))
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

// Upper case as far as the commands can tell: ASCII letters, plus the two
// non-ASCII letters whose capitals are ASCII (dotless i, long s).
std::string command_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (c == '\xc4' && i + 1 < s.size() && s[i + 1] == '\xb1') {
            // The extra ++i steps over the letter's second byte, which would otherwise be copied
            // as a stray one.
            out += 'I', ++i;
        } else if (c == '\xc5' && i + 1 < s.size() && s[i + 1] == '\xbf') {
            out += 'S', ++i;
        } else {
            out += c;
        }
    }
    return out;
}

void handle_command(std::string_view piece, std::vector<Action>& actions) {
    std::string cmd = command_upper(piece);
    std::string_view view = cmd;
    if (view.starts_with("*9900SO-")) {
        // The name follows the last hyphen: "*9900SO-X-SIM" selects "SIM". The prefix itself holds
        // a hyphen, so rfind cannot fail. An unknown name adds no action.
        std::string_view name = view.substr(view.rfind('-') + 1);
        if (is_format(name)) actions.push_back({Action::Kind::select_format, std::string(name)});
    } else if (view.starts_with("*9900XY")) {
        actions.push_back({Action::Kind::poll, {}});
    }
}

}  // namespace

bool is_format(std::string_view name) {
    for (auto f : kFormats)
        if (f == name) return true;
    return false;
}

std::vector<Action> actions_for_block(std::string_view bytes) {
    std::vector<Action> actions;
    std::string text = utf8_drop_invalid(bytes);
    std::string_view s = text;
    std::size_t start = 0;
    // i runs up to s.size() itself, where the end counts as a break of length 1, so a last piece
    // without a line break is handled too. With "A\nB" the cuts fall at 1 and 3, then i becomes 4
    // and the loop ends. CR LF makes two breaks with an empty piece between, which is skipped.
    for (std::size_t i = 0; i <= s.size();) {
        std::size_t brk = i < s.size() ? line_break_at(s, i) : 1;
        if (brk == 0) {
            ++i;
            continue;
        }
        std::string piece(strip_space(s.substr(start, i - start)));
        if (!piece.empty()) handle_command(piece, actions);
        i += brk;
        start = i;
    }
    return actions;
}

std::string serial_for_name(std::string_view name) {
    std::uint32_t h = 2166136261u;  // FNV-1a: stable across runs and platforms
    for (char c : name) {
        // Without the cast, a byte above 0x7F would be sign-extended where char is signed, and the
        // serial would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    static const char* hex = "0123456789ABCDEF";
    std::string serial = "N";
    // Only the low 16 bits are used, highest digit first: a hash ending in 0x1A2F gives "N1A2F".
    // Two names can therefore share a serial.
    for (int shift = 12; shift >= 0; shift -= 4) serial += hex[(h >> shift) & 0xF];
    return serial;
}

std::string make_line(std::string_view fmt, double t, std::string_view serial, double u1,
                      double u2) {
    // With draws in [-1, 1], x and y stay within 0.16 of 0 and temp between 23 and 27. The
    // divisors give periods of about 31, 44 and 377 seconds.
    double x = 0.15 * std::sin(t / 5) + 0.01 * u1;
    double y = 0.15 * std::cos(t / 7) + 0.01 * u2;
    double temp = 25 + 2 * std::sin(t / 60);
    // A keyword outside the table answers as SIM does.
    const SensorFormat* f = sensor_format(fmt);
    if (!f) f = sensor_format("SIM");
    std::string line;
    line.reserve(96);
    f->write(line, {x, y, temp, serial});
    line += "\r\n";
    return line;
}

}  // namespace k418::sim
