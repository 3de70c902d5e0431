/*
 * Turns recorded CSV rows into readings per sensor and, from these, into slopes over a sliding
 * window, sampled bucket by bucket for an HTTP answer. for_each_derived does the reading: chunks
 * of a file are parsed in parallel into flat arrays, then handed out in file order.
 * for_each_reading is a thin form of it without references, and rate_history_of_files feeds one
 * window per sensor through that. history_rates checks the query, finds the files and copies the
 * references under the lock before the long read starts. Files must come oldest first, since
 * windows and buckets follow the order of the rows.
 */
#include "api/rate_history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "api/history.hpp"
#include "monitor/rates.hpp"
#include "monitor/registry.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An absent slope becomes a JSON null, so the arrays of a series keep equal lengths.
Doc opt_number(const std::optional<double>& v) { return v ? Doc(*v) : Doc(nullptr); }

}  // namespace

// An error ends the walk at once, but readings of earlier batches and files have already gone to
// fn by then. Callers must therefore drop what they gathered when the returned text is not empty.
std::string for_each_derived(const std::vector<fs::path>& files, const std::string& lo,
                             const std::string& hi, const std::vector<std::string>& names,
                             const std::vector<const monitor::Reference*>& refs,
                             const DerivedFn& fn, const std::function<void(double, double)>& on_row,
                             bool per_sensor_threads, std::uint64_t chunk_bytes,
                             const Workers& workers) {
    // The rows are parsed a chunk of the file at a time (spread over the
    // workers) into arrays of numbers; then one ordered pass over the arrays
    // calls fn, so what the callers keep in order (the rates' windows) costs
    // no parsing.
    const std::uint64_t kChunk = std::max<std::uint64_t>(1, chunk_bytes);
    constexpr unsigned kMaxChunks = 8;
    // hardware_concurrency may return 0 when the count is unknown; the clamp then gives one chunk
    // per batch.
    const unsigned n_threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxChunks);
    // t, wall, then per sensor x, y, temp, ΔX, ΔY, resultant (NaN without a reference)
    const std::size_t width = 2 + 6 * names.size();
    // Field indexes in the current file's header; -1 means the file has no such column and reads
    // as NaN.
    struct Cols {
        int x = -1, y = -1, temp = -1;
    };
    // The rows of one chunk laid end to end, width numbers each. With two sensors width is 14, and
    // the second sensor's x stands at offset 2 + 6 = 8 of its row.
    struct Chunk {
        std::vector<double> v;
        std::string error;
    };
    std::vector<Cols> cols(names.size());
    for (const fs::path& file : files) {
        // Each file has its own columns.
        const FirstLine first = read_first_line(file);
        if (!first.error.empty()) return first.error;
        // Reset for each file, or a column missing here would keep the index it had in the file
        // before.
        cols.assign(names.size(), Cols{});
        int i = 0;
        for (std::string_view f : csv_fields(first.text)) {
            const std::string name = csv_unquoted(f);
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (name == names[k] + "_X") cols[k].x = i;
                if (name == names[k] + "_Y") cols[k].y = i;
                if (name == names[k] + "_temperature") cols[k].temp = i;
            }
            ++i;
        }
        std::error_code ec;
        const std::uint64_t size = fs::file_size(file, ec);
        if (ec) return ec.message();
        // Runs on several threads at once: it writes only to its own c and its local fields, and
        // cols stays unchanged until the whole file is done. It relies on read_line_range giving a
        // line that straddles two ranges to just one of them.
        auto parse = [&](std::uint64_t begin, std::uint64_t end, Chunk& c) {
            std::vector<std::string_view> fields;
            c.error = read_line_range(file, begin, end, [&](std::string_view line) {
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.empty()) return true;
                // Written dates compare as text, since YYYY-MM-DD sorts in date order. A heading
                // line fails this test or the stamp parse below, so it needs no special case.
                const std::string_view day = line.substr(0, 10);
                if (day.size() != 10 || day < lo || day > hi) return true;
                const std::size_t comma = line.find(',');
                const auto t = parse_iso_epoch(line.substr(0, comma));
                if (!t) return true;
                // The written stamp without its offset: the wall time of the row.
                const double wall =
                    parse_iso_epoch(line.substr(0, std::min<std::size_t>(comma, 19))).value_or(*t);
                // Only a quoted field can hold a comma of its own, so the plain split is right for
                // lines without quotes.
                if (line.find('"') != std::string_view::npos) {
                    fields = csv_fields(line);
                } else {
                    // Data rows hold numbers and stamps: split without a copy.
                    fields.clear();
                    for (std::size_t from = 0;;) {
                        // For the last field, to is npos; the length to - from is then larger than
                        // what remains, and substr cuts it at the end of the line.
                        const std::size_t to = line.find(',', from);
                        fields.push_back(line.substr(from, to - from));
                        if (to == std::string_view::npos) break;
                        from = to + 1;
                    }
                }
                // A row cut short or a column the file lacks gives NaN instead of reading past the
                // fields.
                auto at = [&](int col) {
                    return col >= 0 && static_cast<std::size_t>(col) < fields.size()
                               ? recorded_number(fields[static_cast<std::size_t>(col)])
                               : kNaN;
                };
                c.v.push_back(*t);
                c.v.push_back(wall);
                for (std::size_t k = 0; k < cols.size(); ++k) {
                    const double x = at(cols[k].x), y = at(cols[k].y), temp = at(cols[k].temp);
                    double d[3] = {kNaN, kNaN, kNaN};
                    // refs may be shorter than names, even empty as for_each_reading passes it.
                    // Those sensors keep NaN deltas but still deliver x, y and temp.
                    if (k < refs.size() && refs[k] && !std::isnan(x) && !std::isnan(y)) {
                        const monitor::Delta dv = monitor::derive_delta(x, y, *refs[k], temp);
                        d[0] = dv.dx;
                        d[1] = dv.dy;
                        d[2] = dv.resultant;
                    }
                    c.v.insert(c.v.end(), {x, y, temp, d[0], d[1], d[2]});
                }
                return true;
            });
        };
        // Batches of chunks: the next one is parsed while the ordered pass
        // goes over the one before, so the pass hides behind the parsing.
        const std::uint64_t batch = n_threads * kChunk;
        std::vector<Chunk> ready(n_threads), next(n_threads);
        // Declared after next, so it is destroyed first on an early return, while the buffers its
        // tasks write to still exist.
        std::unique_ptr<Spread> parsing;  // of the batch in `next`
        // Call it only when no parsing is running, because it clears and refills next. clear()
        // keeps the capacity, so later batches reuse the memory.
        auto launch = [&](std::uint64_t at) {
            for (std::size_t c = 0; c < n_threads; ++c) {
                next[c].v.clear();
                next[c].error.clear();
            }
            // at is captured by value because the tasks outlive this call of launch; the rest is
            // captured by reference and lives as long as the file's loop body.
            parsing = std::make_unique<Spread>(workers, n_threads, [&, at](std::size_t c) {
                // Both ends are capped at the file size. With size 10, chunks of 4 and four tasks,
                // the ranges are [0,4), [4,8), [8,10) and an empty one that is skipped.
                const std::uint64_t b = std::min(size, at + c * kChunk),
                                    e = std::min(size, b + kChunk);
                if (b < e) parse(b, e, next[c]);
            });
        };
        launch(0);
        for (std::uint64_t at = 0; at < size; at += batch) {
            // Wait before the swap: until the tasks have ended, next is still being written. After
            // the swap ready belongs to the ordered pass and next is free for the following batch.
            parsing->wait();
            parsing.reset();
            std::swap(ready, next);
            if (at + batch < size) launch(at + batch);
            for (std::size_t c = 0; c < n_threads; ++c)
                if (!ready[c].error.empty()) return ready[c].error;  // parsing waits
            // The ordered pass of sensors [k0, k1), with the rows' calls when k0 is 0.
            auto pass = [&](std::size_t k0, std::size_t k1) {
                for (std::size_t c = 0; c < n_threads; ++c) {
                    const std::vector<double>& v = ready[c].v;
                    for (std::size_t r = 0; r + width <= v.size(); r += width) {
                        const double t = v[r], wall = v[r + 1];
                        if (k0 == 0 && on_row) on_row(t, wall);
                        for (std::size_t k = k0; k < k1; ++k) {
                            const double* p = &v[r + 2 + 6 * k];
                            // x and y are both needed for a reading. A NaN temperature is passed
                            // on.
                            if (std::isnan(p[0]) || std::isnan(p[1])) continue;
                            fn(k, t, wall, ReadingRow{p[0], p[1], p[2], p[3], p[4], p[5]});
                        }
                    }
                }
            };
            // One pass over all sensors also covers an empty names list, where on_row must still
            // see each selected row although no sensor has a pass of its own.
            if (!per_sensor_threads || names.size() < 2) {
                pass(0, names.size());
                continue;
            }
            // The passes only read ready, so they can share it. Each takes one sensor through all
            // chunks in order, and the first also makes the on_row calls.
            spread(workers, names.size(), [&](std::size_t k) { pass(k, k + 1); });
        }
    }
    return {};
}

std::string for_each_reading(const std::vector<fs::path>& files, const std::string& lo,
                             const std::string& hi, const std::vector<std::string>& names,
                             const ReadingFn& fn, const std::function<void(double, double)>& on_row,
                             const Workers& workers) {
    return for_each_derived(
        files, lo, hi, names, {},
        [&](std::size_t k, double t, double wall, const ReadingRow& r) {
            fn(k, t, wall, r.x, r.y, r.temp);
        },
        on_row, false, 4u << 20, workers);
}

RateHistoryAnswer rate_history_of_files(const std::vector<fs::path>& files,
                                        const RateHistoryOptions& opt,
                                        const std::map<std::string, monitor::Reference>& refs) {
    RateHistoryAnswer ans;
    // At least one bucket, so that the width below is never a division by zero.
    const std::size_t n_buckets = std::max<std::size_t>(1, opt.points);
    const double window_s = opt.window_h * 3600;
    // Buckets of equal time over the written dates of the range (UTC days of
    // the written stamps, as the history's buckets).
    const double wall0 = static_cast<double>(opt.from.ordinal()) * 86400.0;
    const double span = static_cast<double>(opt.to.ordinal() - opt.from.ordinal() + 1) * 86400.0;
    // For example, two days in 500 buckets give 172800 / 500 = 345.6 seconds each.
    const double width = span / static_cast<double>(n_buckets);
    // Whole days, rounded up: a window of 36 hours reads two days before the range, one of half an
    // hour reads one.
    const auto prime_days = static_cast<long long>(std::ceil(opt.window_h / 24));
    const std::string lo = Date::from_ordinal(opt.from.ordinal() - prime_days).text();
    const std::string from_text = opt.from.text(), to_text = opt.to.text();

    struct Sensor {
        std::string name;
        monitor::Reference ref;
        monitor::RateWindow window;
        // The largest size_t stands for no row inside the range yet; it keeps priming rows from
        // being sampled.
        std::size_t bucket = static_cast<std::size_t>(-1);  // of the last row seen
        double last_t = 0;
        Doc t = Doc::array(), dx = Doc::array(), dy = Doc::array(), res = Doc::array(),
            n = Doc::array();
        // Adds one entry to all five arrays at once, which keeps them aligned. It must run before
        // the first row of the next bucket enters the window, or that row would count in the slope
        // of the bucket being closed.
        void sample() {
            const monitor::RateValue v = window.value();
            t.push_back(last_t);
            dx.push_back(opt_number(v.dx));
            dy.push_back(opt_number(v.dy));
            res.push_back(opt_number(v.resultant));
            n.push_back(v.n);
        }
    };
    std::vector<Sensor> sensors;
    for (const auto& [name, ref] : refs)
        sensors.push_back({name, ref, monitor::RateWindow(window_s)});

    // Built in the order of sensors, so the index k given to the callback picks the matching entry
    // there.
    std::vector<std::string> names;
    for (const Sensor& s : sensors) names.push_back(s.name);
    const std::string err = for_each_reading(
        files, lo, to_text, names,
        [&](std::size_t k, double t, double wall, double x, double y, double temp) {
            Sensor& s = sensors[k];
            const monitor::Derived d = monitor::derive(x, y, s.ref, std::nullopt, temp);
            if (wall >= wall0) {
                // With four buckets over one day, width is 21600; a row 30000 seconds after the
                // start gives 1.39 and falls in bucket 1. A bucket without rows gets no entry.
                const double rel = (wall - wall0) / width;
                const std::size_t b =
                    rel <= 0 ? 0 : std::min(n_buckets - 1, static_cast<std::size_t>(rel));
                // The bucket before ends: its value is the window's at its last row.
                if (s.bucket != static_cast<std::size_t>(-1) && b != s.bucket) s.sample();
                s.bucket = b;
            }
            // Outside the test above on purpose: rows before the range fill the window without
            // producing an entry.
            s.window.add(t, d.dx, d.dy, d.resultant);
            s.last_t = t;
        },
        {}, opt.workers);
    if (!err.empty()) {
        ans.error = err;
        return ans;
    }
    Doc& o = ans.json;
    o = Doc::object();
    o["from"] = from_text;
    o["to"] = to_text;
    o["window_h"] = opt.window_h;
    o["points"] = n_buckets;
    o["bucket_s"] = width;
    Doc listed = Doc::array();
    Doc series = Doc::object();
    for (Sensor& s : sensors) {
        // No later row closes the last bucket, so it is sampled here. A sensor with no reading in
        // the range keeps empty arrays but is still listed.
        if (s.bucket != static_cast<std::size_t>(-1)) s.sample();
        listed.push_back(s.name);
        Doc one = Doc::object();
        one["t"] = std::move(s.t);
        one["dx"] = std::move(s.dx);
        one["dy"] = std::move(s.dy);
        one["resultant"] = std::move(s.res);
        one["n"] = std::move(s.n);
        series[s.name] = std::move(one);
    }
    o["sensors"] = std::move(listed);
    o["series"] = std::move(series);
    return ans;
}

http::Response history_rates(Runtime& rt, http::Request& req) {
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return http::refuse(400, "Bad date format. Use YYYY-MM-DD");
    if (*to < *from) return http::refuse(400, "Invalid range: 'to' < 'from'");
    RateHistoryOptions opt{*from, *to};
    opt.workers = rt.workers;
    // Without the parameter the default of the options stays; 50000 is lowered to 20000.
    if (req.query_value("points"))
        opt.points = static_cast<std::size_t>(std::clamp(req.query_int("points"), 1LL, 20000LL));
    if (auto w = req.query_value("window_h")) {
        double h = kNaN;
        auto r = std::from_chars(w->data(), w->data() + w->size(), h);
        // The whole text must be a number, so "24h" is refused at the h. Writing !(h > 0) also
        // refuses NaN, which h <= 0 would let through.
        if (r.ec != std::errc() || r.ptr != w->data() + w->size() || !(h > 0) || h > 8760)
            return http::refuse(422, "window_h: a number of hours in (0, 8760]");
        opt.window_h = h;
    }
    // Must round as rate_history_of_files does, or the files holding the priming days might not be
    // among those found.
    const auto prime_days = static_cast<long long>(std::ceil(opt.window_h / 24));
    HistoryFiles hf = history_files(rt, req, Date::from_ordinal(from->ordinal() - prime_days), *to);
    if (hf.files.empty()) return http::refuse(404, "CSV introuvable: " + hf.name + hf.refusal);
    std::map<std::string, monitor::Reference> refs;
    {
        // The lock is held just for this copy; the files are read after it is released.
        ReadLock lk(rt.guard);
        refs = monitor::references(rt, hf.mode);
    }
    RateHistoryAnswer a = rate_history_of_files(hf.files, opt, refs);
    if (!a.error.empty()) return http::refuse(500, "Read error: " + a.error);
    Doc out = Doc::object();
    out["mode"] = hf.mode;
    for (auto& [k, v] : a.json.items()) out[k] = std::move(v);
    return http::json_response(out);
}

}  // namespace k418::api
