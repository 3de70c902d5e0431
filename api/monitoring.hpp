// Monitoring routes: a sensor's reference reading (written back to the
// configuration), the list of active alarms and their acknowledgement.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// The sensor's entry in the document's profile in force (or the flat
// form's list); nullptr when it lists no such sensor.
Doc* sensor_entry(Doc& doc, const std::string& mode, const std::string& name);

// POST /sensor/{name}/reference: {"n": N} (mean of the last N readings,
// 10 by default), {"x": …, "y": …}, or {"clear": true}. On the loop.
asio::awaitable<http::Response> sensor_reference(Runtime& rt, http::Request& req);
// Applies a POST /sensor/{name}/alarms body to a sensor entry:
// {"alarms": {"dx"|"dy"|"resultant"|"temperature": {alert, alarm,
// hysteresis} or null, "rate_dx"|"rate_dy"|"rate_resultant": the same with
// window_h (one of rate_windows_h), "no_data_periods": n or null},
// "azimuth_deg": a or null}; null removes, an absent member keeps. The
// refusal's text (the entry unchanged), or nothing.
std::optional<std::string> edit_alarm_levels(Doc& entry, const Doc& body,
                                             const std::vector<double>& rate_windows_h);
// POST /sensor/{name}/alarms: the levels and azimuth written back to the
// sensor's entry, then in force at its next slot. On the loop.
asio::awaitable<http::Response> sensor_alarm_levels(Runtime& rt, http::Request& req);
// GET /alarms. On a worker, under a shared guard.
http::Response alarms_list(Runtime& rt, http::Request& req);
// POST /alarms/{sensor}/{quantity}/ack. On the loop.
http::Response alarm_ack(Runtime& rt, http::Request& req);
// GET /comms/timeline: replies / polls of each sensor per bucket of the last
// 24 h, sensors as /status lists them. On a worker, under a shared guard.
http::Response comms_timeline(Runtime& rt, http::Request& req);

}  // namespace k418::api
