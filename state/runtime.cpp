/*
 * Implements the bounded point history, a reader-writer lock that counts its exclusive releases,
 * two process-wide thread pools and the diagnostic output. The history allocates its blocks as
 * points arrive and overwrites the oldest point once full. Both diagnostic entry points end in
 * write_diag, which puts lines out one at a time.
 */
#include "state/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ground/diag_log.hpp"

namespace k418 {

// At least one slot, since push takes head_ modulo capacity_.
RingBuffer::RingBuffer(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

// Points in one day: a period of 5 s gives 17280.
std::size_t RingBuffer::capacity_for(double period_s) {
    double n = 86400.0 / period_s;
    // Written as a negation so that NaN lands here too, along with negative periods and those
    // longer than a day. Both bounds are tested before the cast, because converting an
    // out-of-range double to an integer is undefined.
    if (!(n >= 1.0)) return 1;
    if (n >= static_cast<double>(kMaxHistoryPoints)) return kMaxHistoryPoints;
    return static_cast<std::size_t>(n);
}

void RingBuffer::push(const Point& p) {
    ++pushed_;
    if (size_ < capacity_) {
        // Until the buffer is full, head_ is 0 and slots fill in order, so a
        // new block is needed exactly when size_ reaches the blocks held.
        if (size_ == blocks_.size() * kBlock)
            blocks_.emplace_back(new Point[std::min(kBlock, capacity_ - size_)]);
        slot(size_) = p;
        ++size_;
    } else {
        // Once full, head_ marks the oldest point. With capacity 3, a fourth push replaces slot 0
        // and head_ becomes 1.
        slot(head_) = p;
        head_ = (head_ + 1) % capacity_;
    }
}

std::vector<Point> RingBuffer::to_vector() const {
    std::vector<Point> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(at(i));
    return out;
}

namespace {
bool readers_first = false;  // benchmarks only
}

// Counts only for guards constructed afterwards, and only in the glibc build, whose constructor
// reads the flag.
void StateGuard::prefer_readers_for_benchmark(bool on) { readers_first = on; }

#if defined(__GLIBC__)
StateGuard::StateGuard() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    // With writers preferred, a waiting writer holds back new readers, so a steady stream of them
    // cannot starve it. The price: a thread must not take the shared lock again while holding it,
    // or it can deadlock behind that writer.
    pthread_rwlockattr_setkind_np(&a, readers_first ? PTHREAD_RWLOCK_PREFER_READER_NP
                                                    : PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &a);
    pthread_rwlockattr_destroy(&a);
}
StateGuard::~StateGuard() { pthread_rwlock_destroy(&rw_); }
void StateGuard::lock() { pthread_rwlock_wrlock(&rw_); }
void StateGuard::unlock() {
    // Counted while the lock is still held, so the next holder already sees the new value. Every
    // exclusive hold counts, whether or not it changed anything.
    writes_.fetch_add(1, std::memory_order_release);
    pthread_rwlock_unlock(&rw_);
}
bool StateGuard::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void StateGuard::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void StateGuard::unlock_shared() { pthread_rwlock_unlock(&rw_); }
#else
StateGuard::StateGuard() = default;
StateGuard::~StateGuard() = default;
void StateGuard::lock() { rw_.lock(); }
void StateGuard::unlock() {
    writes_.fetch_add(1, std::memory_order_release);
    rw_.unlock();
}
bool StateGuard::try_lock() { return rw_.try_lock(); }
void StateGuard::lock_shared() { rw_.lock_shared(); }
void StateGuard::unlock_shared() { rw_.unlock_shared(); }
#endif

Runtime::Runtime(asio::any_io_executor l) : loop(std::move(l)) {}
Runtime::~Runtime() = default;

asio::thread_pool& blocking_pool() {
    // Never destroyed: work may still be handed over while the process ends.
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

// A single thread runs posted jobs one after another, so a slow job delays those behind it. Like
// blocking_pool, it is never destroyed.
asio::thread_pool& ordered_pool() {
    static auto* pool = new asio::thread_pool(1);
    return *pool;
}

namespace {

std::mutex diag_mutex;
std::atomic<bool> trace_readings_on{false};

void write_diag(const std::string& line, bool to_file) {
    // One lock over both outputs keeps their lines in the same order. diag_log_write runs under
    // it, so it must not call back into diag: the mutex is not recursive.
    std::lock_guard lk(diag_mutex);
    if (to_file) diag_log_write(line);
    std::string s = line;
    s.push_back('\n');
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void diag(const std::string& line) { write_diag(line, true); }

// Goes to stdout in either case; the flag decides only about the log file. Relaxed order is
// enough, as no other data depends on the flag.
void diag_reading(const std::string& line) {
    write_diag(line, trace_readings_on.load(std::memory_order_relaxed));
}

void set_trace_readings(bool on) { trace_readings_on.store(on, std::memory_order_relaxed); }

}  // namespace k418
