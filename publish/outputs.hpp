// What leaves the monitor beside the page and the CSV files: every reading to
// the MQTT publisher (when the configuration has an `mqtt` section), and the
// counters and the lateness histogram that GET /metrics shows.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "publish/mqtt_publisher.hpp"
#include "state/runtime.hpp"

namespace k418::publish {

// Upper bounds (seconds) of the lateness histogram's buckets, +Inf beside.
inline constexpr std::array<double, 12> kLateBuckets = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05,
                                                        0.1,   0.2,   0.5,   1.0,  2.0,  5.0};

struct Lateness {
    std::array<std::uint64_t, kLateBuckets.size()> buckets{};  // not cumulative
    std::uint64_t count = 0;
    double sum = 0;
};

class Outputs : public ReadingOutputs {
  public:
    Outputs(Runtime& rt, std::unique_ptr<MqttPublisher> pub, std::string config_error);
    ~Outputs() override;

    // On the loop.
    void reading(const std::string& sensor, double x, double y, double temp) override;
    void cycle_end(const std::string& sensor, double late_s) override;
    // On the loop or under rt.guard: the same queue as the readings (order,
    // bound, QoS), to {prefix}/{sensor}/alarm.
    void alarm(const std::string& sensor, const Doc& event) override;
    void acquisition_started() override;

    // From any thread.
    Doc publisher_status() const;
    Lateness lateness() const;
    std::map<std::string, std::uint64_t> readings() const;
    struct Cycles {
        std::uint64_t ended = 0;
    };
    std::map<std::string, Cycles> cycles() const;
    MqttPublisher* publisher() const { return pub_.get(); }

    // On the loop: the retained status, when mode, period or sensor list changed.
    void refresh_status();

  private:
    // At least queue_hours of readings at the running period and sensor count.
    std::size_t queue_bound() const;
    Runtime& rt_;
    std::unique_ptr<MqttPublisher> pub_;
    const std::string config_error_;
    mutable std::mutex m_;
    Lateness late_;
    std::map<std::string, std::uint64_t> readings_;
    std::map<std::string, Cycles> cycles_;
    // Loop only: what the retained status message last said.
    std::string status_mode_;
    double status_period_ = -1;
    std::vector<std::string> status_sensors_;
    bool status_set_ = false;
};

// Reads the `mqtt` section of the document (absent: no publisher), starts the
// publisher and sets rt.outputs. Replaces (and stops) an earlier one. On the loop.
void configure(Runtime& rt, const Doc& doc);

// rt.outputs as Outputs, or null.
Outputs* outputs_of(Runtime& rt);

// The `publisher` member of /status.
Doc publisher_status(Runtime& rt);

// GET /metrics: the Prometheus text exposition format (version 0.0.4), or
// OpenMetrics 1.0 when `openmetrics` (the scraper's Accept asks for it).
std::string metrics_text(Runtime& rt, bool openmetrics = false);
http::Response metrics(Runtime& rt, http::Request& req);

}  // namespace k418::publish
