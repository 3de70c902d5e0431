// GET /stream: the connect-time snapshot, then every bus item, with keep-alives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "backend/http.hpp"
#include "backend/runtime.hpp"

namespace k418 {

asio::awaitable<void> stream(Runtime& rt, http::Request& req, http::beast::tcp_stream& conn);

}  // namespace k418
