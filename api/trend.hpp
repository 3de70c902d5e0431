// GET /trend?sensor=&from=&to=&window_h=&mode=: the inverse-velocity trend
// of a sensor's resultant over a range of the recording (monitor/trend.hpp),
// for the page's "Tendance" view. Worker, heavy.
#pragma once

#include <string>

#include "http/http.hpp"
#include "monitor/trend.hpp"
#include "state/runtime.hpp"

namespace k418::api {

Doc trend_json(const monitor::Trend& tr, TimeZone tz);
http::Response trend(Runtime& rt, http::Request& req);

}  // namespace k418::api
