// The back end's runtime state: one instance per process, owned by the event
// loop. Loop code reads it freely and writes it under `guard` (exclusive);
// worker-thread handlers read it under `guard` (shared), so every answer they
// build sees one consistent state of the loop. Never hold the guard across a
// co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/text.hpp"
#include "backend/timeutil.hpp"

namespace k418 {

namespace asio = boost::asio;
using Doc = nlohmann::ordered_json;

struct Point {
    double t;     // epoch seconds
    double x;     // degrees
    double y;     // degrees
    double temp;  // degrees Celsius, NaN when the format carries none
};

// Fixed-capacity FIFO of points: one allocation at construction, none per
// point; a push into a full buffer drops the oldest point. The storage is
// left uninitialised, so a large buffer (24 h at a short period) costs
// resident memory only as points arrive.
class RingBuffer {
public:
    explicit RingBuffer(std::size_t capacity);
    // Capacity for 24 h at the given period: max(1, int(86400 / period)).
    static std::size_t capacity_for(double period_s);

    void push(const Point& p);
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    // i = 0 is the oldest point.
    const Point& at(std::size_t i) const { return data_[(head_ + i) % capacity_]; }
    const Point& back() const { return at(size_ - 1); }
    std::vector<Point> to_vector() const;

private:
    std::size_t capacity_;
    std::unique_ptr<Point[]> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class SensorTask;
class TabularLogger;
class SseBus;

// Insertion-ordered map: a later insert of an existing key replaces the value
// in place (the order of /raw/latest is the order of registration).
template <class V>
class OrderedMap {
public:
    void set(const std::string& k, V v) {
        for (auto& e : items_)
            if (e.first == k) {
                e.second = std::move(v);
                return;
            }
        items_.emplace_back(k, std::move(v));
    }
    const V* find(const std::string& k) const {
        for (auto& e : items_)
            if (e.first == k) return &e.second;
        return nullptr;
    }
    V* find(const std::string& k) {
        for (auto& e : items_)
            if (e.first == k) return &e.second;
        return nullptr;
    }
    void clear() { items_.clear(); }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    std::vector<std::string> sorted_keys() const;

private:
    std::vector<std::pair<std::string, V>> items_;
};

template <class V>
std::vector<std::string> OrderedMap<V>::sorted_keys() const {
    std::vector<std::string> keys;
    keys.reserve(items_.size());
    for (auto& e : items_) keys.push_back(e.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

using BufferMap = OrderedMap<std::shared_ptr<RingBuffer>>;

// A running poll_loop: its cancellation signal and a flag set when it ended;
// `done` (expiring never) is cancelled when it ends, to wake whoever waits.
struct RunningTask {
    std::shared_ptr<SensorTask> task;
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::shared_ptr<bool> finished;
    std::shared_ptr<asio::steady_timer> done;
};

// Outputs of each reading beyond the buffers and the logger (the MQTT
// publisher, the metrics). Called on the loop; must never wait.
struct ReadingOutputs {
    virtual ~ReadingOutputs() = default;
    virtual void reading(const std::string& sensor, double x, double y, double temp) = 0;
    virtual void cycle_end(const std::string& sensor, double late_s) = 0;
};

struct Runtime {
    explicit Runtime(asio::any_io_executor loop);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    asio::any_io_executor loop;
    mutable std::shared_mutex guard;

    Doc full_cfg = Doc::object();
    std::string full_cfg_path;
    std::string app_version = "1.0.0";
    std::string mode = "sim";
    double period_s = 10.0;
    TimeZone tz = local_timezone();
    OrderedMap<std::shared_ptr<SensorTask>> sensor_index;
    OrderedMap<Doc> sensor_addr;
    std::optional<BufferMap> buffers;  // not set until initialisation
    std::vector<RunningTask> sensor_tasks;
    std::unique_ptr<TabularLogger> tab_logger;
    std::unique_ptr<SseBus> sse_bus;
    bool init_done = false;

    // Acquisition restarts never overlap: a restart that finds one in progress
    // waits on a timer of this list; the running one, as it ends, removes the
    // first timer and cancels it, which hands its turn to that waiter.
    bool restart_in_progress = false;
    std::vector<std::shared_ptr<asio::steady_timer>> restart_waiters;

    std::shared_ptr<ReadingOutputs> outputs;  // set at initialisation
};

// Process-wide hooks that tests replace to keep waits short.
struct Durations {
    double reconnect_pause_s = 3.0;   // after a failure, between connection attempts
    double configure_wait_s = 0.1;    // after the format-selection command
    double drain_read_s = 0.05;       // one read of _drain_quick
    double read_limit_floor_s = 2.5;  // reply read limit: max(this, 1.2 * period)
    double keepalive_s = 15.0;        // stream keep-alive interval
};
Durations& durations();

// Writes one diagnostic line to standard output, whole, from any thread.
void diag(const std::string& line);

}  // namespace k418
