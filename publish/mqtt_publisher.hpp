// MQTT publisher: the loop hands messages over (a short mutex, never a wait
// for the broker); the publisher's own thread connects, sends in order and
// keeps what the broker has not acknowledged. While the broker is away the
// messages wait in a bounded queue; past the bound the oldest are dropped and
// counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "monitor/derived.hpp"
#include "state/runtime.hpp"

namespace k418::publish {

struct MqttSettings {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string client_id;  // empty: "k418-" and the process id
    std::string topic_prefix = "k418";
    int qos = 1;
    std::string username;
    std::string password;  // never shown, never logged
    bool tls = false;
    std::string ca_file;  // set: TLS with this CA
    int keepalive_s = 30;
    double queue_hours = 1.0;     // readings kept while the broker is away
    double queue_max_mb = 128.0;  // memory cap of the queue
    double retry_min_s = 1.0;     // back-off after a failed or refused connection,
    double retry_max_s = 60.0;    // doubled at each failure up to this
    double connect_timeout_s = 10.0;
    int max_inflight = 100;  // sent and not yet acknowledged
};

// The `mqtt` section read with its defaults; the text of the first bad key otherwise.
struct SettingsRead {
    std::optional<MqttSettings> settings;
    std::string error;
};
SettingsRead read_settings(const Doc& section);

struct PublisherState {
    bool enabled = false;
    bool connected = false;
    std::uint64_t queued = 0;     // waiting, sent ones not yet acknowledged included
    std::uint64_t dropped = 0;    // oldest ones dropped past the bound
    std::uint64_t published = 0;  // acknowledged by the broker (QoS 1) or sent (QoS 0)
    std::uint64_t connect_attempts = 0;
    std::uint64_t queue_capacity = 0;  // messages, as of the last hand-over
    std::string last_error;            // empty: none
    std::string broker;                // host:port
};

class MqttPublisher {
  public:
    explicit MqttPublisher(MqttSettings s);
    ~MqttPublisher();  // stops the thread (a last "offline" status when connected)
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    void start();
    void stop();

    // Hands one message over; bound_msgs is the queue bound in messages (the
    // memory cap applies too). Never waits for the broker.
    void enqueue(std::string topic, std::string payload, std::size_t bound_msgs);
    // The retained `{prefix}/status` payload, sent at every connection and at each change.
    void set_status(std::string payload);

    PublisherState state() const;
    const MqttSettings& settings() const { return s_; }
    std::string topic(const std::string& leaf) const { return s_.topic_prefix + "/" + leaf; }

  private:
    struct Conn;
    void run();
    bool connect_once(Conn& c);
    void fail(const std::string& why, bool refused);
    void on_ack(int mid);

    const MqttSettings s_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    struct Entry {
        std::string topic, payload;
        bool acked = false;
    };
    std::deque<Entry> queue_;     // under m_
    std::uint64_t head_seq_ = 0;  // seq of queue_.front()
    std::uint64_t next_send_ = 0;
    std::size_t bytes_ = 0;
    std::map<int, std::uint64_t> inflight_;  // mid -> seq, publisher thread only
    std::optional<std::string> status_;
    bool status_dirty_ = false;
    bool stop_ = false;
    bool cap_warned_ = false;
    PublisherState st_;
    double backoff_s_ = 0;
    std::thread thread_;
};

// Escapes a sensor name for one topic level (no '/', '+', '#').
std::string topic_level(const std::string& name);
// {"t":…,"x":…,"y":…,"temp":…} with the shortest exact numbers; NaN as null.
// With derived values (a sensor with a reference), then dx, dy, resultant,
// direction_deg, with an azimuth bearing_deg, and the rates: the "point"
// event's members.
std::string reading_json(double t, double x, double y, double temp,
                         const monitor::Derived* derived = nullptr);

}  // namespace k418::publish
