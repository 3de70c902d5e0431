// Placeholder: replaced by the real status routes.
#include "api/status.hpp"

namespace k418::api {
http::Response status(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response get_mode(Runtime& rt, http::Request&) {
    std::shared_lock lk(rt.guard);
    return http::json_response(Doc{{"mode", rt.mode}});
}
http::Response raw_latest(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response debug_config(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response debug_runtime(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response cfg_current(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
double disk_free_gb(const std::string&) { return -1.0; }
}  // namespace k418::api
