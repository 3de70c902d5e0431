// A durable outbox: records appended to one file, each synced before it
// counts, their state changes appended after them, read back at start so
// that what was not delivered is sent again. Not tied to the notifications:
// a channel is a name and a payload opaque text, so the MQTT publisher's
// queue can keep its messages here too. One thread uses it at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

namespace k418::notify {

enum class State { queued, sent, failed };
const char* state_name(State s);

struct Record {
    std::string id;       // unique; an e-mail's Message-ID and a webhook's Idempotency-Key
    std::string channel;  // "email", "webhook:0", ...
    std::string title;    // a short text for the lists (the subject)
    std::string payload;  // what the channel sends
    double created_ts = 0;
    State state = State::queued;
    int attempts = 0;
    std::string last_error;
    double last_try_ts = 0;  // 0: never tried
    double done_ts = 0;      // when sent or failed
};

class Outbox {
  public:
    // max_records: the file's bound. Sent and failed records beyond it are
    // pruned, oldest first; queued ones never are, unless the outbox holds
    // nothing else, when the oldest queued one is marked failed.
    Outbox(std::filesystem::path file, std::size_t max_records);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Reads the file back (a torn last line, from a kill, is ignored) and
    // opens it for appending. Error text, or nothing.
    std::optional<std::string> open();
    // Appends and syncs; the record is queued once this returns nothing.
    std::optional<std::string> add(Record r);
    // Writes the new state of records()[i] (attempts, error, state), synced.
    std::optional<std::string> update(std::size_t i);

    std::deque<Record>& records() { return recs_; }
    const std::deque<Record>& records() const { return recs_; }
    const std::filesystem::path& file() const { return file_; }
    // Rewrites the file with the records as they stand (a consumer whose
    // payloads are large drops its done records first, so that the file
    // does not keep them until the line count calls for it).
    std::optional<std::string> compact();
    std::size_t max_records() const { return max_; }

  private:
    std::optional<std::string> write_line(const std::string& line);
    void prune();
    std::filesystem::path file_;
    std::size_t max_;
    std::deque<Record> recs_;
    std::size_t lines_ = 0;  // lines in the file, to know when to rewrite it
    void* fp_ = nullptr;     // FILE*
};

}  // namespace k418::notify
