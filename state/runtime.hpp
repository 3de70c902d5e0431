// The back end's runtime state: one instance per process, owned by the event
// loop. Loop code reads it freely and writes it under `guard` (exclusive);
// worker-thread handlers read it under `guard` (shared), so every answer they
// build sees one consistent state of the loop. Never hold the guard across a
// co_await.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ground/config.hpp"
#include "ground/timeutil.hpp"
#include "state/spread.hpp"
#include "state/thread_safety.hpp"
#include "text/text.hpp"

namespace k418 {

namespace asio = boost::asio;
using Doc = nlohmann::ordered_json;

struct Point {
    double t;     // epoch seconds
    double x;     // degrees
    double y;     // degrees
    double temp;  // degrees Celsius, NaN when the format carries none
};

// Most points a ring buffer keeps, whatever the period: 24 h at 0.1 s. A
// shorter period keeps less than 24 h (86400 s / period points would not fit
// in memory: 1e-4 s would ask for 27 GB per sensor).
inline constexpr std::size_t kMaxHistoryPoints = 864000;

// Bounded FIFO of points: a push into a full buffer drops the oldest point.
// Storage grows in blocks as points arrive (never reserved whole, never
// copied when it grows), up to the capacity.
class RingBuffer {
  public:
    explicit RingBuffer(std::size_t capacity);
    // max(1, int(86400 / period)), capped at kMaxHistoryPoints.
    static std::size_t capacity_for(double period_s);

    void push(const Point& p);
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    // Points ever pushed; size() stops growing at the capacity, this does not.
    std::uint64_t pushed() const { return pushed_; }
    // i = 0 is the oldest point.
    const Point& at(std::size_t i) const { return slot((head_ + i) % capacity_); }
    const Point& back() const { return at(size_ - 1); }
    std::vector<Point> to_vector() const;
    // fn(const Point* run, std::size_t n) over the points [from, to) in
    // order, in runs that lie side by side in memory: no index arithmetic
    // per point for readers of many.
    template <class F>
    void for_each_run(std::size_t from, std::size_t to, F&& fn) const {
        std::size_t s = (head_ + from) % capacity_;
        for (std::size_t left = to > from ? to - from : 0; left > 0;) {
            const std::size_t n = std::min({left, kBlock - s % kBlock, capacity_ - s});
            fn(&slot(s), n);
            left -= n;
            s += n;
            if (s == capacity_) s = 0;
        }
    }

  private:
    static constexpr std::size_t kBlock = 4096;  // points per block (128 KiB)
    const Point& slot(std::size_t s) const { return blocks_[s / kBlock][s % kBlock]; }
    Point& slot(std::size_t s) { return blocks_[s / kBlock][s % kBlock]; }

    std::size_t capacity_;
    std::vector<std::unique_ptr<Point[]>> blocks_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::uint64_t pushed_ = 0;
};

class SensorTask;
class TabularLogger;
class SseBus;
namespace monitor {
struct Registry;
}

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

// What a restart of acquisition needs, read from the document at the time of
// the request.
struct RestartPlan {
    Doc profile;
    std::string serial_mode;
    std::string logging_dir;
};

// Outputs of each reading beyond the buffers and the logger (the MQTT
// publisher, the metrics). Called on the loop; must never wait.
struct ReadingOutputs {
    virtual ~ReadingOutputs() = default;
    virtual void reading(const std::string& sensor, double x, double y, double temp) = 0;
    virtual void cycle_end(const std::string& sensor, double late_s) = 0;
    // An alarm change, as the stream's "alarm" event carries it. On the loop,
    // or under rt.guard (an acknowledgement on a worker).
    virtual void alarm(const std::string& /*sensor*/, const Doc& /*event*/) {}
    // On the loop, once the sensor tasks of a (re)start are in place.
    virtual void acquisition_started() {}
};

// Alarm changes told to people (notify/). On the loop, or under rt.guard
// (an acknowledgement on a worker); must never wait.
struct AlarmSink {
    virtual ~AlarmSink() = default;
    virtual void alarm(const std::string& sensor, const Doc& event) = 0;
};

// A configuration file that exists and could not be read: where and why.
// The back end then runs with acquisition and recording stopped.
struct ConfigError {
    std::string path;  // absolute
    std::string message;
    std::optional<int> line, column;  // 1-based, when the reader knows
};

// The waits of a back end (Runtime::durations); tests shorten them.
struct Durations {
    double reconnect_pause_s = 3.0;   // after a failure, between connection attempts
    double configure_wait_s = 0.1;    // after the format-selection command
    double drain_read_s = 0.05;       // one read of _drain_quick
    double read_limit_floor_s = 2.5;  // reply read limit: max(this, 1.2 * period)
    double keepalive_s = 15.0;        // stream keep-alive interval
    // The drain after the format-selection command ends after this long or
    // this many bytes, however much the sensor keeps sending.
    double drain_limit_s = 0.5;
    std::size_t drain_limit_bytes = 64 * 1024;
    // A coalesced restart begins at least this long after the previous one
    // ended, so that the tasks it started get to run in between.
    double restart_gap_s = 0.5;
    double port_check_limit_s = 1.0;  // /diag/port: the whole attempt, name lookup included
};

struct Runtime {
    explicit Runtime(asio::any_io_executor loop);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    asio::any_io_executor loop;
    mutable StateGuard guard;
    // Set before the loop runs the back end (BackendOptions::durations),
    // read on the loop only.
    Durations durations;
    // The HTTP worker pool, set before the server starts: heavy handlers
    // spread a scan over it (Spread) rather than start threads.
    Workers workers;

    // Fields worker threads read: GUARDED_BY(guard). Loop code that reads
    // them without the lock says so with guard.on_loop().
    Doc full_cfg GUARDED_BY(guard) = Doc::object();
    std::string full_cfg_path GUARDED_BY(guard);
    // Set at initialisation when the file exists and could not be read.
    std::optional<ConfigError> config_error GUARDED_BY(guard);
    // Whether full_cfg_path names a file: set where the program reads or
    // writes it, and looked at again at most once a second by /status (a
    // file removed or put back by hand), never per request.
    struct FilePresence {
        std::atomic<bool> exists{false};
        std::atomic<std::int64_t> checked_ns{0};  // steady clock; 0: never
        void set(bool e) {
            exists.store(e);
            checked_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
        }
    };
    FilePresence cfg_presence;
    // What this back end last read or wrote of its configuration file:
    // write-back refuses to replace a file edited by hand since (thread-safe).
    config::FileRecords cfg_records;
    std::string app_version = "1.0.0";  // written before the server starts
    std::string mode GUARDED_BY(guard) = "sim";
    double period_s GUARDED_BY(guard) = 10.0;
    TimeZone tz GUARDED_BY(guard) = local_timezone();
    OrderedMap<std::shared_ptr<SensorTask>> sensor_index GUARDED_BY(guard);
    OrderedMap<Doc> sensor_addr GUARDED_BY(guard);
    std::optional<BufferMap> buffers GUARDED_BY(guard);  // not set until initialisation
    std::vector<RunningTask> sensor_tasks;
    // shared_ptr: their deleters are bound where they are made, so this
    // header and ~Runtime need only the forward declarations above.
    std::shared_ptr<TabularLogger> tab_logger;
    std::shared_ptr<SseBus> sse_bus;
    bool init_done = false;
    // A start in mode "sim" runs the sim profile on the internal generator;
    // the restarts of the edits that follow keep it there, until a mode
    // switch polls the profile's configured source. Loop only.
    bool sim_on_generator = false;
    // Reference, derived values and alarm states per sensor (monitor/registry.hpp).
    std::shared_ptr<monitor::Registry> monitor;

    // Acquisition restarts never overlap: a restart that finds one in progress
    // waits on a timer of this list; the running one, as it ends, removes the
    // first timer and cancels it, which hands its turn to that waiter.
    bool restart_in_progress = false;
    std::vector<std::shared_ptr<asio::steady_timer>> restart_waiters;
    // Coalescing of restarts (restart_acquisition): each request bumps
    // restart_requested and leaves its plan as the latest; a restart runs the
    // latest plan and marks every request up to it as applied.
    std::uint64_t restart_requested = 0;
    std::uint64_t restart_applied = 0;
    std::shared_ptr<const RestartPlan> restart_latest;
    std::optional<std::chrono::steady_clock::time_point> last_restart_end;

    std::shared_ptr<ReadingOutputs> outputs;                   // set at initialisation
    std::shared_ptr<AlarmSink> notifier GUARDED_BY(guard);     // with a `notify` section
    std::shared_ptr<ReadingOutputs> influx GUARDED_BY(guard);  // with an `influx` section

    // Configuration edits run one at a time, from the copy of full_cfg they
    // start from until the file is written and full_cfg replaced (the same
    // hand-over of turns as restarts).
    bool cfg_edit_in_progress = false;
    std::vector<std::shared_ptr<asio::steady_timer>> cfg_edit_waiters;

    // Set by the back end's start (loop only): asks its HTTP server to stop,
    // the connections given bound_s to end.
    std::function<void(double bound_s)> stop_server;
};

// One thread: jobs run one at a time, in the order they were posted. (Not a
// strand of the pool: a strand is too large for any_io_executor's inline
// storage, and its shared reference count is a ThreadSanitizer report.)
asio::thread_pool& ordered_pool();

// A small pool of threads for the blocking work the loop must not do
// (configuration write-back, the simulator's port probe and start). Lives as
// long as the process.
asio::thread_pool& blocking_pool();

namespace detail {
// fn() as a coroutine, fn held in one place for the whole call. (Callers:
// name the callable before co_await; GCC 12 mishandles a capturing lambda
// that is a temporary of the co_await expression.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> call_in_coroutine(std::shared_ptr<F> fn) {
    co_return (*fn)();
}
}  // namespace detail

// Runs fn() on the blocking pool and resumes the caller (on its own
// executor, the loop) with the result: co_await off_loop(fn). fn must not
// touch loop state.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_loop(F fn) {
    return asio::co_spawn(blocking_pool(),
                          detail::call_in_coroutine(std::make_shared<F>(std::move(fn))),
                          asio::use_awaitable);
}
// The same on ordered_pool(): jobs run one at a time, in the order they were
// handed over (configuration writes, so the last edit is the file).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_loop_in_order(F fn) {
    return asio::co_spawn(ordered_pool(),
                          detail::call_in_coroutine(std::make_shared<F>(std::move(fn))),
                          asio::use_awaitable);
}

// Writes one diagnostic line to standard output, whole, from any thread.
void diag(const std::string& line);
// A line per reading ("[name] RX: ..."): standard output, and the rotating
// diagnostic file only while set_trace_readings(true), so that at a short
// period the readings do not push the connection errors out of it.
void diag_reading(const std::string& line);
void set_trace_readings(bool on);

}  // namespace k418
