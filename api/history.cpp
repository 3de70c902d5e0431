#include "api/history.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "ground/config.hpp"
#include "ground/diag_log.hpp"
#include "ground/json_writer.hpp"
#include "ground/platform.hpp"
#include "ground/timeutil.hpp"
#include "monitor/registry.hpp"
#include "recording/layout.hpp"
#include "text/text.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

// A number, or NaN for "nan", for -999 (no reading) and for text that is not a number.
// Plain decimals of up to 15 digits take the exact fast path (an integer below
// 2^53 divided by an exact power of ten rounds once, as from_chars would);
// the others go through from_chars.
double value_of(std::string_view f) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const std::size_t n = f.size();
    std::size_t i = 0;
    bool neg = n > 0 && f[0] == '-';
    if (neg) ++i;
    // Digits, then an optional '.' and the fraction's digits.
    std::uint64_t m = 0;
    const std::size_t int_from = i;
    for (; i < n && static_cast<unsigned>(f[i] - '0') < 10; ++i)
        m = m * 10 + static_cast<unsigned>(f[i] - '0');
    int digits = static_cast<int>(i - int_from), after = -1;
    if (i < n && f[i] == '.') {
        const std::size_t frac_from = ++i;
        for (; i < n && static_cast<unsigned>(f[i] - '0') < 10; ++i)
            m = m * 10 + static_cast<unsigned>(f[i] - '0');
        after = static_cast<int>(i - frac_from);
        digits += after;
    }
    double v;
    if (i == f.size() && digits > 0 && digits <= 15 && after != 0) {
        v = static_cast<double>(m) / kPow10[after < 0 ? 0 : after];
        if (neg) v = -v;
    } else {
        v = kNaN;
        auto r = std::from_chars(f.data(), f.data() + f.size(), v);
        if (r.ec != std::errc() || r.ptr != f.data() + f.size()) return kNaN;
    }
    return v == -999.0 ? kNaN : v;
}

// The numbers of a row's fields (out[c] for field c; out[0], the stamp's,
// is not read), as value_of gives them for the fields of the line split at
// each comma, with a CR ending the line left out (the rows hold numbers and
// time stamps only, so a quoted field, never written by the logger for
// them, is taken as text). One pass: a plain decimal
// ends at its comma and is read on the way; any other field goes through
// value_of.
void row_numbers(std::string_view line, std::vector<double>& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    out.clear();
    const char* p = line.data();
    const char* const end = p + line.size();
    const char* const comma = static_cast<const char*>(std::memchr(p, ',', line.size()));
    out.push_back(std::numeric_limits<double>::quiet_NaN());
    if (!comma) return;
    const char* f = comma + 1;
    while (true) {
        const char* q = f;
        const bool neg = q < end && *q == '-';
        if (neg) ++q;
        std::uint64_t m = 0;
        const char* const int_from = q;
        for (; q < end && static_cast<unsigned>(*q - '0') < 10; ++q)
            m = m * 10 + static_cast<unsigned>(*q - '0');
        long digits = q - int_from, after = -1;
        if (q < end && *q == '.') {
            const char* const frac_from = ++q;
            for (; q < end && static_cast<unsigned>(*q - '0') < 10; ++q)
                m = m * 10 + static_cast<unsigned>(*q - '0');
            after = q - frac_from;
            digits += after;
        }
        const bool last_cr = q + 1 == end && *q == '\r';
        if ((q == end || *q == ',' || last_cr) && digits > 0 && digits <= 15 && after != 0) {
            double v = static_cast<double>(m) / kPow10[after < 0 ? 0 : after];
            if (neg) v = -v;
            out.push_back(v == -999.0 ? std::numeric_limits<double>::quiet_NaN() : v);
        } else {
            const void* c = std::memchr(q, ',', static_cast<std::size_t>(end - q));
            q = c ? static_cast<const char*>(c) : end;
            std::string_view field(f, static_cast<std::size_t>(q - f));
            if (q == end && !field.empty() && field.back() == '\r') field.remove_suffix(1);
            out.push_back(value_of(field));
        }
        if (last_cr || q >= end) return;
        f = q + 1;
    }
}

// x, y, temperature, then ΔX, ΔY and the resultant since the reference.
constexpr int kQuantities = 6;

struct Bucket {
    double t = 0;               // time of the first reading
    double v[2 * kQuantities];  // x_min, x_max, y_min, y_max, temp_min, temp_max, dx_min, …
    bool used = false;
};

struct Sensor {
    std::string name;
    int col_x = -1, col_y = -1, col_t = -1;
    std::vector<Bucket> buckets;
    std::vector<std::pair<double, double>> gaps;
    double last = std::numeric_limits<double>::quiet_NaN();
    const HistoryOptions::Reference* ref = nullptr;  // with opt.delta and a reference
};

constexpr std::size_t kGapLimit = 10000;
constexpr std::size_t kPeriodSample = 101;
constexpr std::uint64_t kPeriodProbe = 1 << 20;  // bytes read for the period's rows
// Chunks read at once at most: each holds its own buckets.
constexpr std::uint64_t kMaxWave = 32;

// Calls fn for the lines starting in [begin, end) after the first line
// break at or after begin - 1 (so line 0, the header, is never given),
// without their LF; a last line without LF is a row being written and is
// left out. fn returns false to stop. Returns the error text, or "".
template <class Fn>
std::string read_lines(const fs::path& file, std::uint64_t begin, std::uint64_t end, Fn&& fn) {
    std::string error;
    platform::InputFile in = platform::open_read(file, error);
    if (!in) return error;
    std::uint64_t pos = begin > 0 ? begin - 1 : 0;
#ifdef _WIN32
    if (_fseeki64(in.get(), static_cast<long long>(pos), SEEK_SET) != 0) return "seek failed";
#else
    if (fseeko(in.get(), static_cast<off_t>(pos), SEEK_SET) != 0) return "seek failed";
#endif
    // Blocks read straight after the part line left from the block before
    // (moved to the front), without filling or copying a block.
    constexpr std::size_t kBlock = 1 << 20;
    std::size_t cap = 2 * kBlock, len = 0;
    auto buf = std::make_unique<char[]>(cap);
    bool skipping = true;
    std::uint64_t line_start = pos;  // file offset of buf[0]
    while (true) {
        errno = 0;
        if (cap - len < kBlock) {  // a line longer than a block
            auto bigger = std::make_unique<char[]>(2 * cap);
            std::memcpy(bigger.get(), buf.get(), len);
            buf = std::move(bigger);
            cap *= 2;
        }
        std::size_t got = std::fread(buf.get() + len, 1, kBlock, in.get());
        if (got == 0) break;
        len += got;
        const std::string_view text(buf.get(), len);
        std::size_t at = 0;
        while (true) {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string_view::npos) break;
            if (skipping) {
                skipping = false;
            } else {
                if (line_start + at >= end) return "";
                if (!fn(text.substr(at, nl - at))) return "";
            }
            at = nl + 1;
        }
        std::memmove(buf.get(), buf.get() + at, len - at);
        len -= at;
        line_start += at;
        if (!skipping && line_start >= end) return "";
    }
    if (std::ferror(in.get())) return std::generic_category().message(errno ? errno : EIO);
    return "";
}

}  // namespace

std::optional<double> parse_iso_epoch(std::string_view s) {
    auto st = parse_iso_stamp(s);
    if (!st) return std::nullopt;
    return st->instant;
}

std::string read_line_range(const fs::path& file, std::uint64_t begin, std::uint64_t end,
                            const std::function<bool(std::string_view)>& fn) {
    return read_lines(file, begin, end, fn);
}

double recorded_number(std::string_view field) { return value_of(field); }

void recorded_numbers(std::string_view line, std::vector<double>& out) { row_numbers(line, out); }

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first line of each file, trimmed; a file that does not exist (renamed
// aside meanwhile) has an empty one. The error text, or "".
std::string read_headers(const std::vector<fs::path>& files, std::vector<std::string>& headers) {
    for (const fs::path& f : files) {
        auto first = read_first_line(f);
        if (!first.error.empty()) {
            std::error_code ec;
            if (!fs::exists(f, ec)) {
                headers.emplace_back();
                continue;
            }
            return first.error;
        }
        headers.push_back(std::string(strip_space(first.text)));
    }
    return "";
}

// The sensors of the union's columns (NAME_X, NAME_Y, NAME_temperature), in
// the order their first column comes.
std::vector<Sensor> sensors_of_columns(const std::vector<std::string>& names,
                                       const HistoryOptions& opt, std::size_t n_buckets) {
    std::vector<Sensor> sensors;
    for (std::size_t i = 1; i < names.size(); ++i) {
        std::string_view f = names[i];
        auto ends = [&](std::string_view suffix) {
            return f.size() > suffix.size() && f.substr(f.size() - suffix.size()) == suffix;
        };
        std::string_view suffix = ends("_X")             ? "_X"
                                  : ends("_Y")           ? "_Y"
                                  : ends("_temperature") ? "_temperature"
                                                         : "";
        if (suffix.empty()) continue;
        std::string name(f.substr(0, f.size() - suffix.size()));
        auto it = std::find_if(sensors.begin(), sensors.end(),
                               [&](const Sensor& s) { return s.name == name; });
        if (it == sensors.end()) {
            sensors.push_back({name, -1, -1, -1, {}, {}, kNaN, nullptr});
            it = sensors.end() - 1;
        }
        (suffix == "_X" ? it->col_x : suffix == "_Y" ? it->col_y : it->col_t) = static_cast<int>(i);
    }
    for (Sensor& s : sensors) {
        s.buckets.resize(n_buckets);
        if (auto it = opt.references.find(s.name); opt.delta && it != opt.references.end())
            s.ref = &it->second;
    }
    return sensors;
}

// The period: the median interval of the first rows of the first file with
// rows; infinity when none has two. The error text, or "".
std::string find_period(const std::vector<fs::path>& files, double& period) {
    period = std::numeric_limits<double>::infinity();
    for (const fs::path& f : files) {
        std::vector<double> ts;
        std::string err = read_lines(f, 0, kPeriodProbe, [&](std::string_view line) {
            if (auto st = parse_iso_stamp(line.substr(0, line.find(','))))
                ts.push_back(st->instant);
            return ts.size() < kPeriodSample;
        });
        if (!err.empty()) return err;
        std::vector<double> dts;
        for (std::size_t i = 1; i < ts.size(); ++i)
            if (ts[i] > ts[i - 1]) dts.push_back(ts[i] - ts[i - 1]);
        if (dts.empty()) continue;
        std::nth_element(dts.begin(), dts.begin() + dts.size() / 2, dts.end());
        period = dts[dts.size() / 2];
        return "";
    }
    return "";
}

// What every chunk of the scan reads and where its rows go.
struct Scan {
    const std::vector<fs::path>& files;
    const ColumnUnion& columns;
    std::vector<bool> same_columns;  // per file: split as it is, without a copy
    const std::vector<Sensor>& sensors;
    std::size_t n_buckets;
    // Buckets of equal wall-clock time over the written dates of the range,
    // so that no row has to be read before the bounds are known.
    double wall0, width;
    std::string from_text, to_text;
    double period;
};

// One chunk of a file: its buckets, its gaps and its first and last reading
// per sensor, merged with the others in file order.
struct Partial {
    std::vector<Bucket> buckets;  // sensor-major
    std::vector<std::vector<std::pair<double, double>>> gaps;
    std::vector<double> first, last;
    long long rows = 0;
    std::string error;
};

void scan_chunk(const Scan& sc, std::size_t fi, std::uint64_t begin, std::uint64_t end,
                Partial& P) {
    const std::size_t n_sensors = sc.sensors.size(), n_buckets = sc.n_buckets;
    P.buckets.resize(n_sensors * n_buckets);
    P.gaps.resize(n_sensors);
    P.first.assign(n_sensors, kNaN);
    P.last.assign(n_sensors, kNaN);
    std::vector<double> numbers;
    std::string laid;
    P.error = read_lines(sc.files[fi], begin, end, [&](std::string_view line) {
        std::size_t comma = line.find(',');
        // The written date leads the stamp as zero-padded text: a text
        // comparison selects the range; the full check is the parse.
        std::string_view day = line.substr(0, std::min<std::size_t>(comma, 10));
        if (day.size() != 10 || day < sc.from_text || day > sc.to_text) return true;
        auto st = parse_iso_stamp(line.substr(0, comma));
        if (!st) return true;
        const double t = st->instant;
        if (sc.same_columns[fi]) {
            row_numbers(line, numbers);
        } else {
            laid.clear();
            sc.columns.append_row(fi, line, laid);
            if (!laid.empty() && laid.back() == '\n') laid.pop_back();
            row_numbers(laid, numbers);
        }
        auto field = [&](int c) {
            return c >= 0 && static_cast<std::size_t>(c) < numbers.size()
                       ? numbers[static_cast<std::size_t>(c)]
                       : kNaN;
        };
        ++P.rows;
        double rel = (st->wall - sc.wall0) / sc.width;
        std::size_t b = rel <= 0 ? 0 : std::min(n_buckets - 1, static_cast<std::size_t>(rel));
        for (std::size_t k = 0; k < n_sensors; ++k) {
            const Sensor& s = sc.sensors[k];
            double sv[kQuantities] = {field(s.col_x), field(s.col_y), field(s.col_t),
                                      kNaN,           kNaN,           kNaN};
            if (std::isnan(sv[0]) && std::isnan(sv[1])) continue;  // no reading
            const int nq = s.ref ? kQuantities : 3;
            if (const HistoryOptions::Reference* r = s.ref) {
                // As the monitor derives them from a reading.
                sv[3] = sv[0] - r->x;
                sv[4] = sv[1] - r->y;
                sv[5] = std::hypot(sv[3], sv[4]);
            }
            if (!std::isnan(P.last[k]) && t - P.last[k] > 2 * sc.period &&
                P.gaps[k].size() < kGapLimit)
                P.gaps[k].emplace_back(P.last[k], t);
            if (std::isnan(P.first[k])) P.first[k] = t;
            P.last[k] = t;
            Bucket& bk = P.buckets[k * n_buckets + b];
            if (!bk.used) {
                bk.used = true;
                bk.t = t;
                for (int q = 0; q < kQuantities; ++q) bk.v[2 * q] = bk.v[2 * q + 1] = sv[q];
                continue;
            }
            for (int q = 0; q < nq; ++q) {
                if (std::isnan(sv[q])) continue;
                if (std::isnan(bk.v[2 * q]) || sv[q] < bk.v[2 * q]) bk.v[2 * q] = sv[q];
                if (std::isnan(bk.v[2 * q + 1]) || sv[q] > bk.v[2 * q + 1]) bk.v[2 * q + 1] = sv[q];
            }
        }
        return true;
    });
}

// Adds a chunk, the next in file order, to the sensors' buckets and gaps;
// last: each sensor's last reading so far.
void merge_chunk(const Scan& sc, const Partial& P, std::vector<Sensor>& sensors,
                 std::vector<double>& last) {
    for (std::size_t k = 0; k < sensors.size(); ++k) {
        Sensor& s = sensors[k];
        if (std::isnan(P.first[k])) continue;
        if (!std::isnan(last[k]) && P.first[k] - last[k] > 2 * sc.period &&
            s.gaps.size() < kGapLimit)
            s.gaps.emplace_back(last[k], P.first[k]);
        for (const auto& g : P.gaps[k])
            if (s.gaps.size() < kGapLimit) s.gaps.push_back(g);
        last[k] = P.last[k];
        for (std::size_t b = 0; b < sc.n_buckets; ++b) {
            const Bucket& from = P.buckets[k * sc.n_buckets + b];
            if (!from.used) continue;
            Bucket& to = s.buckets[b];
            if (!to.used) {
                to = from;
                continue;
            }
            for (int q = 0; q < 2 * kQuantities; ++q) {
                double v = from.v[q];
                if (std::isnan(v)) continue;
                bool is_min = q % 2 == 0;
                if (std::isnan(to.v[q]) || (is_min ? v < to.v[q] : v > to.v[q])) to.v[q] = v;
            }
        }
    }
}

// Reads every file in chunks spread over the workers, merged in file order
// into the sensors. The rows read, or the error text.
std::string scan_files(const Scan& sc, const HistoryOptions& opt, std::vector<Sensor>& sensors,
                       long long& rows) {
    // Chunks of a bounded size, so that a worker helping here goes back to
    // its other requests soon, in waves of a few per thread (a thread of the
    // pool may be busy meanwhile) merged before the next, so that memory
    // stays at one wave's buckets whatever the file's size.
    const std::size_t per_wave = static_cast<std::size_t>(
        std::min<std::uint64_t>(kMaxWave, 4ull * opt.workers.participants()));
    std::vector<double> last(sensors.size(), kNaN);
    for (std::size_t fi = 0; fi < sc.files.size(); ++fi) {
        std::error_code ec;
        std::uint64_t size = fs::file_size(sc.files[fi], ec);
        if (ec) continue;  // a file renamed aside or never written
        const std::uint64_t n_chunks =
            std::max<std::uint64_t>(1, size / std::max<std::uint64_t>(1, opt.chunk_bytes));
        for (std::uint64_t w = 0; w < n_chunks; w += per_wave) {
            std::vector<Partial> parts(
                static_cast<std::size_t>(std::min<std::uint64_t>(per_wave, n_chunks - w)));
            spread(opt.workers, parts.size(), [&](std::size_t c) {
                const std::uint64_t i = w + c;
                scan_chunk(sc, fi, size * i / n_chunks, size * (i + 1) / n_chunks, parts[c]);
            });
            for (const Partial& P : parts) {
                if (!P.error.empty()) return P.error;
                rows += P.rows;
                merge_chunk(sc, P, sensors, last);
            }
        }
    }
    return "";
}

// The answer's text (see history_of_files).
void write_answer(std::string& o, const HistoryOptions& opt, const Scan& sc,
                  const std::vector<Sensor>& sensors, long long rows) {
    using Writer = json::Writer;
    o.reserve(64 + sensors.size() * sc.n_buckets * 80);
    Writer w(o, Writer::Numbers::shortest);
    w.begin_object()
        .member("from", opt.from.text())
        .member("to", opt.to.text())
        .member("points", sc.n_buckets)
        .member("bucket_s", sc.width)
        .member("period_s", sc.period)
        .member("rows", rows);
    w.key("sensors").begin_array();
    for (const Sensor& s : sensors) w.value(s.name);
    w.end_array();
    static const char* kNames[2 * kQuantities] = {
        "x_min",  "x_max",  "y_min",  "y_max",  "temp_min",      "temp_max",
        "dx_min", "dx_max", "dy_min", "dy_max", "resultant_min", "resultant_max"};
    w.key("series").begin_object();
    for (const Sensor& s : sensors) {
        // Entries in time order: used buckets, and a null entry inside each gap.
        std::vector<std::pair<double, const Bucket*>> entries;
        std::size_t g = 0;
        for (const Bucket& b : s.buckets) {
            if (!b.used) continue;
            while (g < s.gaps.size() && s.gaps[g].second <= b.t) {
                entries.emplace_back((s.gaps[g].first + s.gaps[g].second) / 2, nullptr);
                ++g;
            }
            entries.emplace_back(b.t, &b);
        }
        w.key(s.name).begin_object();
        w.key("t").begin_array();
        for (const auto& e : entries) w.value(e.first);
        w.end_array();
        for (int q = 0; q < (s.ref ? 2 * kQuantities : 6); ++q) {
            w.key(kNames[q]).begin_array();
            for (const auto& e : entries) w.value(e.second ? e.second->v[q] : kNaN);
            w.end_array();
        }
        w.end_object();
    }
    w.end_object();
    w.key("gaps").begin_object();
    for (const Sensor& s : sensors) {
        w.key(s.name).begin_array();
        for (const auto& [a, b] : s.gaps) w.begin_array().value(a).value(b).end_array();
        w.end_array();
    }
    w.end_object();
    if (opt.delta) {
        w.key("references").begin_object();
        for (const Sensor& s : sensors) {
            if (!s.ref) continue;
            w.key(s.name)
                .begin_object()
                .member("x", s.ref->x)
                .member("y", s.ref->y)
                .member("at", s.ref->at)
                .member("at_ts", parse_iso_epoch(s.ref->at).value_or(kNaN));
            w.key("levels").raw(s.ref->levels.empty() ? std::string_view("null")
                                                      : std::string_view(s.ref->levels));
            if (s.ref->gauge_length_m) w.member("gauge_length_m", *s.ref->gauge_length_m);
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
}

}  // namespace

HistoryAnswer history_of_files(const std::vector<fs::path>& files, const HistoryOptions& opt) {
    HistoryAnswer ans;
    const std::size_t n_buckets = std::max<std::size_t>(1, opt.points);
    // Headers first: the sensors are the union of the files' columns.
    std::vector<std::string> headers;
    if (ans.error = read_headers(files, headers); !ans.error.empty()) return ans;
    const ColumnUnion columns(headers);
    // Names from outside text may be quoted in the header; rows hold numbers only.
    std::vector<Sensor> sensors = sensors_of_columns(csv_texts(columns.header()), opt, n_buckets);
    const double span = static_cast<double>(opt.to.ordinal() - opt.from.ordinal() + 1) * 86400.0;
    Scan sc{files,
            columns,
            {},
            sensors,
            n_buckets,
            static_cast<double>(opt.from.ordinal()) * 86400.0,
            span / static_cast<double>(n_buckets),
            opt.from.text(),
            opt.to.text(),
            0};
    for (const std::string& h : headers) sc.same_columns.push_back(h == columns.header());
    if (ans.error = find_period(files, sc.period); !ans.error.empty()) return ans;
    long long rows = 0;
    if (ans.error = scan_files(sc, opt, sensors, rows); !ans.error.empty()) return ans;
    write_answer(ans.json, opt, sc, sensors, rows);
    return ans;
}

HistoryFiles history_files(Runtime& rt, http::Request& req, Date from, Date to) {
    HistoryFiles out;
    std::string dir, mode;
    {
        ReadLock lk(rt.guard);
        dir = config::logging_directory_or_default(rt.full_cfg);
        mode = rt.mode;
    }
    std::string m = req.query_value("mode").value_or("");
    if (m.empty()) m = mode;
    for (auto& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    m = std::string(strip_space(m));
    m = m == "sim" ? "sim" : "real";
    // The files that exist, inside the logging folder and readable; texts
    // name them inside the folder.
    const std::string name = RecordingLayout::tabular_name(m);
    const fs::path folder = platform::path_from_utf8(dir.empty() ? std::string(".") : dir);
    std::vector<fs::path>& files = out.files;
    std::string refusal;
    for (const fs::path& f : tabular_files(folder / name, from, to)) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(f, ec))) continue;
        FolderFile inside = inside_folder(folder, f);
        std::string error = inside.error;
        if (error.empty() && platform::open_read(inside.real, error)) {
            files.push_back(std::move(inside.real));
            continue;
        }
        if (refusal.empty())
            refusal = f == folder / name ? " (" + error + ")"
                                         : " (" + relative_name(folder, f) + ": " + error + ")";
        diag("[history] " + relative_name(folder, f) + " left out: " + error);
    }
    out.mode = m;
    out.name = name;
    out.refusal = refusal;
    return out;
}

http::Response history(Runtime& rt, http::Request& req) {
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return http::refuse(400, "Bad date format. Use YYYY-MM-DD");
    if (*to < *from) return http::refuse(400, "Invalid range: 'to' < 'from'");
    HistoryOptions opt{*from, *to, 2000};
    opt.workers = rt.workers;
    if (req.query_value("points")) {
        long long n = req.query_int("points");
        opt.points = static_cast<std::size_t>(std::clamp(n, 1LL, 20000LL));
    }
    opt.delta = req.query_value("delta") && req.query_int("delta") != 0;
    HistoryFiles hf = history_files(rt, req, *from, *to);
    const std::string& m = hf.mode;
    const std::vector<fs::path>& files = hf.files;
    if (opt.delta) {
        // The references in force in that mode's profile.
        ReadLock lk(rt.guard);
        for (auto& [name, st] : monitor::settings_by_sensor(rt, m))
            if (st.reference)
                opt.references[name] = HistoryOptions::Reference{
                    st.reference->x, st.reference->y, st.reference->at,
                    monitor::levels_json(st).dump(), st.reference->gauge_length_m};
    }
    if (files.empty()) return http::refuse(404, "CSV introuvable: " + hf.name + hf.refusal);
    HistoryAnswer a = history_of_files(files, opt);
    if (!a.error.empty()) return http::refuse(500, "Read error: " + a.error);
    // The mode goes in front, as a member of its own.
    a.json.insert(1, "\"mode\":\"" + m + "\",");
    return http::json_text_response(std::move(a.json));
}

}  // namespace k418::api
