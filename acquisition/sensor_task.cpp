#include "acquisition/sensor_task.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "acquisition/protocol.hpp"
#include "events/bus.hpp"
#include "monitor/registry.hpp"
#include "recording/tabular_logger.hpp"
#include "text/text.hpp"

namespace k418 {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Longest reply line, terminator excluded.
constexpr std::size_t kMaxLine = 64 * 1024;

// Seconds as a clock duration, saturated so that no value can overflow it
// (periods are bounded by config::kMaxPeriodS; this is the second fence).
Clock::duration span(double seconds) {
    constexpr double kMax = 3e9;  // s (95 years), inside the ~292 years of the clock
    if (!(seconds > 0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, kMax)));
}

// Cycles never start closer together than this, however short the period:
// the loop's timers keep no finer grid (about 1 ms of lateness when idle),
// and a grid slot closer than this to the previous cycle's start counts as
// one that cannot be met.
constexpr auto kMinCycleGap = std::chrono::milliseconds(1);

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A decimal integer with blanks around it and an optional sign. Values beyond
// int saturate: such a port still counts as given, and its connects fail.
std::optional<int> parse_port(std::string_view text) {
    std::string_view v = strip_space(text);
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec == std::errc::result_out_of_range) n = std::numeric_limits<int>::max();
    n = std::min<long long>(n, std::numeric_limits<int>::max());
    return static_cast<int>(neg ? -n : n);
}

std::string fixed3(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

enum class ReadStatus { line, timeout, eof, error, too_long };

struct LineRead {
    ReadStatus status = ReadStatus::error;
    std::string bytes;  // the line with its terminator
    error_code ec;
};

const std::string kTooLong = "reply line longer than 65536 bytes";

// Why a slot gave no reading, as last_error and the page show it.
const std::string kRefused = "connexion refusée";
const std::string kConnectTimeout = "délai de connexion dépassé";
const std::string kLost = "connexion perdue";
const std::string kReadTimeout = "délai de réponse dépassé";
const std::string kUnreadable = "réponse illisible";
const std::string kStopped = "arrêté par l'opérateur";

// A cycle that ends without a reading, for the general failure path: what
// is printed (the platform's or the parser's text) and the cause.
struct Failure {
    std::string detail;
    std::string cause;
};

}  // namespace

struct SensorTask::Impl {
    explicit Impl(SensorTask& t) : task(t) {}

    SensorTask& task;
    // The connection. Cycles work on a copy of the pointer, so close() may
    // drop it at any wait: a cycle that finds it changed meets end of stream.
    std::shared_ptr<tcp::socket> sock;
    // Bytes read from the connection and not yet taken as a line: a reply
    // that arrives after its read timed out is the next poll's reply.
    std::string rbuf;
    // A line was taken at its lone CR (LineEnd::lf_or_cr); an LF right after
    // it belongs to it.
    bool skip_lf = false;
    asio::cancellation_state cs;
    std::mt19937_64 rng{std::random_device{}()};
    // The sensor sent data unasked past the drain limits on this connection.
    bool unsolicited = false;
    // "attempting TCP connect" was printed for the attempts under way.
    bool announced = false;
    // The cycle did nothing because the operator stopped the sensor.
    bool stopped_cycle = false;

    bool cancelled() const { return cs.cancelled() != asio::cancellation_type::none; }
    void throw_if_cancelled() const {
        if (cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    }

    asio::awaitable<void> pause(double seconds) {
        asio::steady_timer t(co_await asio::this_coro::executor, span(seconds));
        co_await t.async_wait(asio::use_awaitable);
    }

    // Waits until the socket is readable or the deadline passes, then reads
    // what is there into out. Waiting for readability (rather than racing a
    // read against the timer) means a time-out never swallows bytes.
    asio::awaitable<error_code> fill(const std::shared_ptr<tcp::socket>& s,
                                     Clock::time_point deadline, std::string& out,
                                     std::size_t max_bytes) {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        for (;;) {
            if (!s || sock != s) co_return asio::error::eof;
            auto r = co_await (s->async_wait(tcp::socket::wait_read, use_tuple) ||
                               timer.async_wait(use_tuple));
            throw_if_cancelled();
            if (sock != s) co_return asio::error::eof;
            if (r.index() == 1) co_return asio::error::timed_out;
            if (auto [wec] = std::get<0>(r); wec) co_return wec;
            char buf[4096];
            error_code ec;
            std::size_t n = s->read_some(asio::buffer(buf, std::min(sizeof buf, max_bytes)), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec) co_return ec;
            out.append(buf, n);
            co_return error_code{};
        }
    }

    // One line up to and including delim, within limit seconds.
    asio::awaitable<LineRead> read_line(const std::shared_ptr<tcp::socket>& s, char delim,
                                        double limit) {
        auto deadline = Clock::now() + span(limit);
        std::size_t scanned = 0;
        for (;;) {
            if (skip_lf && !rbuf.empty()) {
                if (rbuf[0] == '\n') rbuf.erase(0, 1);
                skip_lf = false;
            }
            auto pos = rbuf.find(delim, scanned);
            if (pos != std::string::npos) {
                if (pos > kMaxLine) co_return LineRead{ReadStatus::too_long, {}, {}};
                LineRead r{ReadStatus::line, rbuf.substr(0, pos + 1), {}};
                rbuf.erase(0, pos + 1);
                co_return r;
            }
            if (rbuf.size() > kMaxLine) co_return LineRead{ReadStatus::too_long, {}, {}};
            scanned = rbuf.size();
            error_code ec = co_await fill(s, deadline, rbuf, 4096);
            if (ec == asio::error::timed_out) co_return LineRead{ReadStatus::timeout, {}, ec};
            if (ec == asio::error::eof) co_return LineRead{ReadStatus::eof, {}, ec};
            if (ec) co_return LineRead{ReadStatus::error, {}, ec};
        }
    }

    asio::awaitable<error_code> send(const std::shared_ptr<tcp::socket>& s, std::string_view data) {
        if (!s || sock != s) co_return asio::error::not_connected;
        auto [ec, n] =
            co_await asio::async_write(*s, asio::buffer(data.data(), data.size()), use_tuple);
        (void)n;
        throw_if_cancelled();
        co_return ec;
    }

    // Resolution runs apart from the task (a lookup cannot be interrupted), so
    // that cancellation ends the wait at once; the late answer goes nowhere.
    asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(
        const std::string& host_name, const std::string& service) {
        struct State {
            explicit State(asio::any_io_executor ex)
                : resolver(ex), wake(ex, asio::steady_timer::time_point::max()) {}
            tcp::resolver resolver;
            asio::steady_timer wake;
            bool done = false;
            error_code ec;
            tcp::resolver::results_type results;
        };
        auto st = std::make_shared<State>(co_await asio::this_coro::executor);
        st->resolver.async_resolve(host_name, service,
                                   [st](error_code ec, tcp::resolver::results_type r) {
                                       st->ec = ec;
                                       st->results = std::move(r);
                                       st->done = true;
                                       st->wake.cancel();
                                   });
        if (!st->done) co_await st->wake.async_wait(use_tuple);
        throw_if_cancelled();
        co_return std::pair{st->ec, st->results};
    }

    // One connection attempt within the time limit: the socket, or the
    // failure (the platform's text and the cause).
    asio::awaitable<std::pair<std::shared_ptr<tcp::socket>, Failure>> attempt() {
        if (task.port < 0 || task.port > 65535)
            co_return std::pair{nullptr, Failure{"port must be 0-65535.", "port must be 0-65535."}};
        auto ex = co_await asio::this_coro::executor;
        auto s = std::make_shared<tcp::socket>(ex);
        auto tcp_port = static_cast<unsigned short>(task.port);
        error_code aec;
        auto addr = asio::ip::make_address(task.host, aec);
        error_code ec;
        // A connect that the network drops would wait for the platform's
        // limit (minutes): the slots behind it would go unseen for that long.
        auto timed_out = std::make_shared<bool>(false);
        asio::steady_timer limit(
            ex, span(std::max(task.rt_.durations.read_limit_floor_s, 1.2 * task.period)));
        limit.async_wait([s, timed_out](error_code wec) {
            if (wec) return;
            *timed_out = true;
            error_code ignored;
            s->close(ignored);
        });
        if (!aec) {
            std::tie(ec) = co_await s->async_connect(tcp::endpoint(addr, tcp_port), use_tuple);
        } else {
            auto [rec, results] = co_await resolve(task.host, std::to_string(tcp_port));
            if (rec) {
                limit.cancel();
                co_return std::pair{nullptr, Failure{rec.message(), "connexion impossible (" +
                                                                        rec.message() + ")"}};
            }
            tcp::endpoint ep;
            // No further endpoint once the time limit closed the socket.
            auto go_on = [timed_out](const error_code&, const tcp::endpoint&) {
                return !*timed_out;
            };
            if (!*timed_out)
                std::tie(ec, ep) = co_await asio::async_connect(*s, results, go_on, use_tuple);
        }
        limit.cancel();
        throw_if_cancelled();
        if (*timed_out) co_return std::pair{nullptr, Failure{"connect timed out", kConnectTimeout}};
        if (ec == asio::error::connection_refused)
            co_return std::pair{nullptr, Failure{ec.message(), kRefused}};
        if (ec == asio::error::timed_out)
            co_return std::pair{nullptr, Failure{ec.message(), kConnectTimeout}};
        if (ec)
            co_return std::pair{
                nullptr, Failure{ec.message(), "connexion impossible (" + ec.message() + ")"}};
        error_code ignored;
        s->set_option(tcp::no_delay(true), ignored);
        s->non_blocking(true, ignored);
        co_return std::pair{s, Failure{}};
    }

    // One attempt per cycle: a failed one ends its cycle after the pause, so
    // that the slots it kept from being polled are counted like any other.
    asio::awaitable<bool> connect() {
        const std::string where = task.host + ":" + std::to_string(task.port);
        if (!announced)
            diag("[" + task.name + "] attempting TCP connect to " + where + " (fmt=" + task.fmt +
                 ")");
        announced = true;
        {
            auto [s, error] = co_await attempt();
            if (s) {
                announced = false;
                sock = std::move(s);
                rbuf.clear();
                skip_lf = false;
                unsolicited = false;
                {
                    WriteLock lk(task.rt_.guard);
                    task.last_error.reset();
                    monitor::on_comm(task.rt_, task, monitor::Comm::connected);
                }
                diag("[" + task.name + "] Connecté à " + where);
                co_return true;
            }
            diag("[" + task.name + "] Connexion échouée à " + where + " (" + error.detail +
                 "); nouvel essai dans 3s");
            {
                WriteLock lk(task.rt_.guard);
                task.last_error = error.cause;
                monitor::on_comm(task.rt_, task, monitor::Comm::connect_failed);
            }
            co_await pause(task.rt_.durations.reconnect_pause_s);
            co_return false;
        }
    }

    // Reads and discards pending input until 50 ms of silence or end of
    // stream, and in any case no longer than the drain limits (time and
    // bytes): a sensor that talks without being asked is polled all the same.
    // A stop request ends it at the next read, a reconnect or a restart at once.
    asio::awaitable<std::optional<std::string>> drain_quick(const std::shared_ptr<tcp::socket>& s) {
        const auto& d = task.rt_.durations;
        const auto start = Clock::now();
        const auto end = start + span(d.drain_limit_s);
        std::size_t total = 0;
        std::string junk;
        for (;;) {
            if (!task.running) co_return std::nullopt;
            const auto now = Clock::now();
            if (now >= end || total >= d.drain_limit_bytes) {
                unsolicited = true;
                diag("[" + task.name + "] sensor sends unsolicited data (" + std::to_string(total) +
                     " bytes in " + fixed3(seconds_between(start, now)) +
                     "s after the format command); drain stopped, polled on its grid anyway");
                co_return std::nullopt;
            }
            junk.clear();
            error_code ec = co_await fill(s, std::min(end, now + span(d.drain_read_s)), junk,
                                          std::min<std::size_t>(1024, d.drain_limit_bytes - total));
            total += junk.size();
            if (ec == asio::error::timed_out) {
                if (Clock::now() < end) co_return std::nullopt;  // 50 ms of silence
                continue;  // the time limit ended the read: say so above
            }
            if (ec == asio::error::eof) co_return std::nullopt;
            if (ec) co_return ec.message();
        }
    }

    // A sensor that talks unasked fills the connection with lines nobody
    // asked for; taking them as replies would give ever older readings. Drop
    // what has already arrived (at most what one drain may read) before a poll.
    void discard_pending(const std::shared_ptr<tcp::socket>& s) {
        rbuf.clear();
        skip_lf = false;
        char buf[4096];
        std::size_t total = 0;
        while (s && total < task.rt_.durations.drain_limit_bytes) {
            error_code ec;
            std::size_t n = s->read_some(asio::buffer(buf), ec);
            if (ec) break;  // would_block: nothing more is waiting
            total += n;
        }
    }

    // The task's row of the format table; nullptr for a keyword outside it
    // (its replies then fail to parse), which is handled as a strict format.
    const SensorFormat* format() const { return sensor_format(task.fmt); }

    // The format-selection command and its unspecified answer. Failures count
    // only where the format requires the selection.
    asio::awaitable<std::optional<std::string>> configure_format() {
        const SensorFormat* f = format();
        const bool optional = f && f->selection == Selection::optional;
        auto s = sock;
        if (error_code ec = co_await send(s, format_command(task.fmt)))
            co_return optional ? std::nullopt : std::optional<std::string>(ec.message());
        co_await pause(task.rt_.durations.configure_wait_s);
        auto failure = co_await drain_quick(s);
        if (optional) co_return std::nullopt;
        co_return failure;
    }

    // One poll and its reply. Nothing on success, on a read time-out and
    // after a failed connection attempt; otherwise the failure for the
    // general failure path.
    asio::awaitable<std::optional<Failure>> tcp_cycle() {
        if (!sock) {
            if (!co_await connect()) co_return std::nullopt;
            if (auto failure = co_await configure_format()) {
                diag("[" + task.name + "] Erreur configuration format (" + *failure +
                     "); reconnexion dans 3s");
                task.close();
                lost();
                co_await pause(task.rt_.durations.reconnect_pause_s);
                co_return Failure{*failure, kLost};
            }
            // Stopped while connecting or configuring: no poll.
            if (!task.running) co_return std::nullopt;
        }
        auto s = sock;
        if (unsolicited) discard_pending(s);
        const double limit = std::max(task.rt_.durations.read_limit_floor_s, 1.2 * task.period);
        const SensorFormat* f = format();
        // Two statements, not a conditional with a co_await in each branch
        // (which g++ 12 miscompiles).
        LineRead r;
        if (f && f->line_end == LineEnd::lf_or_cr)
            r = co_await poll_lf_or_cr(s, limit);
        else
            r = co_await poll_lf(s, limit);
        co_return co_await take_reply(std::move(r));
    }

    // The poll and a reply that ends at its LF or, when none comes in time,
    // at a lone CR. A failed write shows in the read.
    asio::awaitable<LineRead> poll_lf_or_cr(std::shared_ptr<tcp::socket> s, double limit) {
        co_await send(s, kPollCommand);
        LineRead r = co_await read_line(s, '\n', limit);
        if (r.status == ReadStatus::timeout) {
            r = co_await read_line(s, '\r', limit);
            if (r.status == ReadStatus::line) {
                if (!rbuf.empty() && rbuf[0] == '\n')
                    rbuf.erase(0, 1);
                else
                    skip_lf = rbuf.empty();
            }
        }
        // The end of the stream loses what came before it.
        if (r.status == ReadStatus::eof) rbuf.clear();
        co_return r;
    }

    // The poll and a reply that ends at its LF, or the error of the write.
    asio::awaitable<LineRead> poll_lf(std::shared_ptr<tcp::socket> s, double limit) {
        if (error_code ec = co_await send(s, kPollCommand))
            co_return LineRead{ReadStatus::error, {}, ec};
        LineRead r = co_await read_line(s, '\n', limit);
        if (r.status == ReadStatus::eof && !strip_space(rbuf).empty()) {
            // The last reply may end with the stream instead of an LF;
            // nothing at all before the end is a lost connection.
            r = LineRead{ReadStatus::line, std::move(rbuf), asio::error::eof};
            rbuf.clear();
        }
        co_return r;
    }

    // What a poll's read gives: a time-out, a lost connection, a line too
    // long, or a line parsed and accepted as the slot's reading.
    asio::awaitable<std::optional<Failure>> take_reply(LineRead r) {
        switch (r.status) {
            case ReadStatus::timeout: {
                diag("[" + task.name + "] Timeout lecture; on continue...");
                WriteLock lk(task.rt_.guard);
                task.last_error = kReadTimeout;
                monitor::on_comm(task.rt_, task, monitor::Comm::timeout);
                co_return std::nullopt;
            }
            case ReadStatus::eof:
            case ReadStatus::error:
                lost();
                co_return Failure{r.ec.message(), kLost};
            case ReadStatus::too_long:
                bad_reply();
                co_return Failure{kTooLong, kUnreadable};
            case ReadStatus::line:
                break;
        }
        const double t = now_epoch();
        const std::string line(strip_space(utf8_drop_invalid(r.bytes)));
        diag_reading("[" + task.name + "] RX: " + line);
        ParseResult parsed = parse_line(line, task.fmt);
        if (!parsed) {
            // A reply cut by the end of the stream is a lost connection.
            if (r.ec == asio::error::eof) {
                lost();
                co_return Failure{parsed.error, kLost};
            }
            bad_reply();
            co_return Failure{parsed.error, kUnreadable};
        }
        co_await accept(line, t, parsed.reading->x, parsed.reading->y, parsed.reading->temp);
        co_return std::nullopt;
    }

    void bad_reply() {
        WriteLock lk(task.rt_.guard);
        monitor::on_comm(task.rt_, task, monitor::Comm::bad_reply);
    }

    void lost() {
        WriteLock lk(task.rt_.guard);
        monitor::on_comm(task.rt_, task, monitor::Comm::lost);
    }

    asio::awaitable<void> generate() {
        const double t = now_epoch();
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const double u1 = u(rng);
        const double u2 = u(rng);
        const double x = 0.5 * std::sin(t / 30.0) + 0.01 * (u1 - 0.5);
        const double y = 0.5 * std::cos(t / 37.0) + 0.01 * (u2 - 0.5);
        const double temp = 25.0 + 2.0 * std::sin(t / 120.0);
        const std::string raw = "$" + fixed3(x) + "," + fixed3(y) + "," + fixed3(temp) + ",SIM0001";
        co_await accept(raw, t, x, y, temp);
    }

    asio::awaitable<void> accept(const std::string& raw, double t, double x, double y,
                                 double temp) {
        monitor::Outcome mo;
        {
            WriteLock lk(task.rt_.guard);
            task.last_raw = raw;
            task.last_seen_ts = t;
            task.buffer->push(Point{t, x, y, temp});
            monitor::on_reading(task.rt_, task, t, x, y, temp, mo);
        }
        if (task.rt_.tab_logger)
            co_await task.rt_.tab_logger->write_point(t, task.name, x, y, temp);
        if (task.hook_) co_await task.hook_(task.name, x, y, temp);
        Doc data = Doc::object();
        data["sensor"] = task.name;
        data["ts"] = t;
        data["x"] = x;
        data["y"] = y;
        data["temp"] = temp;
        data["raw"] = raw;
        monitor::add_point_members(mo, data);
        sse_publish(task.rt_, "point", data);
        monitor::publish(task.rt_, task.name, mo.changes);
    }

    asio::awaitable<void> general_failure(const Failure& f) {
        diag("[" + task.name + "] Erreur I/O ou parsing (" + f.detail + "); reconnexion dans 3s");
        {
            WriteLock lk(task.rt_.guard);
            task.last_error = f.cause;
        }
        task.close();
        co_await pause(task.rt_.durations.reconnect_pause_s);
    }

    // One cycle with its failure handling; only cancellation leaves it.
    asio::awaitable<void> cycle() {
        std::optional<Failure> failure;
        stopped_cycle = false;
        try {
            // Stop means stop, for generated readings too.
            if (!task.running) {
                stopped_cycle = true;
                if (task.last_error != kStopped) {
                    WriteLock lk(task.rt_.guard);
                    task.last_error = kStopped;
                }
                co_return;
            }
            if (task.last_error == kStopped) {
                WriteLock lk(task.rt_.guard);
                task.last_error.reset();  // started again: the stop is over
            }
            if (task.uses_generator()) {
                co_await generate();
            } else {
                failure = co_await tcp_cycle();
            }
        } catch (const boost::system::system_error& e) {
            if (cancelled()) throw;
            failure = Failure{e.code().message(), e.code().message()};
        } catch (const std::exception& e) {
            if (cancelled()) throw;
            failure = Failure{e.what(), e.what()};
        }
        if (failure) co_await general_failure(*failure);
    }

    asio::awaitable<void> run() {
        auto ex = co_await asio::this_coro::executor;
        // Never run the first cycle inside co_spawn: the spawner may hold rt.guard.
        co_await asio::post(ex, asio::use_awaitable);
        const Clock::time_point base = Clock::now();
        const double period_s = task.period;
        std::uint64_t k = 0;
        Clock::time_point deadline = base;
        asio::steady_timer timer(ex);
        for (;;) {
            if (deadline > Clock::now()) {
                timer.expires_at(deadline);
                co_await timer.async_wait(asio::use_awaitable);
            } else {
                // Give the loop a turn even when the slot is already due.
                co_await asio::post(ex, asio::use_awaitable);
            }
            const Clock::time_point scheduled = deadline;
            task.schedule.slot = k;
            const std::uint64_t k_before = k;
            const std::uint64_t pushed_before = task.buffer->pushed();
            co_await cycle();
            const Clock::time_point end = Clock::now();
            const double late = seconds_between(scheduled, end);
            if (late > 0.05)
                diag("[" + task.name + "] cycle late by +" + fixed3(late) +
                     "s (period=" + decimal_text(period_s) + "s)");
            ++task.schedule.cycles;
            if (task.on_cycle_end) task.on_cycle_end(late);
            // Stay on the grid base + k * period: the next slot is the first
            // one after now (and at least kMinCycleGap after this slot); the
            // slots in between are skipped. Computed, not counted one by one,
            // so a tiny period costs no more than a long one.
            const Clock::time_point target = std::max(end, scheduled + kMinCycleGap);
            const double q = std::floor(seconds_between(base, target) / period_s);
            std::uint64_t next = k + 1;
            if (q >= static_cast<double>(next))
                next = q < 1.8e19 ? static_cast<std::uint64_t>(q) : k + 1;
            deadline = base + span(static_cast<double>(next) * period_s);
            for (int i = 0; deadline <= target && i < 8; ++i)
                deadline = base + span(static_cast<double>(++next) * period_s);
            if (deadline <= target) deadline = target + std::chrono::nanoseconds(1);
            task.schedule.skipped_slots += next - k - 1;
            k = next;
            // Every slot counts: this cycle's own, with its reading or not,
            // and those it passed over.
            {
                monitor::Outcome mo;
                {
                    WriteLock lk(task.rt_.guard);
                    monitor::on_slots(
                        task.rt_, task,
                        std::chrono::duration<double>(scheduled.time_since_epoch()).count(),
                        period_s, k - k_before, task.buffer->pushed() != pushed_before,
                        stopped_cycle, mo);
                }
                monitor::publish(task.rt_, task.name, mo.changes);
            }
        }
    }
};

SensorTask::SensorTask(Runtime& rt, std::string name_, const Doc& address, std::string fmt_,
                       double period_, std::string mode_, TimeZone tz_, OutputHook hook)
    : name(std::move(name_)),
      fmt(std::move(fmt_)),
      period(period_),
      buffer(std::make_shared<RingBuffer>(RingBuffer::capacity_for(period_))),
      mode(std::move(mode_)),
      tz(tz_),
      rt_(rt),
      hook_(std::move(hook)),
      impl_(std::make_unique<Impl>(*this)) {
    SensorAddress a = parse_address(address);
    host = std::move(a.host);
    port = a.port;
}

SensorTask::~SensorTask() = default;

SensorAddress parse_address(const Doc& address) {
    SensorAddress out;
    if (!address.is_string()) return out;
    std::string_view a = address.get_ref<const std::string&>();
    // An IPv6 literal in brackets: its colons are not the port's.
    if (std::string_view s = strip_space(a); !s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return out;
        std::string_view rest = strip_space(s.substr(close + 1));
        if (rest.empty() || rest.front() != ':') return out;
        if (auto p = parse_port(rest.substr(1))) {
            out.host = std::string(strip_space(s.substr(1, close - 1)));
            out.port = *p;
            out.read = true;
        }
        return out;
    }
    auto colon = a.find(':');
    if (colon == std::string_view::npos) return out;
    if (auto p = parse_port(a.substr(colon + 1))) {
        out.host = std::string(strip_space(a.substr(0, colon)));
        out.port = *p;
        out.read = true;
    }
    return out;
}

std::optional<std::string> real_address_problem(const Doc& address) {
    const std::string text = address.is_string() ? address.get<std::string>()
                             : address.is_null() ? std::string()
                                                 : address.dump();
    const SensorAddress a = parse_address(address);
    // "sim:0" names the internal endpoint on purpose; "sim" or "host" do not.
    if (a.internal() && a.read) return std::nullopt;
    if (!a.read) {
        if (strip_space(text).empty()) return std::string("adresse vide (attendu hôte:port)");
        return "adresse sans port : " + text + " (attendu hôte:port)";
    }
    if (a.host.empty()) return "adresse sans hôte : " + text + " (attendu hôte:port)";
    if (a.port < 1 || a.port > 65535)
        return "port hors de 1-65535 : " + text + " (attendu hôte:port)";
    return std::nullopt;
}

bool SensorTask::uses_generator() const { return mode == "sim" || (host == "sim" && port == 0); }

const char* SensorTask::source() const {
    if (not_started) return nullptr;
    if (uses_generator()) return "generator";
    if (sim_profile && (host == "127.0.0.1" || host == "localhost" || host == "::1"))
        return "simulator";
    return "tcp";
}

void SensorTask::close() {
    if (!impl_->sock) return;
    error_code ignored;
    impl_->sock->close(ignored);
    impl_->sock.reset();
    impl_->rbuf.clear();
    impl_->skip_lf = false;
}

asio::awaitable<void> SensorTask::poll_loop() {
    auto self = shared_from_this();
    impl_->cs = co_await asio::this_coro::cancellation_state;
    try {
        if (not_started) {
            asio::steady_timer never(co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
        }
        co_await impl_->run();
    } catch (const std::exception& e) {
        if (!impl_->cancelled()) diag("[" + name + "] poll loop stopped: " + e.what());
    }
    close();
}

asio::awaitable<void> noop_modbus_writer(const std::string&, double, double, double) { co_return; }

}  // namespace k418
