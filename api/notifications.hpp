// GET /notifications (the outbox's recent records, newest first), POST
// /notifications/test (a test message to every channel, each one's result)
// and the section's settings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

http::Response notifications(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> notifications_test(Runtime& rt, http::Request& req);
// GET /notifications/settings: the section as the settings panel shows it,
// never a password ("set" or ""). POST: the members given replace the
// stored ones (an empty password keeps it), checked by the section's reader,
// written back to the file (409 when it changed by hand), then in force.
http::Response notify_settings(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> set_notify_settings(Runtime& rt, http::Request& req);

}  // namespace k418::api
