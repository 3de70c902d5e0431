// Readings and alarm changes to InfluxDB. The loop turns each into one line
// of the line protocol and hands it over under a short mutex; the writer's
// thread gathers the lines into batches (batch_size points, or what came
// within interval_s), appends each batch to its outbox file in the logging
// folder and syncs it, then POSTs the batches in order with libcurl, one at a
// time, backing off after a failure. What was not accepted stays queued in
// the outbox for the next start; resending a batch is harmless, since a
// point of the same series and time replaces the one stored.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "influx/settings.hpp"
#include "state/runtime.hpp"

namespace k418::influx {

struct Status {
    bool enabled = false;
    std::string target;         // shown_target
    std::size_t queued = 0;     // points not yet accepted (memory and outbox)
    std::uint64_t sent = 0;     // points accepted since the start
    std::uint64_t dropped = 0;  // points given up: outbox full, refused by the server
    std::size_t batches_queued = 0;
    std::string last_error;
    std::optional<double> last_sent_ts;
    std::optional<double> failing_since;
};

class Writer : public ReadingOutputs {
  public:
    Writer(Runtime& rt, Settings s, std::filesystem::path outbox_file);
    ~Writer() override;
    void start();
    // Puts what is still in memory into the outbox and ends the thread; a
    // write in flight is abandoned (its batch stays queued).
    void stop();

    // On the loop.
    void reading(const std::string& sensor, double x, double y, double temp) override;
    void cycle_end(const std::string&, double) override {}
    // On the loop, or under rt.guard (an acknowledgement on a worker).
    void alarm(const std::string& sensor, const Doc& event) override;
    // Any thread: one line of the protocol.
    void enqueue(std::string line);

    Status status() const;  // any thread
    const Settings& settings() const { return s_; }

  private:
    struct Impl;
    void run();
    Runtime& rt_;
    const Settings s_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

// Reads the `influx` section and starts the writer (rt.influx), replacing an
// earlier one; a refused section leaves none and its text for /status. On
// the loop, at initialisation.
void configure(Runtime& rt, const Doc& doc, const std::string& logging_dir);
// Puts the lines still in memory into the outbox (the program's stop). Off the loop.
void stop(Runtime& rt);
Writer* writer_of(Runtime& rt);

// The `influx` member of /status: {enabled, target, queued, sent, dropped,
// batches_queued, last_error, last_sent_ts, failing_since}.
Doc status_json(Runtime& rt);

}  // namespace k418::influx
