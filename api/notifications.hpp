// GET /notifications (the outbox's recent records, newest first) and POST
// /notifications/test (a test message to every channel, each one's result).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

http::Response notifications(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> notifications_test(Runtime& rt, http::Request& req);

}  // namespace k418::api
