/*
 * Turns YAML text into an ordered JSON document and back, and answers questions about that
 * document. Reading goes from read_file through parse_yaml, which checks the bytes, lets yaml-cpp
 * build nodes and has convert copy them into a Doc, with resolve_plain choosing the kind of an
 * unquoted scalar. Writing goes from write_file through emit_yaml to emit; needs_quotes asks the
 * same resolve_plain, so a change to the reading rules also changes what gets quoted. The lookups
 * near the end return pointers into the caller's document, which must outlive them.
 */
#include "backend/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "backend/text.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace k418::config {

namespace fs = std::filesystem;

namespace {

// Decodes each sequence in full, because well-formed lead and continuation bytes are not enough:
// overlong forms, surrogates and values above U+10FFFF are refused too. Empty text passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes the lead byte announces, or -1 for a byte that
        // cannot lead. 0xC0 and 0xC1 could only start overlong forms.
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (n < 0 || (n == 1 && c < 0xC2) || (n == 3 && c > 0xF4)) return false;
        // The last continuation byte sits at i + n, so a sequence cut off by the end of the text
        // stops here, before the loop below would read past it.
        if (n > 0 && i + static_cast<std::size_t>(n) >= s.size()) return false;
        // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3. For C3 A9
        // that leaves 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (int k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The shortest form is required: E0 80 80 decodes to 0, below 0x800, and is refused.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The characters a YAML stream may hold: tab, line breaks and printable
// characters (no other C0 or C1 controls, no surrogates or U+FFFE/FFFF).
bool printable_yaml(std::string_view s) {
    // Needs text that valid_utf8 has accepted: the lead byte alone decides the length, and the
    // bytes after it are read with no bounds check.
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
            ++i;
            continue;
        }
        // Here n counts the whole sequence, lead byte included, unlike in valid_utf8. The shift by
        // n + 1 follows from that: 0xFF >> 3 = 0x1F for two bytes.
        int n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        std::uint32_t cp = c & (0xFF >> (n + 1));
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if ((cp >= 0x80 && cp <= 0x9F && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string strip_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out.push_back(c);
    return out;
}

bool all_digits(std::string_view s, bool allow_underscore) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(c >= '0' && c <= '9') && !(allow_underscore && c == '_')) return false;
    return true;
}

// YAML 1.1 resolution of a plain scalar, as the common safe loaders do.
Doc resolve_plain(const std::string& s) {
    // The first rule that fits wins, and text that fits none is returned unchanged at the end. An
    // empty scalar counts as null.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    static const std::set<std::string> truthy = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                 "on",   "On",   "ON"};
    static const std::set<std::string> falsy = {"false", "False", "FALSE", "no", "No", "NO",
                                                "off",   "Off",   "OFF"};
    if (truthy.count(s)) return true;
    if (falsy.count(s)) return false;
    std::string_view v = s;
    bool neg = false;
    std::string_view body = v;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    // Integers: decimal (0 or no leading zero) and hexadecimal.
    if (!body.empty() && (body == "0" || (body.front() != '0' && body.front() != '_' &&
                                          all_digits(body, true)))) {
        // A leading zero keeps "007" out of this branch, so it stays text; "1_000" becomes 1000.
        std::string digits = strip_underscores(body);
        long long val = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), val);
        // A value too large for signed 64 bits is tried as unsigned if it has no minus sign, and
        // becomes a double as a last resort: 9223372036854775808 stays an exact integer,
        // 18446744073709551616 does not.
        if (r.ec == std::errc{} && r.ptr == digits.data() + digits.size()) return neg ? -val : val;
        unsigned long long uval = 0;
        auto r2 = std::from_chars(digits.data(), digits.data() + digits.size(), uval);
        if (!neg && r2.ec == std::errc{}) return uval;
        return std::strtod((std::string(neg ? "-" : "") + digits).c_str(), nullptr);
    }
    // Hexadecimal has no such fallback: a number that overflows signed 64 bits falls through and
    // ends up as text.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        std::string digits = strip_underscores(body.substr(2));
        long long val = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), val, 16);
        if (!digits.empty() && r.ec == std::errc{} && r.ptr == digits.data() + digits.size())
            return neg ? -val : val;
    }
    // Floats: need a point; an exponent may follow.
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return neg ? -INFINITY : INFINITY;
    if (v == ".nan" || v == ".NaN" || v == ".NAN") return NAN;
    {
        std::size_t i = 0;
        std::string_view b = body;
        while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == '_')) ++i;
        bool has_int = i > 0;
        // "1.", ".5" and "1.5e+3" pass as numbers, while "1e5" has no point and "1.5e" no exponent
        // digits, so both stay text.
        if (i < b.size() && b[i] == '.') {
            ++i;
            std::size_t frac_start = i;
            while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == '_')) ++i;
            bool has_frac = i > frac_start;
            bool ok = has_int || has_frac;
            if (ok && i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
                ++i;
                if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
                std::size_t es = i;
                while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
                ok = i > es;
            }
            // The scan must have used up the whole text: "1.2.3" stops at the second point and
            // stays text.
            if (ok && i == b.size() && b.front() != '_') {
                std::string t = (neg ? "-" : "") + strip_underscores(b);
                return std::strtod(t.c_str(), nullptr);
            }
        }
    }
    return s;
}

bool standard_tag(const std::string& tag) {
    // yaml-cpp reports "?" for a plain scalar and "!" for a quoted one, so both are listed beside
    // the spelled-out tags. Others, such as a binary or timestamp tag, make convert fail.
    static const std::set<std::string> ok = {
        "",
        "?",
        "!",
        "tag:yaml.org,2002:str",
        "tag:yaml.org,2002:int",
        "tag:yaml.org,2002:float",
        "tag:yaml.org,2002:bool",
        "tag:yaml.org,2002:null",
        "tag:yaml.org,2002:map",
        "tag:yaml.org,2002:seq",
    };
    return ok.count(tag) > 0;
}

std::string where(const YAML::Node& n) {
    auto m = n.Mark();
    if (m.is_null()) return "";
    return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Copies one node and, by recursion, everything below it. It throws at the first thing it refuses,
// so the caller gets a whole document or none.
Doc convert(const YAML::Node& n, int depth) {
    // Bounds this recursion. The root has depth 0, and keys count as one level down just as values
    // do.
    if (depth > 200) throw std::runtime_error("document nested too deeply");
    const std::string& tag = n.Tag();
    if (!standard_tag(tag))
        throw std::runtime_error("tag " + tag + " is not plain data" + where(n));
    switch (n.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar: {
            const std::string& s = n.Scalar();
            // Escapes such as "\xF7" must still give UTF-8 text.
            if (!valid_utf8(s)) throw std::runtime_error("text is not valid UTF-8" + where(n));
            // A quoted "12" carries the tag "!" and stays text; only scalars that get past this
            // line have their kind worked out.
            if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
            Doc v = resolve_plain(s);
            if (tag == "tag:yaml.org,2002:int" && !v.is_number_integer())
                throw std::runtime_error("not an integer: " + s + where(n));
            // Integers are accepted and widened under this tag, so 3 becomes 3.0.
            if (tag == "tag:yaml.org,2002:float") {
                if (v.is_number()) return v.get<double>();
                throw std::runtime_error("not a float: " + s + where(n));
            }
            if (tag == "tag:yaml.org,2002:bool" && !v.is_boolean())
                throw std::runtime_error("not a boolean: " + s + where(n));
            if (tag == "tag:yaml.org,2002:null" && !v.is_null())
                throw std::runtime_error("not null: " + s + where(n));
            return v;
        }
        case YAML::NodeType::Sequence: {
            Doc arr = Doc::array();
            for (const auto& item : n) arr.push_back(convert(item, depth + 1));
            return arr;
        }
        case YAML::NodeType::Map: {
            Doc obj = Doc::object();
            for (const auto& kv : n) {
                // Keys of a Doc are text, so a scalar key is replaced by its text: 1 becomes "1",
                // and yes, read as a boolean, becomes "True".
                Doc key = convert(kv.first, depth + 1);
                std::string k;
                if (key.is_string()) k = key.get<std::string>();
                else if (key.is_null()) k = "null";
                else if (key.is_primitive()) k = scalar_text(key);
                else throw std::runtime_error("a mapping key must be a scalar" + where(kv.first));
                // The test uses the converted text, so the keys 1 and "1" collide, as do yes and
                // true. Without it the later value would silently replace the earlier one.
                if (obj.contains(k))
                    throw std::runtime_error("duplicate key '" + k + "'" + where(kv.first));
                obj[k] = convert(kv.second, depth + 1);
            }
            return obj;
        }
    }
    return nullptr;
}

// --- writing ---

bool needs_quotes(const std::string& s) {
    if (s.empty()) return true;
    // Text that would read back as another kind needs quotes: "yes", "12", "1.5" or "null".
    if (!resolve_plain(s).is_string()) return true;
    unsigned char f = static_cast<unsigned char>(s.front());
    // These characters have a meaning at the start of a scalar. strchr also finds the zero that
    // ends its list, so text starting with a NUL byte is quoted here as well.
    if (std::strchr("-?:,[]{}#&*!|>'\"%@` \t", f)) return true;
    if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return true;
    // Within plain text these pairs would start a mapping value or a comment; "a:b" and "a#b" can
    // stay unquoted.
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    // Things that look like documents markers or other syntax.
    if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) return true;
    return false;
}

std::string quote(const std::string& s) {
    std::string out = "\"";
    // Works byte by byte: bytes from 0x80 up are copied, so UTF-8 sequences pass whole, while
    // control bytes become escapes such as \x1B.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\x%02X", c);
                    out += b;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

// Takes scalars only; for an object or array the get near the end throws.
std::string scalar_yaml(const Doc& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return ".nan";
        if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
        std::string t = decimal_text(d);
        // The reader takes floats with a point only: 1e-05 is written 1.0e-05.
        auto e = t.find('e');
        if (e != std::string::npos && t.find('.') == std::string::npos) t.insert(e, ".0");
        return t;
    }
    std::string s = v.get<std::string>();
    return needs_quotes(s) ? quote(s) : s;
}

void emit(const Doc& v, int indent, std::string& out);

// indent is the column of the nested block, not of the key or dash before it. Each branch finishes
// the line, so the caller adds no newline.
void emit_block_value(const Doc& v, int indent, std::string& out) {
    // After "key:" or "-": scalars and empty containers inline, others below.
    if (v.is_object() && !v.empty()) {
        out += "\n";
        emit(v, indent, out);
    } else if (v.is_array() && !v.empty()) {
        out += "\n";
        emit(v, indent, out);
    } else if (v.is_object()) {
        out += " {}\n";
    } else if (v.is_array()) {
        out += " []\n";
    } else {
        out += " " + scalar_yaml(v) + "\n";
    }
}

// Writes whole lines starting at column indent. An empty container produces no output here, which
// is why emit_yaml and emit_block_value deal with it themselves.
void emit(const Doc& v, int indent, std::string& out) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string k = it.key();
            std::string kt = needs_quotes(k) ? quote(k) : k;
            // Implicit keys are limited to 1024 characters: longer ones are
            // written in the explicit form.
            if (kt.size() > 1000) out += pad + "? " + kt + "\n" + pad + ":";
            else out += pad + kt + ":";
            emit_block_value(it.value(), indent + 2, out);
        }
    } else if (v.is_array()) {
        for (const auto& item : v) {
            if (item.is_object() && !item.empty()) {
                // "- key: value" with the rest of the mapping aligned under it.
                std::string sub;
                // emit pads the first line too, so its indent + 2 blanks are cut off and replaced
                // by pad and "- ", which is just as wide. At indent 0, the lines "  a: 1" and "
                // b: 2" become "- a: 1" and "  b: 2".
                emit(item, indent + 2, sub);
                out += pad + "- " + sub.substr(static_cast<std::size_t>(indent) + 2);
            } else {
                out += pad + "-";
                emit_block_value(item, indent + 2, out);
            }
        }
    } else {
        out += pad + scalar_yaml(v) + "\n";
    }
}

}  // namespace

std::string resolve_path(const std::vector<std::string>& args, const char* env_config,
                         const fs::path& backend_dir) {
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" || args[i] == "-c") {
            if (i + 1 < args.size()) candidates.push_back(args[i + 1]);
            break;
        }
    }
    if (env_config && *env_config) candidates.push_back(env_config);
    candidates.push_back("config.yaml");
    if (!backend_dir.empty()) candidates.push_back((backend_dir / "config.yaml").string());
    for (const auto& c : candidates) {
        std::error_code ec;
        // With the error code, a path that cannot be examined does not throw but is passed over
        // like a missing one. That holds for the --config value too: the next candidate is then
        // tried.
        if (fs::exists(fs::path(c), ec) && !ec) return c;
    }
    return "config.yaml";
}

Doc parse_yaml(std::string_view text) {
    // This check must come first, because printable_yaml relies on complete sequences.
    if (!valid_utf8(text)) throw std::runtime_error("the file is not valid UTF-8 text");
    if (!printable_yaml(text)) throw std::runtime_error("the file holds control characters");
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(e.what());
    }
    Doc d = convert(root, 0);
    // Only null becomes an empty mapping. A top-level list or scalar is returned as it is, and
    // get_map, get_list and resolve_profile then throw ShapeError.
    if (d.is_null()) return Doc::object();
    return d;
}

// A parse failure is returned as text just like a failed open, and doc is then an empty mapping.
// Check error to tell a bad file from an empty one.
ReadResult read_file(const std::string& path) {
    ReadResult r;
    std::error_code ec;
    // On Linux, opening a directory for reading can succeed and fail only at the first read, so it
    // is caught beforehand.
    if (fs::is_directory(path, ec)) {
        r.error = "Is a directory: '" + path + "'";
        return r;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        r.error = std::string(std::strerror(errno)) + ": '" + path + "'";
        return r;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    try {
        r.doc = parse_yaml(ss.str());
    } catch (const std::exception& e) {
        r.error = e.what();
        r.doc = Doc::object();
    }
    return r;
}

std::string emit_yaml(const Doc& doc) {
    std::string out;
    // emit would write nothing for these, and empty text reads back as an empty mapping, so a list
    // would change its kind.
    if (doc.is_object() && doc.empty()) return "{}\n";
    if (doc.is_array() && doc.empty()) return "[]\n";
    emit(doc, 0, out);
    return out;
}

std::optional<std::string> write_file(const std::string& path, const Doc& doc) {
    // The text is complete before the disk is touched, so an exception while building it leaves
    // the file as it was.
    std::string text = emit_yaml(doc);
    fs::path target(path);
    std::error_code ec;
    if (fs::is_directory(target, ec)) return "Is a directory: '" + path + "'";
#ifndef _WIN32
    // The file's own permissions still count: what may not be written in
    // place is not replaced either.
    int mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Opened without O_TRUNC, so the content is left alone. The probe is needed because rename
        // asks for rights on the folder, not on the file it replaces.
        int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return std::string(std::strerror(errno)) + ": '" + path + "'";
        ::close(fd);
        // mkstemp creates its file with mode 0600, so the old file's bits, or 0644 for a new file,
        // are applied to it below.
        mode = st.st_mode & 07777;
    }
    fs::path dir = target.parent_path();
    // The same folder means the same file system, which rename needs. mkstemp fills in the six X
    // in place, hence the writable, zero-terminated copy.
    std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/." +
                       target.filename().string() + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return std::string(std::strerror(errno)) + ": '" + path + "'";
    std::string tmp(name.data());
    ::fchmod(fd, static_cast<mode_t>(mode));
    std::size_t off = 0;
    while (off < text.size()) {
        // write may take only part of the text, so off records how far it got; after a signal
        // (EINTR) the call is repeated from the same offset.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return err + ": '" + path + "'";
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return err + ": '" + path + "'";
    }
    // rename swaps the name in one step, so a reader finds either the old content or the new. It
    // must follow the sync, or a crash could leave the name on data that never reached the disk.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return err + ": '" + path + "'";
    }
    // Make the rename itself durable.
    int dfd = ::open((dir.empty() ? std::string(".") : dir.string()).c_str(), O_RDONLY);
    // A failure here is not reported, since the new content already stands under its final name.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
#else
    {
        // Append mode tests for write access while keeping the existing bytes.
        std::ofstream probe(target, std::ios::binary | std::ios::app);
        if (fs::exists(target, ec) && !probe) return "Permission denied: '" + path + "'";
    }
    fs::path tmp = target;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return "cannot create " + tmp.string();
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Pushes buffered bytes out now, so that a full disk shows in the state tested next and
        // not in the destructor, where it would be lost.
        f.flush();
        if (!f) {
            f.close();
            fs::remove(tmp, ec);
            return "write failed: '" + path + "'";
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return ec.message() + ": '" + path + "'";
    }
    return std::nullopt;
#endif
}

// The pointer refers into parent and lasts only until parent is changed or destroyed. A parent
// that is not a mapping gives nullptr here, while get_map and get_list throw.
const Doc* get_value(const Doc& parent, std::string_view key) {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(std::string(key));
    if (it == parent.end() || it->is_null()) return nullptr;
    return &*it;
}

const Doc* get_map(const Doc& parent, std::string_view key) {
    if (!parent.is_object()) throw ShapeError("expected a mapping holding '" + std::string(key) + "'");
    const Doc* v = get_value(parent, key);
    if (v && !v->is_object()) throw ShapeError("'" + std::string(key) + "' is not a mapping");
    return v;
}

const Doc* get_list(const Doc& parent, std::string_view key) {
    if (!parent.is_object()) throw ShapeError("expected a mapping holding '" + std::string(key) + "'");
    const Doc* v = get_value(parent, key);
    if (v && !v->is_array()) throw ShapeError("'" + std::string(key) + "' is not a list");
    return v;
}

std::optional<double> usable_period(const Doc* v, std::string* refused) {
    if (!v) return std::nullopt;
    double d;
    if (v->is_number()) {
        d = v->get<double>();
    } else if (v->is_string()) {
        std::string s = v->get<std::string>();
        auto b = s.find_first_not_of(" \t\r\n\f\v");
        if (b == std::string::npos) return std::nullopt;
        auto e = s.find_last_not_of(" \t\r\n\f\v");
        s = s.substr(b, e - b + 1);
        const char* first = s.data();
        // from_chars accepts no plus sign, so it is skipped: " +2.5 " is trimmed to "+2.5" and
        // read as 2.5. Anything left over, as in "2.5s", means no period.
        if (*first == '+') ++first;
        auto r = std::from_chars(first, s.data() + s.size(), d);
        if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // from_chars also reads "inf" and "nan"; they are dropped here, before the bound, so refused
    // stays untouched for them.
    if (!std::isfinite(d) || d <= 0) return std::nullopt;
    if (d > kMaxPeriodS) {
        if (refused)
            *refused = "period_s=" + decimal_text(d) +
                       " refused: longer than 1e9 s, beyond what the monotonic clock can schedule";
        return std::nullopt;
    }
    return d;
}

// The presence of the key decides, even with a null value: resolve_profile then returns an empty
// profile and does not fall back to the flat form.
bool has_profiles(const Doc& doc) { return doc.is_object() && doc.contains("profiles"); }

Doc resolve_profile(const Doc& doc, const std::string& mode) {
    if (!doc.is_object()) throw ShapeError("the document is not a mapping");
    if (has_profiles(doc)) {
        const Doc* profiles = get_map(doc, "profiles");
        if (!profiles) return Doc::object();
        const Doc* p = get_value(*profiles, mode);
        if (!p) return Doc::object();
        if (!p->is_object()) throw ShapeError("profile '" + mode + "' is not a mapping");
        return *p;
    }
    // In the flat form mode is not looked at. Both keys are set even when the document lacks them,
    // so a get_map for either finds a mapping.
    Doc p = Doc::object();
    const Doc* sampling = get_map(doc, "sampling");
    const Doc* serial = get_map(doc, "serial");
    p["sampling"] = sampling ? *sampling : Doc::object();
    p["serial"] = serial ? *serial : Doc::object();
    return p;
}

std::string configured_serial_mode(const Doc& doc, const Doc& profile) {
    const Doc* serial = get_map(profile, "serial");
    // A mode that is present but null counts as configured and gives "None". The test also guards
    // the [] below, which on a const document needs an existing key.
    if (serial && serial->contains("mode"))
        return scalar_text((*serial)["mode"]);
    const Doc* top = get_map(doc, "serial");
    if (top && top->contains("mode")) return scalar_text((*top)["mode"]);
    return "raw_tcp";
}

// convert names mapping keys with this too, so a change to these texts changes the keys that
// documents are read with.
std::string scalar_text(const Doc& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return decimal_text(v.get<double>());
    return v.dump();
}

}  // namespace k418::config
