// Control routes: mode switch, sensor start/stop/reconnect, configuration
// edits written back to the file. They run on the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "api/config_edit.hpp"
#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// The common end of an edit of the running mode's profile, for doc (an
// edited copy of rt.full_cfg taken in this turn): the target checked,
// written back, the turn handed on, acquisition restarted on the latest
// document and the simulator started if its addresses are polled. The
// refusal or failure as an answer, or nothing once applied (the route then
// gives its own answer).
asio::awaitable<std::optional<http::Response>> apply_profile_edit(Runtime& rt, EditTurn& turn,
                                                                  Doc doc);

asio::awaitable<http::Response> set_mode(Runtime& rt, http::Request& req);
http::Response sensor_reconnect(Runtime& rt, http::Request& req);
http::Response sensor_start(Runtime& rt, http::Request& req);
http::Response sensor_stop(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> cfg_set_sampling(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> cfg_set_sensor(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> cfg_remove_sensor(Runtime& rt, http::Request& req);
// Reads the file again and applies it as a start would, or refuses it whole.
asio::awaitable<http::Response> cfg_reload(Runtime& rt, http::Request& req);

}  // namespace k418::api
