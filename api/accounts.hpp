// The admin panel's routes for the `access` section: list the users and
// tokens (names and roles, never a hash), add or remove either. Each edit
// goes through the configuration write-back and is applied to the running
// gate at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// GET /access/accounts
http::Response access_accounts(Runtime& rt, http::Request& req);
// POST /access/users {"name", "role", "password", "password2"}
asio::awaitable<http::Response> access_add_user(Runtime& rt, access::Gate& gate,
                                                http::Request& req);
// POST /access/users/remove {"name"}
asio::awaitable<http::Response> access_remove_user(Runtime& rt, access::Gate& gate,
                                                   http::Request& req);
// POST /access/tokens {"name", "role"}: the answer carries the token, once.
asio::awaitable<http::Response> access_add_token(Runtime& rt, access::Gate& gate,
                                                 http::Request& req);
// POST /access/tokens/remove {"name"}
asio::awaitable<http::Response> access_remove_token(Runtime& rt, access::Gate& gate,
                                                    http::Request& req);

}  // namespace k418::api
