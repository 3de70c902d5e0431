#include "api/rate_history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "api/history.hpp"
#include "monitor/rates.hpp"
#include "monitor/registry.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A recorded value; NaN for -999 (no reading) and anything not a number.
double cell(std::string_view f) {
    double v = kNaN;
    auto r = std::from_chars(f.data(), f.data() + f.size(), v);
    if (r.ec != std::errc() || r.ptr != f.data() + f.size() || v == -999) return kNaN;
    return v;
}

Doc opt_number(const std::optional<double>& v) { return v ? Doc(*v) : Doc(nullptr); }

}  // namespace

std::string for_each_reading(const std::vector<fs::path>& files, const std::string& lo,
                             const std::string& hi, const std::vector<std::string>& names,
                             const ReadingFn& fn,
                             const std::function<void(double, double)>& on_row) {
    struct Cols {
        int x = -1, y = -1, temp = -1;
    };
    std::vector<Cols> cols(names.size());
    std::vector<std::string_view> fields;
    for (const fs::path& file : files) {
        bool header = true;
        const std::string err = for_each_line(file, 1 << 20, [&](std::string_view line) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) return;
            if (header) {
                // Each file has its own columns.
                header = false;
                cols.assign(names.size(), Cols{});
                int i = 0;
                for (std::string_view f : csv_fields(line)) {
                    const std::string name = csv_unquoted(f);
                    for (std::size_t k = 0; k < names.size(); ++k) {
                        if (name == names[k] + "_X") cols[k].x = i;
                        if (name == names[k] + "_Y") cols[k].y = i;
                        if (name == names[k] + "_temperature") cols[k].temp = i;
                    }
                    ++i;
                }
                return;
            }
            const std::string_view day = line.substr(0, 10);
            if (day.size() != 10 || day < lo || day > hi) return;
            const std::size_t comma = line.find(',');
            const auto t = parse_iso_epoch(line.substr(0, comma));
            if (!t) return;
            // The written stamp without its offset: the wall time of the row.
            const double wall =
                parse_iso_epoch(line.substr(0, std::min<std::size_t>(comma, 19))).value_or(*t);
            fields = csv_fields(line);
            if (on_row) on_row(*t, wall);
            auto at = [&](int c) {
                return c >= 0 && static_cast<std::size_t>(c) < fields.size()
                           ? cell(fields[static_cast<std::size_t>(c)])
                           : kNaN;
            };
            for (std::size_t k = 0; k < names.size(); ++k) {
                const double x = at(cols[k].x), y = at(cols[k].y);
                if (std::isnan(x) || std::isnan(y)) continue;
                fn(k, *t, wall, x, y, at(cols[k].temp));
            }
        });
        if (!err.empty()) return err;
    }
    return {};
}

RateHistoryAnswer rate_history_of_files(const std::vector<fs::path>& files,
                                        const RateHistoryOptions& opt,
                                        const std::map<std::string, monitor::Reference>& refs) {
    RateHistoryAnswer ans;
    const std::size_t n_buckets = std::max<std::size_t>(1, opt.points);
    const double window_s = opt.window_h * 3600;
    // Buckets of equal time over the written dates of the range (UTC days of
    // the written stamps, as the history's buckets).
    const double wall0 = static_cast<double>(opt.from.ordinal()) * 86400.0;
    const double span = static_cast<double>(opt.to.ordinal() - opt.from.ordinal() + 1) * 86400.0;
    const double width = span / static_cast<double>(n_buckets);
    const auto prime_days = static_cast<long long>(std::ceil(opt.window_h / 24));
    const std::string lo = Date::from_ordinal(opt.from.ordinal() - prime_days).text();
    const std::string from_text = opt.from.text(), to_text = opt.to.text();

    struct Sensor {
        std::string name;
        monitor::Reference ref;
        monitor::RateWindow window;
        std::size_t bucket = static_cast<std::size_t>(-1);  // of the last row seen
        double last_t = 0;
        Doc t = Doc::array(), dx = Doc::array(), dy = Doc::array(), res = Doc::array(),
            n = Doc::array();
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

    std::vector<std::string> names;
    for (const Sensor& s : sensors) names.push_back(s.name);
    const std::string err = for_each_reading(
        files, lo, to_text, names,
        [&](std::size_t k, double t, double wall, double x, double y, double temp) {
            Sensor& s = sensors[k];
            const monitor::Derived d = monitor::derive(x, y, s.ref, std::nullopt, temp);
            if (wall >= wall0) {
                const double rel = (wall - wall0) / width;
                const std::size_t b =
                    rel <= 0 ? 0 : std::min(n_buckets - 1, static_cast<std::size_t>(rel));
                // The bucket before ends: its value is the window's at its last row.
                if (s.bucket != static_cast<std::size_t>(-1) && b != s.bucket) s.sample();
                s.bucket = b;
            }
            s.window.add(t, d.dx, d.dy, d.resultant);
            s.last_t = t;
        });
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
    if (req.query_value("points"))
        opt.points = static_cast<std::size_t>(std::clamp(req.query_int("points"), 1LL, 20000LL));
    if (auto w = req.query_value("window_h")) {
        double h = kNaN;
        auto r = std::from_chars(w->data(), w->data() + w->size(), h);
        if (r.ec != std::errc() || r.ptr != w->data() + w->size() || !(h > 0) || h > 8760)
            return http::refuse(422, "window_h: a number of hours in (0, 8760]");
        opt.window_h = h;
    }
    const auto prime_days = static_cast<long long>(std::ceil(opt.window_h / 24));
    HistoryFiles hf = history_files(rt, req, Date::from_ordinal(from->ordinal() - prime_days), *to);
    if (hf.files.empty()) return http::refuse(404, "CSV introuvable: " + hf.name + hf.refusal);
    std::map<std::string, monitor::Reference> refs;
    {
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
