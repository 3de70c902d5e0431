#include "recording/tabular_logger.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "ground/platform.hpp"
#include "ground/timeutil.hpp"
#include "recording/layout.hpp"
#include "recording/loop_mutex.hpp"
#include "text/text.hpp"

namespace k418 {

namespace fs = std::filesystem;

namespace {

struct Reading {
    double x, y, temp, t;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result points into the storage of s and is valid only as long as that is.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The runtime mode as the logger reads it: trimmed, lower case, "real" when empty.
std::string mode_key(const std::string& mode) {
    std::string m(trimmed(mode));
    for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return m.empty() ? "real" : m;
}

// $K418_SIM_DELAY_S as seconds; 0 when unreadable, negative or not finite
// (an infinite delay would hold every window open for ever).
double delay_setting(const char* env) {
    std::string_view s = trimmed(env ? env : "0");
    // from_chars takes no leading plus sign, so "+0.5" would otherwise read as 0. It must also
    // consume the whole text: "0.5s" gives 0.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0.0;
    if (!std::isfinite(v) || v < 0) return 0.0;
    return v;
}

std::chrono::steady_clock::duration wait_duration(double s) {
    // Written as a negation so that NaN becomes 0 too.
    if (!(s > 0)) s = 0;
    s = std::min(s, 1e9);  // beyond the clock's range; never reached in practice
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

std::map<std::string, std::string> default_filemap() { return RecordingLayout::tabular_names(); }

using steady = std::chrono::steady_clock;

double steady_s(steady::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The three suffixes follow the order in which write_window appends x, y and temp; the two must
// change together. One sensor "A" gives timestamp_iso,A_X,A_Y,A_temperature.
std::string header_for(const std::vector<std::string>& names) {
    std::string h = "timestamp_iso";
    for (const auto& name : names)
        for (const char* suffix : {"_X", "_Y", "_temperature"}) {
            h += ',';
            h += csv_field(name + suffix);
        }
    h += "\r\n";
    return h;
}

// Drops the sign: -2.34 gives "2.3", and the caller puts the direction into words.
std::string signed_seconds(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f", std::fabs(v));
    return buf;
}

}  // namespace

// With the defaults the interval is max(5.0, 1.3) = 5 s, so 3600 / 5 + 1 = 721 rows. An interval
// of 100 s gives 37, raised to 60.
std::size_t queue_rows_for(double min_period_s, double skew_tol_s, double flush_margin_s) {
    double interval = std::max({min_period_s, skew_tol_s + flush_margin_s, 0.0});
    if (!(interval > 0)) return kMaxQueueRows;
    double rows = std::ceil(3600.0 / interval) + 1;
    // Compared as a double before the cast, since converting a value too large for size_t is
    // undefined.
    if (!(rows < static_cast<double>(kMaxQueueRows))) return kMaxQueueRows;
    return std::max<std::size_t>(60, static_cast<std::size_t>(rows));
}

struct TabularLogger::Impl {
    Impl(TabularLogger* o, asio::any_io_executor ex) : owner(o), lock(std::move(ex)) {}

    TabularLogger* owner;  // null once the logger is destroyed
    LoopMutex lock;
    LoggerOptions opts;
    // Few sensors: a vector keeps its storage from window to window.
    std::vector<std::pair<std::string, Reading>> current;
    const Reading* find(const std::string& name) const {
        for (const auto& [n, r] : current)
            if (n == name) return &r;
        return nullptr;
    }
    std::optional<double> anchor;        // wall clock: the row's time stamp
    steady::time_point anchor_steady{};  // monotonic: when the window opened
    double window_offset = 0;            // wall - monotonic when the window opened
    double offset_ref = std::nan("");    // wall - monotonic at the last reading
    std::optional<steady::time_point> last_write_steady;
    std::shared_ptr<asio::steady_timer> pending;  // the pending flush's timer
    std::string header;
    double columns_since = 0;
    std::string row;  // formatted here from row to row, then handed to the writer
    // The file of the last mode seen: the mode rarely changes between rows.
    std::string path_mode;
    fs::path path;
    std::shared_ptr<const RowTarget> target;
    const std::shared_ptr<const RowTarget>& target_for_mode();
    // The file and header of the mode and columns the open window began in:
    // its row goes there even when a switch changed them since.
    std::shared_ptr<const RowTarget> window_target;

    std::unique_ptr<RowWriter> writer;
    double capacity_for_period = -1;  // the min_period_s the queue was sized for
    RecordingState state;             // the writer's newest report, on the loop
    std::uint64_t handed = 0;         // rows given to the writer
    bool closed = false;              // a polite stop closed the logger
    std::vector<std::shared_ptr<asio::steady_timer>> written_waiters;
    void apply(const RecordingState& s);

    static asio::awaitable<void> delayed_flush(std::shared_ptr<Impl> impl,
                                               std::shared_ptr<asio::steady_timer> timer,
                                               double delay);
    void write_window();
};

void TabularLogger::Impl::apply(const RecordingState& s) {
    // Reports are posted from the writer thread and from the loop, so an older one can arrive
    // late; its seq gives it away. A report already posted when the logger is destroyed finds
    // owner null.
    if (!owner || s.seq <= state.seq) return;
    {
        WriteLock lk(owner->rt_.guard);
        state = s;
    }
    // All waiters wake, and each tests its own row count again in written().
    for (auto& t : written_waiters) t->cancel();
    written_waiters.clear();
}

asio::awaitable<void> TabularLogger::Impl::delayed_flush(std::shared_ptr<Impl> impl,
                                                         std::shared_ptr<asio::steady_timer> timer,
                                                         double delay) {
    // The task is spawned detached, which discards its outcome: without this handler an exception
    // would vanish unseen.
    try {
        // Written already by a direct flush before this task got to run.
        if (!impl->owner || impl->pending != timer) co_return;
        TabularLogger& lg = *impl->owner;
        lg.rt_.guard.on_loop();
        double extra = lg.extra_net_delay_s();
        // The extra delay is capped at 0.6 of the period. With period 5, delay 1.0 and margin 0.3,
        // an extra of 10 s counts as 3, and the window is written 4.3 s after it opened.
        double wait = delay + lg.flush_margin_s + std::min(extra, 0.6 * lg.min_period_s);
        // From the window's opening on the monotonic clock: a step of the wall
        // clock neither lengthens nor shortens it.
        timer->expires_at(impl->anchor_steady + wait_duration(wait));
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the logger is gone or the window was written already
        auto guard = co_await impl->lock.lock();
        // Checked again because flush_now may have written this window while the task queued for
        // the lock, and a new window with another timer may be open by now.
        if (!impl->owner || impl->pending != timer) co_return;
        impl->write_window();
    } catch (const std::exception& e) {
        diag(std::string("[tablog] flush task failed: ") + e.what());
    }
}

void TabularLogger::Impl::write_window() {
    TabularLogger& lg = *owner;
    lg.rt_.guard.on_loop();
    double at = anchor.value_or(opts.wall());
    row.clear();
    row += iso_timestamp(at, lg.tz);
    double tolerance = lg.skew_tol_s + lg.flush_margin_s + lg.extra_net_delay_s();
    for (const auto& name : lg.sensors_order) {
        const Reading* r = find(name);
        if (r && std::fabs(r->t - at) <= tolerance) {
            for (double v : {r->x, r->y, r->temp}) {
                row += ',';
                append_decimal(row, v);
            }
        } else {
            row += ",-999,-999,-999";
        }
    }
    row += "\r\n";

    if (lg.min_period_s != capacity_for_period) {
        capacity_for_period = lg.min_period_s;
        if (opts.queue_rows == 0)
            writer->set_capacity_rows(
                queue_rows_for(lg.min_period_s, lg.skew_tol_s, lg.flush_margin_s));
    }
    try {
        ++handed;
        writer->push(window_target ? window_target : target_for_mode(), row);
    } catch (const std::exception& e) {
        diag(std::string("[tablog] write error: ") + e.what());
    }

    // The window closes whatever happens to its row.
    last_write_steady = anchor ? anchor_steady : steady::now();
    current.clear();
    anchor.reset();
    window_target.reset();
    if (pending) {
        pending->cancel();
        pending.reset();
    }
}

const std::shared_ptr<const RowTarget>& TabularLogger::Impl::target_for_mode() {
    owner->rt_.guard.on_loop();
    std::string mode = mode_key(owner->rt_.mode);
    // Rebuilt only when the mode has changed or set_sensors has dropped the target. Rows already
    // queued keep the target they were pushed with.
    if (!target || mode != path_mode) {
        path = owner->resolve_filepath();
        path_mode = std::move(mode);
        target = std::make_shared<const RowTarget>(RowTarget{path, header, columns_since});
    }
    return target;
}

TabularLogger::TabularLogger(Runtime& rt, std::string base_dir_, TimeZone tz_,
                             std::vector<std::string> order, double min_period, double skew,
                             double margin, std::map<std::string, std::string> fm,
                             LoggerOptions options)
    : min_period_s(min_period),
      base_dir(std::move(base_dir_)),
      tz(tz_),
      sensors_order(std::move(order)),
      skew_tol_s(skew),
      flush_margin_s(margin),
      filemap(fm.empty() ? default_filemap() : std::move(fm)),
      rt_(rt),
      impl_(std::make_shared<Impl>(this, rt.loop)) {
    std::error_code ec;
    fs::create_directories(platform::path_from_utf8(base_dir), ec);
    // The writer makes the folder before each append it needs it for.
    if (ec)
        diag("[tablog] WARNING: cannot create the logging folder '" + base_dir + "' yet (" +
             ec.message() + "); rows wait in memory until it can be created");

    Impl& im = *impl_;
    im.opts = std::move(options);
    if (!im.opts.wall) im.opts.wall = now_epoch;
    im.header = header_for(sensors_order);
    im.columns_since = im.opts.wall();

    RowWriter::Options wo;
    wo.capacity_rows = im.opts.queue_rows
                           ? im.opts.queue_rows
                           : queue_rows_for(min_period_s, skew_tol_s, flush_margin_s);
    im.capacity_for_period = min_period_s;
    wo.capacity_bytes = im.opts.queue_bytes;
    wo.retry_first_s = im.opts.retry_first_s;
    wo.retry_max_s = im.opts.retry_max_s;
    wo.batch_rows = im.opts.batch_rows;
    wo.wall = im.opts.wall;
    im.state.queue_capacity = wo.capacity_rows;
    // Reports come back to the loop, which stays the one writer of the state.
    std::weak_ptr<Impl> weak = impl_;
    asio::any_io_executor loop = rt.loop;
    im.writer = std::make_unique<RowWriter>(wo, [weak, loop](const RecordingState& s) {
        asio::post(loop, [weak, s] {
            if (auto impl = weak.lock()) impl->apply(s);
        });
    });
}

TabularLogger::~TabularLogger() {
    impl_->writer.reset();  // joins the writer thread: no report comes after this
    // From here on, coroutines that resume see that the logger is gone. The cancels below only
    // schedule them; they run later on the loop and keep Impl alive until then.
    impl_->owner = nullptr;
    if (impl_->pending) impl_->pending->cancel();
    for (auto& t : impl_->written_waiters) t->cancel();
}

void TabularLogger::set_sensors(std::vector<std::string> order) {
    if (order == sensors_order) return;
    end_window();  // its row in the columns it began with
    sensors_order = std::move(order);
    impl_->header = header_for(sensors_order);
    impl_->columns_since = impl_->opts.wall();
    impl_->target.reset();
}

void TabularLogger::end_window() {
    if (impl_->anchor && !impl_->closed) impl_->write_window();
}

// Called under the caller's rt.guard (shared on a worker), which the
// analysis cannot tie to rt_ through rt.tab_logger.
RecordingState TabularLogger::recording() const NO_THREAD_SAFETY_ANALYSIS {
    RecordingState s = impl_->state;
    // Until the writer has reported an attempt there is no file name, so the one the next row
    // would get is shown.
    if (s.file.empty()) s.file = resolve_filepath().string();
    return s;
}

asio::awaitable<void> TabularLogger::written() {
    std::shared_ptr<Impl> impl = impl_;
    // Fixed at the call: rows handed over later are not waited for.
    const std::uint64_t target = impl->handed;
    while (impl->owner && impl->state.rows_written + impl->state.rows_dropped < target) {
        // This timer never expires by itself; apply() or the destructor cancels it. Nothing
        // suspends between the test above and the registration, so no report can slip by
        // unnoticed.
        auto t = std::make_shared<asio::steady_timer>(rt_.loop, steady::time_point::max());
        impl->written_waiters.push_back(t);
        co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> TabularLogger::write_point(double ts, const std::string& sensor_ref, double x,
                                                 double y, double temp) {
    std::string sensor = sensor_ref;
    std::shared_ptr<Impl> impl = impl_;
    auto guard = co_await impl->lock.lock();
    if (!impl->owner || impl->closed) co_return;
    // One reading per sensor and row: a sensor read again (a period shorter
    // than the window, or a late first reading after a connection followed
    // at once by the next) closes the window.
    if (impl->anchor && impl->find(sensor)) impl->write_window();
    const steady::time_point now = steady::now();
    const double offset = impl->opts.wall() - steady_s(now);
    if (!std::isnan(impl->offset_ref) &&
        std::fabs(offset - impl->offset_ref) > impl->opts.clock_step_s) {
        double step = offset - impl->offset_ref;
        diag("[tablog] wall clock stepped " + std::string(step > 0 ? "forward" : "back") + " by " +
             signed_seconds(step) +
             " s: windows keep their monotonic timing, rows are stamped with the new time");
    }
    impl->offset_ref = offset;
    if (!impl->anchor) {
        impl->anchor = ts;
        impl->window_target = impl->target_for_mode();
        impl->anchor_steady = now;
        impl->window_offset = offset;
        impl->current.clear();
        double since = impl->last_write_steady
                           ? std::chrono::duration<double>(now - *impl->last_write_steady).count()
                           : 1e300;
        double needed = std::max(0.0, min_period_s - since);
        double delay = std::max(skew_tol_s, needed);
        auto timer = std::make_shared<asio::steady_timer>(rt_.loop);
        impl->pending = timer;
        asio::co_spawn(rt_.loop, Impl::delayed_flush(impl, timer, delay), asio::detached);
    }
    // A reading stamped after a step within the window is compared with the
    // anchor on the anchor's side of the step.
    double shift = offset - impl->window_offset;
    double t = std::fabs(shift) > impl->opts.clock_step_s ? ts - shift : ts;
    impl->current.emplace_back(std::move(sensor), Reading{x, y, temp, t});
}

asio::awaitable<CloseReport> TabularLogger::close(double bound_s) {
    std::shared_ptr<Impl> impl = impl_;
    CloseReport report;
    {
        auto guard = co_await impl->lock.lock();
        if (!impl->owner || impl->closed) co_return report;
        if (impl->anchor) impl->write_window();
        impl->closed = true;
    }
    const auto deadline = steady::now() + wait_duration(bound_s);
    while (impl->owner && impl->state.rows_written + impl->state.rows_dropped < impl->handed &&
           steady::now() < deadline) {
        // Woken by every report of the writer, or at the bound.
        auto t = std::make_shared<asio::steady_timer>(rt_.loop, deadline);
        impl->written_waiters.push_back(t);
        co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!impl->owner) co_return report;
    RowWriter::Unwritten left = impl->writer->stop();
    report.rows_written = impl->writer->state().rows_written;
    report.unwritten.assign(std::make_move_iterator(left.rows.begin()),
                            std::make_move_iterator(left.rows.end()));
    report.reason = std::move(left.reason);
    report.file = platform::path_to_utf8(left.file);
    co_return report;
}

asio::awaitable<void> TabularLogger::flush_now() {
    std::shared_ptr<Impl> impl = impl_;
    auto guard = co_await impl->lock.lock();
    if (impl->owner && !impl->closed) impl->write_window();
}

double TabularLogger::extra_net_delay_s() const {
    // The environment is read again at each call in mode "sim", and not at all in other modes.
    if (mode_key(rt_.mode) != "sim") return 0.0;
    return delay_setting(std::getenv("K418_SIM_DELAY_S"));
}

fs::path TabularLogger::resolve_filepath() const {
    auto it = filemap.find(mode_key(rt_.mode));
    if (it == filemap.end()) it = filemap.find("real");
    return platform::path_from_utf8(base_dir) /
           (it != filemap.end() ? it->second : RecordingLayout::tabular_name("real"));
}

// A reference to the live header: set_sensors changes what it shows.
const std::string& TabularLogger::header_row() const { return impl_->header; }

std::string csv_value_text(double v) { return decimal_text(v); }

}  // namespace k418
