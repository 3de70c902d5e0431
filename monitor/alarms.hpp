// Alarm levels of one sensor: the settings read from its configuration entry
// and the state machine evaluated on each reading. No I/O, no locks; the
// runtime glue (registry.hpp) owns one SensorMonitor per sensor on the loop.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "monitor/derived.hpp"
#include "monitor/rates.hpp"

namespace k418::monitor {

using Doc = nlohmann::ordered_json;

enum class Level : std::uint8_t { normal, alert, alarm };
// The rates (degrees per day over their alarm's window) come after the
// older quantities, whose numbers stay as they were.
enum class Quantity : std::uint8_t {
    dx,
    dy,
    resultant,
    temperature,
    no_data,
    rate_dx,
    rate_dy,
    rate_resultant
};
inline constexpr std::size_t kQuantities = 8;
inline constexpr std::size_t kRateQuantities = 3;
inline constexpr double kDefaultRateAlarmWindowH = 24;

const char* level_name(Level l);
const char* quantity_name(Quantity q);
std::optional<Quantity> quantity_of(const std::string& name);

struct Thresholds {
    std::optional<double> alert;
    std::optional<double> alarm;
    double hysteresis = 0;
    bool any() const { return alert || alarm; }
};

// The level after a value: a level is entered at value >= threshold and held
// until value < threshold - hysteresis. A value that is not finite changes nothing.
Level next_level(Level current, double value, const Thresholds& t);

// What the sensor entry of the configuration says (values of the wrong kind
// are left out, as if absent).
struct Settings {
    std::optional<Reference> reference;
    std::optional<double> azimuth_deg;
    // By Quantity; the no_data slot is unused (no_data_periods).
    std::array<Thresholds, kQuantities> levels;
    std::optional<std::uint64_t> no_data_periods;
    // Windows of the rates shown (`rate_windows_h` at the top of the
    // document) and of each rate alarm (`window_h`).
    std::vector<double> rate_windows_h = {1, 24, 168};
    std::array<double, kRateQuantities> rate_alarm_window_h = {
        kDefaultRateAlarmWindowH, kDefaultRateAlarmWindowH, kDefaultRateAlarmWindowH};
};
// `root` is the whole document (for `rate_windows_h`); without it the default windows.
Settings settings_of(const Doc* entry, const Doc* root = nullptr);
// The windows of `rate_windows_h`: up to kMaxRateWindows numbers of hours in
// (0, 8760], without repeats; the default for anything else.
std::vector<double> rate_windows_of(const Doc* root);
// {x, y, t0} of a `temp_coeff` member, all numbers; nothing otherwise.
std::optional<TempCoeff> temp_coeff_of(const Doc* v);
// The levels of s as the page and the edit route show them:
// {"dx"|"dy"|"resultant"|"temperature": {alert, alarm, hysteresis} or null,
// "no_data_periods": n or null, then "rate_dx"|"rate_dy"|"rate_resultant":
// {alert, alarm, hysteresis, window_h} or null}; an absent threshold is null.
Doc levels_json(const Settings& s);
// {x, y, at} of a `reference` member; nothing when it is not that.
std::optional<Reference> reference_of(const Doc* v);

struct AlarmState {
    Level level = Level::normal;
    double value = 0;
    double threshold = 0;
    double since = 0;  // epoch s the alarm left normal
    bool acknowledged = false;
};

struct Change {
    Quantity quantity;
    AlarmState state;  // after the change
    double at = 0;     // epoch s of this change
};

// At most one change per quantity per call.
struct Changes {
    std::array<Change, kQuantities> items;
    std::size_t n = 0;
    void add(Quantity q, const AlarmState& s, double at) { items[n++] = Change{q, s, at}; }
};

class SensorMonitor {
  public:
    // New settings; the states stay (evaluated on the new levels at the next
    // reading), an active level's threshold becomes the new one. The rates
    // start again when their windows or what they are derived from changed.
    void configure(Settings s);
    const Settings& settings() const { return settings_; }
    const AlarmState& state(Quantity q) const { return states_[static_cast<std::size_t>(q)]; }

    // A reading at epoch t: derived values (when a reference is set) and the
    // level changes. Ends a no-data alarm.
    void on_reading(double t, double x, double y, double temp, std::optional<Derived>& derived,
                    Changes& out);
    // `periods` schedule slots passed without a reading, ending at epoch t.
    void on_missed(double t, std::uint64_t periods, Changes& out);
    // Acknowledges an active alarm; false when that quantity is normal.
    bool acknowledge(Quantity q);
    // Replays one row of the alarm log (a change to `level`, or an
    // acknowledgement), so that states outlive a restart of the program.
    void replay_change(Quantity q, double at, Level level, double value, double threshold);
    void replay_ack(Quantity q);

  private:
    void evaluate(Quantity q, double t, double value, Changes& out);
    Settings settings_;
    Rates rates_;
    std::array<std::size_t, kRateQuantities> rate_alarm_window_{};  // index into rates_
    std::array<AlarmState, kQuantities> states_{};
    std::uint64_t missed_ = 0;
};

}  // namespace k418::monitor
