/*
 * Computes one sensor's resultant from its recorded readings over a range of days and answers the
 * trend fitted to it as JSON. The request's parameters are checked first, then the files are
 * chosen, and each reading is derived against the sensor's reference and fed to a TrendBuilder,
 * whose finished result trend_json() turns into members of the reply. The shared state is copied
 * out under short read locks, so the long scan of the files holds none.
 */
#include "api/trend.hpp"

#include <charconv>
#include <cmath>

#include "api/history.hpp"
#include "api/rate_history.hpp"
#include "monitor/registry.hpp"

namespace k418::api {

Doc trend_json(const monitor::Trend& tr, TimeZone tz) {
    Doc d = Doc::object();
    Doc pts = Doc::array();
    for (const auto& p : tr.points) {
        Doc o = Doc::object();
        o["t"] = p.t;
        o["v"] = p.v;
        o["inv"] = p.inv ? Doc(*p.inv) : Doc(nullptr);
        pts.push_back(std::move(o));
    }
    d["points"] = std::move(pts);
    if (tr.fit) {
        Doc f = Doc::object();
        f["from_t"] = tr.fit->from_t;
        f["n"] = tr.fit->n;
        f["slope_per_day"] = tr.fit->slope;
        f["intercept"] = tr.fit->intercept;
        f["r2"] = tr.fit->r2;
        d["fit"] = std::move(f);
    } else {
        d["fit"] = nullptr;
    }
    // The estimate takes its r2 from tr.fit, so a trend with t_zero set must also carry a fit.
    // Without t_zero the member is null, not absent.
    if (tr.t_zero) {
        Doc e = Doc::object();
        e["t"] = *tr.t_zero;
        e["at"] = iso_timestamp(*tr.t_zero, tz);
        e["r2"] = tr.fit->r2;
        e["label"] = "Estimation à juger par l'ingénieur";
        d["estimate"] = std::move(e);
    } else {
        d["estimate"] = nullptr;
    }
    d["reason"] = tr.reason;
    return d;
}

http::Response trend(Runtime& rt, http::Request& req) {
    const std::string sensor = req.query_value("sensor").value_or("");
    TimeZone tz;
    {
        ReadLock lk(rt.guard);
        tz = rt.tz;
    }
    // By default the last 7 days of the monitor's calendar.
    const long long today =
        static_cast<long long>(std::floor((now_epoch() + tz.offset_s) / 86400.0));
    // Both ends are inclusive, so today - 6 to today makes seven days. A date that is given but
    // does not parse leaves the optional empty and is refused below, not replaced by the default.
    auto from = req.query_value("from") ? parse_date_param(*req.query_value("from"))
                                        : std::optional(Date::from_ordinal(today - 6));
    auto to = req.query_value("to") ? parse_date_param(*req.query_value("to"))
                                    : std::optional(Date::from_ordinal(today));
    if (!from || !to) return http::refuse(400, "Bad date format. Use YYYY-MM-DD");
    if (*to < *from) return http::refuse(400, "Invalid range: 'to' < 'from'");
    double window_h = 6;
    if (auto w = req.query_value("window_h")) {
        double h = 0;
        auto r = std::from_chars(w->data(), w->data() + w->size(), h);
        // The whole text must be consumed, so "6h" is refused. Writing the lower bound as !(h >=
        // 0.1) also refuses NaN, which from_chars accepts and which h < 0.1 would let through.
        if (r.ec != std::errc() || r.ptr != w->data() + w->size() || !(h >= 0.1) || h > 168)
            return http::refuse(422, "window_h: un nombre d'heures entre 0.1 et 168");
        window_h = h;
    }
    HistoryFiles hf = history_files(rt, req, *from, *to);
    if (hf.files.empty()) return http::refuse(404, "CSV introuvable: " + hf.name + hf.refusal);
    std::map<std::string, monitor::Reference> refs;
    {
        ReadLock lk(rt.guard);
        refs = monitor::references(rt, hf.mode);
    }
    auto ref = refs.find(sensor);
    if (ref == refs.end())
        return http::refuse(
            422, "pas de référence pour " + sensor + " : la résultante et sa vitesse en dépendent");
    // Local midnight of the first day in epoch seconds: ordinal 1 at UTC+2 gives 86400 - 7200 =
    // 79200, which is 22:00 UTC the day before.
    const double start = static_cast<double>(from->ordinal()) * 86400.0 - tz.offset_s;
    monitor::TrendBuilder b(start, window_h * 3600);
    const std::string err = for_each_reading(
        hf.files, from->text(), to->text(), {sensor},
        [&](std::size_t, double t, double, double x, double y, double temp) {
            b.add(t, monitor::derive(x, y, ref->second, std::nullopt, temp).resultant);
        },
        {}, rt.workers);
    if (!err.empty()) return http::refuse(500, "Read error: " + err);
    Doc d = Doc::object();
    d["mode"] = hf.mode;
    d["sensor"] = sensor;
    d["from"] = from->text();
    d["to"] = to->text();
    d["window_h"] = window_h;
    Doc members = trend_json(b.finish(), tz);
    for (auto& [k, v] : members.items()) d[k] = std::move(v);
    return http::json_response(d);
}

}  // namespace k418::api
