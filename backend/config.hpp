// The configuration document: a YAML file of plain data held as a generic
// ordered document. Readers apply their own defaults at the point of use.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace k418::config {

using Doc = nlohmann::ordered_json;

// A value of another kind than a reader expects (a list where a mapping
// should be, ...). The step that meets it fails with this.
struct ShapeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Candidates in order: the value after the first "--config"/"-c" of args
// (program name excluded), $K418_CONFIG, ./config.yaml, backend_dir/config.yaml.
// The first that exists wins; else "config.yaml".
std::string resolve_path(const std::vector<std::string>& args, const char* env_config,
                         const std::filesystem::path& backend_dir);

// Parses YAML text as plain data. Throws std::runtime_error with the reason
// (syntax, a non-standard tag, a duplicate key, text that is not UTF-8).
// An empty document gives an empty mapping.
Doc parse_yaml(std::string_view text);

// Reads the file: the document, or the error text.
struct ReadResult {
    Doc doc = Doc::object();
    std::optional<std::string> error;
};
ReadResult read_file(const std::string& path);

// YAML text of the document: key order kept, non-ASCII written as is, every
// value reading back as the same kind (text stays text, 5.0 stays a float).
std::string emit_yaml(const Doc& doc);

// Rewrites the file through a temporary file in the same folder, synced and
// renamed over the old one. Returns the error text on failure; the old file
// is then left whole.
std::optional<std::string> write_file(const std::string& path, const Doc& doc);

// Null rule and kind checks. nullptr when absent or null; ShapeError when
// present and not of the expected kind.
const Doc* get_map(const Doc& parent, std::string_view key);
const Doc* get_list(const Doc& parent, std::string_view key);
// nullptr when absent or null.
const Doc* get_value(const Doc& parent, std::string_view key);

// Longest usable period. The schedule adds whole periods to a monotonic
// clock held in signed 64-bit nanoseconds (about 292 years); 1e9 s (about 32
// years) keeps every slot and read limit far inside that range.
inline constexpr double kMaxPeriodS = 1e9;

// Usable period: a number (or a text holding a decimal number, blanks
// around it allowed), finite, greater than zero and at most kMaxPeriodS.
// When refused is given and the value is a finite number above the bound,
// it receives the reason, for the caller's message.
std::optional<double> usable_period(const Doc* v, std::string* refused = nullptr);

// Profile resolution. Profiles form: a copy of profiles[mode] (empty when
// missing or null). Flat form: {sampling, serial} from the top level.
Doc resolve_profile(const Doc& doc, const std::string& mode);
bool has_profiles(const Doc& doc);

// The configured serial mode: the profile's serial.mode, else the top-level
// serial.mode, else "raw_tcp". Values as text (Python-like str()).
std::string configured_serial_mode(const Doc& doc, const Doc& profile);

// Text of a scalar as Python's str() would show it: numbers in decimal
// notation (1.0 stays 1.0), booleans True/False, null None.
std::string scalar_text(const Doc& v);

}  // namespace k418::config
