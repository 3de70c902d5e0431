// Log export routes: newest rows, a date range as CSV, day folders as ZIP.
#pragma once

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// All four run on worker threads; the last three send their answers in
// pieces as they read (memory stays at a few blocks).
http::Response csv_tail(Runtime& rt, http::Request& req);
http::Streamed logs_csv(Runtime& rt, http::Request& req);
http::Streamed logs_zip(Runtime& rt, http::Request& req);
http::Streamed download(Runtime& rt, http::Request& req);

}  // namespace k418::api
