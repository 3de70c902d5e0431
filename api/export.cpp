#include "api/export.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "api/csv_scan.hpp"
#include "api/zip_archive.hpp"
#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "monitor/derived.hpp"
#include "monitor/registry.hpp"
#include "text/text.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

// logging.directory, or the route's default when it is absent or unreadable.
std::string log_directory(const Doc& cfg, const char* fallback) {
    return config::readable_logging_directory(cfg).value_or(fallback);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The mode parameter when non-empty, else the runtime mode, else "real";
// anything but "sim" or "real" reads as "real" (never refused).
std::string effective_mode(const http::Request& req, const std::string& runtime_mode) {
    std::string m = req.query_value("mode").value_or("");
    if (m.empty()) m = runtime_mode;
    if (m.empty()) m = "real";
    m = lower_ascii(strip_space(m));
    return m == "sim" ? "sim" : "real";
}

std::string tabular_name(const std::string& mode) {
    return mode == "sim" ? "data_inclinos_sim.csv" : "data_inclinos_real.csv";
}

http::Response plain(unsigned status, std::string text) {
    return http::refuse(status, text, http::ErrorForm::text);
}

// --- day folders

constexpr const char* kZipDefault = "./logs";
constexpr const char* kBadZipDate = "format de date invalide (attendu: YYYY-MM-DD)";
constexpr const char* kBadDerived = "valeur de derived invalide (attendu: 0 ou 1)";

struct CsvFile {
    fs::path path;
    std::string name;
    std::string shown;  // the path as built from the log directory
};

// The entries of a folder whose names end in ".csv", by name; subfolders
// are neither taken nor entered. Throws when the folder cannot be listed.
std::vector<CsvFile> csv_files(const fs::path& folder, const std::string& shown_folder) {
    std::vector<CsvFile> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) continue;
        std::error_code ec;
        if (e.is_directory(ec)) continue;
        out.push_back({e.path(), name, join_notation(shown_folder, name)});
    }
    std::sort(out.begin(), out.end(),
              [](const CsvFile& a, const CsvFile& b) { return a.name < b.name; });
    return out;
}

struct Probe {
    std::uint64_t size = 0;
    std::string error;
};

// Whether the file can be read (opened and a first byte read), and its size.
Probe probe(const fs::path& p) {
    Probe r;
    errno = 0;
#ifdef _WIN32
    std::FILE* f = _wfopen(p.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(p.c_str(), "rb");
#endif
    if (!f) {
        r.error = std::generic_category().message(errno ? errno : ENOENT);
        return r;
    }
    char c;
    errno = 0;
    if (std::fread(&c, 1, 1, f) < 1 && std::ferror(f))
        r.error = std::generic_category().message(errno ? errno : EIO);
    std::fclose(f);
    if (r.error.empty()) {
        std::error_code ec;
        r.size = fs::file_size(p, ec);
        if (ec) r.error = ec.message();
    }
    return r;
}

// A fresh path for a temporary archive.
fs::path temp_archive_path() {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return fs::temp_directory_path() /
           ("k418-zip-" + std::to_string(salt) + "-" + std::to_string(++counter) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".zip");
}

// An archive sent from its temporary file in pieces; the file is removed
// once the answer is done, sent or not.
class TempFileBody : public http::BodySource {
  public:
    explicit TempFileBody(fs::path p) : path_(std::move(p)), buf_(1 << 18) {
#ifdef _WIN32
        f_ = _wfopen(path_.c_str(), L"rb");
#else
        f_ = std::fopen(path_.c_str(), "rb");
#endif
        if (!f_) throw std::runtime_error("cannot reopen the archive " + path_.string());
    }
    ~TempFileBody() override {
        if (f_) std::fclose(f_);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    std::string_view next() override {
        std::size_t n = std::fread(buf_.data(), 1, buf_.size(), f_);
        if (n == 0 && std::ferror(f_)) throw std::runtime_error("archive read failed");
        return {buf_.data(), n};
    }

  private:
    fs::path path_;
    std::vector<char> buf_;
    std::FILE* f_ = nullptr;
};

// Removes a temporary archive unless it was handed on.
struct TempPath {
    fs::path path = temp_archive_path();
    bool kept = false;
    ~TempPath() {
        std::error_code ec;
        if (!kept) fs::remove(path, ec);
    }
};

http::Streamed archive_answer(TempPath& tmp, const std::string& disposition) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(tmp.path, ec);
    if (ec) throw std::runtime_error("archive not written: " + ec.message());
    http::Streamed s;
    s.head = http::text_response(200, "", "application/zip");
    s.head.set(http::bhttp::field::content_disposition, disposition);
    s.body = std::make_unique<TempFileBody>(tmp.path);
    tmp.kept = true;
    s.length = size;
    return s;
}

std::optional<std::time_t> mtime_of(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::system_clock::to_time_t(sys);
}

struct DayFolder {
    fs::path path;
    std::string shown;  // the path text as built from the log directory
    bool in_progress;
};

// The day folder, then the in-progress day folder of a date, those that exist.
std::vector<DayFolder> day_folders(const std::string& dir, const Date& d) {
    const std::string day = d.text();
    const fs::path base = platform::path_from_utf8(dir);
    std::vector<DayFolder> out;
    for (DayFolder f : {DayFolder{base / day, join_notation(dir, day), false},
                        DayFolder{base / "en-cours" / day,
                                  join_notation(join_notation(dir, "en-cours"), day), true}}) {
        std::error_code ec;
        if (fs::is_directory(f.path, ec)) out.push_back(std::move(f));
    }
    return out;
}

// Entry names of one archive. A name met in both folders of a day would
// give two entries of one name (one overwrites the other on extraction):
// the in-progress copy then goes below "en-cours/".
class EntryNames {
  public:
    std::string take(const std::string& day, bool in_progress, const std::string& leaf) {
        std::string name = day + "/" + leaf;
        if (in_progress && used_.count(name)) name = day + "/en-cours/" + leaf;
        used_.insert(name);
        return name;
    }

  private:
    std::set<std::string> used_;
};

// The dates of a range that have a folder. Short ranges test each day;
// long ones list the folders instead, so a range of centuries costs no more
// than the folders that exist.
std::vector<Date> days_with_folders(const std::string& dir, Date from, Date to) {
    constexpr long long kProbeLimit = 1000;
    long long first = from.ordinal(), last = to.ordinal();
    std::vector<Date> out;
    if (last - first < kProbeLimit) {
        for (long long o = first; o <= last; ++o) out.push_back(Date::from_ordinal(o));
        return out;
    }
    std::set<Date> found;
    const fs::path base = platform::path_from_utf8(dir);
    for (const fs::path& folder : {base, base / "en-cours"}) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        for (const auto& e : fs::directory_iterator(folder)) {
            auto d = parse_date_strict(e.path().filename().string());
            if (d && *d >= from && *d <= to) found.insert(*d);
        }
    }
    return {found.begin(), found.end()};
}

// --- the derived option

// derived=1 adds the derived columns; absent or 0 leaves the bytes as they
// are; anything else is refused (nothing when it is not a valid value).
std::optional<bool> derived_param(const http::Request& req) {
    auto v = req.query_value("derived");
    if (!v || *v == "0") return false;
    if (*v == "1") return true;
    return std::nullopt;
}

std::string unquoted(std::string_view f) {
    if (f.size() < 2 || f.front() != '"' || f.back() != '"') return std::string(f);
    std::string out;
    for (std::size_t i = 1; i + 1 < f.size(); ++i) {
        out += f[i];
        if (f[i] == '"' && f[i + 1] == '"') ++i;
    }
    return out;
}

// A recorded value: a finite number other than the -999 of a missing reading.
std::optional<double> value_of(std::string_view f) {
    double v = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc{} || end != f.data() + f.size() || f.empty() || v == -999.0 ||
        !std::isfinite(v))
        return std::nullopt;
    return v;
}

// dx, dy, resultant and direction per sensor after each row's columns. A
// sensor is a pair of columns "{name}_X", "{name}_Y" in the header (as the
// logger names them), in header order.
class DerivedColumns {
  public:
    DerivedColumns(std::string_view header, const std::map<std::string, monitor::Reference>& refs) {
        std::vector<std::string> names;
        for (std::string_view f : csv_fields(header)) names.push_back(unquoted(f));
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            const std::string& n = names[i];
            if (n.size() < 3 || n.compare(n.size() - 2, 2, "_X") != 0) continue;
            const std::string name = n.substr(0, n.size() - 2);
            if (names[i + 1] != name + "_Y") continue;
            auto ref = refs.find(name);
            sensors_.push_back(
                {name, i, i + 1, ref != refs.end() ? std::optional(ref->second) : std::nullopt});
        }
    }
    void append_header(std::string& out) const {
        for (const Sensor& s : sensors_)
            for (const char* suffix : {"_dx", "_dy", "_resultant", "_direction_deg"}) {
                out += ',';
                out += csv_field(s.name + suffix);
            }
    }
    void append_row(std::string_view row, std::string& out) const {
        if (sensors_.empty()) return;
        const auto fields = csv_fields(row);
        for (const Sensor& s : sensors_) {
            std::optional<double> x, y;
            if (s.ref && s.y < fields.size()) {
                x = value_of(fields[s.x]);
                y = value_of(fields[s.y]);
            }
            if (!x || !y) {
                out += ",,,,";
                continue;
            }
            const monitor::Derived d = monitor::derive(*x, *y, *s.ref, std::nullopt);
            for (double v : {d.dx, d.dy, d.resultant, d.direction_deg}) {
                out += ',';
                out += decimal_text(v);
            }
        }
    }

  private:
    struct Sensor {
        std::string name;
        std::size_t x, y;  // columns
        std::optional<monitor::Reference> ref;
    };
    std::vector<Sensor> sensors_;
};

// The rows of another body with the derived columns added, line by line
// as the pieces come (the first line is the header).
class DerivedBody : public http::BodySource {
  public:
    DerivedBody(std::unique_ptr<http::BodySource> inner,
                std::map<std::string, monitor::Reference> refs)
        : inner_(std::move(inner)), refs_(std::move(refs)) {}
    std::string_view next() override {
        out_.clear();
        while (out_.empty()) {
            std::string_view piece = inner_->next();
            if (piece.empty()) {
                // A last line without its LF.
                if (!carry_.empty()) line(std::exchange(carry_, {}), false);
                return out_;
            }
            std::size_t pos = 0;
            for (std::size_t nl; (nl = piece.find('\n', pos)) != std::string_view::npos;
                 pos = nl + 1) {
                if (carry_.empty()) {
                    line(piece.substr(pos, nl - pos), true);
                } else {
                    carry_.append(piece.substr(pos, nl - pos));
                    line(std::exchange(carry_, {}), true);
                }
            }
            carry_.append(piece.substr(pos));
        }
        return out_;
    }

  private:
    void line(std::string_view l, bool lf) {
        out_.append(l);
        if (!columns_) {
            columns_.emplace(l, refs_);
            columns_->append_header(out_);
        } else if (!l.empty()) {
            columns_->append_row(l, out_);
        }
        if (lf) out_ += '\n';
    }
    std::unique_ptr<http::BodySource> inner_;
    std::map<std::string, monitor::Reference> refs_;
    std::optional<DerivedColumns> columns_;
    std::string carry_, out_;
};

// A copy of a CSV file with the derived columns, written to a temporary
// file a block at a time; every line keeps its ending (LF or CR LF).
// Returns the error text, or an empty text.
std::string write_derived_copy(const fs::path& from, const fs::path& to,
                               const std::map<std::string, monitor::Reference>& refs) {
#ifdef _WIN32
    std::FILE* in = _wfopen(from.c_str(), L"rb");
#else
    std::FILE* in = std::fopen(from.c_str(), "rb");
#endif
    if (!in) return std::generic_category().message(errno ? errno : ENOENT);
#ifdef _WIN32
    std::FILE* out = _wfopen(to.c_str(), L"wb");
#else
    std::FILE* out = std::fopen(to.c_str(), "wb");
#endif
    if (!out) {
        std::fclose(in);
        return "cannot write " + to.string();
    }
    std::string error;
    std::optional<DerivedColumns> columns;
    std::string carry, text;
    std::vector<char> buf(1 << 18);
    auto line = [&](std::string_view l, bool lf) {
        const bool cr = lf && !l.empty() && l.back() == '\r';
        if (cr) l.remove_suffix(1);
        text.append(l);
        if (!columns) {
            columns.emplace(l, refs);
            columns->append_header(text);
        } else if (!l.empty()) {
            columns->append_row(l, text);
        }
        if (cr) text += '\r';
        if (lf) text += '\n';
    };
    for (;;) {
        errno = 0;
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
        if (n == 0) {
            if (std::ferror(in)) error = std::generic_category().message(errno ? errno : EIO);
            break;
        }
        std::string_view piece(buf.data(), n);
        text.clear();
        std::size_t pos = 0;
        for (std::size_t nl; (nl = piece.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
            carry.append(piece.substr(pos, nl - pos));
            line(carry, true);
            carry.clear();
        }
        carry.append(piece.substr(pos));
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
            error = "cannot write " + to.string();
            break;
        }
    }
    if (error.empty() && !carry.empty()) {
        text.clear();
        line(carry, false);
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
            error = "cannot write " + to.string();
    }
    std::fclose(in);
    if (std::fclose(out) != 0 && error.empty()) error = "cannot write " + to.string();
    return error;
}

// Temporary copies of the day files with derived columns, removed when the
// archive is done with them.
class DerivedCopies {
  public:
    explicit DerivedCopies(std::map<std::string, monitor::Reference> refs)
        : refs_(std::move(refs)) {}
    ~DerivedCopies() {
        std::error_code ec;
        for (const auto& p : made_) fs::remove(p, ec);
    }
    DerivedCopies(const DerivedCopies&) = delete;
    DerivedCopies& operator=(const DerivedCopies&) = delete;
    // The copy of the file, and its size; the error text in `error`.
    fs::path copy(const fs::path& file, std::uint64_t& size, std::string& error) {
        fs::path p = temp_archive_path();
        p.replace_extension(".csv");
        made_.push_back(p);
        error = write_derived_copy(file, p, refs_);
        std::error_code ec;
        if (error.empty()) size = fs::file_size(p, ec);
        if (ec) error = ec.message();
        return p;
    }

  private:
    std::map<std::string, monitor::Reference> refs_;
    std::vector<fs::path> made_;
};

}  // namespace

http::Response csv_tail(Runtime& rt, http::Request& req) {
    std::string mode, dir;
    {
        ReadLock lk(rt.guard);
        mode = effective_mode(req, rt.mode);
        dir = log_directory(rt.full_cfg, "./log");
    }
    const std::string name = tabular_name(mode);
    const std::string shown = join_notation(dir, name);
    const fs::path file = platform::path_from_utf8(dir) / name;
    long long n = req.query_value("n") ? req.query_int("n") : 50;

    std::string header;
    std::vector<std::string> lines;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        auto first = read_first_line(file);
        if (!first.error.empty())
            diag("[csv/tail] header read error for " + shown + ": " + first.error);
        else
            header = std::string(strip_space(first.text));
        auto last = read_last_lines(file, static_cast<std::size_t>(std::max(1LL, n)));
        if (!last.error.empty())
            diag("[csv/tail] read error for " + shown + ": " + last.error);
        else
            lines = std::move(last.lines);
    }
    Doc ans = Doc::object();
    ans["mode"] = mode;
    ans["file"] = shown;
    Doc arr = Doc::array();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) arr.push_back(std::move(*it));
    ans["lines"] = std::move(arr);
    if (!header.empty()) ans["header"] = header;
    return http::json_response(ans);
}

namespace {

// The rows of the range as the reader finds them; its first output was
// read by the handler already, to know the header and the first failure.
class RangeBody : public http::BodySource {
  public:
    RangeBody(std::unique_ptr<RangeReader> r, std::string_view first)
        : reader_(std::move(r)), first_(first) {}
    std::string_view next() override {
        if (!first_.empty()) return std::exchange(first_, {});
        std::string_view piece = reader_->next();
        if (piece.empty() && !reader_->error().empty())
            throw std::runtime_error("Read error: " + reader_->error());
        return piece;
    }

  private:
    std::unique_ptr<RangeReader> reader_;
    std::string_view first_;
};

// The rows of several files (the current one and those renamed aside when
// the columns changed) as one table of all their columns, each file's rows
// in turn, a block at a time. Each part's first output is read already.
class UnionBody : public http::BodySource {
  public:
    struct Part {
        std::unique_ptr<RangeReader> reader;
        std::string_view first;
    };
    explicit UnionBody(std::vector<Part> parts)
        : parts_(std::move(parts)), columns_(headers_of(parts_)) {
        out_ = columns_.header() + "\n";
    }
    std::string_view next() override {
        if (!header_sent_) {
            header_sent_ = true;
            return out_;
        }
        out_.clear();
        while (out_.empty() && at_ < parts_.size()) {
            Part& p = parts_[at_];
            std::string_view piece;
            if (!p.first.empty()) {
                piece = std::exchange(p.first, {});
                // The file's own header is replaced by the union's.
                if (p.reader->has_header())
                    piece.remove_prefix(std::min(piece.size(), piece.find('\n') + 1));
            } else {
                piece = p.reader->next();
                if (piece.empty()) {
                    if (!p.reader->error().empty())
                        throw std::runtime_error("Read error: " + p.reader->error());
                    p.reader.reset();
                    ++at_;
                    continue;
                }
            }
            for (std::size_t pos = 0, nl; pos < piece.size(); pos = nl + 1) {
                nl = std::min(piece.find('\n', pos), piece.size());
                columns_.append_row(at_, piece.substr(pos, nl - pos), out_);
            }
        }
        return out_;
    }

  private:
    static std::vector<std::string> headers_of(const std::vector<Part>& parts) {
        std::vector<std::string> h;
        for (const Part& p : parts)
            h.emplace_back(p.reader->has_header() ? p.first.substr(0, p.first.find('\n'))
                                                  : std::string_view{});
        return h;
    }
    std::vector<Part> parts_;
    ColumnUnion columns_;
    std::string out_;
    std::size_t at_ = 0;
    bool header_sent_ = false;
};

}  // namespace

http::Streamed logs_csv(Runtime& rt, http::Request& req) {
    auto refused = [](unsigned status, std::string text) {
        return http::Streamed{plain(status, std::move(text)), nullptr, std::nullopt};
    };
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return refused(400, "Bad date format. Use YYYY-MM-DD");
    if (*to < *from) return refused(400, "Invalid range: 'to' < 'from'");
    const auto derived = derived_param(req);
    if (!derived) return refused(400, "Bad derived value. Use 0 or 1");

    std::string mode, dir;
    std::map<std::string, monitor::Reference> refs;
    {
        ReadLock lk(rt.guard);
        mode = effective_mode(req, rt.mode);
        dir = log_directory(rt.full_cfg, "./log");
        if (*derived) refs = monitor::references(rt, mode);
    }
    std::error_code ec;
    fs::path file = fs::absolute(platform::path_from_utf8(dir) / tabular_name(mode), ec);
    if (!ec) {
        fs::path resolved = fs::weakly_canonical(file, ec);
        file = ec ? file.lexically_normal() : resolved;
    }
    if (!fs::exists(file, ec)) return refused(404, "CSV introuvable: " + file.string());

    // Read here on a worker thread, a block at a time while the answer is
    // sent. The first block tells the header and whether the file reads.
    auto reader = std::make_unique<RangeReader>(file, *from, *to, 1 << 20);
    std::string_view first = reader->next();
    if (!reader->error().empty()) return refused(500, "Read error: " + reader->error());
    if (!reader->has_header()) return refused(404, "CSV vide");
    std::unique_ptr<http::BodySource> body;
    // Files renamed aside when the columns changed: their rows too, in one
    // table of all their columns.
    if (auto files = tabular_files(file, *from, *to); files.size() > 1 || files[0] != file) {
        std::vector<UnionBody::Part> parts;
        for (const fs::path& f : files) {
            if (f == file) {
                parts.push_back({std::move(reader), first});
                continue;
            }
            auto r = std::make_unique<RangeReader>(f, *from, *to, 1 << 20);
            std::string_view head = r->next();
            if (!r->error().empty()) return refused(500, "Read error: " + r->error());
            parts.push_back({std::move(r), head});
        }
        body = std::make_unique<UnionBody>(std::move(parts));
    } else {
        body = std::make_unique<RangeBody>(std::move(reader), first);
    }
    if (*derived) body = std::make_unique<DerivedBody>(std::move(body), std::move(refs));
    std::string upper = mode == "sim" ? "SIM" : "REAL";
    http::Streamed s;
    s.head = http::text_response(200, "", "text/csv; charset=utf-8");
    s.head.set(
        http::bhttp::field::content_disposition,
        "attachment; filename=logs_" + from->text() + "_au_" + to->text() + "_" + upper + ".csv");
    s.body = std::move(body);
    return s;
}

namespace {

// One CSV file of a day folder, as found when the request came.
struct FoundFile {
    std::string day;
    bool in_progress;
    CsvFile file;
    Probe probe;
    std::optional<std::time_t> mtime;
};

std::vector<FoundFile> found_in(const std::string& dir, const Date& d,
                                const std::vector<DayFolder>& folders) {
    std::vector<FoundFile> out;
    for (const DayFolder& folder : folders)
        for (CsvFile& f : csv_files(folder.path, folder.shown)) {
            Probe p = probe(f.path);
            auto mtime = mtime_of(f.path);
            out.push_back({d.text(), folder.in_progress, std::move(f), std::move(p), mtime});
        }
    (void)dir;
    return out;
}

}  // namespace

http::Streamed logs_zip(Runtime& rt, http::Request& req) {
    auto refused = [](unsigned status, const std::string& text) {
        return http::Streamed{http::refuse(status, text), nullptr, std::nullopt};
    };
    std::string dir;
    std::map<std::string, monitor::Reference> refs;
    const auto derived = derived_param(req);
    {
        ReadLock lk(rt.guard);
        dir = log_directory(rt.full_cfg, kZipDefault);
        if (derived.value_or(false)) refs = monitor::references(rt, rt.mode);
    }
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return refused(400, kBadZipDate);
    if (*to < *from) return refused(400, "intervalle invalide: 'to' < 'from'");
    if (!derived) return refused(400, kBadDerived);
    std::error_code ec;
    if (!fs::exists(dir.empty() ? fs::path(".") : platform::path_from_utf8(dir), ec))
        return refused(404, "Répertoire logs introuvable: " + normal_notation(dir));

    std::vector<FoundFile> files;
    for (const Date& d : days_with_folders(dir, *from, *to)) {
        auto day = found_in(dir, d, day_folders(dir, d));
        std::move(day.begin(), day.end(), std::back_inserter(files));
    }
    DerivedCopies copies(std::move(refs));
    if (*derived)
        for (FoundFile& f : files)
            if (f.probe.error.empty())
                f.file.path = copies.copy(f.file.path, f.probe.size, f.probe.error);
    // The archive goes to a temporary file, each file read a block at a
    // time. A file that fails only while it is written (it passed its probe)
    // becomes its ERR_ entry and the archive is written again.
    std::map<std::size_t, std::string> late_errors;
    while (true) {
        TempPath tmp;
        ZipFileWriter zip(tmp.path);
        EntryNames names;
        std::vector<std::size_t> entry_file;  // entry -> index in files, or npos
        int counted = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const FoundFile& f = files[i];
            auto late = late_errors.find(i);
            const std::string& error = late != late_errors.end() ? late->second : f.probe.error;
            if (error.empty()) {
                zip.add_file(names.take(f.day, f.in_progress, f.file.name), f.file.path,
                             f.probe.size, f.mtime);
                entry_file.push_back(i);
                ++counted;
            } else {
                zip.add(names.take(f.day, f.in_progress, "ERR_" + f.file.name + ".txt"),
                        "Impossible d'ajouter " + f.file.shown + ": " + error);
                entry_file.push_back(std::string::npos);
            }
        }
        if (counted == 0)
            zip.add("README.txt",
                    "Aucun fichier CSV trouvé entre " + from->text() + " et " + to->text() + ".");
        auto bad = zip.finish();
        if (!bad)
            return archive_answer(tmp, "attachment; filename=\"logs_" + from->text() + "_au_" +
                                           to->text() + ".zip\"");
        late_errors[entry_file.at(bad->entry)] = bad->error;
    }
}

http::Streamed download(Runtime& rt, http::Request& req) {
    auto refused = [](unsigned status, const std::string& text) {
        return http::Streamed{http::refuse(status, text), nullptr, std::nullopt};
    };
    std::string dir;
    TimeZone tz;
    std::map<std::string, monitor::Reference> refs;
    const auto derived = derived_param(req);
    {
        ReadLock lk(rt.guard);
        dir = log_directory(rt.full_cfg, kZipDefault);
        tz = rt.tz;
        if (derived.value_or(false)) refs = monitor::references(rt, rt.mode);
    }
    const std::string& value = req.params["date_str"];
    std::optional<Date> date =
        value == "today" ? parse_date_strict(iso_date(now_epoch(), tz)) : parse_date_strict(value);
    if (!date) return refused(400, kBadZipDate);
    if (!derived) return refused(400, kBadDerived);
    // Only the date rebuilt from its numbers ever reaches a path.
    const std::string day = date->text();
    auto folders = day_folders(dir, *date);
    if (folders.empty()) return refused(404, "Aucun CSV pour " + day);

    std::vector<FoundFile> files = found_in(dir, *date, folders);
    if (files.empty()) return refused(404, "Aucun CSV pour " + day);
    DerivedCopies copies(std::move(refs));
    if (*derived)
        for (FoundFile& f : files)
            if (f.probe.error.empty())
                f.file.path = copies.copy(f.file.path, f.probe.size, f.probe.error);
    TempPath tmp;
    ZipFileWriter zip(tmp.path);
    EntryNames names;
    for (const FoundFile& f : files) {
        if (!f.probe.error.empty())
            throw std::runtime_error("cannot read " + f.file.shown + ": " + f.probe.error);
        zip.add_file(names.take(day, f.in_progress, f.file.name), f.file.path, f.probe.size,
                     f.mtime);
    }
    if (auto bad = zip.finish())
        throw std::runtime_error("cannot read " + files.at(bad->entry).file.shown + ": " +
                                 bad->error);
    return archive_answer(tmp, "attachment; filename=\"logs_" + day + ".zip\"");
}

}  // namespace k418::api
