#include "events/stream.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>

#include "events/bus.hpp"

namespace k418 {

namespace {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// A writer sends at most this many queued items per write, so one gather
// write stays small while a backlog still leaves in few system calls.
constexpr std::size_t kBatch = 64;

std::chrono::steady_clock::duration keepalive_interval() {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(durations().keepalive_s));
}

// The connect-time "init" payload; without points when those cannot be
// written. The writer's JSON has no line breaks, so it goes out as one data
// line without the copy that sse_frame would make of tens of megabytes.
std::string snapshot_payload(const Runtime& rt) {
    try {
        return init_payload_json(rt, true);
    } catch (const std::exception& e) {
        diag(std::string("[sse] snapshot failed (") + e.what() + "); sending it without points");
        return init_payload_json(rt, true, false);
    }
}

// Sends the snapshot, then the queue's items as they come, and a keep-alive
// after each quiet interval. Returns when a write fails.
asio::awaitable<void> writer(asio::ip::tcp::socket& sock, std::string head, std::string snapshot,
                             SseBus::Subscriber& sub) {
    {
        const std::array<asio::const_buffer, 4> frame{
            asio::buffer(head), asio::buffer("event: init\ndata: ", 18), asio::buffer(snapshot),
            asio::buffer("\n\n", 2)};
        auto [ec, n] = co_await asio::async_write(sock, frame, asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) co_return;
        std::string().swap(snapshot);  // tens of megabytes with a full day of points
    }
    std::vector<BusItem> batch;
    std::vector<asio::const_buffer> bufs;
    batch.reserve(kBatch);
    bufs.reserve(kBatch);
    while (true) {
        if (sub.queue.empty()) {
            sub.wake.expires_after(keepalive_interval());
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
                auto [wec, n] = co_await asio::async_write(sock, asio::buffer(frame),
                                                           asio::as_tuple(use_awaitable));
                (void)n;
                if (wec) co_return;
                continue;
            }
        }
        batch.clear();
        bufs.clear();
        while (!sub.queue.empty() && batch.size() < kBatch) {
            batch.push_back(std::move(sub.queue.front()));
            sub.queue.pop_front();
            bufs.push_back(asio::buffer(*batch.back().frame));
        }
        auto [ec, n] = co_await asio::async_write(sock, bufs, asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) co_return;
    }
}

// Ends when the peer closes or resets the connection; whatever it sends is
// discarded.
asio::awaitable<void> watcher(asio::ip::tcp::socket& sock) {
    char buf[1024];
    while (true) {
        auto [ec, n] =
            co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        (void)n;
        if (ec) co_return;
    }
}

}  // namespace

asio::awaitable<void> stream(Runtime& rt, http::Request& req, http::beast::tcp_stream& conn) {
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
        std::unique_lock lk(rt.guard);
        get_sse_bus(rt);
    }
    // Subscribing and building the snapshot with no wait between them: what
    // was published before is in the snapshot, what comes after is queued,
    // so the page gets every point exactly once.
    SseBus::Subscriber sub(co_await asio::this_coro::executor);
    SseBus::Subscription registration = rt.sse_bus->subscribe(sub);
    std::string snapshot = snapshot_payload(rt);
    co_await (writer(sock, std::move(head), std::move(snapshot), sub) || watcher(sock));
}

}  // namespace k418
