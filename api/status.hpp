// Read-only status and inspection routes. They run on worker threads and
// read the runtime state under a shared lock of rt.guard.
#pragma once

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

http::Response status(Runtime& rt, http::Request& req);
http::Response get_mode(Runtime& rt, http::Request& req);
http::Response raw_latest(Runtime& rt, http::Request& req);
http::Response debug_config(Runtime& rt, http::Request& req);
http::Response debug_runtime(Runtime& rt, http::Request& req);
http::Response cfg_current(Runtime& rt, http::Request& req);

// Whether path (UTF-8) names something that exists.
bool file_exists(const std::string& path);

// Free space of the volume holding path, in GiB to one decimal; -1.0 when unknown.
double disk_free_gb(const std::string& path);
// The same, asked of the volume at most once a second (thread-safe).
double disk_free_gb_cached(const std::string& path);

}  // namespace k418::api
