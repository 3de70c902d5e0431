// Placeholder: replaced by the real diagnostics routes.
#include "api/diag.hpp"

namespace k418::api {
asio::awaitable<http::Response> diag_ping(Runtime&, http::Request&) { co_return http::refuse(501, "not yet"); }
asio::awaitable<http::Response> diag_port(Runtime&, http::Request&) { co_return http::refuse(501, "not yet"); }
}  // namespace k418::api
