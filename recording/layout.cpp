/*
 * Builds the names of a recording's CSV files and, in the other direction, recognises renamed
 * files by their names to find those that a range of days touches. The functions keep no state.
 * The stamp that rotated_path writes is the one rotation_key parses, so the two must change
 * together. files_for_days scans the folder of the current file, sorts the matches by key and
 * picks files by the days of their stamps, without opening any of them.
 */
#include "recording/layout.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "ground/timeutil.hpp"

namespace k418 {

namespace fs = std::filesystem;

std::string RecordingLayout::tabular_name(std::string_view mode) {
    return mode == "sim" ? "data_inclinos_sim.csv" : "data_inclinos_real.csv";
}

std::map<std::string, std::string> RecordingLayout::tabular_names() {
    return {{"sim", tabular_name("sim")}, {"real", tabular_name("real")}};
}

std::string RecordingLayout::alarm_log_name(std::string_view mode) {
    // The mode goes into the name as it is, so an unknown mode gets a log of its own here, whereas
    // tabular_name maps it to the real file.
    return "alarms_" + std::string(mode) + ".csv";
}

std::string RecordingLayout::notes_name(std::string_view mode) {
    return "notes_" + std::string(mode) + ".csv";
}

fs::path RecordingLayout::rotated_path(const fs::path& path, double change_epoch, int n) {
    // "2026-12-21T04:15:00..." -> "2026-12-21T041500Z"
    std::string iso = iso_timestamp(change_epoch, TimeZone{0}).substr(0, 19);
    std::string stamp;
    // Windows allows no colon in a file name. What remains has the fixed 18 characters that
    // rotation_key expects.
    for (char c : iso)
        if (c != ':') stamp += c;
    stamp += 'Z';
    // Only builds a name: free_rotated_path raises n from 0 until no such file exists.
    if (n > 0) stamp.append("_").append(std::to_string(n));
    fs::path out = path;
    out.replace_filename(path.stem().string() + "_" + stamp + path.extension().string());
    return out;
}

namespace {

bool digits(std::string_view s) {
    // Empty text is refused, so a name ending in a bare "_" after the stamp does not match.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The UTC day of a renamed file's stamp, with a key that sorts by stamp and
// then by counter as a number (_2 before _10); none when the name is not
// one of `stem`'s renamed files.
std::optional<std::pair<long long, std::string>> rotation_key(const std::string& name,
                                                              const std::string& stem,
                                                              const std::string& ext) {
    // stem + "_" + "YYYY-MM-DDTHHMMSSZ" [+ "_n"] + ext
    if (name.size() < stem.size() + 1 + 18 + ext.size()) return std::nullopt;
    if (name.compare(0, stem.size() + 1, stem + "_") != 0) return std::nullopt;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return std::nullopt;
    std::string_view mid(name);
    mid = mid.substr(stem.size() + 1, mid.size() - stem.size() - 1 - ext.size());
    if (mid.size() < 18 || mid[4] != '-' || mid[7] != '-' || mid[10] != 'T' || mid[17] != 'Z' ||
        !digits(mid.substr(0, 4)) || !digits(mid.substr(5, 2)) || !digits(mid.substr(8, 2)) ||
        !digits(mid.substr(11, 6)))
        return std::nullopt;
    const int y = std::stoi(std::string(mid.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(mid.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(mid.substr(8, 2))));
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    const long long day = days_from_civil(y, m, d);
    const CivilDate back = civil_from_days(day);
    if (back.year != y || back.month != m || back.day != d) return std::nullopt;  // 2025-02-30
    std::string_view rest = mid.substr(18);
    if (!rest.empty() && (rest[0] != '_' || !digits(rest.substr(1)))) return std::nullopt;
    std::string order(mid.substr(0, 18));
    // The counter is padded to 12 digits, the 13 allowing for the underscore: "_2" ends in 02 and
    // "_10" in 10, so text order is number order. A name without counter gets zeros and sorts
    // first.
    order += rest.empty() ? std::string(12, '0')
                          : std::string(13 - rest.size(), '0') + std::string(rest.substr(1));
    return std::make_pair(day, order);
}

}  // namespace

std::vector<fs::path> RecordingLayout::files_for_days(const fs::path& current, long long first_day,
                                                      long long last_day) {
    const std::string stem = current.stem().string();
    const std::string ext = current.extension().string();
    std::vector<std::pair<std::string, std::pair<long long, fs::path>>> renamed;
    std::error_code ec;
    fs::path folder = current.parent_path().empty() ? fs::path(".") : current.parent_path();
    // An error ends the scan without throwing; the files found so far and possibly the current one
    // are still returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto key = rotation_key(name, stem, ext))
            renamed.push_back({key->second, {key->first, it->path()}});
    }
    std::sort(renamed.begin(), renamed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // File i holds rows from stamp i-1 to stamp i; a row's written date may
    // lie a day either side of a UTC date.
    std::vector<fs::path> out;
    const long long lo = first_day - 1, hi = last_day + 1;
    // Earlier than any real day: the oldest file has no known start, and with nothing renamed the
    // current file is always returned.
    long long previous = -(1LL << 40);
    for (const auto& [order, entry] : renamed) {
        // For day 100 alone, lo is 99 and hi 101. With stamps on days 95, 100 and 105, the first
        // file is left out, the next two are taken, and the current one is dropped since 105 >
        // 101.
        if (entry.first >= lo && previous <= hi) out.push_back(entry.second);
        previous = entry.first;
    }
    if (previous <= hi) out.push_back(current);
    return out;
}

}  // namespace k418
