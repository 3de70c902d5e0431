// Placeholder: replaced by the real control routes.
#include "api/control.hpp"

namespace k418::api {
asio::awaitable<http::Response> set_mode(Runtime&, http::Request&) { co_return http::refuse(501, "not yet"); }
http::Response sensor_reconnect(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response sensor_start(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response sensor_stop(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
asio::awaitable<http::Response> cfg_set_sampling(Runtime&, http::Request&) { co_return http::refuse(501, "not yet"); }
asio::awaitable<http::Response> cfg_set_sensor(Runtime&, http::Request&) { co_return http::refuse(501, "not yet"); }
}  // namespace k418::api
