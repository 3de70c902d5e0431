// MQTT publisher: the loop hands messages over (a short mutex, never a wait
// for the broker); the publisher's own thread connects, sends in order and
// keeps what the broker has not acknowledged. While the broker is away the
// messages wait in a bounded queue; past the bound the oldest are dropped and
// counted.
#pragma once

#include <atomic>
#include <chrono>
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
#include <vector>

#include "monitor/derived.hpp"
#include "notify/outbox.hpp"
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
    bool discovery = false;  // Home Assistant's discovery messages, retained
    // Set: the queue is kept in this durable outbox too, and what it holds at
    // the start is sent first, in order. Empty: in memory only.
    std::string outbox_file;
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
    // The retained `{prefix}/status` payloads, the same members with "state"
    // first: `online` is sent at every connection and at each change;
    // `offline` is the last will (as of the connection) and the clean stop's
    // goodbye.
    void set_status(std::string online, std::string offline);
    // Retained messages besides the status (topic -> payload), the whole set:
    // sent at every connection after the status; one that leaves the set is
    // cleared on the broker with an empty retained message.
    void set_retained(std::map<std::string, std::string> messages);

    PublisherState state() const;
    const MqttSettings& settings() const { return s_; }
    std::string topic(const std::string& leaf) const { return s_.topic_prefix + "/" + leaf; }

  private:
    struct Conn;
    void run();
    // Publisher thread: the outbox follows the queue (new messages added,
    // acknowledged or dropped ones retired); restore() reads it back first.
    void restore();
    void persist(bool sync);
    // Waits the back-off out, keeping the outbox up to date meanwhile.
    void wait_backoff();
    // Memory of one queued message, as counted against queue_max_mb.
    std::size_t cost_of(const std::string& topic, const std::string& payload) const;
    bool connect_once(Conn& c);
    void fail(const std::string& why, bool refused);
    void on_ack(int mid);

    const MqttSettings s_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    // The texts are shared, never changed: what the publisher thread takes
    // under m_ (to send, to keep in the outbox) is a pointer, and the copies
    // and frees happen outside it, so the loop's hand-over never waits long.
    struct Text {
        std::string topic, payload;
    };
    using TextPtr = std::shared_ptr<const Text>;
    struct Entry {
        TextPtr text;
        bool acked = false;
    };
    // One connection's steps, in the order they run.
    enum class SessionEnd { renew, stopped, lost };
    void begin_session(Conn& c);
    SessionEnd serve(Conn& c);
    void disconnect_for_new_will(Conn& c);
    void say_goodbye(Conn& c);
    void send_waiting(Conn& c);
    bool send_retained(Conn& c, std::map<std::string, std::string> retained);
    bool send_queued(Conn& c, std::uint64_t seq, const TextPtr& text);
    std::deque<Entry> queue_;     // under m_
    std::vector<TextPtr> fresh_;  // publisher thread: handed over since the last persist()
    // Sequence numbers start high: messages restored from the outbox go in
    // front of any handed over meanwhile.
    static constexpr std::uint64_t kFirstSeq = std::uint64_t{1} << 40;
    std::uint64_t head_seq_ = kFirstSeq;  // seq of queue_.front()
    std::uint64_t next_send_ = kFirstSeq;
    std::uint64_t persisted_ = kFirstSeq;  // under m_: seqs below are in the outbox (or gone)
    std::uint64_t box_head_ = kFirstSeq;   // publisher thread: seq of the outbox's first record
    std::unique_ptr<notify::Outbox> box_;  // publisher thread
    std::string box_error_;                // publisher thread: the last one logged
    std::string run_id_;                   // makes the outbox's ids unique across runs
    std::chrono::steady_clock::time_point last_sync_{};
    bool drop_warned_ = false;
    std::size_t bytes_ = 0;
    std::map<int, std::uint64_t> inflight_;  // mid -> seq, publisher thread only
    std::optional<std::string> status_;
    std::string offline_ = R"({"state":"offline"})";
    std::map<std::string, std::string> retained_;  // under m_
    bool retained_dirty_ = false;
    std::map<std::string, std::string> on_broker_;  // publisher thread: the set last sent
    bool status_dirty_ = false;
    bool stop_ = false;
    bool cap_warned_ = false;
    PublisherState st_;
    double backoff_s_ = 0;
    std::thread thread_;
};

// Escapes a sensor name for one topic level (no '/', '+', '#').
std::string topic_level(const std::string& name);
// Home Assistant's discovery messages (topic -> retained payload): for each
// sensor an entity per reading member (x, y, temp, dx, dy, resultant) and
// one per window of rate_windows_h for the resultant's rate (°/d), under
// homeassistant/sensor/<node>/<object>/config, the node from the topic
// prefix, one device per sensor, available while the status says "online".
std::map<std::string, std::string> discovery_messages(const MqttSettings& s,
                                                      const std::vector<std::string>& sensors,
                                                      const std::string& version,
                                                      const std::vector<double>& rate_windows_h);
// {"sensor":…,"t":…,"x":…,"y":…,"temp":…} with the shortest exact numbers;
// NaN as null. The name too, for subscribers to a wildcard. With
// derived values (a sensor with a reference), then dx, dy, resultant,
// direction_deg, with an azimuth bearing_deg, and the rates: the "point"
// event's members.
std::string reading_json(const std::string& sensor, double t, double x, double y, double temp,
                         const monitor::Derived* derived = nullptr);

}  // namespace k418::publish
