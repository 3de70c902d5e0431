/*
 * Moves rows from callers to disk through one background thread. push() queues a row under the
 * mutex; run() copies rows from the front into a batch, appends it with the mutex released, and
 * removes those rows only after a successful append. A busy or failed append thus leaves them at
 * the front for another try after a growing pause. Counters and the hold-up state share that mutex
 * and reach the callback through publish(). stop() joins the thread before it collects what is
 * left.
 */
#include "recording/row_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ground/timeutil.hpp"
#include "recording/locked_append.hpp"
#include "state/runtime.hpp"

namespace k418 {

namespace {

using steady = std::chrono::steady_clock;

// One write holds at most this much: after a long hold-up the waiting rows
// go out in a few large appends, each of whole rows.
constexpr std::size_t kBatchBytes = 1 << 20;

steady::duration seconds(double s) {
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
}

std::string one_decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

RowWriter::RowWriter(Options opts, std::function<void(const RecordingState&)> on_change)
    : opts_(std::move(opts)), on_change_(std::move(on_change)) {
    if (!opts_.wall) opts_.wall = now_epoch;
    state_.queue_capacity = opts_.capacity_rows;
    // Started last: run() uses the options and the state, which the lines above set without the
    // mutex.
    thread_ = std::thread([this] { run(); });
}

RowWriter::~RowWriter() { stop(); }

RowWriter::Unwritten RowWriter::stop() {
    {
        std::lock_guard lk(m_);
        stop_ = true;
    }
    // The flag was set under the mutex, so run() either sees it before waiting or is already
    // waiting and gets this wake-up.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(m_);
    Unwritten out;
    for (Item& it : queue_) {
        if (out.file.empty()) out.file = it.target->path;
        out.rows.push_back(std::move(it.row));
    }
    queue_.clear();
    queued_bytes_ = 0;
    out.reason = state_.reason;
    return out;
}

void RowWriter::set_capacity_rows(std::size_t rows) {
    std::unique_lock lk(m_);
    // Lowering the limit discards nothing: with 50 rows queued and a new limit of 10, pushes are
    // refused until fewer than 10 remain.
    opts_.capacity_rows = std::max<std::size_t>(1, rows);
    state_.queue_capacity = opts_.capacity_rows;
    publish(lk);
}

RecordingState RowWriter::state() const {
    std::lock_guard lk(m_);
    return state_;
}

void RowWriter::push(std::shared_ptr<const RowTarget> target, std::string row) {
    std::unique_lock lk(m_);
    if (stop_) {
        ++state_.rows_dropped;
        return;
    }
    // Rows of an append under way still count against both limits, since they leave the queue only
    // once written.
    if (queue_.size() >= opts_.capacity_rows || queued_bytes_ + row.size() > opts_.capacity_bytes) {
        ++state_.rows_dropped;
        if (dropped_in_episode_++ == 0)
            diag("[tablog] recording queue full (" + std::to_string(opts_.capacity_rows) +
                 " rows): new rows are lost until the file can be written");
        publish(lk);
        return;
    }
    queued_bytes_ += row.size();
    queue_.push_back({std::move(target), std::move(row)});
    state_.rows_queued = queue_.size();
    lk.unlock();
    cv_.notify_one();
}

// Enters and returns with the mutex held, but drops it around the callback, so the callback may
// call state(). Callers must not rely on anything they read from the queue before the call.
void RowWriter::publish(std::unique_lock<std::mutex>& lk) {
    ++state_.seq;
    RecordingState copy = state_;
    lk.unlock();
    if (on_change_) on_change_(copy);
    lk.lock();
}

void RowWriter::run() {
    AppendFile file;
    std::string batch;  // kept from write to write
    double backoff = opts_.retry_first_s;
    steady::time_point retry_at = steady::time_point::min();
    std::unique_lock lk(m_);
    while (!stop_) {
        if (queue_.empty()) {
            cv_.wait(lk);
            continue;
        }
        // A push also wakes this wait; checking the clock again keeps new rows from cutting the
        // pause short.
        if (steady::now() < retry_at) {
            cv_.wait_until(lk, retry_at);
            continue;
        }
        // Consecutive rows of one file go out as one append.
        std::shared_ptr<const RowTarget> target = queue_.front().target;
        batch.clear();
        std::size_t n = 0;
        for (const Item& it : queue_) {
            // Targets are compared by pointer, not by path. The n > 0 test lets a single row
            // larger than the batch limit go out alone instead of blocking the queue.
            if (it.target != target || (n > 0 && batch.size() + it.row.size() > kBatchBytes) ||
                (opts_.batch_rows > 0 && n == opts_.batch_rows))
                break;
            batch += it.row;
            ++n;
        }
        // While unlocked, push() can only add at the back, so the first n items are still the
        // batch when the lock returns.
        lk.unlock();
        AppendResult r;
        try {
            r = file.append(target->path, target->header, batch, target->columns_since);
        } catch (const std::exception& e) {
            // An exception leaving the thread would end the process; as a failed result it takes
            // the ordinary retry path.
            r = {AppendResult::failed, e.what(), {}};
        }
        if (!r.renamed.empty())
            diag("[tablog] columns changed: '" + target->path.string() + "' kept as '" +
                 r.renamed.string() + "', a new file begins with the new header");
        lk.lock();

        if (r.kind == AppendResult::written) {
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            queued_bytes_ -= batch.size();
            state_.rows_written += n;
            if (state_.held_up)
                diag("[tablog] recording resumed after " +
                     one_decimal(opts_.wall() - state_.held_up_since.value_or(opts_.wall())) +
                     " s; the " + std::to_string(queue_.size() + n) +
                     " waiting rows are written in order");
            if (dropped_in_episode_ > 0)
                diag("[tablog] " + std::to_string(dropped_in_episode_) +
                     " rows lost while recording was held up (queue full at " +
                     std::to_string(opts_.capacity_rows) + " rows)");
            dropped_in_episode_ = 0;
            state_.held_up = false;
            state_.held_up_since.reset();
            state_.reason.clear();
            last_reported_.clear();
            backoff = opts_.retry_first_s;
            retry_at = steady::time_point::min();
        } else {
            // Only the first failure sets the start time, so the reported duration spans all the
            // retries.
            if (!state_.held_up) {
                state_.held_up = true;
                state_.held_up_since = opts_.wall();
            }
            state_.reason = r.error;
            // Once per episode and reason, not once per retry.
            if (r.error != last_reported_) {
                if (r.kind == AppendResult::failed)
                    diag("[tablog] write error: " + r.error);
                else
                    diag("[tablog] recording held up: " + r.error + "; rows wait in memory");
                last_reported_ = r.error;
            }
            // The pause is used before it doubles: with the defaults 0.05, 0.1, 0.2, 0.4, 0.8,
            // then 1.0 s.
            retry_at = steady::now() + seconds(backoff);
            backoff = std::min(backoff * 2, opts_.retry_max_s);
        }
        state_.rows_queued = queue_.size();
        state_.file = target->path.string();
        publish(lk);
    }
}

}  // namespace k418
