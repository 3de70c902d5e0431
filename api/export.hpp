// Log export routes: newest rows, a date range as CSV, day folders as ZIP.
#pragma once

#include "backend/http.hpp"
#include "backend/runtime.hpp"

namespace k418::api {

http::Response csv_tail(Runtime& rt, http::Request& req);  // loop
http::Response logs_csv(Runtime& rt, http::Request& req);  // loop
http::Response logs_zip(Runtime& rt, http::Request& req);  // worker
http::Response download(Runtime& rt, http::Request& req);  // worker

}  // namespace k418::api
