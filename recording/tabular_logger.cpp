#include "recording/tabular_logger.hpp"
#include "backend/platform.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "backend/timeutil.hpp"
#include "recording/locked_append.hpp"
#include "recording/loop_mutex.hpp"

namespace k418 {

namespace fs = std::filesystem;

namespace {

struct Reading {
    double x, y, temp, t;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0.0;
    if (!std::isfinite(v) || v < 0) return 0.0;
    return v;
}

std::chrono::steady_clock::duration wait_duration(double s) {
    if (!(s > 0)) s = 0;
    s = std::min(s, 1e9);  // beyond the clock's range; never reached in practice
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

// Shortest digits that read back exactly, laid out positionally for decimal
// exponents -4..15 and as d.ddde±XX otherwise; appended without allocating.
void append_value(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        return;
    }
    char sci[32];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    std::from_chars(p + 2, end, exp);
    if (p[1] == '-') exp = -exp;
    if (exp >= -4 && exp <= 15) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits, n);
        } else if (n <= exp + 1) {
            out.append(digits, n);
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, exp + 1);
            out += '.';
            out.append(digits + exp + 1, n - exp - 1);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, a).ptr);
}

std::map<std::string, std::string> default_filemap() {
    return {{"sim", "data_inclinos_sim.csv"}, {"real", "data_inclinos_real.csv"}};
}

}  // namespace

struct TabularLogger::Impl {
    Impl(TabularLogger* o, asio::any_io_executor ex) : owner(o), lock(std::move(ex)) {}

    TabularLogger* owner;  // null once the logger is destroyed
    LoopMutex lock;
    // Few sensors: a vector keeps its storage from window to window.
    std::vector<std::pair<std::string, Reading>> current;
    const Reading* find(const std::string& name) const {
        for (const auto& [n, r] : current)
            if (n == name) return &r;
        return nullptr;
    }
    std::optional<double> anchor;
    std::shared_ptr<asio::steady_timer> pending;  // the pending flush's timer
    double last_write_ts = -1e15;
    std::string header;
    std::string row;  // reused from row to row
    // The file of the last mode seen: the mode rarely changes between rows.
    std::string path_mode;
    fs::path path;
    const fs::path& file_for_mode();

    static asio::awaitable<void> delayed_flush(std::shared_ptr<Impl> impl,
                                               std::shared_ptr<asio::steady_timer> timer,
                                               double delay);
    void write_window();
};

asio::awaitable<void> TabularLogger::Impl::delayed_flush(std::shared_ptr<Impl> impl,
                                                         std::shared_ptr<asio::steady_timer> timer,
                                                         double delay) {
    try {
        // Written already by a direct flush before this task got to run.
        if (!impl->owner || impl->pending != timer) co_return;
        TabularLogger& lg = *impl->owner;
        double extra = lg.extra_net_delay_s();
        double wait = delay + lg.flush_margin_s + std::min(extra, 0.6 * lg.min_period_s);
        timer->expires_after(wait_duration(wait));
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the logger is gone or the window was written already
        auto guard = co_await impl->lock.lock();
        if (!impl->owner || impl->pending != timer) co_return;
        impl->write_window();
    } catch (const std::exception& e) {
        diag(std::string("[tablog] flush task failed: ") + e.what());
    }
}

void TabularLogger::Impl::write_window() {
    const TabularLogger& lg = *owner;
    double at = anchor.value_or(now_epoch());
    row.clear();
    row += iso_timestamp(at, lg.tz);
    double tolerance = lg.skew_tol_s + lg.flush_margin_s + lg.extra_net_delay_s();
    for (const auto& name : lg.sensors_order) {
        const Reading* r = find(name);
        if (r && std::fabs(r->t - at) <= tolerance) {
            for (double v : {r->x, r->y, r->temp}) {
                row += ',';
                append_value(row, v);
            }
        } else {
            row += ",-999,-999,-999";
        }
    }
    row += "\r\n";

    try {
        if (auto err = append_with_header(file_for_mode(), header, row))
            diag("[tablog] write error: " + *err);
    } catch (const std::exception& e) {
        diag(std::string("[tablog] write error: ") + e.what());
    }

    // The window closes whatever happened to its row.
    last_write_ts = at;
    current.clear();
    anchor.reset();
    if (pending) {
        pending->cancel();
        pending.reset();
    }
}

const fs::path& TabularLogger::Impl::file_for_mode() {
    std::string mode = mode_key(owner->rt_.mode);
    if (path.empty() || mode != path_mode) {
        path = owner->resolve_filepath();
        path_mode = std::move(mode);
    }
    return path;
}

TabularLogger::TabularLogger(Runtime& rt, std::string base_dir_, TimeZone tz_,
                             std::vector<std::string> order, double min_period, double skew,
                             double margin, std::map<std::string, std::string> fm)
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
    if (ec) throw std::runtime_error("cannot create folder '" + base_dir + "': " + ec.message());

    std::string& h = impl_->header;
    h = "timestamp_iso";
    for (const auto& name : sensors_order)
        for (const char* suffix : {"_X", "_Y", "_temperature"}) {
            h += ',';
            h += csv_field(name + suffix);
        }
    h += "\r\n";
}

TabularLogger::~TabularLogger() {
    impl_->owner = nullptr;
    if (impl_->pending) impl_->pending->cancel();
}

asio::awaitable<void> TabularLogger::write_point(double ts, const std::string& sensor_ref, double x,
                                                 double y, double temp) {
    std::string sensor = sensor_ref;
    std::shared_ptr<Impl> impl = impl_;
    auto guard = co_await impl->lock.lock();
    if (!impl->owner) co_return;
    if (!impl->anchor) {
        impl->anchor = ts;
        impl->current.clear();
        double needed = std::max(0.0, min_period_s - (ts - impl->last_write_ts));
        double delay = std::max(skew_tol_s, needed);
        auto timer = std::make_shared<asio::steady_timer>(rt_.loop);
        impl->pending = timer;
        asio::co_spawn(rt_.loop, Impl::delayed_flush(impl, timer, delay), asio::detached);
    }
    Reading reading{x, y, temp, ts};
    for (auto& [name, r] : impl->current)
        if (name == sensor) {
            r = reading;
            co_return;
        }
    impl->current.emplace_back(std::move(sensor), reading);
}

asio::awaitable<void> TabularLogger::flush_now() {
    std::shared_ptr<Impl> impl = impl_;
    auto guard = co_await impl->lock.lock();
    if (impl->owner) impl->write_window();
}

double TabularLogger::extra_net_delay_s() const {
    if (mode_key(rt_.mode) != "sim") return 0.0;
    return delay_setting(std::getenv("K418_SIM_DELAY_S"));
}

fs::path TabularLogger::resolve_filepath() const {
    auto it = filemap.find(mode_key(rt_.mode));
    if (it == filemap.end()) it = filemap.find("real");
    return platform::path_from_utf8(base_dir) /
           (it != filemap.end() ? it->second : "data_inclinos_real.csv");
}

const std::string& TabularLogger::header_row() const { return impl_->header; }

std::string csv_value_text(double v) {
    std::string s;
    append_value(s, v);
    return s;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace k418
