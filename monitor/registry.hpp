// The runtime side of monitoring: one SensorMonitor per sensor, kept in
// rt.monitor, evaluated on the loop where a reading is handed out; alarm
// changes go to the stream ("alarm") and to alarms_{mode}.csv (written off
// the loop, in order). Settings are read from the sensor's configuration
// entry when a sensor task is first seen and after an edit of the entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "monitor/alarms.hpp"
#include "monitor/comms_window.hpp"
#include "state/runtime.hpp"

namespace k418::monitor {

class AlarmLog;

// A sensor task as the registry sees it: its name and its identity (a new
// task of the same name reads its settings again). SensorTask converts to it.
struct Source {
    const std::string& name;
    std::weak_ptr<const void> task;
};

// Communication counters of one sensor since the program started: every
// slot of its schedule counts, with a reading or without one (whatever kept
// the reading away), or as stopped while the operator had stopped it.
struct Comms {
    WindowCounts counts;  // longest_gap_s left at 0: the gaps are below
    std::uint64_t connects = 0;
    std::optional<double> first_reading;  // monotonic s
    std::optional<double> last_reading;
    double longest_gap_s = 0;  // between two readings
};

struct Registry {
    struct Entry {
        Comms comms;
        CommsWindow window;              // the same counts over the last 24 h
        std::weak_ptr<const void> task;  // whose settings these are
        SensorMonitor mon;
        std::optional<Derived> last;  // of the latest reading
        bool stale = false;           // settings to be read again
    };
    std::map<std::string, Entry> sensors;
    std::shared_ptr<AlarmLog> log;
    double started_ts = now_epoch();  // since when the comms counters count
};

struct Outcome {
    std::optional<Derived> derived;
    Changes changes;
};

// Loop, rt.guard held exclusively.
void on_reading(Runtime& rt, const Source& task, double t, double x, double y, double temp,
                Outcome& out);
// A cycle ended: `slots` slots of the grid passed, the first (the cycle's
// own, at monotonic `slot_t`) with a reading or not, all of them stopped or
// not. Slots without a reading count towards a "no data" alarm; those a
// cycle with a reading passed over do not (the sensor answers, slowly).
void on_slots(Runtime& rt, const Source& task, double slot_t, double period, std::uint64_t slots,
              bool reading, bool stopped, Outcome& out);
void on_comm(Runtime& rt, const Source& task, Comm what);
// The sensor's entry changed: its settings are read again at its next reading.
void reconfigure(Runtime& rt, const std::string& sensor);
// Acknowledges an active alarm and logs it with the address that sent it;
// the state after it, or nothing when none is active.
std::optional<AlarmState> acknowledge(Runtime& rt, const std::string& sensor, Quantity q,
                                      const std::string& address);

// The alarm log of the running mode.
std::string alarm_log_path(const Runtime& rt) REQUIRES_SHARED(rt.guard);
// Sets the alarm states (acknowledgements included) to what the log's rows
// say, as they were when the program last ran. `content` is the file's text.
// A log of the former layout (no acknowledgement rows) is set aside at the
// next append; the active states are written again into the new file.
LOOP_ONLY void restore(Runtime& rt, const std::string& content);

// Loop, outside the guard: derived members of a "point" event, then the
// "alarm" events and log lines of the changes.
// The rates come after the older members: [{window_h, n, dx, dy,
// resultant}] in degrees per day, null where the window holds too few
// readings (rates_json); then, with a gauge length, dx_mm, dy_mm, resultant_mm.
void add_point_members(const Outcome& out, Doc& data);
Doc rates_json(const Derived& d);
void publish(Runtime& rt, const std::string& sensor, const Changes& changes);

// Under rt.guard (shared is enough). The sensor's members of /status:
// reference (null without one), azimuth_deg, its active alarms and comms
// (counters, availability in percent, longest gap including the current one;
// then the same over the last 24 h in `last_24h`).
Doc status_members(const Runtime& rt, const std::string& sensor) REQUIRES_SHARED(rt.guard);
// Under rt.guard (shared is enough). The sensor's alarm levels in force
// (levels_json), for the member /status writes after the others.
Doc level_members(const Runtime& rt, const std::string& sensor) REQUIRES_SHARED(rt.guard);
// The sensor's replies / polls per bucket of the last 24 h (CommsWindow::ratios).
std::vector<std::optional<CommsWindow::Ratio>> comms_timeline(const Runtime& rt,
                                                              const std::string& sensor,
                                                              double now_mono);
// The reference in force for each sensor of a mode's profile that has one.
std::map<std::string, Reference> references(const Runtime& rt, const std::string& mode)
    REQUIRES_SHARED(rt.guard);
// The settings of each sensor of a mode's profile (the first entry of a name).
std::map<std::string, Settings> settings_by_sensor(const Runtime& rt, const std::string& mode)
    REQUIRES_SHARED(rt.guard);
// Every active alarm, sensors in name order.
Doc active_alarms(const Runtime& rt) REQUIRES_SHARED(rt.guard);
// One alarm as the stream and /alarms show it.
Doc alarm_json(const Runtime& rt, const std::string& sensor, Quantity q, const AlarmState& s)
    REQUIRES_SHARED(rt.guard);

// Appends alarm lines to their files on the blocking pool, one job at a time,
// in the order given. A new or empty file gets the header first; a file of
// another header (the former layout) is renamed {stem}_YYYY-MM-DDTHHMMSSZ.csv
// first. Rows: a change (event "change") at its own instant, or an
// acknowledgement (event "ack") with the address that sent it.
class AlarmLog : public std::enable_shared_from_this<AlarmLog> {
  public:
    static constexpr const char* kHeader =
        "timestamp_iso,sensor,quantity,level,value,threshold,event,address";
    static constexpr const char* kFormerHeader =
        "timestamp_iso,sensor,quantity,level,value,threshold";
    void append(std::string path, std::string line);

  private:
    void drain();
    std::mutex m_;
    std::vector<std::pair<std::string, std::string>> queue_;
    bool draining_ = false;
    std::set<std::string> checked_;  // paths whose header was looked at (drain only)
};

}  // namespace k418::monitor
