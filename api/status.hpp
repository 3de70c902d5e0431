// Read-only status and inspection routes. They run on worker threads and
// read the runtime state under a shared lock of rt.guard.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

struct StatusView;

// Free space of a volume, asked of it at most once a second (thread-safe).
class DiskFree {
  public:
    double gb(const std::string& path);

  private:
    std::mutex m_;
    std::string path_;
    double gb_ = -1.0;
    std::optional<std::chrono::steady_clock::time_point> asked_;
};

// What /status keeps between requests: the latest copy of the state it
// shows, and the free-disk figure. One per route table, so each back end
// has its own.
class StatusCache {
  public:
    // The view reused while current, else a fresh one of rt.
    std::shared_ptr<const StatusView> view(Runtime& rt);
    DiskFree disk;

  private:
    std::mutex m_;
    std::mutex taking_;  // one view taken at a time
    std::shared_ptr<const StatusView> latest_;
};

http::Response status(Runtime& rt, StatusCache& cache, http::Request& req);
http::Response get_mode(Runtime& rt, http::Request& req);
http::Response raw_latest(Runtime& rt, http::Request& req);
http::Response debug_config(Runtime& rt, http::Request& req);
http::Response debug_runtime(Runtime& rt, http::Request& req);
http::Response cfg_current(Runtime& rt, http::Request& req);

// Whether path (UTF-8) names something that exists.
bool file_exists(const std::string& path);

// Free space of the volume holding path, in GiB to one decimal; -1.0 when unknown.
double disk_free_gb(const std::string& path);

}  // namespace k418::api
