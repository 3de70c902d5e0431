/*
 * Turns a sensor's configuration entry into limits and runs a small state machine per quantity
 * against them. The parsing functions drop malformed values, and SensorMonitor keeps the resulting
 * Settings along with one AlarmState per Quantity, a Rates history and a running count of missed
 * periods. configure() installs the settings; a reading then yields derived values, rates and
 * level changes, which go through next_level() and are handed back in a Changes list, while missed
 * slots feed the no-data alarm. Replay rebuilds the states from logged rows without reporting
 * changes, so rows must be applied in the order they happened.
 */
#include "monitor/alarms.hpp"

#include <algorithm>
#include <cmath>

namespace k418::monitor {

namespace {

// A missing key, a string or boolean, or a non-finite number all give nullopt, so callers handle
// one kind of absence. Integers are accepted and converted to double.
std::optional<double> number(const Doc& parent, const char* key) {
    if (!parent.is_object()) return std::nullopt;
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_number()) return std::nullopt;
    double d = it->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

Thresholds thresholds_of(const Doc& alarms, const char* key, double* window_h = nullptr) {
    Thresholds t;
    auto it = alarms.find(key);
    if (it == alarms.end() || !it->is_object()) return t;
    t.alert = number(*it, "alert");
    t.alarm = number(*it, "alarm");
    // A negative or missing hysteresis becomes 0; a negative one would put the release point above
    // the entry threshold.
    t.hysteresis = std::max(0.0, number(*it, "hysteresis").value_or(0.0));
    // An unusable window leaves *window_h untouched, so the default already in the caller's array
    // stands. The upper bound of 8760 is a year in hours.
    if (window_h)
        if (auto w = number(*it, "window_h"); w && *w > 0 && *w <= 8760) *window_h = *w;
    return t;
}

}  // namespace

const char* level_name(Level l) {
    switch (l) {
        case Level::alert:
            return "alert";
        case Level::alarm:
            return "alarm";
        default:
            return "normal";
    }
}

const char* quantity_name(Quantity q) {
    switch (q) {
        case Quantity::dx:
            return "dx";
        case Quantity::dy:
            return "dy";
        case Quantity::resultant:
            return "resultant";
        case Quantity::temperature:
            return "temperature";
        case Quantity::rate_dx:
            return "rate_dx";
        case Quantity::rate_dy:
            return "rate_dy";
        case Quantity::rate_resultant:
            return "rate_resultant";
        default:
            return "no_data";
    }
}

// Inverse of quantity_name(), found by trying each enum value. A new quantity therefore needs both
// its own case there and a larger kQuantities, or its name will not be found here.
std::optional<Quantity> quantity_of(const std::string& name) {
    for (std::size_t i = 0; i < kQuantities; ++i)
        if (name == quantity_name(static_cast<Quantity>(i))) return static_cast<Quantity>(i);
    return std::nullopt;
}

Level next_level(Level current, double v, const Thresholds& t) {
    if (!std::isfinite(v)) return current;
    // Relies on Level being ordered normal < alert < alarm: the hysteresis margin applies only to
    // a level already reached, or to one below it. A missing threshold can neither be entered nor
    // held.
    auto holds = [&](const std::optional<double>& thr, Level l) {
        if (!thr) return false;
        return v >= *thr || (current >= l && v >= *thr - t.hysteresis);
    };
    // Highest level first, so a fall can stop at alert. With alert 2, alarm 5 and hysteresis 0.5,
    // an active alarm holds at 4.6, becomes an alert at 4.4, and returns to normal only below 1.5;
    // starting from normal, 1.8 stays normal.
    if (holds(t.alarm, Level::alarm)) return Level::alarm;
    if (holds(t.alert, Level::alert)) return Level::alert;
    return Level::normal;
}

// Both coordinates are required, since half a reference cannot be subtracted from a reading; a
// missing or non-text "at" just leaves that field empty.
std::optional<Reference> reference_of(const Doc* v) {
    if (!v || !v->is_object()) return std::nullopt;
    auto x = number(*v, "x");
    auto y = number(*v, "y");
    if (!x || !y) return std::nullopt;
    Reference r{*x, *y, {}};
    if (auto it = v->find("at"); it != v->end() && it->is_string()) r.at = it->get<std::string>();
    return r;
}

std::optional<TempCoeff> temp_coeff_of(const Doc* v) {
    if (!v || !v->is_object()) return std::nullopt;
    auto x = number(*v, "x"), y = number(*v, "y"), t0 = number(*v, "t0");
    if (!x || !y || !t0) return std::nullopt;
    return TempCoeff{*x, *y, *t0};
}

// All or nothing: one bad item discards the whole list, so [1, 24, 24] or [1, 0] gives 1, 24, 168
// rather than a shortened list. The result is never empty.
std::vector<double> rate_windows_of(const Doc* root) {
    const std::vector<double> fallback = {1, 24, 168};
    if (!root || !root->is_object()) return fallback;
    auto it = root->find("rate_windows_h");
    if (it == root->end() || !it->is_array() || it->empty() || it->size() > kMaxRateWindows)
        return fallback;
    std::vector<double> out;
    for (const auto& v : *it) {
        if (!v.is_number()) return fallback;
        const double h = v.get<double>();
        if (!std::isfinite(h) || h <= 0 || h > 8760) return fallback;
        for (double o : out)
            if (o == h) return fallback;
        out.push_back(h);
    }
    return out;
}

Settings settings_of(const Doc* entry, const Doc* root) {
    Settings s;
    // Read before the entry is checked, because the windows belong to the whole document and apply
    // even when the sensor has no entry.
    s.rate_windows_h = rate_windows_of(root);
    if (!entry || !entry->is_object()) return s;
    if (auto it = entry->find("reference"); it != entry->end()) s.reference = reference_of(&*it);
    // Gauge length and temperature coefficient live inside the reference, so without a valid
    // reference both are ignored.
    if (auto l = number(*entry, "gauge_length_m"); s.reference && l && *l > 0)
        s.reference->gauge_length_m = l;
    if (auto tc = entry->find("temp_coeff"); s.reference && tc != entry->end())
        s.reference->temp_coeff = temp_coeff_of(&*tc);
    s.azimuth_deg = number(*entry, "azimuth_deg");
    auto it = entry->find("alarms");
    if (it == entry->end() || !it->is_object()) return s;
    const char* keys[] = {"dx", "dy", "resultant", "temperature"};
    // i doubles as the Quantity number: the order of keys must match the first four enum values.
    for (std::size_t i = 0; i < 4; ++i) s.levels[i] = thresholds_of(*it, keys[i]);
    const char* rate_keys[] = {"rate_dx", "rate_dy", "rate_resultant"};
    // The three rate quantities must stay consecutive in the enum, in the order of rate_keys, for
    // rate_dx + i to land on the right slot.
    for (std::size_t i = 0; i < kRateQuantities; ++i)
        s.levels[static_cast<std::size_t>(Quantity::rate_dx) + i] =
            thresholds_of(*it, rate_keys[i], &s.rate_alarm_window_h[i]);
    // A fraction is cut off, so 2.7 means 2 periods. Anything below 1 leaves the no-data alarm
    // off.
    if (auto n = number(*it, "no_data_periods"); n && *n >= 1)
        s.no_data_periods = static_cast<std::uint64_t>(*n);
    return s;
}

Doc levels_json(const Settings& s) {
    // Doc is an ordered JSON type, so members come out in the order they are assigned below.
    Doc d = Doc::object();
    const char* keys[] = {"dx", "dy", "resultant", "temperature"};
    auto opt = [](const std::optional<double>& v) { return v ? Doc(*v) : Doc(nullptr); };
    for (std::size_t i = 0; i < 4; ++i) {
        const Thresholds& t = s.levels[i];
        if (!t.any()) {
            d[keys[i]] = nullptr;
            continue;
        }
        d[keys[i]] = {
            {"alert", opt(t.alert)}, {"alarm", opt(t.alarm)}, {"hysteresis", t.hysteresis}};
    }
    d["no_data_periods"] = s.no_data_periods ? Doc(*s.no_data_periods) : Doc(nullptr);
    const char* rate_keys[] = {"rate_dx", "rate_dy", "rate_resultant"};
    for (std::size_t i = 0; i < kRateQuantities; ++i) {
        const Thresholds& t = s.levels[static_cast<std::size_t>(Quantity::rate_dx) + i];
        if (!t.any()) {
            d[rate_keys[i]] = nullptr;
            continue;
        }
        d[rate_keys[i]] = {{"alert", opt(t.alert)},
                           {"alarm", opt(t.alarm)},
                           {"hysteresis", t.hysteresis},
                           {"window_h", s.rate_alarm_window_h[i]}};
    }
    return d;
}

// Moves one quantity's state and reports a Change only when the level differs. While a level
// lasts, st.value stays the value that caused the last change, not the latest reading.
void SensorMonitor::evaluate(Quantity q, double t, double value, Changes& out) {
    const Thresholds& th = settings_.levels[static_cast<std::size_t>(q)];
    AlarmState& st = states_[static_cast<std::size_t>(q)];
    if (!th.any()) {
        // Levels removed from the configuration: an active alarm clears.
        if (st.level != Level::normal) {
            st = AlarmState{Level::normal, value, 0, t, false};
            out.add(q, st, t);
        }
        return;
    }
    const Level next = next_level(st.level, value, th);
    if (next == st.level) return;
    // The start time is set only on leaving normal, so an alert that grows into an alarm keeps the
    // time of the alert. These tests need the old level and must come before st.level is
    // overwritten.
    if (st.level == Level::normal) {
        st.since = t;
        st.acknowledged = false;
    }
    // A rise to a higher level asks for a new acknowledgement; a fall keeps it.
    if (next > st.level) st.acknowledged = false;
    st.level = next;
    st.value = value;
    // The optionals can be dereferenced because next_level() returns a new level only if its
    // threshold exists. On a return to normal the last crossed threshold stays in the record.
    st.threshold = next == Level::alarm   ? *th.alarm
                   : next == Level::alert ? *th.alert
                                          : (st.threshold);
    if (next == Level::normal) st.acknowledged = false;
    out.add(q, st, t);
}

void SensorMonitor::configure(Settings s) {
    // The derived series change with the reference and with the correction.
    const bool same_reference =
        settings_.reference.has_value() == s.reference.has_value() &&
        (!s.reference ||
         (settings_.reference->x == s.reference->x && settings_.reference->y == s.reference->y &&
          settings_.reference->temp_coeff == s.reference->temp_coeff));
    // The shown windows first, then each alarm's window not among them.
    std::vector<double> hours = s.rate_windows_h;
    // Maps each rate alarm to an index in hours, adding its window if it isn't shown. Shown
    // windows 1, 24, 168 with alarm windows 24, 24, 48 give hours 1, 24, 168, 48 and indexes 1, 1,
    // 3.
    for (std::size_t i = 0; i < kRateQuantities; ++i) {
        const double h = s.rate_alarm_window_h[i];
        if (std::find(hours.begin(), hours.end(), h) == hours.end()) hours.push_back(h);
        rate_alarm_window_[i] =
            static_cast<std::size_t>(std::find(hours.begin(), hours.end(), h) - hours.begin());
    }
    if (!same_reference) rates_.clear();
    rates_.set_windows(hours);  // new windows start empty
    // Moved last: the reference comparison needs the old settings, and the window loop reads s.
    settings_ = std::move(s);
    // The states stay; an active level's threshold becomes the new one.
    for (std::size_t i = 0; i < settings_.levels.size(); ++i) {
        const Thresholds& t = settings_.levels[i];
        AlarmState& st = states_[i];
        if (st.level == Level::alert && t.alert) st.threshold = *t.alert;
        if (st.level == Level::alarm && t.alarm) st.threshold = *t.alarm;
    }
}

// Evaluates each quantity at most once, so a Changes that arrives empty has room for all of them;
// add() does not check the bound. Without a reference, derived is left as it came and only no-data
// and temperature are handled.
void SensorMonitor::on_reading(double t, double x, double y, double temp,
                               std::optional<Derived>& derived, Changes& out) {
    missed_ = 0;
    AlarmState& nd = states_[static_cast<std::size_t>(Quantity::no_data)];
    if (nd.level != Level::normal) {
        nd.level = Level::normal;
        nd.value = 0;
        nd.acknowledged = false;
        out.add(Quantity::no_data, nd, t);
    }
    if (settings_.reference) {
        derived = derive(x, y, *settings_.reference, settings_.azimuth_deg, temp);
        // Absolute values make one threshold serve both directions: with an alert at 2, a dx of -3
        // raises it too.
        evaluate(Quantity::dx, t, std::fabs(derived->dx), out);
        evaluate(Quantity::dy, t, std::fabs(derived->dy), out);
        evaluate(Quantity::resultant, t, derived->resultant, out);
        // Added before the rates are read, so that they include this reading.
        rates_.add(t, derived->dx, derived->dy, derived->resultant);
        derived->n_rates = std::min(settings_.rate_windows_h.size(), kMaxRateWindows);
        for (std::size_t i = 0; i < derived->n_rates; ++i) derived->rates[i] = rates_.value(i);
        for (std::size_t i = 0; i < kRateQuantities; ++i) {
            const auto q = static_cast<Quantity>(static_cast<std::size_t>(Quantity::rate_dx) + i);
            if (!settings_.levels[static_cast<std::size_t>(q)].any()) {
                evaluate(q, t, 0, out);  // clears an alarm whose levels were removed
                continue;
            }
            const std::size_t w = rate_alarm_window_[i];
            // Indexes below n_rates are shown windows, already computed above; a window kept only
            // for an alarm is asked from rates_ directly.
            const RateValue v = w < derived->n_rates ? derived->rates[w] : rates_.value(w);
            // A slope over a small part of its window is mostly noise.
            const std::optional<double>& r = i == 0 ? v.dx : i == 1 ? v.dy : v.resultant;
            // A 24 h window needs readings spanning at least 43200 s. Until then the rate is not
            // evaluated at all, so an active rate alarm neither rises nor clears.
            if (r && v.span_s >= 0.5 * v.window_h * 3600.0) evaluate(q, t, std::fabs(*r), out);
        }
    }
    evaluate(Quantity::temperature, t, temp, out);
}

void SensorMonitor::on_missed(double t, std::uint64_t periods, Changes& out) {
    // Counted even when no limit is set or the alarm is already active. With a limit of 3, one
    // missed period and then two more raise the alarm with value 3; later misses add to the count
    // but report no further change.
    missed_ += periods;
    AlarmState& nd = states_[static_cast<std::size_t>(Quantity::no_data)];
    if (!settings_.no_data_periods || nd.level != Level::normal) return;
    if (missed_ < *settings_.no_data_periods) return;
    nd = AlarmState{Level::alarm, static_cast<double>(missed_),
                    static_cast<double>(*settings_.no_data_periods), t, false};
    out.add(Quantity::no_data, nd, t);
}

void SensorMonitor::replay_change(Quantity q, double at, Level level, double value,
                                  double threshold) {
    // Compared with the state left by the previous row, hence the need for log order.
    AlarmState& st = states_[static_cast<std::size_t>(q)];
    if (st.level == Level::normal && level != Level::normal) st.since = at;
    // The same rules as a live change: a rise or a return to normal clears
    // the acknowledgement, a fall keeps it.
    if (level > st.level || level == Level::normal) st.acknowledged = false;
    st.level = level;
    st.value = value;
    st.threshold = threshold;
    // A sensor still down goes on counting from where it was.
    if (q == Quantity::no_data)
        missed_ = level == Level::normal ? 0 : static_cast<std::uint64_t>(std::max(0.0, value));
}

void SensorMonitor::replay_ack(Quantity q) {
    AlarmState& st = states_[static_cast<std::size_t>(q)];
    // An acknowledgement for a quantity already back to normal is dropped, so the flag cannot
    // carry over into its next alarm.
    if (st.level != Level::normal) st.acknowledged = true;
}

// Marks the state only; the level stays and no Change is produced, so the caller has to record the
// acknowledgement itself.
bool SensorMonitor::acknowledge(Quantity q) {
    AlarmState& st = states_[static_cast<std::size_t>(q)];
    if (st.level == Level::normal) return false;
    st.acknowledged = true;
    return true;
}

}  // namespace k418::monitor
