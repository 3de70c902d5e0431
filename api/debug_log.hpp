#pragma once

#include "http/http.hpp"

namespace k418::api {

// GET /debug/log?n=N: the back end's last N diagnostic lines (default 300,
// at most 5000) as text/plain, oldest first.
http::Response debug_log(http::Request& req);

}  // namespace k418::api
