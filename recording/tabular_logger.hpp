// Records all sensors side by side: one CSV row per sampling instant, in the
// file of the runtime mode in force when the row is written.
//
// Readings of one instant arrive a little apart (independent poll tasks, a
// simulated network): the first reading opens a window, a delayed flush on the
// loop writes it once the tolerance has passed. Everything runs on rt.loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/runtime.hpp"

namespace k418 {

class TabularLogger {
  public:
    // Creates base_dir with its parents; throws std::runtime_error when it can't.
    // An empty filemap means {"sim": "data_inclinos_sim.csv", "real": "data_inclinos_real.csv"}.
    TabularLogger(Runtime& rt, std::string base_dir, TimeZone tz,
                  std::vector<std::string> sensors_order, double min_period_s = 5.0,
                  double skew_tol_s = 1.0, double flush_margin_s = 0.3,
                  std::map<std::string, std::string> filemap = {});
    // A pending flush is dropped: its window is never written.
    ~TabularLogger();
    TabularLogger(const TabularLogger&) = delete;
    TabularLogger& operator=(const TabularLogger&) = delete;

    // Records one reading (ts in epoch seconds); opens a window when none is
    // open. Waits only for the logger's lock, never for a flush.
    asio::awaitable<void> write_point(double ts, const std::string& sensor, double x, double y,
                                      double temp);

    // May be assigned at any time (on the loop); counts from the next window
    // that opens and the next flush that starts waiting.
    double min_period_s;

    const std::string base_dir;
    const TimeZone tz;
    const std::vector<std::string> sensors_order;
    const double skew_tol_s;
    const double flush_margin_s;
    const std::map<std::string, std::string> filemap;

    // Internal steps, public for tests and the benchmark.

    // Writes the open window now (a row of -999 at the current time when none
    // is open) under the lock, and closes it. A pending delayed flush is dropped.
    asio::awaitable<void> flush_now();
    // The simulated network's extra delay: $K418_SIM_DELAY_S in mode "sim", else 0.
    double extra_net_delay_s() const;
    // The file for the runtime mode in force now.
    std::filesystem::path resolve_filepath() const;
    // The header row, CR LF included.
    const std::string& header_row() const;

  private:
    struct Impl;
    Runtime& rt_;
    std::shared_ptr<Impl> impl_;  // shared with the pending flush, which may outlive us
};

// Value text of a CSV cell: shortest round-trip digits, positional for
// exponents -4..15 (25.0, 0.0001), else d.ddde±XX (1e-05, 1.5e+16); "nan".
std::string csv_value_text(double v);

// A CSV field, quoted only when it holds a comma, a double quote, CR or LF.
std::string csv_field(const std::string& text);

}  // namespace k418
