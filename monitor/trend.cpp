#include "monitor/trend.hpp"

#include <cmath>

namespace k418::monitor {

void TrendBuilder::add(double t, double resultant) {
    if (!std::isfinite(t) || !std::isfinite(resultant) || t < start_) return;
    const auto i = static_cast<std::size_t>((t - start_) / window_s_);
    if (i >= wins_.size()) {
        const std::size_t from = wins_.size();
        wins_.resize(i + 1);
        for (std::size_t k = from; k <= i; ++k)
            wins_[k].t0 = start_ + static_cast<double>(k) * window_s_;
    }
    Win& w = wins_[i];
    const double u = t - w.t0;
    w.n += 1;
    w.t += u;
    w.tt += u * u;
    w.y += resultant;
    w.ty += u * resultant;
}

Trend TrendBuilder::finish() const {
    std::vector<TrendPoint> pts;
    for (const Win& w : wins_) {
        if (w.n < kTrendMinReadings) continue;
        const double den = w.n * w.tt - w.t * w.t;
        if (!(den > 0)) continue;
        TrendPoint p;
        p.t = w.t0 + window_s_ / 2;
        p.v = (w.n * w.ty - w.t * w.y) / den * 86400.0;
        if (p.v > 0) p.inv = 1 / p.v;
        pts.push_back(p);
    }
    return trend_of(std::move(pts));
}

namespace {

// Least squares of inv against time over points [k, end) that have one.
std::optional<TrendFit> fit_from(const std::vector<TrendPoint>& pts, std::size_t k) {
    TrendFit f;
    f.from_t = pts[k].t;
    double n = 0, st = 0, stt = 0, sy = 0, syy = 0, sty = 0;
    for (std::size_t i = k; i < pts.size(); ++i) {
        if (!pts[i].inv) continue;
        const double t = (pts[i].t - f.from_t) / 86400.0, y = *pts[i].inv;
        n += 1;
        st += t;
        stt += t * t;
        sy += y;
        syy += y * y;
        sty += t * y;
    }
    if (n < static_cast<double>(kTrendMinWindows)) return std::nullopt;
    const double vt = stt - st * st / n, vy = syy - sy * sy / n, c = sty - st * sy / n;
    if (!(vt > 0)) return std::nullopt;
    f.n = static_cast<std::size_t>(n);
    f.slope = c / vt;
    f.intercept = (sy - f.slope * st) / n;
    f.r2 = vy > 0 ? std::min(1.0, c * c / (vt * vy)) : 0.0;
    f.sse = std::max(0.0, vy - c * c / vt);
    return f;
}

}  // namespace

Trend trend_of(std::vector<TrendPoint> points) {
    Trend tr;
    tr.points = std::move(points);
    // The acceleration began where 1/v, steady before and a straight line
    // after, fits best: the start that gives the least sum of squared
    // residuals, a constant over the points before it and the line over
    // those from it (at least kTrendMinWindows of them).
    std::optional<TrendFit> chosen;
    double chosen_sse = 0;
    double pn = 0, py = 0, pyy = 0;  // the points before k
    for (std::size_t k = 0; k < tr.points.size(); ++k) {
        if (tr.points[k].inv) {
            auto f = fit_from(tr.points, k);
            if (!f) break;  // fewer windows left: later starts have fewer still
            const double before = pn > 0 ? pyy - py * py / pn : 0;
            const double sse = before + f->sse;
            if (!chosen || sse < chosen_sse - 1e-15 * std::fabs(chosen_sse)) {
                chosen = f;
                chosen_sse = sse;
            }
            const double y = *tr.points[k].inv;
            pn += 1;
            py += y;
            pyy += y * y;
        }
    }
    if (!chosen) {
        tr.reason = "trop peu de fenêtres où la résultante croît pour un ajustement";
        return tr;
    }
    tr.fit = chosen;
    if (chosen->slope >= 0) {
        tr.reason = "l'inverse de la vitesse ne décroît pas : pas d'accélération";
        return tr;
    }
    if (tr.fit->r2 < kTrendMinR2) {
        tr.reason = "ajustement insuffisant (R² < 0,8)";
        return tr;
    }
    const double t_zero = tr.fit->from_t + (-tr.fit->intercept / tr.fit->slope) * 86400.0;
    if (!std::isfinite(t_zero)) {
        tr.reason = "ajustement insuffisant";
        return tr;
    }
    tr.t_zero = t_zero;
    return tr;
}

}  // namespace k418::monitor
