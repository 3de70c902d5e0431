/*
 * Turns what the acquisition loop reports (readings, alarms, ended cycles) into MQTT messages and
 * counters, and renders the counters together with the monitoring state as Prometheus or
 * OpenMetrics text. The loop's hooks queue messages in the publisher and change the counters under
 * m_; the getters hand out copies taken under the same mutex. configure() builds the object, gives
 * it a status, starts its publisher and only then swaps it into rt.outputs under the guard.
 * metrics_text() and publisher_status() copy that shared pointer under the guard, so a swap cannot
 * free the object while they use it.
 */
#include "publish/outputs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "acquisition/sensor_task.hpp"
#include "events/bus.hpp"
#include "ground/config.hpp"
#include "ground/platform.hpp"
#include "monitor/alarms.hpp"
#include "monitor/registry.hpp"
#include "recording/tabular_logger.hpp"

namespace k418::publish {

// pub may be null, when MQTT is not configured or its section is bad. The counters work all the
// same, and config_error is what publisher_status() then reports as last_error.
Outputs::Outputs(Runtime& rt, std::unique_ptr<MqttPublisher> pub, std::string config_error)
    : rt_(rt), pub_(std::move(pub)), config_error_(std::move(config_error)) {}

// Destroying pub_ also ends the publisher's thread, so the last holder of the object may wait here
// for that thread.
Outputs::~Outputs() = default;

// Rebuilds the status only when the mode, the period or the list of sensors differs from the last
// one sent. cycle_end() calls it at every cycle, so without this comparison each poll would
// publish the same retained message again.
void Outputs::refresh_status() {
    rt_.guard.on_loop();
    if (!pub_) return;
    bool same = status_set_ && rt_.mode == status_mode_ && rt_.period_s == status_period_ &&
                rt_.sensor_index.size() == status_sensors_.size();
    // The sizes are known to be equal here, which keeps i within status_sensors_. Names are
    // compared position by position, so a changed order counts as a change too.
    if (same) {
        std::size_t i = 0;
        for (const auto& [name, task] : rt_.sensor_index)
            same = same && name == status_sensors_[i++];
    }
    if (same) return;
    status_set_ = true;
    status_mode_ = rt_.mode;
    status_period_ = rt_.period_s;
    status_sensors_.clear();
    for (const auto& [name, task] : rt_.sensor_index) status_sensors_.push_back(name);
    Doc d = Doc::object();
    d["state"] = "online";
    d["version"] = rt_.app_version;
    d["mode"] = rt_.mode;
    d["period_s"] = rt_.period_s;
    d["sensors"] = status_sensors_;
    // Invalid UTF-8, in a sensor name for instance, is replaced in the output; the library's
    // default handler would throw instead. The lambda reads d by reference, so a second call gives
    // the text with the state changed in between.
    const auto text = [&] {
        return d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string online = text();
    // Both payloads come from the same document, so the offline one still tells the last mode,
    // period and sensors.
    d["state"] = "offline";
    pub_->set_status(std::move(online), text());
    // The discovery set depends on the sensors, so it is handed over whole with each new status;
    // the entities of a sensor that is gone are missing from the set and get cleared on the
    // broker.
    if (pub_->settings().discovery)
        pub_->set_retained(discovery_messages(pub_->settings(), status_sensors_, rt_.app_version,
                                              monitor::rate_windows_of(&rt_.full_cfg)));
}

// Counts one accepted reading and, with a publisher, queues it as JSON under the sensor's own
// topic. The count comes before the test of pub_, so the metrics are right without MQTT too.
void Outputs::reading(const std::string& sensor, double x, double y, double temp) {
    rt_.guard.on_loop();
    // The reading's time is the one the task just stored (the hook carries none).
    double t = now_epoch();
    // The index may hold the name with a null task, or a task without a stored time; the current
    // time then stands in.
    if (const auto* task = rt_.sensor_index.find(sensor); task && *task && (*task)->last_seen_ts)
        t = *(*task)->last_seen_ts;
    {
        std::lock_guard lk(m_);
        ++readings_[sensor];
    }
    if (!pub_) return;
    // The values derived from the sensor's reference, just computed for this
    // reading by the monitoring (absent without a reference).
    const monitor::Derived* derived = nullptr;
    // derived points into the monitor's map and is not copied. It is used up by reading_json()
    // within this call, before anything else on the loop can replace the value.
    if (rt_.monitor)
        if (auto it = rt_.monitor->sensors.find(sensor);
            it != rt_.monitor->sensors.end() && it->second.last)
            derived = &*it->second.last;
    pub_->enqueue(pub_->topic(topic_level(sensor) + "/reading"),
                  reading_json(sensor, t, x, y, temp, derived), queue_bound());
}

// The notifier, the Influx output and MQTT are independent of each other: each gets the event if
// it is set up, and the early return for a missing publisher must stay after the other two.
void Outputs::alarm(const std::string& sensor, const Doc& event) {
    rt_.guard.on_loop();  // or under the guard: an acknowledgement on its worker
    if (rt_.notifier) rt_.notifier->alarm(sensor, event);
    if (rt_.influx) rt_.influx->alarm(sensor, event);
    if (!pub_) return;
    pub_->enqueue(pub_->topic(topic_level(sensor) + "/alarm"), http::dump_json(event),
                  queue_bound());
}

// Sends the status at once instead of at the end of the first cycle; if nothing changed, it does
// nothing.
void Outputs::acquisition_started() { refresh_status(); }

// Number of messages that cover queue_hours for all sensors together. With 1 h and a period of 7
// s, 3600 / 7 = 514.3 is rounded up to 515 per sensor, so 3 sensors give 1545. It reads pub_
// without a test: callers make sure there is a publisher first.
std::size_t Outputs::queue_bound() const {
    rt_.guard.on_loop();
    const double per_sensor = std::ceil(pub_->settings().queue_hours * 3600.0 / rt_.period_s);
    // Counts at least one sensor, so an empty index does not bring the bound to zero.
    const double sensors = static_cast<double>(std::max<std::size_t>(rt_.sensor_index.size(), 1));
    // The cap comes before the cast because converting a double too large for size_t is undefined;
    // a tiny period could otherwise give such a value.
    return static_cast<std::size_t>(std::min(per_sensor * sensors, 1e12));
}

void Outputs::cycle_end(const std::string& sensor, double late_s) {
    rt_.guard.on_loop();
    // Every cycle, answered or not: a monitor whose sensors are silent still
    // tells its mode, period and sensors.
    refresh_status();
    // A cycle that ends before its slot counts as on time, so the sum never goes down.
    const double late = std::max(0.0, late_s);
    // The task's own schedule counters are the loop's alone.
    std::lock_guard lk(m_);
    // The first cycle of a sensor creates its entry, starting from zero.
    ++cycles_[sensor].ended;
    // Finds the first bucket whose bound is not below the lateness. A value equal to a bound
    // belongs to that bucket, as the "le" label (less or equal) demands. Each cycle is kept in one
    // bucket only; metrics_text() does the adding up.
    std::size_t i = 0;
    while (i < kLateBuckets.size() && late > kLateBuckets[i]) ++i;
    // A cycle later than the last bound has no bucket of its own: it appears only in count and
    // sum, and so in the "+Inf" sample.
    if (i < kLateBuckets.size()) ++late_.buckets[i];
    ++late_.count;
    late_.sum += late;
}

Lateness Outputs::lateness() const {
    std::lock_guard lk(m_);
    return late_;
}

std::map<std::string, Outputs::Cycles> Outputs::cycles() const {
    std::lock_guard lk(m_);
    return cycles_;
}

std::map<std::string, std::uint64_t> Outputs::readings() const {
    std::lock_guard lk(m_);
    return readings_;
}

// Without a publisher the default PublisherState gives the same members, with false and zeros, so
// a client sees one shape in both cases. Only last_error then has another source, the
// configuration error, and broker is null.
Doc Outputs::publisher_status() const {
    PublisherState s;
    if (pub_) s = pub_->state();
    Doc d = Doc::object();
    d["enabled"] = s.enabled;
    d["connected"] = s.connected;
    d["queued"] = s.queued;
    d["dropped"] = s.dropped;
    d["published"] = s.published;
    std::string err = pub_ ? s.last_error : config_error_;
    d["last_error"] = err.empty() ? Doc(nullptr) : Doc(err);
    d["broker"] = pub_ ? Doc(s.broker) : Doc(nullptr);
    d["connect_attempts"] = s.connect_attempts;
    d["queue_capacity"] = s.queue_capacity;
    return d;
}

// Replaces the outputs by ones built from doc. A missing or null "mqtt" section means no publisher
// and no error; a bad one means no publisher and an error kept for the status. In both cases an
// Outputs object is installed, because the counters and the other outputs need it.
void configure(Runtime& rt, const Doc& doc) {
    std::unique_ptr<MqttPublisher> pub;
    std::string error;
    if (const Doc* sec = doc.is_object() ? config::get_value(doc, "mqtt") : nullptr;
        sec && !sec->is_null()) {
        SettingsRead r = read_settings(*sec);
        if (r.settings) {
            // The queue outlives a restart, beside the notifications' outbox.
            r.settings->outbox_file = platform::path_to_utf8(
                platform::path_from_utf8(config::logging_directory(doc)) / "mqtt.outbox");
            // The settings are moved away here, so the lines below read them back from the
            // publisher.
            pub = std::make_unique<MqttPublisher>(std::move(*r.settings));
            const MqttSettings& s = pub->settings();
            diag("[mqtt] publishing to " + s.host + ":" + std::to_string(s.port) + " under '" +
                 s.topic_prefix + "/' at QoS " + std::to_string(s.qos) +
                 (s.tls ? " over TLS" : "") +
                 (s.username.empty() ? "" : " as user '" + s.username + "'"));
        } else {
            error = r.error;
            diag("[mqtt] ERROR: " + error + "; nothing is published");
        }
    }
    // Taken before pub is moved into the Outputs object, which owns the publisher from then on.
    MqttPublisher* started = pub.get();
    auto out = std::make_shared<Outputs>(rt, std::move(pub), std::move(error));
    // The status is there before the first connection: "online" from the start.
    out->refresh_status();
    if (started) started->start();
    // Declared outside the locked block, so that if this is the last reference, the old object is
    // destroyed after the guard is released.
    std::shared_ptr<ReadingOutputs> old;
    {
        // Only the pointers are swapped under the write lock. Joining a thread here would hold up
        // everyone who waits for the guard.
        WriteLock lk(rt.guard);
        old = std::move(rt.outputs);
        rt.outputs = out;
    }
    // An earlier publisher stops (joins its thread) outside the guard.
    if (auto* o = dynamic_cast<Outputs*>(old.get()); o && o->publisher()) o->publisher()->stop();
}

// Null when there are no outputs or they are of another type. The pointer is not owned and no lock
// is taken: it is good only while rt.outputs, or a copy of it, holds the object.
Outputs* outputs_of(Runtime& rt) { return dynamic_cast<Outputs*>(rt.outputs.get()); }

Doc publisher_status(Runtime& rt) {
    std::shared_ptr<ReadingOutputs> o;
    {
        // The guard covers only the copy of the pointer; the publisher's state is read afterwards
        // under the publisher's own lock.
        ReadLock lk(rt.guard);
        o = rt.outputs;
    }
    if (auto* out = dynamic_cast<Outputs*>(o.get())) return out->publisher_status();
    // Nothing is installed yet: a temporary object without a publisher gives the disabled status
    // with the usual members.
    return Outputs(rt, nullptr, "").publisher_status();
}

namespace {

// Writes a sample value or a number inside a label. NaN and the infinities are spelled out by
// hand, since to_chars would write "nan" and "inf" where the format's spelling is wanted.
void num(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // to_chars gives the shortest text that reads back as the same double and ignores the locale:
    // 0.1 stays "0.1" and 24.0 becomes "24". That takes at most 24 characters, so the buffer is
    // large enough and the error code needs no test.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Counters have their own overload because a double holds whole numbers exactly only up to 2^53.
void num(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// Escapes the three characters that would end or break a quoted label value: backslash, double
// quote and newline. Everything else passes through unchanged, UTF-8 bytes included.
std::string label(const std::string& v) {
    std::string s;
    for (char c : v) {
        if (c == '\\')
            s += "\\\\";
        else if (c == '"')
            s += "\\\"";
        else if (c == '\n')
            s += "\\n";
        else
            s += c;
    }
    return s;
}

// The family's name: OpenMetrics names a counter without its "_total" and
// an info without its "_info"; the text format names the sample.
void head(std::string& out, bool om, std::string_view name, const char* type, const char* help) {
    std::string_view type_v = type;
    // Only the HELP and TYPE lines lose the suffix: "k418_sensor_cycles_total" is declared as
    // "k418_sensor_cycles", while sample() keeps writing the full name.
    if (om && type_v == "counter" && name.ends_with("_total")) name.remove_suffix(6);
    // The text format has no "info" type, so it gets a gauge with the full name. For OpenMetrics
    // the last five characters are cut without a test, so an info family's name must end in
    // "_info".
    if (type_v == "info") {
        if (om)
            name.remove_suffix(5);
        else
            type_v = "gauge";
    }
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type_v;
    out += '\n';
}

// A value that is not known (a format without temperature) is left out: a
// NaN sample would turn a dashboard's avg() into NaN.
template <class V>
void sample(std::string& out, const std::string& name, const std::string& labels, V v) {
    // V also picks the overload of num(), for double or for uint64_t. A plain int would fit both
    // equally well and not compile, which is why callers write 1.0 or std::uint64_t{0}.
    if constexpr (std::is_floating_point_v<V>)
        if (std::isnan(v)) return;
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    num(out, v);
    out += '\n';
}

// When the program started (static initialisation), for process_start_time_seconds.
const double process_start_ts = now_epoch();

// What metrics_text() needs of one sensor, copied by value under the guard so that the text can be
// built after it is released.
struct SensorCopy {
    std::string name;
    std::optional<Point> last;
    std::uint64_t cycles = 0;
    monitor::WindowCounts slots;  // since the start
    monitor::WindowCounts day;    // the last 24 h
    // has_task decides whether the cycle, slot and error samples are written at all; a sensor
    // without a task gets none of them instead of misleading zeros.
    bool has_task = false, error = false;
    struct Alarm {
        const char* quantity;
        int level;  // 0 normal, 1 alert, 2 alarm
        bool acknowledged;
    };
    std::vector<Alarm> alarms;                // the quantities with levels set, and any active one
    std::optional<monitor::Derived> derived;  // of the last reading, with its rates
};

}  // namespace

// Works in two steps: copy everything needed under the read lock, then format from the copies. The
// formatting is the long part, and doing it under the guard would hold back writers for each
// scrape.
std::string metrics_text(Runtime& rt, bool om) {
    std::vector<SensorCopy> sensors;
    std::optional<RecordingState> rec;
    std::size_t clients = 0;
    std::shared_ptr<ReadingOutputs> o;
    double now = 0, period = 0;
    std::string version;
    {
        ReadLock lk(rt.guard);
        // Read under the same lock as the readings, so the ages and k418_sensor_up compare values
        // of one moment.
        now = now_epoch();
        period = rt.period_s;
        version = rt.app_version;
        const double mono = now_mono();
        o = rt.outputs;
        if (rt.tab_logger) rec = rt.tab_logger->recording();
        if (rt.sse_bus) clients = get_sse_bus(rt).subscribers();
        // Sorted names keep the samples in the same order from one scrape to the next.
        for (const auto& name : rt.sensor_index.sorted_keys()) {
            SensorCopy c;
            c.name = name;
            if (rt.buffers)
                if (const auto* b = rt.buffers->find(name); b && *b && !(*b)->empty())
                    c.last = (*b)->back();
            if (const auto* t = rt.sensor_index.find(name); t && *t) {
                c.has_task = true;
                c.error = (*t)->last_error.has_value();
            }
            if (rt.monitor)
                if (auto it = rt.monitor->sensors.find(name); it != rt.monitor->sensors.end()) {
                    c.slots = it->second.comms.counts;
                    // The 24 h window runs on the monotonic clock, so setting the system's clock
                    // does not shift it.
                    c.day = it->second.window.counts(mono, it->second.comms.first_reading);
                    c.derived = it->second.last;
                    const monitor::SensorMonitor& mon = it->second.mon;
                    for (std::size_t i = 0; i < monitor::kQuantities; ++i) {
                        const auto q = static_cast<monitor::Quantity>(i);
                        const monitor::AlarmState& st = mon.state(q);
                        // The no_data quantity has its limit in no_data_periods, not in the table
                        // of levels, so it needs its own test.
                        const bool set = q == monitor::Quantity::no_data
                                             ? mon.settings().no_data_periods.has_value()
                                             : mon.settings().levels[i].any();
                        // An alarm still active after its levels were removed is exported as well;
                        // otherwise it would vanish from the metrics before it is over.
                        if (set || st.level != monitor::Level::normal)
                            c.alarms.push_back({monitor::quantity_name(q),
                                                static_cast<int>(st.level), st.acknowledged});
                    }
                }
            sensors.push_back(std::move(c));
        }
    }
    // A plain pointer into the object that o keeps alive, so it stays good to the end of the
    // function. It is null when no outputs are installed.
    auto* out_obj = dynamic_cast<Outputs*>(o.get());
    std::map<std::string, std::uint64_t> readings;
    std::map<std::string, Outputs::Cycles> cycles;
    if (out_obj) {
        // These copies are taken after the guard is released, so a count may already include a
        // reading newer than the one in c.last.
        readings = out_obj->readings();
        cycles = out_obj->cycles();
    }
    for (auto& c : sensors)
        if (auto it = cycles.find(c.name); it != cycles.end()) c.cycles = it->second.ended;

    std::string m;
    // A rough size to save reallocations, not a limit: 10 sensors reserve 4096 + 14000 = 18096
    // bytes, and the string still grows when needed.
    m.reserve(4096 + sensors.size() * 1400);
    head(m, om, "k418_build_info", "info", "The program's version.");
    sample(m, "k418_build_info", "version=\"" + label(version) + "\"", 1.0);
    head(m, om, "process_start_time_seconds", "gauge", "Start time of the process (Unix seconds).");
    sample(m, "process_start_time_seconds", "", process_start_ts);
    // Writes one family: the header once, then the samples of all sensors, since the formats want
    // a family's lines together. The callback gets the finished sensor label and decides whether
    // to write a sample, so a family may have a header and no samples.
    auto per_sensor = [&](const char* name, const char* type, const char* help, auto value) {
        head(m, om, name, type, help);
        for (const auto& s : sensors) value(s, "sensor=\"" + label(s.name) + "\"");
    };
    per_sensor("k418_sensor_x_degrees", "gauge", "Last X reading.", [&](auto& s, auto l) {
        if (s.last) sample(m, "k418_sensor_x_degrees", l, s.last->x);
    });
    per_sensor("k418_sensor_y_degrees", "gauge", "Last Y reading.", [&](auto& s, auto l) {
        if (s.last) sample(m, "k418_sensor_y_degrees", l, s.last->y);
    });
    per_sensor("k418_sensor_temperature_celsius", "gauge",
               "Last temperature reading (absent when the format carries none).",
               [&](auto& s, auto l) {
                   if (s.last) sample(m, "k418_sensor_temperature_celsius", l, s.last->temp);
               });
    // A reading can be stamped later than now when the system's clock is set back; the age is then
    // 0 instead of negative.
    per_sensor("k418_sensor_reading_age_seconds", "gauge", "Age of the last reading.",
               [&](auto& s, auto l) {
                   if (s.last)
                       sample(m, "k418_sensor_reading_age_seconds", l,
                              std::max(0.0, now - s.last->t));
               });
    per_sensor("k418_sensor_last_reading_timestamp_seconds", "gauge",
               "Time of the last reading (Unix seconds).", [&](auto& s, auto l) {
                   if (s.last)
                       sample(m, "k418_sensor_last_reading_timestamp_seconds", l, s.last->t);
               });
    per_sensor("k418_sensor_readings_total", "counter", "Readings accepted since the start.",
               [&](auto& s, auto l) {
                   // A sensor without a reading yet is not in the map and is written as 0, so its
                   // counter exists from the first scrape.
                   auto it = readings.find(s.name);
                   sample(m, "k418_sensor_readings_total", l,
                          it == readings.end() ? std::uint64_t{0} : it->second);
               });
    per_sensor("k418_sensor_cycles_total", "counter", "Poll cycles ended since the start.",
               [&](auto& s, auto l) {
                   if (s.has_task) sample(m, "k418_sensor_cycles_total", l, s.cycles);
               });
    per_sensor("k418_sensor_slots_total", "counter",
               "Schedule slots passed since the start, stopped ones included.",
               [&](auto& s, auto l) {
                   if (s.has_task) sample(m, "k418_sensor_slots_total", l, s.slots.slots);
               });
    // The counts are unsigned, so readings are capped at slots before subtracting: 10 slots with 7
    // readings give 3, and 11 readings give 0 instead of wrapping to a huge number.
    per_sensor("k418_sensor_missed_slots_total", "counter",
               "Schedule slots without a reading, whatever the cause (stopped ones included).",
               [&](auto& s, auto l) {
                   if (s.has_task)
                       sample(m, "k418_sensor_missed_slots_total", l,
                              s.slots.slots - std::min(s.slots.readings, s.slots.slots));
               });
    per_sensor("k418_sensor_stopped_slots_total", "counter",
               "Schedule slots passed while the operator had stopped the sensor.",
               [&](auto& s, auto l) {
                   if (s.has_task) sample(m, "k418_sensor_stopped_slots_total", l, s.slots.stopped);
               });
    per_sensor("k418_sensor_availability_ratio", "gauge",
               "Slots with a reading over slots, since the start.", [&](auto& s, auto l) {
                   // Without any slot there is no ratio, and the sample is left out. Stopped slots
                   // stay in the divisor: 100 slots, 20 of them stopped, with 80 readings give
                   // 0.8.
                   if (s.has_task && s.slots.slots > 0)
                       sample(m, "k418_sensor_availability_ratio", l,
                              static_cast<double>(std::min(s.slots.readings, s.slots.slots)) /
                                  static_cast<double>(s.slots.slots));
               });
    per_sensor("k418_sensor_up", "gauge",
               "1 when a reading came within the last two periods, for every configured sensor.",
               [&](auto& s, auto l) {
                   // With a period of 5 s, a reading 10 s old still counts as up and one 10.5 s
                   // old does not. A sensor that has never answered gets 0 instead of no sample,
                   // so an alert on it can fire.
                   sample(m, "k418_sensor_up", l,
                          s.last && now - s.last->t <= 2 * period ? 1.0 : 0.0);
               });
    // The comms counters of /status (since the start) and its 24 h availability.
    const std::pair<const char*, std::uint64_t monitor::WindowCounts::*> counters[] = {
        {"k418_sensor_timeouts_total", &monitor::WindowCounts::timeouts},
        {"k418_sensor_bad_replies_total", &monitor::WindowCounts::bad_replies},
        {"k418_sensor_reconnections_total", &monitor::WindowCounts::reconnections},
    };
    // Takes the stopped slots out of the total, with the same cap against wrapping: 100 slots with
    // 20 stopped are 80 polls.
    per_sensor("k418_sensor_polls_total", "counter",
               "Slots in which a reading was due (stopped ones left out), since the start.",
               [&](auto& s, auto l) {
                   if (s.has_task)
                       sample(m, "k418_sensor_polls_total", l,
                              s.slots.slots - std::min(s.slots.stopped, s.slots.slots));
               });
    // Matched to counters by position: a new counter needs its help text at the same index.
    const char* counter_help[] = {"Polls without a reply in time, since the start.",
                                  "Replies that could not be read, since the start.",
                                  "Connections made again after one was lost, since the start."};
    for (std::size_t i = 0; i < std::size(counters); ++i)
        per_sensor(counters[i].first, "counter", counter_help[i], [&](auto& s, auto l) {
            if (s.has_task) sample(m, counters[i].first, l, s.slots.*counters[i].second);
        });
    per_sensor("k418_sensor_availability_24h_ratio", "gauge",
               "Slots with a reading over slots, over the last 24 hours.", [&](auto& s, auto l) {
                   if (s.has_task && s.day.slots > 0)
                       sample(m, "k418_sensor_availability_24h_ratio", l,
                              static_cast<double>(std::min(s.day.readings, s.day.slots)) /
                                  static_cast<double>(s.day.slots));
               });
    per_sensor("k418_sensor_error", "gauge", "1 while the sensor's last cycle ended in an error.",
               [&](auto& s, auto l) {
                   if (s.has_task) sample(m, "k418_sensor_error", l, s.error ? 1.0 : 0.0);
               });

    // Like per_sensor, but with one sample per rate window. Sensors without derived values are
    // skipped, and only the first n_rates entries are read.
    auto per_rate = [&](const char* name, const char* help, auto value) {
        head(m, om, name, "gauge", help);
        for (const auto& s : sensors) {
            if (!s.derived) continue;
            for (std::size_t i = 0; i < s.derived->n_rates; ++i) {
                std::string w;
                // The window goes through num(), so 24.0 appears as window_h="24" and the label's
                // text stays the same from scrape to scrape.
                num(w, s.derived->rates[i].window_h);
                value(s.derived->rates[i],
                      "sensor=\"" + label(s.name) + "\",window_h=\"" + w + "\"");
            }
        }
    };
    per_rate("k418_sensor_rate_degrees_per_day",
             "Least-squares slope over the window (absent with too few readings).",
             [&](const monitor::RateValue& r, const std::string& l) {
                 // Pointers to the optionals, so that a rate that could not be computed is skipped
                 // on its own while the others of the window are still written.
                 const std::pair<const char*, const std::optional<double>*> qs[] = {
                     {"dx", &r.dx}, {"dy", &r.dy}, {"resultant", &r.resultant}};
                 for (const auto& [q, v] : qs)
                     if (*v)
                         sample(m, "k418_sensor_rate_degrees_per_day",
                                l + ",quantity=\"" + q + "\"", **v);
             });
    per_rate("k418_sensor_rate_readings", "Readings the rate over the window rests on.",
             [&](const monitor::RateValue& r, const std::string& l) {
                 sample(m, "k418_sensor_rate_readings", l, r.n);
             });

    // One sample for each sensor and quantity copied above; a quantity without levels and without
    // an active alarm has no sample.
    auto per_alarm = [&](const char* name, const char* help, auto value) {
        head(m, om, name, "gauge", help);
        for (const auto& s : sensors)
            for (const auto& a : s.alarms)
                sample(m, name, "sensor=\"" + label(s.name) + "\",quantity=\"" + a.quantity + "\"",
                       value(a));
    };
    per_alarm("k418_sensor_alarm_level",
              "Alarm level per quantity with levels set: 0 normal, 1 alert, 2 alarm.",
              [](const auto& a) { return static_cast<double>(a.level); });
    per_alarm("k418_sensor_alarm_acknowledged", "1 while the active alarm is acknowledged.",
              [](const auto& a) { return a.acknowledged ? 1.0 : 0.0; });

    if (out_obj) {
        const Lateness late = out_obj->lateness();
        head(m, om, "k418_schedule_lateness_seconds", "histogram",
             "End of each poll cycle after its slot, all sensors.");
        // The stored buckets are separate, while the format wants each to include all smaller
        // ones: stored counts of 3, 2 and 1 are written as 3, 5 and 6.
        std::uint64_t cum = 0;
        for (std::size_t i = 0; i < kLateBuckets.size(); ++i) {
            cum += late.buckets[i];
            std::string le;
            num(le, kLateBuckets[i]);
            sample(m, "k418_schedule_lateness_seconds_bucket", "le=\"" + le + "\"", cum);
        }
        // Written from count and not from the running sum, because cycles past the last bound are
        // in no bucket. It must equal the "_count" sample below, and both come from the same copy.
        sample(m, "k418_schedule_lateness_seconds_bucket", "le=\"+Inf\"", late.count);
        sample(m, "k418_schedule_lateness_seconds_sum", "", late.sum);
        sample(m, "k418_schedule_lateness_seconds_count", "", late.count);
    }

    // Without a logger these families are left out entirely, headers included, unlike the MQTT
    // ones below.
    if (rec) {
        head(m, om, "k418_recording_rows_written_total", "counter", "CSV rows written.");
        sample(m, "k418_recording_rows_written_total", "", rec->rows_written);
        head(m, om, "k418_recording_rows_queued", "gauge", "CSV rows waiting for the file.");
        sample(m, "k418_recording_rows_queued", "", rec->rows_queued);
        head(m, om, "k418_recording_rows_dropped_total", "counter",
             "CSV rows lost to a full queue.");
        sample(m, "k418_recording_rows_dropped_total", "", rec->rows_dropped);
        head(m, om, "k418_recording_held_up", "gauge", "1 while rows wait for the file.");
        sample(m, "k418_recording_held_up", "", rec->held_up ? 1.0 : 0.0);
    }

    head(m, om, "k418_stream_clients", "gauge", "Pages connected to the live stream.");
    // The cast picks the uint64_t overload of num() on platforms where size_t is a different type.
    sample(m, "k418_stream_clients", "", static_cast<std::uint64_t>(clients));

    // Without a publisher the defaults are written, so the MQTT families are there in every scrape
    // and k418_mqtt_enabled tells the two cases apart.
    PublisherState p;
    if (out_obj && out_obj->publisher()) p = out_obj->publisher()->state();
    head(m, om, "k418_mqtt_enabled", "gauge", "1 when the MQTT publisher is configured.");
    sample(m, "k418_mqtt_enabled", "", p.enabled ? 1.0 : 0.0);
    head(m, om, "k418_mqtt_connected", "gauge", "1 while connected to the broker.");
    sample(m, "k418_mqtt_connected", "", p.connected ? 1.0 : 0.0);
    head(m, om, "k418_mqtt_queued_messages", "gauge",
         "Messages not yet acknowledged by the broker.");
    sample(m, "k418_mqtt_queued_messages", "", p.queued);
    head(m, om, "k418_mqtt_published_messages_total", "counter",
         "Messages the broker acknowledged.");
    sample(m, "k418_mqtt_published_messages_total", "", p.published);
    head(m, om, "k418_mqtt_dropped_messages_total", "counter",
         "Oldest messages dropped past the queue bound.");
    sample(m, "k418_mqtt_dropped_messages_total", "", p.dropped);
    head(m, om, "k418_mqtt_connect_attempts_total", "counter", "Connections tried.");
    sample(m, "k418_mqtt_connect_attempts_total", "", p.connect_attempts);
    // OpenMetrics requires this line as the very last one; a reader takes a text without it as cut
    // short. New families go above it.
    if (om) m += "# EOF\n";
    return m;
}

// The name is searched anywhere in the Accept header, without weighing q values, and a missing
// header reads as empty. The same flag picks the body and the content type, which must agree
// because the two formats name counters and infos differently.
http::Response metrics(Runtime& rt, http::Request& req) {
    // A scraper that asks for OpenMetrics gets it; anything else the text format.
    const bool om = std::string_view(req.raw[boost::beast::http::field::accept])
                        .find("application/openmetrics-text") != std::string_view::npos;
    return http::text_response(200, metrics_text(rt, om),
                               om ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                  : "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace k418::publish
