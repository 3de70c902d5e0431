#include "api/diag_text.hpp"

#include "api/csv_scan.hpp"

namespace k418::api {

bool acceptable_host(std::string_view host) {
    if (host.empty() || host.front() == '-') return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> ping_argv(std::string_view os_name, const std::string& host) {
    if (os_name.substr(0, 3) == "win") return {"ping", "-n", "1", "-w", "1000", host};
    return {"ping", "-c", "1", "-W", "1", host};
}

std::optional<std::string> output_text(std::string_view bytes) {
    if (utf8_drop_invalid(bytes).size() != bytes.size()) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out.push_back('\n');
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
        --i;
        // Continuation bytes belong to the character that starts before them.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++seen;
    }
    return text.substr(i);
}

}  // namespace k418::api
