#include "api/export.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "access/audit.hpp"
#include "api/csv_scan.hpp"
#include "api/notes.hpp"
#include "api/zip_stream.hpp"
#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "monitor/derived.hpp"
#include "monitor/registry.hpp"
#include "recording/layout.hpp"
#include "text/text.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

// The folder a directory setting names ("" is the working folder).
fs::path folder_path(const std::string& dir) {
    return platform::path_from_utf8(dir.empty() ? std::string(".") : dir);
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

std::string tabular_name(const std::string& mode) { return RecordingLayout::tabular_name(mode); }

http::Response plain(unsigned status, std::string text) {
    return http::refuse(status, text, http::ErrorForm::text);
}

// --- day folders

constexpr long long kMaxTailLines = 10000;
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
    fs::path real;  // the path the archive reads
    std::uint64_t size = 0;
    std::string error;
};

// Whether a file of the logging folder can be read (inside the folder, a
// regular file that opens and gives a first byte), and its size.
Probe probe(const fs::path& folder, const fs::path& p) {
    Probe r;
    FolderFile inside = inside_folder(folder, p);
    if (!inside.error.empty()) {
        r.error = std::move(inside.error);
        return r;
    }
    r.real = std::move(inside.real);
    platform::InputFile f = platform::open_read(r.real, r.error);
    if (!f) return r;
    char c;
    errno = 0;
    if (std::fread(&c, 1, 1, f.get()) < 1 && std::ferror(f.get()))
        r.error = std::generic_category().message(errno ? errno : EIO);
    if (r.error.empty()) {
        std::error_code ec;
        r.size = fs::file_size(r.real, ec);
        if (ec) r.error = ec.message();
    }
    return r;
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
    const fs::path base = folder_path(dir);
    std::vector<DayFolder> out;
    for (DayFolder f : {DayFolder{base / day, join_notation(dir, day), false},
                        DayFolder{base / "en-cours" / day,
                                  join_notation(join_notation(dir, "en-cours"), day), true}}) {
        std::error_code ec;
        // A folder linked from elsewhere is passed over like a missing one:
        // not even its file names leave the logging folder.
        if (fs::is_directory(f.path, ec) && inside_folder(base, f.path).error.empty())
            out.push_back(std::move(f));
    }
    return out;
}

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
        const std::vector<std::string> names = csv_texts(header);
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            const std::string& n = names[i];
            if (n.size() < 3 || n.compare(n.size() - 2, 2, "_X") != 0) continue;
            const std::string name = n.substr(0, n.size() - 2);
            if (names[i + 1] != name + "_Y") continue;
            auto ref = refs.find(name);
            // The temperature column, for a sensor with a temperature correction.
            std::optional<std::size_t> temp;
            for (std::size_t j = 0; j < names.size(); ++j)
                if (names[j] == name + "_temperature") temp = j;
            sensors_.push_back({name, i, i + 1,
                                ref != refs.end() ? std::optional(ref->second) : std::nullopt,
                                temp});
        }
    }
    void append_header(std::string& out) const {
        for (const Sensor& s : sensors_) {
            for (const char* suffix : {"_dx", "_dy", "_resultant", "_direction_deg"}) {
                out += ',';
                out += csv_field(s.name + suffix);
            }
            if (s.ref && s.ref->gauge_length_m)
                for (const char* suffix : {"_dx_mm", "_dy_mm", "_resultant_mm"}) {
                    out += ',';
                    out += csv_field(s.name + suffix);
                }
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
            const bool mm = s.ref && s.ref->gauge_length_m;
            if (!x || !y) {
                out += mm ? ",,,,,,," : ",,,,";
                continue;
            }
            double temp = std::numeric_limits<double>::quiet_NaN();
            if (s.temp && *s.temp < fields.size()) temp = value_of(fields[*s.temp]).value_or(temp);
            const monitor::Derived d = monitor::derive(*x, *y, *s.ref, std::nullopt, temp);
            for (double v : {d.dx, d.dy, d.resultant, d.direction_deg}) {
                out += ',';
                out += decimal_text(v);
            }
            if (mm)
                for (double v : {*d.dx_mm, *d.dy_mm, *d.resultant_mm}) {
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
        std::optional<std::size_t> temp;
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

// The derived columns added to a CSV text given in pieces; every line keeps
// its ending (LF or CR LF), a last line without one stays without.
class DerivedLines {
  public:
    explicit DerivedLines(const std::map<std::string, monitor::Reference>& refs) : refs_(refs) {}
    void feed(std::string_view piece, std::string& out) {
        std::size_t pos = 0;
        for (std::size_t nl; (nl = piece.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
            carry_.append(piece.substr(pos, nl - pos));
            line(carry_, true, out);
            carry_.clear();
        }
        carry_.append(piece.substr(pos));
    }
    void finish(std::string& out) {
        if (!carry_.empty()) line(std::exchange(carry_, {}), false, out);
    }

  private:
    void line(std::string_view l, bool lf, std::string& out) {
        const bool cr = lf && !l.empty() && l.back() == '\r';
        if (cr) l.remove_suffix(1);
        out.append(l);
        if (!columns_) {
            columns_.emplace(l, refs_);
            columns_->append_header(out);
        } else if (!l.empty()) {
            columns_->append_row(l, out);
        }
        if (cr) out += '\r';
        if (lf) out += '\n';
    }
    const std::map<std::string, monitor::Reference>& refs_;
    std::optional<DerivedColumns> columns_;
    std::string carry_;
};

// --- archives streamed as they are built

// One entry's bytes, given a piece at a time while the archive is sent;
// empty at the end. Throws when they cannot be read, which cuts the answer
// short: the client sees an incomplete download, never a wrong entry.
class EntryBytes {
  public:
    virtual ~EntryBytes() = default;
    virtual std::string_view next() = 0;
};

class TextBytes : public EntryBytes {
  public:
    explicit TextBytes(std::string text) : text_(std::move(text)) {}
    std::string_view next() override {
        if (std::exchange(done_, true)) return {};
        return text_;
    }

  private:
    std::string text_;
    bool done_ = false;
};

// The first `size` bytes of a file (its size when it was probed), with the
// derived columns when there are references.
class FileBytes : public EntryBytes {
  public:
    FileBytes(const Probe& p, std::string shown,
              const std::map<std::string, monitor::Reference>* refs)
        : size_(p.size), shown_(std::move(shown)), buf_(1 << 18) {
        std::string error;
        f_ = platform::open_read(p.real, error);
        if (!f_) throw std::runtime_error("cannot read " + shown_ + ": " + error);
        if (refs) derived_.emplace(*refs);
    }
    std::string_view next() override {
        while (true) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), size_ - done_));
            if (want == 0) {
                if (!derived_ || finished_) return {};
                finished_ = true;
                out_.clear();
                derived_->finish(out_);
                return out_;
            }
            errno = 0;
            const std::size_t got = std::fread(buf_.data(), 1, want, f_.get());
            if (got < want)
                throw std::runtime_error("cannot read " + shown_ + ": " +
                                         (std::ferror(f_.get())
                                              ? std::generic_category().message(errno ? errno : EIO)
                                              : std::string("file shrank while read")));
            done_ += got;
            if (!derived_) return {buf_.data(), got};
            out_.clear();
            derived_->feed({buf_.data(), got}, out_);
            if (!out_.empty()) return out_;
        }
    }

  private:
    std::uint64_t size_, done_ = 0;
    std::string shown_;
    std::vector<char> buf_;
    platform::InputFile f_;
    std::optional<DerivedLines> derived_;
    std::string out_;
    bool finished_ = false;
};

// The rows of a date range in the tabular files of a mode (the current one
// and those renamed aside), laid in the union of their columns, one row at
// a time with its written date; days in `skip` are passed over.
class TabularRows {
  public:
    TabularRows(const std::vector<fs::path>& files, Date from, Date to, std::set<Date> skip)
        : skip_(std::move(skip)) {
        std::vector<std::string> headers;
        for (const fs::path& f : files) {
            auto r = std::make_unique<RangeReader>(f, from, to, 1 << 18);
            std::string first(r->next());
            if (!r->error().empty() || !r->has_header()) continue;  // nothing of it to read
            const std::size_t nl = first.find('\n');
            headers.push_back(first.substr(0, nl));
            parts_.push_back({std::move(r), first.substr(nl + 1)});
        }
        columns_.emplace(headers);
    }
    const std::string& header() const { return columns_->header(); }
    // The next row's written date, or none at the end.
    std::optional<Date> peek() {
        while (!day_ && at_ < parts_.size()) {
            Part& p = parts_[at_];
            if (p.pos >= p.piece.size()) {
                std::string_view more = p.reader->next();
                if (more.empty()) {
                    if (!p.reader->error().empty())
                        throw std::runtime_error("Read error: " + p.reader->error());
                    p.reader.reset();
                    ++at_;
                    continue;
                }
                p.piece.assign(more);
                p.pos = 0;
            }
            std::size_t nl = std::min(p.piece.find('\n', p.pos), p.piece.size());
            std::string_view line(p.piece.data() + p.pos, nl - p.pos);
            p.pos = nl + 1;
            auto d = iso_written_date(line.substr(0, line.find(',')));
            if (!d || skip_.count(*d)) continue;
            row_.clear();
            columns_->append_row(at_, line, row_);
            row_.pop_back();  // its LF
            day_ = d;
        }
        return day_;
    }
    // The row peek() found, without its line end.
    const std::string& row() const { return row_; }
    void pop() { day_.reset(); }

  private:
    struct Part {
        std::unique_ptr<RangeReader> reader;
        std::string piece;  // the reader's output not yet taken
        std::size_t pos = 0;
    };
    std::vector<Part> parts_;
    std::optional<ColumnUnion> columns_;
    std::set<Date> skip_;
    std::size_t at_ = 0;
    std::optional<Date> day_;
    std::string row_;
};

// One day's CSV from the tabular files: their union header, then the rows
// written with that date, each followed by LF.
class DaySliceBytes : public EntryBytes {
  public:
    DaySliceBytes(TabularRows& rows, Date day,
                  const std::map<std::string, monitor::Reference>* refs)
        : rows_(rows), day_(day) {
        if (refs) derived_.emplace(rows.header(), *refs);
    }
    std::string_view next() override {
        out_.clear();
        if (!header_sent_) {
            header_sent_ = true;
            out_ = rows_.header();
            if (derived_) derived_->append_header(out_);
            out_ += '\n';
        }
        while (out_.size() < (1u << 18) && rows_.peek() == day_) {
            out_ += rows_.row();
            if (derived_) derived_->append_row(rows_.row(), out_);
            out_ += '\n';
            rows_.pop();
        }
        return out_;
    }

  private:
    TabularRows& rows_;
    Date day_;
    std::optional<DerivedColumns> derived_;
    std::string out_;
    bool header_sent_ = false;
};

struct PlannedEntry {
    std::string name;
    std::time_t mtime;
    bool large;
    std::unique_ptr<EntryBytes> bytes;
};

// The archive's bytes as its entries are read, about 256 KB per piece: the
// memory of an archive is that of the entry under way.
class ZipBody : public http::BodySource {
  public:
    explicit ZipBody(std::function<std::optional<PlannedEntry>()> plan) : plan_(std::move(plan)) {}
    std::string_view next() override {
        constexpr std::size_t kPiece = 1 << 18;
        out_.clear();
        while (out_.empty() && !done_) {
            if (!entry_) {
                std::optional<PlannedEntry> e = plan_();
                if (!e) {
                    zip_.finish();
                    done_ = true;
                    out_ = zip_.take();
                    break;
                }
                zip_.begin(e->name, e->mtime, e->large);
                entry_ = std::move(e->bytes);
            }
            while (zip_.pending() < kPiece) {
                std::string_view piece = entry_->next();
                if (piece.empty()) {
                    zip_.end();
                    entry_.reset();
                    break;
                }
                zip_.write(piece);
            }
            out_ = zip_.take();
        }
        return out_;
    }

  private:
    std::function<std::optional<PlannedEntry>()> plan_;
    std::unique_ptr<EntryBytes> entry_;
    ZipStream zip_;
    std::string out_;
    bool done_ = false;
};

http::Streamed zip_answer(std::unique_ptr<ZipBody> body, const std::string& file_name) {
    http::Streamed s;
    s.head = http::text_response(200, "", "application/zip");
    s.head.set(http::bhttp::field::content_disposition,
               "attachment; filename=\"" + file_name + "\"");
    s.body = std::move(body);
    return s;
}

}  // namespace

http::Response csv_tail(Runtime& rt, http::Request& req) {
    std::string mode, dir;
    {
        ReadLock lk(rt.guard);
        mode = effective_mode(req, rt.mode);
        dir = config::logging_directory_or_default(rt.full_cfg);
    }
    const std::string name = tabular_name(mode);
    const std::string shown = join_notation(dir, name);
    const fs::path folder = folder_path(dir);
    fs::path file = folder / name;
    long long n = req.query_value("n") ? req.query_int("n") : 50;
    // Bounds the answer's memory: the page asks for a few hundred.
    if (n > kMaxTailLines)
        return http::refuse(400,
                            "n trop grand (au plus " + std::to_string(kMaxTailLines) + " lignes)");

    std::string header;
    std::vector<std::string> lines;
    std::error_code ec;
    FolderFile inside = inside_folder(folder, file);
    if (fs::exists(file, ec) && !inside.error.empty()) {
        diag("[csv/tail] read error for " + shown + ": " + inside.error);
    } else if (fs::exists(file, ec)) {
        file = inside.real;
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
        dir = config::logging_directory_or_default(rt.full_cfg);
        if (*derived) refs = monitor::references(rt, mode);
    }
    // Texts name the file inside the logging folder, never the machine's paths.
    const fs::path folder = folder_path(dir);
    const fs::path named = folder / tabular_name(mode);
    const std::string missing = "CSV introuvable: " + tabular_name(mode);
    std::error_code ec;
    if (!fs::exists(named, ec)) return refused(404, missing);
    FolderFile inside = inside_folder(folder, named);
    if (!inside.error.empty()) return refused(404, missing + " (" + inside.error + ")");
    const fs::path file = inside.real;

    // Read here on a worker thread, a block at a time while the answer is
    // sent. The first block tells the header and whether the file reads.
    auto reader = std::make_unique<RangeReader>(file, *from, *to, 1 << 20);
    if (!reader->error().empty()) return refused(404, missing + " (" + reader->error() + ")");
    std::string_view first = reader->next();
    if (!reader->error().empty()) return refused(500, "Read error: " + reader->error());
    if (!reader->has_header()) return refused(404, "CSV vide");
    std::unique_ptr<http::BodySource> body;
    // Files renamed aside when the columns changed: their rows too, in one
    // table of all their columns.
    if (auto files = tabular_files(named, *from, *to); files.size() > 1 || files[0] != named) {
        std::vector<UnionBody::Part> parts;
        for (const fs::path& f : files) {
            if (f == named) {
                parts.push_back({std::move(reader), first});
                continue;
            }
            FolderFile renamed = inside_folder(folder, f);
            if (!renamed.error.empty()) {
                diag("[export] " + relative_name(folder, f) + " left out: " + renamed.error);
                continue;
            }
            auto r = std::make_unique<RangeReader>(renamed.real, *from, *to, 1 << 20);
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
    const fs::path root = folder_path(dir);
    std::vector<FoundFile> out;
    for (const DayFolder& folder : folders)
        for (CsvFile& f : csv_files(folder.path, folder.shown)) {
            f.shown = relative_name(root, f.path);
            Probe p = probe(root, f.path);
            auto mtime = mtime_of(f.path);
            out.push_back({d.text(), folder.in_progress, std::move(f), std::move(p), mtime});
        }
    return out;
}

// The mode's tabular files that may hold rows of [from, to], each as its
// real path inside the folder; the others are left out and said in the
// diagnostic log.
std::vector<fs::path> tabular_inside(const std::string& dir, const std::string& mode, Date from,
                                     Date to) {
    const fs::path root = folder_path(dir);
    std::vector<fs::path> out;
    for (const fs::path& f : tabular_files(root / tabular_name(mode), from, to)) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(f, ec))) continue;  // never written
        FolderFile in = inside_folder(root, f);
        if (in.error.empty())
            out.push_back(std::move(in.real));
        else
            diag("[export] " + relative_name(root, f) + " left out: " + in.error);
    }
    return out;
}

// Entries of this size or more get ZIP64 sizes (DEFLATE may add a little).
constexpr std::uint64_t kLargeEntry = 0xF0000000u;

// The entries of an archive, day by day: a day's folder files when its
// folders hold any, else that day's rows from the tabular files.
struct ArchivePlan {
    std::deque<FoundFile> files;  // by day
    std::unique_ptr<TabularRows> rows;
    std::string leaf;  // the entry name of a day's rows
    std::map<std::string, monitor::Reference> refs;
    bool derived = false;
    std::optional<std::string> readme;  // when no file was counted
    std::optional<std::string> audit;   // the audit trail's rows of the range (audit=1)
    std::optional<std::string> notes;   // the range's notes, the last entry
    std::string notes_leaf;
    std::set<std::string> used;
    int counted = 0;

    std::optional<PlannedEntry> next() {
        const std::time_t now = std::time(nullptr);
        const auto* r = derived ? &refs : nullptr;
        const std::optional<Date> row_day = rows ? rows->peek() : std::nullopt;
        if (!files.empty() && (!row_day || files.front().day <= row_day->text())) {
            FoundFile f = std::move(files.front());
            files.pop_front();
            if (!f.probe.error.empty())
                return PlannedEntry{
                    name(f.day, f.in_progress, "ERR_" + f.file.name + ".txt"), now, false,
                    std::make_unique<TextBytes>("Impossible d'ajouter " + f.file.shown + ": " +
                                                f.probe.error)};
            ++counted;
            const bool large = f.probe.size >= (derived ? kLargeEntry / 4 : kLargeEntry);
            return PlannedEntry{name(f.day, f.in_progress, f.file.name), f.mtime.value_or(now),
                                large, std::make_unique<FileBytes>(f.probe, f.file.shown, r)};
        }
        if (row_day) {
            ++counted;
            // A day met again (rows out of order) gets an entry of its own.
            std::string n = row_day->text() + "/" + leaf;
            for (int k = 2; used.count(n); ++k)
                n = row_day->text() + "/" + fs::path(leaf).stem().string() + "_" +
                    std::to_string(k) + ".csv";
            used.insert(n);
            return PlannedEntry{n, now, false, std::make_unique<DaySliceBytes>(*rows, *row_day, r)};
        }
        if (audit) {
            std::string text = std::move(*audit);
            audit.reset();
            ++counted;
            return PlannedEntry{access::kAuditFile, now, false,
                                std::make_unique<TextBytes>(std::move(text))};
        }
        if (readme && counted == 0) {
            std::string text = std::move(*readme);
            readme.reset();
            return PlannedEntry{"README.txt", now, false,
                                std::make_unique<TextBytes>(std::move(text))};
        }
        if (notes) {
            std::string text = std::move(*notes);
            notes.reset();
            return PlannedEntry{notes_leaf, now, false,
                                std::make_unique<TextBytes>(std::move(text))};
        }
        return std::nullopt;
    }

    // A name met in both folders of a day would give two entries of one
    // name (one overwrites the other on extraction): the in-progress copy
    // then goes below "en-cours/".
    std::string name(const std::string& day, bool in_progress, const std::string& leaf_name) {
        std::string n = day + "/" + leaf_name;
        if (in_progress && used.count(n)) n = day + "/en-cours/" + leaf_name;
        used.insert(n);
        return n;
    }
};

std::unique_ptr<ZipBody> zip_body(std::shared_ptr<ArchivePlan> plan) {
    return std::make_unique<ZipBody>([plan] { return plan->next(); });
}

}  // namespace

http::Streamed logs_zip(Runtime& rt, http::Request& req) {
    auto refused = [](unsigned status, const std::string& text) {
        return http::Streamed{http::refuse(status, text), nullptr, std::nullopt};
    };
    std::string dir, mode;
    auto plan = std::make_shared<ArchivePlan>();
    const auto derived = derived_param(req);
    {
        ReadLock lk(rt.guard);
        dir = config::logging_directory_or_default(rt.full_cfg);
        mode = effective_mode(req, rt.mode);
        if (derived.value_or(false)) plan->refs = monitor::references(rt, mode);
    }
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return refused(400, kBadZipDate);
    if (*to < *from) return refused(400, "intervalle invalide: 'to' < 'from'");
    if (!derived) return refused(400, kBadDerived);
    std::error_code ec;
    // The day folders and the tabular files share the logging folder.
    const bool have_days = fs::exists(folder_path(dir), ec);
    if (!have_days) return refused(404, "Répertoire logs introuvable: " + normal_notation(dir));

    std::set<Date> folder_days;
    for (const Date& d : days_with_folders(dir, *from, *to)) {
        auto day = found_in(dir, d, day_folders(dir, d));
        if (day.empty()) continue;
        folder_days.insert(d);
        std::move(day.begin(), day.end(), std::back_inserter(plan->files));
    }
    plan->rows = std::make_unique<TabularRows>(tabular_inside(dir, mode, *from, *to), *from, *to,
                                               std::move(folder_days));
    plan->leaf = tabular_name(mode);
    plan->derived = *derived;
    plan->readme = "Aucun fichier CSV trouvé entre " + from->text() + " et " + to->text() + ".";
    // audit=1 adds the audit trail's rows of the same days.
    const auto audit = req.query_value("audit");
    if (audit && *audit != "0" && *audit != "1") return refused(400, "audit doit valoir 0 ou 1");
    if (audit == "1") {
        auto rows =
            access::read_audit(platform::path_to_utf8(folder_path(dir) / access::kAuditFile),
                               from->text(), to->text(), std::size_t(-1));
        std::string text = std::string(access::kAuditHeader) + "\n";
        for (const auto& r : rows.rows) {
            for (std::size_t i = 0; i < r.size(); ++i) text += (i ? "," : "") + csv_field(r[i]);
            text += "\n";
        }
        plan->audit = std::move(text);
    }
    plan->notes_leaf = RecordingLayout::notes_name(mode);
    if (std::string n = notes_csv(folder_path(dir) / plan->notes_leaf, *from, *to); !n.empty())
        plan->notes = std::move(n);
    return zip_answer(zip_body(std::move(plan)),
                      "logs_" + from->text() + "_au_" + to->text() + ".zip");
}

http::Streamed download(Runtime& rt, http::Request& req) {
    auto refused = [](unsigned status, const std::string& text) {
        return http::Streamed{http::refuse(status, text), nullptr, std::nullopt};
    };
    std::string dir, mode;
    TimeZone tz;
    auto plan = std::make_shared<ArchivePlan>();
    const auto derived = derived_param(req);
    {
        ReadLock lk(rt.guard);
        dir = config::logging_directory_or_default(rt.full_cfg);
        mode = effective_mode(req, rt.mode);
        tz = rt.tz;
        if (derived.value_or(false)) plan->refs = monitor::references(rt, mode);
    }
    const std::string& value = req.params["date_str"];
    std::optional<Date> date =
        value == "today" ? parse_date_strict(iso_date(now_epoch(), tz)) : parse_date_strict(value);
    if (!date) return refused(400, kBadZipDate);
    if (!derived) return refused(400, kBadDerived);
    plan->derived = *derived;
    // Only the date rebuilt from its numbers ever reaches a path.
    const std::string day = date->text();
    std::vector<FoundFile> files = found_in(dir, *date, day_folders(dir, *date));
    if (!files.empty()) {
        // One file that cannot be read refuses the day as a whole.
        for (const FoundFile& f : files)
            if (!f.probe.error.empty())
                return refused(404, "Impossible d'ajouter " + f.file.shown + ": " + f.probe.error);
        std::move(files.begin(), files.end(), std::back_inserter(plan->files));
    } else {
        // No day folder with CSV files: the day's rows of the tabular files.
        plan->rows = std::make_unique<TabularRows>(tabular_inside(dir, mode, *date, *date), *date,
                                                   *date, std::set<Date>{});
        plan->leaf = tabular_name(mode);
        if (!plan->rows->peek()) return refused(404, "Aucun CSV pour " + day);
    }
    return zip_answer(zip_body(std::move(plan)), "logs_" + day + ".zip");
}

}  // namespace k418::api
