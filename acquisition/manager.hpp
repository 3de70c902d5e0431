// (Re)starts the whole acquisition for one profile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "acquisition/sensor_task.hpp"
#include "backend/runtime.hpp"

namespace k418 {

// Stops every running sensor task, then starts one per entry of the profile
// (fallback sensors when it lists none). Returns the period now in effect.
// Runs on the loop; calls never overlap. Throws on a bad sensor entry.
asio::awaitable<double> start_acquisition_from(Runtime& rt, const Doc& profile,
                                               const std::string& logging_dir,
                                               std::string serial_mode,
                                               SensorTask::OutputHook hook);

}  // namespace k418
