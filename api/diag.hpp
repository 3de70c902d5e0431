// Network diagnostics: one ping, one TCP port check.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "backend/http.hpp"
#include "backend/runtime.hpp"

namespace k418::api {

asio::awaitable<http::Response> diag_ping(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> diag_port(Runtime& rt, http::Request& req);

}  // namespace k418::api
