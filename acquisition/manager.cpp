#include "acquisition/manager.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "acquisition/protocol.hpp"
#include "ground/config.hpp"
#include "recording/tabular_logger.hpp"
#include "text/sensor_name.hpp"

namespace k418 {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

struct Entry {
    std::string name;
    Doc address;
    std::string fmt;
    std::optional<std::string> not_started;  // why the entry is not started
    bool column = true;                      // the name may head CSV columns
};

// What stops an entry of the file from being started, checked as the edit
// routes check what they store, and the format keyword it polls with.
void check_entry(Entry& e, const Doc* format, bool generator, bool real_profile) {
    if (auto why = sensor_name_problem(e.name)) {
        e.not_started = *why;
        e.column = false;  // a name that breaks the rule never heads a column
    } else if (auto bad = real_profile ? real_address_problem(e.address) : std::nullopt) {
        e.not_started = *bad;
    }
    const std::string given = format ? config::scalar_text(*format) : std::string();
    if (auto f = format_keyword(given)) {
        e.fmt = *f;
    } else if (!format && generator) {
        e.fmt = "SIM";  // the generator's readings are SIM replies
    } else {
        e.fmt = given.empty() ? "K418" : given;
        if (!e.not_started)
            e.not_started = (format ? "format inconnu : " + given : std::string("format absent")) +
                            " (attendu " + formats_text() + ")";
    }
}

std::vector<Entry> fallback_entries(const char* fmt) {
    std::vector<Entry> out;
    for (const char* n : {"sensor1", "sensor2", "sensor3"})
        out.push_back({n, Doc("sim:0"), fmt, std::nullopt, true});
    return out;
}

// Waits for this call's turn. The call in progress hands its turn over by
// taking our timer off the list and cancelling it; a timer still listed when
// the wait ends means our own caller was cancelled.
asio::awaitable<void> take_turn(Runtime& rt) {
    if (!rt.restart_in_progress) {
        rt.restart_in_progress = true;
        co_return;
    }
    auto t = std::make_shared<asio::steady_timer>(rt.loop, asio::steady_timer::time_point::max());
    rt.restart_waiters.push_back(t);
    co_await t->async_wait(use_tuple);
    auto it = std::find(rt.restart_waiters.begin(), rt.restart_waiters.end(), t);
    if (it != rt.restart_waiters.end()) {
        rt.restart_waiters.erase(it);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

struct Turn {
    explicit Turn(Runtime& r) : rt(r) {}
    Runtime& rt;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (rt.restart_waiters.empty()) {
            rt.restart_in_progress = false;
            return;
        }
        auto next = rt.restart_waiters.front();
        rt.restart_waiters.erase(rt.restart_waiters.begin());
        next->cancel();
    }
};

// Cancels every running task and waits until each has ended.
asio::awaitable<void> stop_tasks(Runtime& rt) {
    std::vector<RunningTask> old = rt.sensor_tasks;
    for (auto& r : old) {
        if (*r.finished) continue;
        try {
            r.cancel->emit(asio::cancellation_type::terminal);
        } catch (const std::exception& e) {
            // A task that cannot be cancelled is still waited for below.
            diag("[acq] task " + r.task->name + " could not be cancelled: " + e.what());
        }
    }
    for (auto& r : old)
        while (!*r.finished) co_await r.done->async_wait(use_tuple);
}

// The caller's hook, after the outputs (which only enqueue) have the reading.
SensorTask::OutputHook with_outputs(Runtime& rt, SensorTask::OutputHook hook) {
    rt.guard.on_loop();
    auto o = rt.outputs;
    auto db = rt.influx;
    if (!o && !db) return hook;
    return
        [o, db, hook](const std::string& n, double x, double y, double t) -> asio::awaitable<void> {
            if (o) o->reading(n, x, y, t);
            if (db) db->reading(n, x, y, t);
            if (hook) co_await hook(n, x, y, t);
        };
}

RunningTask spawn(Runtime& rt, std::shared_ptr<SensorTask> task) {
    RunningTask r{
        task, std::make_shared<asio::cancellation_signal>(), std::make_shared<bool>(false),
        std::make_shared<asio::steady_timer>(rt.loop, asio::steady_timer::time_point::max())};
    // The handler keeps the signal alive for as long as the slot is attached.
    asio::co_spawn(rt.loop, task->poll_loop(),
                   asio::bind_cancellation_slot(r.cancel->slot(), [r](std::exception_ptr e) {
                       *r.finished = true;
                       r.done->cancel();
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const boost::system::system_error& ex) {
                           // Cancelled before its first step: nothing ran.
                           if (ex.code() == asio::error::operation_aborted) return;
                           diag("[acq] task " + r.task->name + " ended: " + ex.what());
                       } catch (const std::exception& ex) {
                           diag("[acq] task " + r.task->name + " ended: " + ex.what());
                       }
                   }));
    return r;
}

Clock::duration span(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The restart itself, once the caller has its turn.
asio::awaitable<double> run_restart(Runtime& rt, const Doc& profile, std::string serial_mode,
                                    const SensorTask::OutputHook& hook);

}  // namespace

std::string sensor_identity(const Doc& name) { return config::scalar_text(name); }

std::optional<std::string> profile_problem(const Doc& profile) {
    try {
        if (!profile.is_object()) return "the profile is not a mapping";
        config::get_map(profile, "sampling");
        const Doc* serial = config::get_map(profile, "serial");
        const Doc* list = serial ? config::get_list(*serial, "sensors") : nullptr;
        if (!list) return std::nullopt;
        std::size_t i = 0;
        for (const auto& e : *list) {
            ++i;
            const std::string which = "sensor entry " + std::to_string(i);
            if (!e.is_object()) return which + " is not a mapping";
            const Doc* n = config::get_value(e, "name");
            if (!n) return which + " has no 'name'";
            if (n->is_structured()) return which + ": 'name' is not a text";
            if (!e.contains("address"))
                return "sensor '" + sensor_identity(*n) + "' has no 'address'";
        }
    } catch (const config::ShapeError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

asio::awaitable<double> start_acquisition_from(Runtime& rt, const Doc& profile_arg,
                                               const std::string& logging_dir,
                                               std::string serial_mode,
                                               SensorTask::OutputHook hook) {
    (void)logging_dir;  // accepted for the callers; acquisition does not use it
    // The caller's document may change while this call waits for its turn.
    const Doc profile = profile_arg;
    co_await take_turn(rt);
    Turn turn{rt};
    co_return co_await run_restart(rt, profile, std::move(serial_mode), hook);
}

void cancel_acquisition(Runtime& rt) {
    for (auto& r : rt.sensor_tasks) {
        if (*r.finished) continue;
        try {
            r.cancel->emit(asio::cancellation_type::terminal);
        } catch (const std::exception& e) {
            diag(std::string("[acq] a sensor task could not be cancelled at the stop: ") +
                 e.what());
        }
    }
}

asio::awaitable<double> restart_acquisition(Runtime& rt, RestartPlan plan) {
    rt.guard.on_loop();
    const std::uint64_t mine = ++rt.restart_requested;
    rt.restart_latest = std::make_shared<const RestartPlan>(std::move(plan));
    co_await take_turn(rt);
    Turn turn{rt};
    if (rt.restart_applied >= mine) co_return rt.period_s;  // a later plan already ran
    if (rt.last_restart_end) {
        auto until = *rt.last_restart_end + span(durations().restart_gap_s);
        if (until > Clock::now()) {
            asio::steady_timer t(rt.loop, until);
            co_await t.async_wait(asio::use_awaitable);
        }
    }
    // Whatever arrived during the wait is covered by this restart too.
    const std::uint64_t covers = rt.restart_requested;
    const std::shared_ptr<const RestartPlan> latest = rt.restart_latest;
    const double period =
        co_await run_restart(rt, latest->profile, latest->serial_mode, noop_modbus_writer);
    rt.restart_applied = std::max(rt.restart_applied, covers);
    co_return period;
}

namespace {

asio::awaitable<double> run_restart(Runtime& rt, const Doc& profile, std::string serial_mode,
                                    const SensorTask::OutputHook& hook) {
    // 1. Every old task ends before anything else changes.
    co_await stop_tasks(rt);

    // 2 to 12 run without waiting, under the guard: worker threads see either
    // the old set or the new one.
    WriteLock lk(rt.guard);
    rt.sensor_tasks.clear();

    // 3. The entries.
    std::vector<Doc> raw, names;
    if (const Doc* serial = config::get_map(profile, "serial"))
        if (const Doc* list = config::get_list(*serial, "sensors")) {
            raw.assign(list->begin(), list->end());
            names = config::entry_names(*list);
        }
    diag("[acq] profile provided " + std::to_string(raw.size()) +
         " sensors before fallback: " + config::names_text(names));

    // 4. Fallback sensors, in memory only.
    std::vector<Entry> fallback;
    if (raw.empty()) {
        diag("[acq] WARNING: profile has no sensors; will fallback to SIM defaults if in sim mode");
        std::vector<std::string> fnames = {"sensor1", "sensor2", "sensor3"};
        if (rt.mode == "sim") {
            fallback = fallback_entries("SIM");
            serial_mode = "sim";
            std::string pairs = "[";
            for (std::size_t i = 0; i < fallback.size(); ++i) {
                if (i) pairs += ", ";
                pairs += "('" + fallback[i].name + "', 'sim:0')";
            }
            diag("[acq] Fallback: SIM mode with INTERNAL generator -> " + pairs + "]");
            diag("[acq] sensors_cfg after fallback: " + names_list(fnames) +
                 " (serial_mode=" + serial_mode + ")");
        } else {
            // Placeholders here would record generated values as real ones.
            diag("[acq] real profile has no sensors: no sensor started");
        }
    }

    // Later entries with a name already taken are left out: two devices
    // under one name would mix their readings in one buffer and one column.
    std::vector<std::size_t> keep;
    {
        std::vector<std::string> seen, dropped;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const Doc* n = config::get_value(raw[i], "name");
            if (!n) {
                keep.push_back(i);  // fails below, at its place
                continue;
            }
            std::string id = sensor_identity(*n);
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                if (std::find(dropped.begin(), dropped.end(), id) == dropped.end())
                    dropped.push_back(id);
                continue;
            }
            seen.push_back(id);
            keep.push_back(i);
        }
        if (!dropped.empty())
            diag("[acq] WARNING: duplicate sensor names in profile, later entries left out: " +
                 names_list(dropped));
    }

    const std::size_t count = raw.empty() ? fallback.size() : keep.size();

    // 5. The period.
    std::optional<double> usable;
    std::string refused;
    if (const Doc* sampling = config::get_map(profile, "sampling"))
        usable = config::usable_period(config::get_value(*sampling, "period_s"), &refused);
    const double period = usable.value_or(rt.period_s);
    if (!refused.empty())
        diag("[acq] WARNING: " + refused + "; keeping period=" + decimal_text(period) + "s");
    rt.period_s = period;

    // 6. The logger follows the period (a plain assignment: it cannot fail).
    if (rt.tab_logger) rt.tab_logger->min_period_s = period;

    // 7, 8.
    BufferMap buffers;
    rt.sensor_index.clear();

    diag("[acq] starting with serial_mode=" + serial_mode + ", " + std::to_string(count) +
         " sensors, period=" + decimal_text(period) + "s");

    // 10. One task per entry; a later entry with the same name takes the name over.
    std::vector<std::shared_ptr<SensorTask>> no_column;
    for (std::size_t i = 0; i < count; ++i) {
        Entry entry;
        if (raw.empty()) {
            entry = fallback[i];
        } else {
            const Doc& e = raw[keep[i]];
            const Doc* n = config::get_value(e, "name");
            if (!n)
                throw std::runtime_error("sensor entry " + std::to_string(keep[i] + 1) +
                                         " has no 'name'");
            if (!e.contains("address"))
                throw std::runtime_error("sensor '" + config::scalar_text(*n) +
                                         "' has no 'address'");
            entry.name = config::scalar_text(*n);
            entry.address = e["address"];
            const bool generator = serial_mode == "sim" || parse_address(entry.address).internal();
            check_entry(entry, config::get_value(e, "format"), generator, rt.mode != "sim");
        }
        auto task = std::make_shared<SensorTask>(rt, entry.name, entry.address, entry.fmt, period,
                                                 serial_mode, rt.tz, with_outputs(rt, hook));
        task->sim_profile = rt.mode == "sim";
        if (entry.not_started) {
            diag("[acq] WARNING: sensor " + names_list({entry.name}) +
                 " not started: " + *entry.not_started);
            task->not_started = entry.not_started;
            task->last_error = entry.not_started;
            task->running = false;
        }
        if (!entry.column) no_column.push_back(task);
        if (auto o = rt.outputs)
            task->on_cycle_end = [o, n = entry.name](double late) { o->cycle_end(n, late); };
        buffers.set(entry.name, task->buffer);
        rt.sensor_index.set(entry.name, task);
        rt.sensor_addr.set(entry.name, entry.address);
        rt.sensor_tasks.push_back(spawn(rt, task));
    }

    // The logger's columns follow the sensors (another set starts a new file).
    std::vector<std::string> columns;
    for (const auto& [name, task] : rt.sensor_index)
        if (std::find(no_column.begin(), no_column.end(), task) == no_column.end())
            columns.push_back(name);
    if (rt.tab_logger) rt.tab_logger->set_sensors(std::move(columns));

    // 11, 12.
    diag("[acq] started tasks for: " + names_list(rt.sensor_index.sorted_keys()));
    rt.buffers = std::move(buffers);
    rt.last_restart_end = Clock::now();
    lk.unlock();
    co_return period;
}

}  // namespace

}  // namespace k418
