// The sensor name rule: a name is a column of the CSV files, a part of URLs
// and MQTT topics, and a cell a spreadsheet may open, so only plain words pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace k418 {

inline constexpr std::size_t kMaxSensorNameChars = 64;

// The rule as the refusals state it.
extern const char* const kSensorNameRule;

// Nothing when `name` is 1 to 64 characters of letters (any script, with
// their combining marks), digits, space, '_', '-' and '.', not starting with
// '-' or a space (so never with a formula's '=', '+', '-' or '@'); else what
// is wrong followed by the rule.
std::optional<std::string> sensor_name_problem(std::string_view name);

}  // namespace k418
