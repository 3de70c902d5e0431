#include "events/stream.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "events/bus.hpp"

namespace k418 {

namespace {

using asio::use_awaitable;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

// A writer sends at most this many queued items per write, so one gather
// write stays small while a backlog still leaves in few system calls.
constexpr std::size_t kBatch = 64;

std::chrono::steady_clock::duration keepalive_interval(const Runtime& rt) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(rt.durations.keepalive_s));
}

std::chrono::steady_clock::duration send_timeout() {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(stream_limits().send_timeout_s));
}

// Closes with a reset: a page that stopped reading leaves nothing queued in
// the kernel for it.
void reset_on_close(http::StreamSocket& sock) {
    beast::error_code ignored;
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
}

// One sensor's part of the snapshot: the points numbered [next, end) in the
// count of points its buffer ever took, end being that count when the
// stream subscribed. Later points reach the page through the queue.
struct Part {
    std::string name;
    std::shared_ptr<RingBuffer> buf;
    std::uint64_t next = 0, end = 0;
    double last_t = -std::numeric_limits<double>::infinity();  // of the point before end
    bool filter = true;  // until this sensor's first queued point
};

// Writes the header and the snapshot a piece at a time: on the loop, a copy
// of a few thousand points (microseconds); on the session's worker, their
// JSON and the write. The loop is never held for more than a copy, and no
// more than one piece per page is held at once.
asio::awaitable<bool> write_snapshot(Runtime& rt, http::Stream& conn, std::string head,
                                     std::vector<Part>& parts) {
    rt.guard.on_loop();
    auto& sock = conn.socket();
    const auto limit = send_timeout();
    std::string pending;
    std::string fallback;  // the snapshot without points, when it cannot be built
    try {
        pending = head + "event: init\ndata: " + init_payload_start(rt);
    } catch (const std::exception& e) {
        diag(std::string("[sse] snapshot failed (") + e.what() + "); sending it without points");
        fallback = std::move(head) + sse_frame("init", init_payload_json(rt, true, false));
    }
    if (!fallback.empty()) {
        std::vector<asio::const_buffer> bufs(1, asio::buffer(fallback));
        co_return !co_await http::write_with_progress(sock, std::move(bufs), limit);
    }
    std::vector<Point> points;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        Part& part = parts[k];
        pending += init_payload_sensor_key(part.name, k == 0);
        bool first_of_list = true;
        while (true) {
            // Points that aged out of the buffer meanwhile are passed over.
            const std::uint64_t oldest = part.buf->pushed() - part.buf->size();
            part.next = std::max(part.next, oldest);
            if (part.next >= part.end) break;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                part.end - part.next,
                std::max<std::size_t>(1, stream_limits().snapshot_piece_points)));
            points.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                points[i] = part.buf->at(static_cast<std::size_t>(part.next - oldest + i));
            part.next += n;
            auto ec = co_await asio::co_spawn(
                conn.get_executor(),
                [&]() -> asio::awaitable<beast::error_code> {
                    append_points_json(pending, points.data(), points.size(), first_of_list);
                    std::vector<asio::const_buffer> bufs(1, asio::buffer(pending));
                    co_return co_await http::write_with_progress(sock, std::move(bufs), limit);
                },
                use_awaitable);
            if (ec) co_return false;
            first_of_list = false;
            pending.clear();
        }
        pending += ']';
    }
    pending += init_payload_end(rt) + "\n\n";
    std::vector<asio::const_buffer> bufs(1, asio::buffer(pending));
    co_return !co_await http::write_with_progress(sock, std::move(bufs), limit);
}

// Sends the queue's items as they come, and a keep-alive after each quiet
// interval. Returns when a write fails or makes no progress for the send
// time-out.
asio::awaitable<void> writer(http::StreamSocket& sock, SseBus::Subscriber& sub,
                             std::vector<Part>& parts,
                             std::chrono::steady_clock::duration keepalive) {
    const auto limit = send_timeout();
    std::vector<BusItem> batch;
    std::vector<asio::const_buffer> bufs;
    batch.reserve(kBatch);
    bufs.reserve(kBatch);
    while (true) {
        if (sub.queue.empty()) {
            sub.wake.expires_after(keepalive);
            auto [ec] = co_await sub.wake.async_wait(asio::as_tuple(use_awaitable));
            if (ec) {
                // Woken by publish, or cancelled because the peer went away.
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) co_return;
            }
            if (sub.queue.empty()) {
                Doc ka = Doc::object();
                ka["ts"] = now_epoch();
                std::string frame = sse_frame("keepalive", http::dump_json(ka));
                std::vector<asio::const_buffer> one(1, asio::buffer(frame));
                if (auto wec = co_await http::write_with_progress(sock, std::move(one), limit)) {
                    if (wec == asio::error::timed_out) reset_on_close(sock);
                    co_return;
                }
                continue;
            }
        }
        batch.clear();
        bufs.clear();
        while (!sub.queue.empty() && batch.size() < kBatch) {
            BusItem item = std::move(sub.queue.front());
            sub.queue.pop_front();
            // A point taken into the buffer just before the stream subscribed
            // and published just after: the snapshot holds it already.
            if (item.event == "point" && !item.sensor.empty()) {
                auto p = std::find_if(parts.begin(), parts.end(),
                                      [&](const Part& q) { return q.name == item.sensor; });
                if (p != parts.end() && p->filter) {
                    p->filter = false;
                    if (item.ts <= p->last_t) continue;
                }
            }
            batch.push_back(std::move(item));
            bufs.push_back(asio::buffer(*batch.back().frame));
        }
        if (bufs.empty()) continue;
        if (auto ec = co_await http::write_with_progress(sock, bufs, limit)) {
            if (ec == asio::error::timed_out) reset_on_close(sock);
            co_return;
        }
    }
}

// Ends when the peer closes or resets the connection; whatever it sends is
// discarded.
asio::awaitable<void> watcher(http::StreamSocket& sock) {
    char buf[1024];
    while (true) {
        auto [ec, n] =
            co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) co_return;
    }
}

}  // namespace

StreamLimits& stream_limits() {
    static StreamLimits l;
    return l;
}

LOOP_ONLY asio::awaitable<void> stream(Runtime& rt, http::Request& req, http::Stream& conn) {
    // No length and no chunking: the body ends with the connection.
    std::string head = req.raw.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    head +=
        " 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    auto& sock = conn.socket();
    if (req.raw.method() == http::bhttp::verb::head) {
        co_await asio::async_write(sock, asio::buffer(head), asio::as_tuple(use_awaitable));
        co_return;
    }
    if (!rt.sse_bus) {
        WriteLock lk(rt.guard);
        get_sse_bus(rt);
    }
    // Subscribing and taking each buffer's count of points with no wait
    // between them: the points counted so far go in the snapshot, later ones
    // come through the queue, so the page gets every point exactly once.
    SseBus::Subscriber sub(co_await asio::this_coro::executor);
    SseBus::Subscription registration = rt.sse_bus->subscribe(sub);
    std::vector<Part> parts;
    if (rt.buffers)
        for (const auto& [name, buf] : *rt.buffers) {
            Part p;
            p.name = name;
            p.buf = buf ? buf : std::make_shared<RingBuffer>(1);
            p.end = p.buf->pushed();
            p.next = p.end - p.buf->size();
            if (!p.buf->empty()) p.last_t = p.buf->back().t;
            parts.push_back(std::move(p));
        }
    if (!co_await write_snapshot(rt, conn, std::move(head), parts)) {
        reset_on_close(sock);
        co_return;
    }
    co_await (writer(sock, sub, parts, keepalive_interval(rt)) || watcher(sock));
}

}  // namespace k418
