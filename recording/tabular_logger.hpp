// Records all sensors side by side: one CSV row per sampling instant, in the
// file of the runtime mode in force when the row is written.
//
// Readings of one instant arrive a little apart (independent poll tasks, a
// simulated network): the first reading opens a window, a delayed flush on the
// loop formats it once the tolerance has passed. Windows are timed on the
// monotonic clock; rows carry the wall-clock time of their first reading.
// The file work (lock, header, append, sync) runs on the logger's writer
// thread (recording/row_writer.hpp), which keeps rows waiting in order while
// the file cannot be written; its state comes back to the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recording/row_writer.hpp"
#include "state/runtime.hpp"

namespace k418 {

struct LoggerOptions {
    // Rows that may wait for the file: 0 means an hour of rows at the
    // running row rate (see queue_rows_for), at most kMaxQueueRows.
    std::size_t queue_rows = 0;
    std::size_t queue_bytes = 64u << 20;
    double retry_first_s = 0.05;  // back-off of the writer while the file is held up
    double retry_max_s = 1.0;
    std::size_t batch_rows = 0;    // rows per append at most; 0: up to 1 MiB (the benchmark
                                   // sets 1: one sync per row, as rows come in normal running)
    std::function<double()> wall;  // epoch seconds; now_epoch when empty
    double clock_step_s = 1.0;     // a jump of the wall clock against the monotonic one
                                   // larger than this is a step
};

// An hour of rows: a row comes at most once per max(min_period_s,
// skew_tol_s + flush_margin_s); never fewer than 60 rows nor more than
// kMaxQueueRows (an hour at 10 ms).
inline constexpr std::size_t kMaxQueueRows = 360000;
std::size_t queue_rows_for(double min_period_s, double skew_tol_s, double flush_margin_s);

// What a closing logger could not write: the rows still waiting when the
// bound passed, in order.
struct CloseReport {
    std::uint64_t rows_written = 0;  // since the logger began
    std::vector<std::string> unwritten;
    std::string reason;  // why the file could not be written, when rows are left
    std::string file;
};

class TabularLogger {
  public:
    // Creates base_dir with its parents. When it can't yet (a drive not
    // mounted, a share down), rows wait in the queue as for a locked file
    // and the writer makes the folder once it can.
    // An empty filemap means {"sim": "data_inclinos_sim.csv", "real": "data_inclinos_real.csv"}.
    TabularLogger(Runtime& rt, std::string base_dir, TimeZone tz,
                  std::vector<std::string> sensors_order, double min_period_s = 5.0,
                  double skew_tol_s = 1.0, double flush_margin_s = 0.3,
                  std::map<std::string, std::string> filemap = {}, LoggerOptions options = {});
    // A pending flush is dropped: its window is never written, nor are rows
    // still waiting for the file.
    ~TabularLogger();
    TabularLogger(const TabularLogger&) = delete;
    TabularLogger& operator=(const TabularLogger&) = delete;

    // Records one reading (ts in epoch seconds); opens a window when none is
    // open. A window holds one reading per sensor: a second reading of a
    // sensor it holds closes it first (its row is written), so every reading
    // gets a row whatever the period. Waits only for the logger's lock,
    // never for a flush.
    asio::awaitable<void> write_point(double ts, const std::string& sensor, double x, double y,
                                      double temp);

    // May be assigned at any time (on the loop); counts from the next window
    // that opens and the next flush that starts waiting.
    double min_period_s;

    // The column order. The acquisition manager sets it at every start; a
    // new order gives a new header, and the file of the old one is renamed
    // aside (its date and time of change in the name) at the next row.
    void set_sensors(std::vector<std::string> order);

    // Writes the open window now, if one is open, to the file of the mode it
    // began in: a mode switch ends the old mode's readings before the new
    // mode is set.
    void end_window();

    // Recording as the writer reported it last. Written on the loop under
    // rt.guard; read on the loop, or under a shared rt.guard elsewhere.
    RecordingState recording() const;
    // Waits until every row formatted so far is written (or lost to a full queue).
    asio::awaitable<void> written();
    // The polite stop: writes the open window, takes no reading after it,
    // waits at most bound_s for the queued rows, then stops the writer. The
    // report names what was left.
    asio::awaitable<CloseReport> close(double bound_s);

    const std::string base_dir;
    const TimeZone tz;
    std::vector<std::string> sensors_order;  // changed through set_sensors only
    const double skew_tol_s;
    const double flush_margin_s;
    const std::map<std::string, std::string> filemap;

    // Internal steps, public for tests and the benchmark.

    // Writes the open window now (a row of -999 at the current time when none
    // is open) under the lock, and closes it. A pending delayed flush is dropped.
    asio::awaitable<void> flush_now();
    // The simulated network's extra delay: $K418_SIM_DELAY_S in mode "sim", else 0.
    double extra_net_delay_s() const REQUIRES_SHARED(rt_.guard);
    // The file for the runtime mode in force now.
    std::filesystem::path resolve_filepath() const REQUIRES_SHARED(rt_.guard);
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

}  // namespace k418
