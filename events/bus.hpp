// The event bus: producers on the loop publish, every open stream has its own
// bounded queue and receives every item published while it is open. Nothing
// is kept for streams that are not open: a stream that connects starts from
// the connect-time snapshot, which already holds what it missed.
//
// Everything here belongs to the loop; no worker thread touches the bus.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime.hpp"

namespace k418 {

struct BusItem {
    std::string event;
    // The whole "event: …\ndata: …\n\n" block, rendered once at publication
    // and shared by every queue that holds the item.
    std::shared_ptr<const std::string> frame;
    // For "point" items: the sensor and the reading's time, so that a
    // stream can recognise a point its snapshot already holds.
    std::string sensor{};
    double ts = 0;
};

// One bounded queue per open stream; publishing never waits.
class SseBus {
    struct Registry;

  public:
    static constexpr std::size_t kCapacity = 2000;

    // A stream's queue. It lives with the stream (not in the bus), so the bus
    // never keeps a timer or an item beyond the stream's life.
    struct Subscriber {
        explicit Subscriber(asio::any_io_executor ex)
            : wake(std::move(ex), asio::steady_timer::time_point::max()) {}
        std::deque<BusItem> queue;
        asio::steady_timer wake;  // cancelled by publish to wake the stream's writer
        std::size_t dropped = 0;  // items lost because the queue was full
    };

    // Keeps a Subscriber registered for its own lifetime. Safe to outlive the
    // bus (a stream frame destroyed after the runtime at shutdown).
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& o) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }
        void reset();

      private:
        friend class SseBus;
        Subscription(std::weak_ptr<Registry> r, Subscriber* s) : reg_(std::move(r)), sub_(s) {}
        std::weak_ptr<Registry> reg_;
        Subscriber* sub_ = nullptr;
    };

    SseBus();
    [[nodiscard]] Subscription subscribe(Subscriber& s);
    // Appends the item to every open stream's queue; a full queue drops it.
    void publish(const BusItem& item);
    std::size_t subscribers() const;
    // Items dropped so far, summed over the streams that are open now.
    std::size_t dropped() const;

  private:
    std::shared_ptr<Registry> reg_;
};

// The "event: NAME\ndata: JSON\n\n" block of one event. A data text with line
// breaks is sent as several data lines, which the reader joins back with LF;
// line breaks in the name are dropped so they cannot forge a field.
std::string sse_frame(std::string_view event, std::string_view data);

// The bus, created by the first call. The caller holds rt.guard when the
// call may create it (the runtime's fields are written under the guard).
SseBus& get_sse_bus(Runtime& rt);
// Puts the item on every open stream's queue, never waits; a full queue drops
// it. Before the bus exists no stream can be open, so the item goes nowhere.
// Not-a-number values are written as null.
void sse_publish(Runtime& rt, const std::string& event, const Doc& data);
void sse_publish_text(Runtime& rt, const std::string& event, std::string json_text);

// JSON text of an "init" payload built from the runtime state with a direct
// writer (no JSON tree): version, period_s, buffers (each sensor's points,
// oldest first, or an empty map when with_points is false), and, when
// with_sensors, the sorted names of sensor_index. NaN temperatures are null.
// Called on the loop; a large snapshot is written by a few helper threads
// that end before it returns, so the loop is held for a fraction of the time.
std::string init_payload_json(const Runtime& rt, bool with_sensors, bool with_points = true)
    REQUIRES_SHARED(rt.guard);

// Pieces of the same payload, for a snapshot written a piece at a time:
// its start up to and including `"buffers":{`, a sensor's key with the
// list's opening bracket, points as list items, and its end (`}` and the
// sorted sensor names).
std::string init_payload_start(const Runtime& rt) REQUIRES_SHARED(rt.guard);
std::string init_payload_sensor_key(const std::string& name, bool first_sensor);
// Appends n points; `first_of_list`: no comma before the first one.
void append_points_json(std::string& out, const Point* points, std::size_t n, bool first_of_list);
std::string init_payload_end(const Runtime& rt) REQUIRES_SHARED(rt.guard);

}  // namespace k418
