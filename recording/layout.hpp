// Where a recording lies on disk: the names of the files the logger and the
// alarm log write, the names of tabular files renamed aside when the columns
// changed, and which of them a range of days touches. The writers and the
// readers (CSV scan, exports, history) take these rules from here only.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace k418 {

struct RecordingLayout {
    // The tabular file of a runtime mode: "data_inclinos_sim.csv" for "sim",
    // "data_inclinos_real.csv" for anything else.
    static std::string tabular_name(std::string_view mode);
    // Both, by mode (the logger's file map).
    static std::map<std::string, std::string> tabular_names();
    // The alarm log of a runtime mode: "alarms_{mode}.csv".
    static std::string alarm_log_name(std::string_view mode);
    // The operator's notes on the time line of a mode: notes_{mode}.csv.
    static std::string notes_name(std::string_view mode);

    // The name a file whose header no longer matches is renamed to: the
    // change's date and time in UTC, sortable and valid on every system:
    // data_inclinos_sim.csv -> data_inclinos_sim_2026-12-21T041500Z.csv (then
    // _2026-12-21T041500Z_1.csv ... when that name is taken).
    static std::filesystem::path rotated_path(const std::filesystem::path& path,
                                              double change_epoch, int n);

    // The files that may hold rows written on the days [first_day, last_day]
    // (days since 1970-01-01): those renamed aside beside `current` (each
    // holding the rows up to its stamp), oldest first, then `current`.
    // Renamed files whose rows all lie before the range, and `current` when
    // all its rows lie after it, are left out, with a day of margin for the
    // offset written in the rows. Only `current` when nothing was renamed.
    static std::vector<std::filesystem::path> files_for_days(const std::filesystem::path& current,
                                                             long long first_day,
                                                             long long last_day);
};

}  // namespace k418
