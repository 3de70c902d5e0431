// Records all sensors side by side: one CSV row per sampling instant.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/runtime.hpp"

namespace k418 {

class TabularLogger {
public:
    // Creates base_dir with its parents; throws std::runtime_error when it can't.
    TabularLogger(Runtime& rt, std::string base_dir, TimeZone tz,
                  std::vector<std::string> sensors_order, double min_period_s = 5.0,
                  double skew_tol_s = 1.0, double flush_margin_s = 0.3,
                  std::map<std::string, std::string> filemap = {});
    ~TabularLogger();

    // Records one reading; waits only for the logger's lock.
    asio::awaitable<void> write_point(double ts, const std::string& sensor, double x, double y,
                                      double temp);

    // May be assigned at any time (on the loop).
    double min_period_s;

    const std::string base_dir;
    const TimeZone tz;
    const std::vector<std::string> sensors_order;
    const double skew_tol_s;
    const double flush_margin_s;
    const std::map<std::string, std::string> filemap;

private:
    struct Impl;
    Runtime& rt_;
    std::unique_ptr<Impl> impl_;
};

// Value text of a CSV cell: shortest round-trip digits, positional for
// exponents -4..15, "nan" for not-a-number.
std::string csv_value_text(double v);

}  // namespace k418
