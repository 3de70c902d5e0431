// The daily report: for one written date of the recording, per sensor the
// minimum, maximum, mean and last of X, Y and (with a reference) ΔX, ΔY,
// the resultant and their rates, the availability (rows with a reading
// over the day's rows), the day's alarm changes with their times and the
// notes. GET /report/{date} answers it as a printable HTML page (the
// browser prints it to PDF) or, with ?format=csv, as CSV sections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/csv_scan.hpp"
#include "api/notes.hpp"
#include "http/http.hpp"
#include "monitor/derived.hpp"
#include "state/runtime.hpp"

namespace k418::api {

struct DayStat {
    std::uint64_t n = 0;
    double min = 0, max = 0, sum = 0, last = 0;
    void add(double v);
    double mean() const { return n ? sum / static_cast<double>(n) : 0; }
};

// The quantities of a sensor's line, in order; the derived ones only with a reference.
inline constexpr const char* kReportQuantities[] = {
    "x", "y", "dx", "dy", "resultant", "rate_dx", "rate_dy", "rate_resultant"};
inline constexpr std::size_t kReportQuantityCount = 8;

struct SensorDay {
    std::string name;
    bool derived = false;  // a reference in force
    std::array<DayStat, kReportQuantityCount> stats{};
    std::uint64_t readings = 0;
};

struct AlarmRow {
    std::string at, sensor, quantity, level, value, threshold, event;
};

struct DayReport {
    Date date;
    std::string mode;
    double rate_window_h = 1;
    std::uint64_t rows = 0;
    std::vector<SensorDay> sensors;
    std::vector<AlarmRow> alarms;
    std::vector<Note> notes;
    std::string error;
};

struct ReportInputs {
    std::vector<std::filesystem::path> tabular;  // oldest first (the day before included)
    std::filesystem::path alarm_log, notes;
    std::map<std::string, monitor::Reference> refs;
    double rate_window_h = 1;  // the rates' window (primed with the day before)
    Workers workers{};         // that help to parse the rows
};
DayReport day_report(const ReportInputs& in, Date date, const std::string& mode);

std::string report_csv(const DayReport& r);
std::string report_html(const DayReport& r);

// GET /report/{date}?format=csv|html&mode=  (worker, heavy)
http::Response report(Runtime& rt, http::Request& req);

}  // namespace k418::api
