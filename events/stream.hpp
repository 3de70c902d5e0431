// GET /stream: the connect-time snapshot, then every bus item, with keep-alives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418 {

// Process-wide settings that tests replace.
struct StreamLimits {
    // A page that takes no byte for this long (its send buffer stays full)
    // is closed and unsubscribed.
    double send_timeout_s = 60.0;
    // Points of the snapshot copied from a ring buffer per loop turn; each
    // piece is written as JSON on a worker and sent before the next copy.
    std::size_t snapshot_piece_points = 4096;
};
StreamLimits& stream_limits();

asio::awaitable<void> stream(Runtime& rt, http::Request& req, http::Stream& conn);

}  // namespace k418
