/*
 * Checks a host, builds the ping command line, reads the command's output and limits requests per
 * client, all without touching the network. In the ping route a host passes acceptable_host before
 * ping_argv places it on the command line; the captured bytes then go through output_text, whose
 * result feeds both ping_replied and last_chars. ClientRate alone keeps state between calls, and
 * it takes no lock, so its callers must stay on one thread.
 */
#include "api/diag_text.hpp"

#include <algorithm>

#include "api/csv_scan.hpp"

namespace k418::api {

// Brackets and "%" are refused too, so "::1" passes but "[::1]" and "fe80::1%eth0" do not.
bool acceptable_host(std::string_view host) {
    if (host.empty() || host.front() == '-') return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

bool ClientRate::take(const std::string& client, Clock::time_point now) {
    // Full buckets are forgotten once many addresses were seen: they are
    // what a new bucket would be.
    if (buckets_.size() > 4096)
        std::erase_if(buckets_, [&](const auto& kv) {
            std::chrono::duration<double> idle = now - kv.second.at;
            return kv.second.tokens + idle.count() * per_s_ >= burst_;
        });
    auto [it, fresh] = buckets_.try_emplace(client, Bucket{burst_, now});
    Bucket& b = it->second;
    // An instant no later than the stored one adds nothing, so tokens never shrink through a
    // negative interval.
    if (!fresh && now > b.at) {
        std::chrono::duration<double> passed = now - b.at;
        b.tokens = std::min(burst_, b.tokens + passed.count() * per_s_);
        b.at = now;
    }
    // Fractions stay in the bucket after a refusal: with burst 20 and 1 per second, 20 immediate
    // calls pass, a call 0.5 s later finds 0.5 and fails, and one 0.5 s after that passes.
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

std::vector<std::string> ping_argv(std::string_view os_name, const std::string& program,
                                   const std::string& host) {
    // Windows' -w counts milliseconds, hence 1000 for one second.
    if (os_name.substr(0, 3) == "win") return {program, "-n", "1", "-w", "1000", host};
    return {program, "-c", "1", "-W", "1", host};
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past blanks: spaces, tabs and the no-break spaces of localised outputs.
std::size_t skip_blanks(std::string_view line, std::size_t j) {
    while (j < line.size()) {
        if (line[j] == ' ' || line[j] == '\t')
            ++j;
        else if (line.substr(j, 2) == "\xc2\xa0")
            j += 2;
        else if (line.substr(j, 3) == "\xe2\x80\xaf")
            j += 3;
        else
            break;
    }
    return j;
}

// Round trip times on one line: "=" or "<", blanks, a number (with "." or ","
// as its decimal mark), blanks, then "ms" not followed by a letter.
int times_on_line(std::string_view line) {
    int count = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '=' && line[i] != '<') continue;
        std::size_t j = skip_blanks(line, i + 1);
        std::size_t digits = j;
        while (j < line.size() && is_digit(line[j])) ++j;
        // In "time=<1ms" the "=" has no digit after it and is dropped here; the "<" then gives the
        // single count.
        if (j == digits) continue;
        if (j + 1 < line.size() && (line[j] == '.' || line[j] == ',') && is_digit(line[j + 1])) {
            ++j;
            while (j < line.size() && is_digit(line[j])) ++j;
        }
        j = skip_blanks(line, j);
        if (j + 1 < line.size() && (line[j] == 'm' || line[j] == 'M') &&
            (line[j + 1] == 's' || line[j + 1] == 'S')) {
            std::size_t after = j + 2;
            bool letter = after < line.size() && ((line[after] >= 'a' && line[after] <= 'z') ||
                                                  (line[after] >= 'A' && line[after] <= 'Z'));
            if (!letter) ++count;
        }
    }
    return count;
}

}  // namespace

bool ping_replied(std::string_view output) {
    while (!output.empty()) {
        auto eol = output.find('\n');
        // "Minimum = 1ms, Maximum = 3ms, Average = 2ms" counts three and is passed over.
        if (times_on_line(output.substr(0, eol)) == 1) return true;
        if (eol == std::string_view::npos) break;
        output.remove_prefix(eol + 1);
    }
    return false;
}

std::optional<std::string> output_text(std::string_view bytes) {
    if (utf8_drop_invalid(bytes).size() != bytes.size()) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out.push_back('\n');
            // Skipping the LF keeps CR LF from becoming two line ends.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

std::string last_chars(const std::string& text, std::size_t count) {
    std::size_t i = text.size();
    std::size_t seen = 0;
    while (i > 0 && seen < count) {
        // For the bytes 61 C3 A9 and a count of 1, A9 is not counted, C3 is, and the cut falls
        // before C3.
        --i;
        // Continuation bytes belong to the character that starts before them.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++seen;
    }
    return text.substr(i);
}

}  // namespace k418::api
