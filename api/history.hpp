// The history route: the rows of a date range read from the tabular CSV
// files, thinned to at most N buckets per sensor with the minimum and the
// maximum of each bucket kept, and the gaps (no reading for more than two
// periods) listed, so that a year answers in one pass over the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/csv_scan.hpp"
#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// "2025-09-12T14:03:05.123456+02:00" (or "Z", or no offset: UTC) -> epoch seconds.
std::optional<double> parse_iso_epoch(std::string_view text);

// Calls fn for the lines starting in [begin, end) of the file, never its
// first line (the header), without their line break; a last line without
// one is a row being written and is left out. fn returns false to stop.
// Chunks of one file can so be read on threads of their own. The error
// text, or "".
std::string read_line_range(const std::filesystem::path& file, std::uint64_t begin,
                            std::uint64_t end, const std::function<bool(std::string_view)>& fn);
// A recorded number as the history reads it: NaN for "nan", for -999 (no
// reading) and for text that is not a number; exactly from_chars' value.
double recorded_number(std::string_view field);
// The numbers of a recorded row: out[c] is recorded_number of field c of the
// line split at each comma (a CR ending the line left out), out[0] NaN.
void recorded_numbers(std::string_view line, std::vector<double>& out);

struct HistoryOptions {
    Date from, to;              // written dates, both included
    std::size_t points = 2000;  // buckets per sensor at most
    // A file is read in chunks of this size to twice it, a few per thread
    // at once, by the caller and by `workers`, which help as they come free
    // and take one chunk at a time.
    std::uint64_t chunk_bytes = 8u << 20;
    Workers workers{};
    // With a reference per sensor (a `reference` entry): each bucket also
    // holds the min and max of ΔX, ΔY and the resultant since it, computed
    // from each row.
    struct Reference {
        double x = 0, y = 0;
        std::string at;      // as the configuration holds it
        std::string levels;  // JSON text of the sensor's alarm levels, or empty
        std::optional<double> gauge_length_m = std::nullopt;  // the page shows Δ in mm with it
    };
    bool delta = false;
    std::map<std::string, Reference> references{};
};

// Reads `files` (oldest first, as tabular_files gives them) and answers the
// history JSON text: {"from","to","points","bucket_s","period_s","rows",
// "sensors":[names], "series":{name:{"t","x_min","x_max","y_min","y_max",
// "temp_min","temp_max"}}, "gaps":{name:[[start,end],...]}}. A bucket's
// time is the time of its first reading; a gap puts a null entry at its
// start so that a chart breaks the line there. With opt.delta, a sensor
// with a reference also has "dx_min","dx_max","dy_min","dy_max",
// "resultant_min","resultant_max" after "temp_max", and the answer ends with
// "references":{name:{"x","y","at","at_ts","levels"}} (at_ts: epoch s, or
// null when `at` is no time stamp; levels as /status gives them, for the
// level lines of a mode not running). Failures: the error text.
struct HistoryAnswer {
    std::string json;
    std::string error;
};
HistoryAnswer history_of_files(const std::vector<std::filesystem::path>& files,
                               const HistoryOptions& opt);

// The files of the `mode` parameter's recording (the running mode by
// default) that may hold rows dated [from, to], inside the logging folder
// and readable; none: the refusal's name and reason. Worker.
struct HistoryFiles {
    std::string mode;  // "real" or "sim"
    std::vector<std::filesystem::path> files;
    std::string name;     // the tabular file's name
    std::string refusal;  // " (reason)" of the first file left out
};
HistoryFiles history_files(Runtime& rt, http::Request& req, Date from, Date to);

http::Response history(Runtime& rt, http::Request& req);  // worker

}  // namespace k418::api
