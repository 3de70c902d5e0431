// The event bus: producers on the loop publish, every open stream has its own
// bounded queue and receives every item published while it is open.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <vector>
#include <string>

#include "backend/runtime.hpp"

namespace k418 {

struct BusItem {
    std::string event;
    std::shared_ptr<const std::string> data;  // JSON text
};

// One bounded queue per open stream; publishing never waits.
class SseBus {
public:
    static constexpr std::size_t kCapacity = 2000;

    struct Subscriber {
        explicit Subscriber(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
        std::deque<BusItem> queue;
        asio::steady_timer wake;  // cancelled to wake the stream's writer
    };

    std::shared_ptr<Subscriber> subscribe(asio::any_io_executor ex);
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    void publish(BusItem item);
    std::size_t subscribers() const { return subs_.size(); }

private:
    std::vector<std::shared_ptr<Subscriber>> subs_;
};

SseBus& get_sse_bus(Runtime& rt);
// Puts the item on every open stream's queue, never waits; a full queue drops it.
void sse_publish(Runtime& rt, const std::string& event, const Doc& data);
void sse_publish_text(Runtime& rt, const std::string& event, std::string json_text);

// JSON text of an "init" payload built from the runtime state with a direct
// writer (no JSON tree). NaN temperatures are written as null.
std::string init_payload_json(const Runtime& rt, bool with_sensors);

}  // namespace k418
