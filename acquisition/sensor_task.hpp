// One sensor's acquisition: a fixed-rate poll loop over TCP, or the internal
// generator, feeding the ring buffer, the logger, the output hook and the bus.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitor/registry.hpp"
#include "state/runtime.hpp"

namespace k418 {

// An entry's address as the task reads it: "host:port" with a decimal port
// ("[::1]:4001" for an IPv6 literal), else the internal endpoint "sim", 0.
struct SensorAddress {
    std::string host = "sim";
    int port = 0;
    bool read = false;  // a host and a port were read ("sim:0" included)
    bool internal() const { return host == "sim" && port == 0; }
};
SensorAddress parse_address(const Doc& address);

// The real profile's rule: only a TCP address "host:port" (or the explicit
// internal endpoint "sim:0") is started there; an address without a usable
// port would otherwise fall back to generated values recorded as real ones.
// The refusal text, or nothing.
std::optional<std::string> real_address_problem(const Doc& address);

class SensorTask : public std::enable_shared_from_this<SensorTask> {
  public:
    // Asynchronous hook (name, x, y, temperature), waited for after each reading.
    using OutputHook =
        std::function<asio::awaitable<void>(const std::string&, double, double, double)>;

    SensorTask(Runtime& rt, std::string name, const Doc& address, std::string fmt, double period,
               std::string mode, TimeZone tz, OutputHook hook);
    ~SensorTask();

    // Runs cycles until cancelled (through the cancellation slot of the
    // co_spawn that started it); then closes the connection and returns
    // normally. The first cycle runs once the spawner has yielded to the loop,
    // never inside co_spawn itself. Needs the task to be owned by a shared_ptr.
    asio::awaitable<void> poll_loop();
    // Drops the connection at once; the next TCP cycle connects again.
    void close();
    bool uses_generator() const;
    // Where the readings come from: "generator", "simulator" (a local TCP
    // address of the sim profile), "tcp", or nullptr for an entry not started.
    const char* source() const;
    // The task as the monitor registry sees it.
    operator monitor::Source() const { return {name, weak_from_this()}; }

    // Fields. Written on the loop under rt.guard; read by worker threads under
    // a shared lock of rt.guard.
    const std::string name;
    std::string host = "sim";
    int port = 0;
    const std::string fmt;
    const double period;
    const std::shared_ptr<RingBuffer> buffer;
    const std::string mode;
    const TimeZone tz;
    bool running = true;
    std::string last_raw;
    std::optional<std::string> last_error;
    std::optional<double> last_seen_ts;
    // Set by the manager before the task is spawned. An entry that cannot be
    // started (its reason, also its last_error) keeps its column and its card,
    // and its poll_loop only waits to be cancelled.
    std::optional<std::string> not_started;
    bool sim_profile = false;  // started for the "sim" profile

    // What the schedule measured; loop only, for tests and measurements.
    struct Schedule {
        std::uint64_t slot = 0;           // k of the cycle in progress (or the last one)
        std::uint64_t cycles = 0;         // cycles ended
        std::uint64_t skipped_slots = 0;  // grid slots passed over after a long cycle
    } schedule;
    // Optional observer of each cycle's lateness (end of cycle minus its slot).
    std::function<void(double late_s)> on_cycle_end;

  private:
    struct Impl;
    Runtime& rt_;
    OutputHook hook_;
    std::unique_ptr<Impl> impl_;
};

// The only output hook in the system: does nothing.
asio::awaitable<void> noop_modbus_writer(const std::string& name, double x, double y, double temp);

}  // namespace k418
