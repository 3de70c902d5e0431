// The logger's file work on a thread of its own: rows wait in order in a
// bounded queue and are appended whole, in order, as soon as the file can be
// written. While it cannot (a lock held by another program, a sharing
// violation, a full disk, no free descriptor), rows keep waiting and the
// writer retries with a back-off; only rows that overflow the queue are lost.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace k418 {

// What the page and /status show about recording.
struct RecordingState {
    bool held_up = false;                 // rows are waiting for the file
    std::optional<double> held_up_since;  // epoch seconds, while held up
    std::string reason;                   // why, while held up
    std::uint64_t rows_queued = 0;
    std::uint64_t rows_written = 0;
    std::uint64_t rows_dropped = 0;    // lost to a full queue
    std::uint64_t queue_capacity = 0;  // rows
    std::string file;                  // the file being written (the newest row's)
    std::uint64_t seq = 0;             // orders copies taken on different threads
};

// The file and header a row goes to, shared by the rows of one stretch.
struct RowTarget {
    std::filesystem::path path;
    std::string header;    // CR LF included
    double columns_since;  // epoch seconds the columns were set: names a renamed file
};

class RowWriter {
  public:
    struct Options {
        std::size_t capacity_rows = 2400;
        std::size_t capacity_bytes = 64u << 20;
        double retry_first_s = 0.05;   // first retry after a held-up attempt, doubling...
        double retry_max_s = 1.0;      // ...up to this
        std::size_t batch_rows = 0;    // rows per append at most; 0: up to 1 MiB
        std::function<double()> wall;  // epoch seconds, for held_up_since
    };
    // on_change runs on the writer thread (or the caller's, for push) after
    // every change of the state; it must not block.
    RowWriter(Options opts, std::function<void(const RecordingState&)> on_change);
    // Stops the thread; rows still waiting are lost (the process is ending).
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Queues one whole row (CR LF included). A row that finds the queue full
    // is lost and counted.
    void push(std::shared_ptr<const RowTarget> target, std::string row);
    void set_capacity_rows(std::size_t rows);
    RecordingState state() const;

    // What stop() hands back: the rows that were never written, in order.
    struct Unwritten {
        std::deque<std::string> rows;
        std::string reason;  // why the last attempt failed, if it did
        std::filesystem::path file;
    };
    // Ends the thread once its current append (if any) is done; no row is
    // written after this returns. Later pushes are counted as dropped.
    Unwritten stop();

  private:
    struct Item {
        std::shared_ptr<const RowTarget> target;
        std::string row;
    };
    void run();
    void publish(std::unique_lock<std::mutex>& lk);

    Options opts_;
    std::function<void(const RecordingState&)> on_change_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::size_t queued_bytes_ = 0;
    RecordingState state_;
    std::uint64_t dropped_in_episode_ = 0;
    std::string last_reported_;  // the reason printed last in this episode
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace k418
