// The runtime side of monitoring: one SensorMonitor per sensor, kept in
// rt.monitor, evaluated on the loop where a reading is handed out; alarm
// changes go to the stream ("alarm") and to alarms_{mode}.csv (written off
// the loop, in order). Settings are read from the sensor's configuration
// entry when a sensor task is first seen and after an edit of the entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// Communication counters of one sensor since the program started.
struct Comms {
    std::uint64_t polls = 0;    // polls sent (generator: readings computed)
    std::uint64_t replies = 0;  // readings taken
    std::uint64_t timeouts = 0;
    std::uint64_t bad_replies = 0;  // lines that are no reading, or too long
    std::uint64_t connects = 0;
    std::optional<double> first_reading;  // epoch s
    std::optional<double> last_reading;
    double longest_gap_s = 0;  // between two readings
};
enum class Comm { poll, timeout, bad_reply, connected };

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
};

struct Outcome {
    std::optional<Derived> derived;
    Changes changes;
};

// Loop, rt.guard held exclusively.
void on_reading(Runtime& rt, const Source& task, double t, double x, double y, double temp,
                Outcome& out);
void on_missed(Runtime& rt, const Source& task, double t, std::uint64_t periods, Outcome& out);
void on_comm(Runtime& rt, const Source& task, Comm what);
// The sensor's entry changed: its settings are read again at its next reading.
void reconfigure(Runtime& rt, const std::string& sensor);
// Acknowledges an active alarm; the state after it, or nothing when none is active.
std::optional<AlarmState> acknowledge(Runtime& rt, const std::string& sensor, Quantity q);

// Loop, outside the guard: derived members of a "point" event, then the
// "alarm" events and log lines of the changes.
void add_point_members(const Outcome& out, Doc& data);
void publish(Runtime& rt, const std::string& sensor, const Changes& changes);

// Under rt.guard (shared is enough). The sensor's members of /status:
// reference (null without one), azimuth_deg, its active alarms and comms
// (counters, availability in percent, longest gap including the current one;
// then the same over the last 24 h in `last_24h`).
Doc status_members(const Runtime& rt, const std::string& sensor) REQUIRES_SHARED(rt.guard);
// The sensor's replies / polls per bucket of the last 24 h (CommsWindow::ratios).
std::vector<std::optional<double>> comms_timeline(const Runtime& rt, const std::string& sensor,
                                                  double now);
// The reference in force for each sensor of a mode's profile that has one.
std::map<std::string, Reference> references(const Runtime& rt, const std::string& mode)
    REQUIRES_SHARED(rt.guard);
// Every active alarm, sensors in name order.
Doc active_alarms(const Runtime& rt) REQUIRES_SHARED(rt.guard);
// One alarm as the stream and /alarms show it.
Doc alarm_json(const Runtime& rt, const std::string& sensor, Quantity q, const AlarmState& s)
    REQUIRES_SHARED(rt.guard);

// Appends alarm lines to their files on the blocking pool, one job at a time,
// in the order given. A new or empty file gets the header first.
class AlarmLog : public std::enable_shared_from_this<AlarmLog> {
  public:
    static constexpr const char* kHeader = "timestamp_iso,sensor,quantity,level,value,threshold";
    void append(std::string path, std::string line);

  private:
    void drain();
    std::mutex m_;
    std::vector<std::pair<std::string, std::string>> queue_;
    bool draining_ = false;
};

}  // namespace k418::monitor
