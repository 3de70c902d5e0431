/*
 * Records what a request changed and reads the record back. change_text walks two configuration
 * documents, or falls back on the request body, with secret values masked, and audit_line turns
 * that text into one CSV row. AuditLog queues rows under a mutex and writes them from a posted
 * function, one drain at a time, which keeps their order; read_audit filters the file by day.
 * Masking is done in change_text alone, so audit_line must be given text that has been through it.
 */
#include "access/audit.hpp"

#include <deque>
#include <filesystem>
#include <fstream>

#include "ground/platform.hpp"
#include "text/text.hpp"

namespace k418::access {

namespace fs = std::filesystem;

namespace {

// Case does not matter, and three of the words match anywhere in the name. "token" has to be the
// whole name: the list "tokens" stays readable while its "token_hash" members are masked.
bool secret_name(std::string_view key) {
    std::string k(key);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : {"password", "hash", "secret"})
        if (k.find(w) != std::string::npos) return true;
    return k == "token";
}

// The document with secret members' values replaced; below a depth that
// no setting reaches (a hostile body may nest thousands of levels) "…".
Doc hidden(const Doc& d, int depth = 0) {
    // Counts nested containers only: the top is 0, level 16 is still copied and level 17 becomes
    // "…", which bounds the recursion.
    if ((d.is_object() || d.is_array()) && depth > 16) return Doc("…");
    if (d.is_object()) {
        Doc out = Doc::object();
        for (auto it = d.begin(); it != d.end(); ++it)
            out[it.key()] = secret_name(it.key()) ? Doc("***") : hidden(it.value(), depth + 1);
        return out;
    }
    if (d.is_array()) {
        Doc out = Doc::array();
        for (const Doc& e : d) out.push_back(hidden(e, depth + 1));
        return out;
    }
    return d;
}

std::string shown(const Doc* v) {
    if (!v) return "(absent)";
    std::string t = v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (t.size() > 200) t = t.substr(0, 197) + "...";
    return t;
}

void diff(const Doc* a, const Doc* b, const std::string& path, bool secret,
          std::vector<std::string>& out, int depth = 0) {
    // Tested on entry, so the output stops at 41 parts.
    if (out.size() > 40) return;
    if (a && b && *a == *b) return;
    if (a && b && a->is_object() && b->is_object() && depth < 16) {
        for (auto it = a->begin(); it != a->end(); ++it) {
            auto j = b->find(it.key());
            diff(&it.value(), j == b->end() ? nullptr : &*j, path + "/" + it.key(),
                 secret || secret_name(it.key()), out, depth + 1);
        }
        for (auto it = b->begin(); it != b->end(); ++it)
            if (!a->contains(it.key()))
                diff(nullptr, &it.value(), path + "/" + it.key(), secret || secret_name(it.key()),
                     out, depth + 1);
        return;
    }
    if (a && b && a->is_array() && b->is_array() && depth < 16) {
        // Lists are compared by position, so taking the first out of [1,2,3] gives three parts: 1
        // → 2, 2 → 3 and 3 → (absent).
        const std::size_t n = std::max(a->size(), b->size());
        for (std::size_t i = 0; i < n; ++i)
            diff(i < a->size() ? &(*a)[i] : nullptr, i < b->size() ? &(*b)[i] : nullptr,
                 path + "/" + std::to_string(i), secret, out, depth + 1);
        return;
    }
    // secret is handed down from the levels above, so anything under a masked name shows its path
    // alone.
    if (secret) {
        out.push_back(path + ": ***");
        return;
    }
    // A subtree that was added or removed has not been walked, so hidden masks the names inside
    // it.
    Doc ha = a ? hidden(*a) : Doc(), hb = b ? hidden(*b) : Doc();
    out.push_back(path + ": " + shown(a ? &ha : nullptr) + " → " + shown(b ? &hb : nullptr));
}

}  // namespace

std::string change_text(const Doc* before, const Doc* after, const std::string& body) {
    std::vector<std::string> parts;
    if (before && after) diff(before, after, "", false, parts);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    if (!out.empty() || body.empty()) return out;
    try {
        Doc b = Doc::parse(body);
        Doc h = hidden(b);
        return shown(&h);
    } catch (const nlohmann::json::exception&) {
        // Never the text itself: it may hold a secret.
        return "(corps de " + std::to_string(body.size()) + " octets, pas du JSON)";
    }
}

std::string audit_line(const std::string& timestamp_iso, const std::string& user,
                       const std::string& address, const std::string& route,
                       const std::string& change, unsigned status) {
    // One physical line per row, whatever a path or a name holds.
    auto one_line = [](std::string t) {
        // read_audit takes the file line by line, so a line break kept inside a quoted field would
        // split the row.
        for (char& c : t)
            if (c == '\n' || c == '\r') c = ' ';
        return csv_field(t);
    };
    return one_line(timestamp_iso) + "," + one_line(user) + "," + one_line(address) + "," +
           one_line(route) + "," + one_line(change) + "," + std::to_string(status);
}

void AuditLog::append(std::string path, std::string line) {
    std::lock_guard lk(m_);
    queue_.emplace_back(std::move(path), std::move(line));
    if (draining_) return;
    draining_ = true;
    // Needs the log to be owned by a shared_ptr, which the function keeps alive. m_ is held here,
    // so post must not run the function at once: drain locks the same mutex.
    post_([self = shared_from_this()] { self->drain(); });
}

void AuditLog::drain() {
    for (;;) {
        std::vector<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lk(m_);
            if (queue_.empty()) {
                // Cleared under the lock that saw the queue empty, so a row appended next finds
                // false and posts a new drain.
                draining_ = false;
                return;
            }
            batch.swap(queue_);
        }
        for (const auto& [path_text, line] : batch) {
            // UTF-8 text: a narrow path would be read in the ANSI code page
            // on Windows and make a folder of garbled name.
            const fs::path path = platform::path_from_utf8(path_text);
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
            const bool fresh = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
            std::string why;
            // Appended: GCC 12 warns falsely (array-bounds) on `string(header) + ...`.
            std::string text;
            if (fresh) text.append(kAuditHeader).append("\n");
            text += line;
            text += '\n';
            if (auto f = platform::open_append(path, why)) (void)platform::write_all(f.get(), text);
        }
    }
}

AuditRows read_audit(const std::string& path, const std::string& from, const std::string& to,
                     std::size_t limit) {
    AuditRows out;
    std::error_code ec;
    const fs::path file = platform::path_from_utf8(path);
    if (!fs::exists(file, ec)) return out;
    std::ifstream f(file, std::ios::binary);
    if (!f) {
        out.error = "cannot read " + std::string(kAuditFile);
        return out;
    }
    std::deque<std::vector<std::string>> rows;
    std::string line;
    bool first = true;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            first = false;
            // Only the first line is taken for a header, and only if it matches, so a file without
            // one loses no row.
            if (line == kAuditHeader) continue;
        }
        auto fields = csv_fields(line);
        if (fields.size() != 6) continue;
        std::vector<std::string> row;
        for (auto fv : fields) row.push_back(csv_unquoted(fv));
        // ISO dates sort as text, so plain comparison works; both ends are included.
        const std::string day = row[0].substr(0, 10);
        if ((!from.empty() && day < from) || (!to.empty() && day > to)) continue;
        rows.push_back(std::move(row));
        // Drops the oldest: with a limit of 2, rows A, B, C leave B and C.
        if (rows.size() > limit) {
            rows.pop_front();
            out.truncated = true;
        }
    }
    out.rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return out;
}

}  // namespace k418::access
