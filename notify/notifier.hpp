// Alarm changes to people: each change that the `notify` section asks for
// becomes one outbox record per channel (e-mail, each webhook), appended and
// synced by the sender's thread, then sent from there with libcurl (SMTP,
// HTTP POST), in order per channel, retried with back-off until give_up_h,
// then marked failed. The loop only composes the texts and hands them over
// under a short mutex; it never waits for the disk or the network.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ground/notify_config.hpp"
#include "notify/message.hpp"
#include "notify/outbox.hpp"
#include "state/runtime.hpp"

namespace k418::notify {

struct Status {
    bool enabled = false;
    std::size_t queued = 0, failed = 0;
    std::string last_error;
    std::optional<double> last_sent_ts;
    std::size_t outbox_records = 0, outbox_max = 0;
    std::optional<double> failing_since;  // oldest unresolved failure of a channel
};

struct ChannelResult {
    std::string channel;
    bool ok = false;
    std::string error;
};

class Notifier : public AlarmSink {
  public:
    Notifier(Runtime& rt, config::NotifySettings s, std::filesystem::path outbox_file);
    ~Notifier() override;
    void start();
    void stop();

    // On the loop, or under rt.guard (an acknowledgement on a worker).
    void alarm(const std::string& sensor, const Doc& event) override;
    // Any thread: one record per channel, with these texts.
    void enqueue(const Change& c);
    // On the loop, every few seconds (now: epoch seconds, given by the tests):
    // a reminder for each raised level unacknowledged for
    // remind_unacknowledged_min since it was last told, and the recording's
    // hold-ups that last past kHeldUpBound_s, then its resumption.
    void tick(double now);
    static constexpr double kHeldUpBound_s = 30;

    // Any thread.
    Status status() const;
    std::vector<Record> recent(std::size_t n) const;  // newest first
    std::vector<std::string> channels() const;
    // Sends a test message to every channel, outside the outbox; done gets
    // each channel's result, on the sender's thread.
    void send_test(std::function<void(std::vector<ChannelResult>)> done);
    const config::NotifySettings& settings() const { return s_; }
    // Takes over the levels told and the reminders due of the sender it replaces.
    void adopt(Notifier& old);
    // The loop's timer of the next tick (loop only), cancelled at the stop.
    std::weak_ptr<asio::steady_timer> next_tick;

  private:
    struct Pending {
        Record rec;
    };
    struct Impl;
    void run();
    Change compose(const std::string& sensor, const Doc& event, std::string kind);
    Runtime& rt_;
    const config::NotifySettings s_;
    std::string page_url_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    // Levels last told per sensor and quantity: an event at the same level
    // that is acknowledged is the acknowledgement.
    std::mutex levels_m_;
    std::map<std::pair<std::string, std::string>, std::string> levels_;
    // Raised levels not acknowledged yet (under levels_m_): their event and
    // when they were last told.
    struct Raised {
        Doc event;
        std::string kind;
        double told = 0;
    };
    std::map<std::pair<std::string, std::string>, Raised> raised_;
    // The recording hold-up told (loop only): its start, while told.
    std::optional<double> held_up_told_;
};

// Reads the `notify` section and starts the sender (rt.notifier), replacing
// an earlier one; a refused section leaves none and its text for /status.
// On the loop, at initialisation.
void configure(Runtime& rt, const Doc& doc, const std::string& logging_dir);
// The same after an edit of the section, on the loop: the sender in force
// stops off the loop, its records in the file, before the new one starts.
asio::awaitable<void> reconfigure(Runtime& rt, const Doc& doc, const std::string& logging_dir);
// The back end's stop, on the loop: no more reminders; the sender in force is
// stopped off the loop, what it was handed in the outbox file.
asio::awaitable<void> stop(Runtime& rt);

// The `notify` member of /status: {enabled, queued, failed, last_error,
// last_sent_ts, outbox_records, outbox_max, failing_since}.
Doc status_json(Runtime& rt);
Notifier* notifier_of(Runtime& rt);
std::string config_error();  // of the last configure, or empty

}  // namespace k418::notify
