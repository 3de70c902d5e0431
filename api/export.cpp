// Placeholder: replaced by the real export routes.
#include "api/export.hpp"

namespace k418::api {
http::Response csv_tail(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response logs_csv(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response logs_zip(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
http::Response download(Runtime&, http::Request&) { return http::refuse(501, "not yet"); }
}  // namespace k418::api
