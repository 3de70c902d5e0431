/*
 * Fits a straight line of each axis against temperature by least squares over the readings of a
 * date range, and sets or removes a sensor's temperature coefficients in the configuration. One
 * pass over the files feeds a pair of sums, from which slope, R² and residual follow without
 * keeping the readings. The fit route only answers with the figures; its temp_coeff member has the
 * x, y and t0 that the other route reads from its body. That second route edits a copy of the
 * configuration and hands it over to be committed.
 */
#include "api/temp_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/config_edit.hpp"
#include "api/history.hpp"
#include "api/monitoring.hpp"
#include "api/rate_history.hpp"
#include "ground/config.hpp"
#include "monitor/registry.hpp"

namespace k418::api {

namespace fs = std::filesystem;

namespace {

// Sums from the first reading's values, so that an offset of several
// degrees and a temperature of 20 °C cost no digits.
struct Sums {
    double n = 0, t = 0, tt = 0, a = 0, aa = 0, ta = 0;
    void add(double temp, double v) {
        n += 1;
        t += temp;
        tt += temp * temp;
        a += v;
        aa += v * v;
        ta += temp * v;
    }
};

// Needs readings at differing temperatures, or stt is 0 and the slope undefined; the caller tests
// count and span first. Example: temperatures 0, 1, 2 with values 0, 2, 1 give stt = 5 - 9/3 = 2,
// saa = 2 and sta = 4 - 3 = 1, so per_c = 0.5, sse = 1.5, r2 = 0.25 and residual_sd = sqrt(1.5 /
// 1), about 1.22.
AxisFit fit_of(const Sums& s) {
    AxisFit f;
    const double stt = s.tt - s.t * s.t / s.n;
    const double saa = s.aa - s.a * s.a / s.n;
    const double sta = s.ta - s.t * s.a / s.n;
    f.per_c = sta / stt;
    // Rounding can bring a near-perfect fit slightly below zero, which would make the square root
    // below NaN.
    const double sse = std::max(0.0, saa - f.per_c * sta);
    // An axis that never moved has saa = 0; it gets 0 instead of a division by zero.
    f.r2 = saa > 0 ? std::clamp(1 - sse / saa, 0.0, 1.0) : 0.0;
    // Slope and intercept are both estimated from the data, hence n - 2.
    f.residual_sd = s.n > 2 ? std::sqrt(sse / (s.n - 2)) : 0.0;
    return f;
}

Doc fit_json(const AxisFit& f) {
    Doc d = Doc::object();
    d["per_c"] = f.per_c;
    d["r2"] = f.r2;
    d["residual_sd"] = f.residual_sd;
    return d;
}

// Empty for a missing key, a non-finite value or another type: the text "1.5" is refused, not
// converted.
std::optional<double> finite_number(const Doc& body, const char* key) {
    const Doc* v = config::get_value(body, key);
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

}  // namespace

TempFitAnswer temp_fit_of_files(const std::vector<fs::path>& files, const std::string& name,
                                Date from, Date to, const Workers& workers) {
    TempFitAnswer ans;
    Sums x, y;
    double t_base = 0, x_base = 0, y_base = 0;
    double tmin = std::numeric_limits<double>::infinity(), tmax = -tmin;
    const std::string err = for_each_reading(
        files, from.text(), to.text(), {name},
        [&](std::size_t, double, double, double vx, double vy, double temp) {
            // Skipped for both axes, so x.n and y.n stay equal and x.n alone can stand for the
            // count.
            if (std::isnan(temp)) return;
            // Must come before the adds: x.n is 0 only until the first reading with a temperature
            // is counted.
            if (x.n == 0) t_base = temp, x_base = vx, y_base = vy;
            x.add(temp - t_base, vx - x_base);
            y.add(temp - t_base, vy - y_base);
            tmin = std::min(tmin, temp);
            tmax = std::max(tmax, temp);
        },
        {}, workers);
    if (!err.empty()) {
        ans.error = "Read error: " + err;
        ans.status = 500;
        return ans;
    }
    if (x.n < kMinFitReadings) {
        ans.error = "trop peu de mesures avec température pour " + name + " sur la période (" +
                    std::to_string(static_cast<long long>(x.n)) + ")";
        ans.status = 422;
        return ans;
    }
    if (tmax - tmin < kMinFitTempSpanC) {
        ans.error = "la température varie trop peu sur la période pour un ajustement";
        ans.status = 422;
        return ans;
    }
    TempFit f;
    f.n = static_cast<std::uint64_t>(x.n);
    // The mean temperature, with the base added back: base 20 and differences 0, 1, 2 give 20 +
    // 3/3 = 21. The slopes need no such step, as a shift leaves them unchanged.
    f.t0 = t_base + x.t / x.n;
    f.temp_min = tmin;
    f.temp_max = tmax;
    f.x = fit_of(x);
    f.y = fit_of(y);
    ans.fit = f;
    return ans;
}

http::Response sensor_temp_fit(Runtime& rt, http::Request& req) {
    const std::string name = req.params["name"];
    auto from = parse_date_param(req.query_value("from").value_or(""));
    auto to = parse_date_param(req.query_value("to").value_or(""));
    if (!from || !to) return http::refuse(400, "Bad date format. Use YYYY-MM-DD");
    if (*to < *from) return http::refuse(400, "Invalid range: 'to' < 'from'");
    HistoryFiles hf = history_files(rt, req, *from, *to);
    if (hf.files.empty()) return http::refuse(404, "CSV introuvable: " + hf.name + hf.refusal);
    TempFitAnswer a = temp_fit_of_files(hf.files, name, *from, *to, rt.workers);
    if (!a.fit) return http::refuse(a.status, a.error);
    Doc d = Doc::object();
    d["sensor"] = name;
    d["from"] = from->text();
    d["to"] = to->text();
    d["n"] = a.fit->n;
    d["temp_min"] = a.fit->temp_min;
    d["temp_max"] = a.fit->temp_max;
    d["x"] = fit_json(a.fit->x);
    d["y"] = fit_json(a.fit->y);
    // What POST /sensor/{name}/temp_coeff takes to apply it.
    Doc tc = Doc::object();
    tc["x"] = a.fit->x.per_c;
    tc["y"] = a.fit->y.per_c;
    tc["t0"] = a.fit->t0;
    d["temp_coeff"] = std::move(tc);
    d["applied"] = false;
    return http::json_response(d);
}

LOOP_ONLY asio::awaitable<http::Response> sensor_temp_coeff(Runtime& rt, http::Request& req) {
    const std::string name = req.params["name"];
    if (!rt.sensor_index.find(name)) co_return http::refuse(404, "capteur inconnu: " + name);
    const Doc& body = req.body;
    // Null means removal: it erases the entry's member below and is answered as null. A true
    // "clear" wins, and x, y and t0 are then not read.
    Doc tc = nullptr;
    const Doc* clear = config::get_value(body, "clear");
    if (!(clear && clear->is_boolean() && clear->get<bool>())) {
        auto x = finite_number(body, "x"), y = finite_number(body, "y"),
             t0 = finite_number(body, "t0");
        if (!x || !y || !t0)
            co_return http::refuse(400, "x, y et t0 doivent être des nombres finis");
        tc = Doc::object();
        tc["x"] = *x;
        tc["y"] = *y;
        tc["t0"] = *t0;
    }
    EditTurn turn = co_await edit_turn(rt);
    if (auto why = config::edit_blocked_reason(rt.cfg_records, rt.full_cfg_path))
        co_return write_failed(*why);
    // Copied after the wait for the turn, since the configuration may change while this coroutine
    // is suspended and an older copy would undo that edit. A refusal below leaves rt.full_cfg
    // untouched.
    Doc doc = rt.full_cfg;
    Doc* entry = sensor_entry(doc, rt.mode, name);
    // A sensor found in the index above can still lack an entry here, hence 409 and not 404.
    if (!entry) co_return http::refuse(409, "capteur absent de la configuration: " + name);
    if (tc.is_null())
        entry->erase("temp_coeff");
    else
        (*entry)["temp_coeff"] = tc;
    auto reconfigure = [&rt, name] { monitor::reconfigure(rt, name); };
    if (auto err = co_await commit_config(rt, turn, std::move(doc), reconfigure))
        co_return write_failed(*err);
    Doc d = Doc::object();
    d["ok"] = true;
    d["temp_coeff"] = std::move(tc);
    co_return http::json_response(d);
}

}  // namespace k418::api
