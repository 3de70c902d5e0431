// The rate of change over a range of the recording: for each sensor with a
// reference, the least-squares slope of ΔX, ΔY and the resultant over a
// sliding window (monitor/rates.hpp) fed with every recorded row in order,
// sampled at the end of each of at most N buckets of the range. The window
// is primed with the rows of the days before the range, so that its first
// values rest on a full window.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/csv_scan.hpp"
#include "http/http.hpp"
#include "monitor/derived.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// fn(k, t, wall, x, y, temp) for every reading of the sensors `names`
// (index k) in the rows written on days [lo, hi] (YYYY-MM-DD), files in
// order; a row without X or Y of a sensor (-999, NaN, no column) gives
// none, a temperature that is not a number is NaN. wall: the row's written
// time as if it were UTC. Returns the error text, or empty.
using ReadingFn = std::function<void(std::size_t, double, double, double, double, double)>;
// on_row(t, wall), when given, is called once per selected row before its readings.
std::string for_each_reading(const std::vector<std::filesystem::path>& files, const std::string& lo,
                             const std::string& hi, const std::vector<std::string>& names,
                             const ReadingFn& fn,
                             const std::function<void(double, double)>& on_row = {},
                             const Workers& workers = {});

// The same with each reading's ΔX, ΔY and resultant from refs[k] (as the
// monitor derives them, without an azimuth; NaN without a reference),
// computed where the rows are parsed. With per_sensor_threads, fn is called
// for different sensors at once (for one sensor always in order, on_row in
// order on one thread): fn must touch only what belongs to its sensor k. A
// file is parsed in batches of up to 8 chunks of chunk_bytes, spread over
// the caller and the workers (Spread).
struct ReadingRow {
    double x, y, temp, dx, dy, resultant;
};
using DerivedFn = std::function<void(std::size_t, double, double, const ReadingRow&)>;
std::string for_each_derived(const std::vector<std::filesystem::path>& files, const std::string& lo,
                             const std::string& hi, const std::vector<std::string>& names,
                             const std::vector<const monitor::Reference*>& refs,
                             const DerivedFn& fn,
                             const std::function<void(double, double)>& on_row = {},
                             bool per_sensor_threads = false, std::uint64_t chunk_bytes = 4u << 20,
                             const Workers& workers = {});

struct RateHistoryOptions {
    Date from, to;  // written dates of the range, both included
    double window_h = 24;
    std::size_t points = 500;  // buckets per sensor at most
    Workers workers{};         // that help to parse the rows
};

struct RateHistoryAnswer {
    Doc json;
    std::string error;
};
// Reads `files` (oldest first; rows of earlier days are read to prime the
// window): {"from","to","window_h","points","bucket_s","sensors":[names],
// "series":{name:{"t","dx","dy","resultant","n"}}} with rates in degrees per
// day (null where the window held too few readings). Only the sensors of
// `refs` are answered.
RateHistoryAnswer rate_history_of_files(const std::vector<std::filesystem::path>& files,
                                        const RateHistoryOptions& opt,
                                        const std::map<std::string, monitor::Reference>& refs);

// GET /history/rates?from=&to=&window_h=&points=&mode=  (worker, heavy)
http::Response history_rates(Runtime& rt, http::Request& req);

}  // namespace k418::api
