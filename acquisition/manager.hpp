// (Re)starts the whole acquisition for one profile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "acquisition/sensor_task.hpp"
#include "state/runtime.hpp"

namespace k418 {

// Stops every running sensor task, then starts one per entry of the profile
// (fallback sensors when it lists none). Returns the period now in effect.
// Runs on the loop; calls never overlap. Throws on a bad sensor entry.
asio::awaitable<double> start_acquisition_from(Runtime& rt, const Doc& profile,
                                               const std::string& logging_dir,
                                               std::string serial_mode,
                                               SensorTask::OutputHook hook);

// The restart the control routes ask for: requests that arrive while a
// restart is under way are coalesced, and the next restart runs once with
// the latest plan (every request up to it then answers at once). A coalesced
// restart begins at least rt.durations.restart_gap_s after the previous one
// ended, so acquisition runs between restarts. Returns the period in effect.
asio::awaitable<double> restart_acquisition(Runtime& rt, RestartPlan plan);

// The polite stop: asks every running sensor task to end, without waiting
// for it nor for a restart under way. Runs on the loop.
void cancel_acquisition(Runtime& rt);

// What would stop a restart for this profile, checked before anything is
// stopped or written: a `serial`, `sensors` or `sampling` of the wrong kind,
// an entry that is not a mapping, lacks `name` or `address`, or whose name is
// a list or a mapping. Nothing when the profile can be started.
std::optional<std::string> profile_problem(const Doc& profile);

// A sensor's identity: the name as text (Python-like str() of a scalar).
std::string sensor_identity(const Doc& name);

}  // namespace k418
