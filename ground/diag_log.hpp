// The back end's diagnostic lines ("[acq] ...", "[cfg] ...") in a rotating
// file beside the launcher's log, for the operator of a windowed program that
// has no standard output, and for the page's view of them (/debug/log).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace k418 {

inline constexpr const char* kDiagLogName = "K418Monitor-backend.log";

struct DiagLogLimits {
    std::size_t max_bytes = 5 * 1024 * 1024;  // per file
    std::size_t files = 3;                    // rotated generations kept
};

// Opens (appends to) the file; every later diag() line goes there too, with
// its time. Replaces a file opened before. The error text on failure.
std::optional<std::string> open_diag_log(const std::filesystem::path& file,
                                         DiagLogLimits limits = {});
// Stops writing to the file (tests).
void close_diag_log();
// The open file, empty when none.
std::filesystem::path diag_log_path();
// Writes one line when a file is open; called by diag().
void diag_log_write(const std::string& line);
// The last n lines, oldest first, reaching into the previous generation when
// the current file holds fewer.
std::vector<std::string> diag_log_tail(std::size_t n);

}  // namespace k418
