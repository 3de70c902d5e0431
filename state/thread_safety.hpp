// Clang's thread-safety annotations (checked with -Wthread-safety in the
// clang build, K418_THREAD_SAFETY_ANALYSIS; nothing under other compilers),
// and the lock of the runtime state built on them.
#pragma once

#if defined(__clang__)
#define K418_TSA(x) __attribute__((x))
#else
#define K418_TSA(x)
#endif

#define CAPABILITY(x) K418_TSA(capability(x))
#define SCOPED_CAPABILITY K418_TSA(scoped_lockable)
#define GUARDED_BY(x) K418_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) K418_TSA(pt_guarded_by(x))
#define REQUIRES(...) K418_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) K418_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) K418_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) K418_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) K418_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) K418_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) K418_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) K418_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_SHARED_CAPABILITY(x) K418_TSA(assert_shared_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS K418_TSA(no_thread_safety_analysis)
// On a function of the loop thread, the state's one writer, that reads the
// guarded fields without the lock and also writes them under WriteLock: the
// analysis has no way to say "the writer reads freely", so it skips such a
// function (loop functions that only read call guard.on_loop() instead).
#define LOOP_ONLY NO_THREAD_SAFETY_ANALYSIS

#include <atomic>
#include <cstdint>

#if defined(__GLIBC__)
#include <pthread.h>
#else
#include <shared_mutex>
#endif

namespace k418 {

// The runtime state's lock: the loop writes under it exclusively, worker
// threads read under it shared. Writer first: once the loop waits, readers
// that come later wait behind it, so a stream of /status requests never
// holds a poll back for longer than the readers already inside take.
// (glibc's default, and so std::shared_mutex's, lets every new reader in
// ahead of a waiting writer. Windows' SRW lock does not.) Not recursive: a
// thread that holds it shared must not take it shared again.
class CAPABILITY("mutex") StateGuard {
  public:
    StateGuard();
    ~StateGuard();
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    bool try_lock() TRY_ACQUIRE(true);
    void lock_shared() ACQUIRE_SHARED();
    void unlock_shared() RELEASE_SHARED();

    // Code on the loop thread reads the state without the lock (it is the
    // one writer); this tells the analysis so, where such code reads fields
    // that worker threads read under the lock.
    void on_loop() const ASSERT_SHARED_CAPABILITY(this) {}

    // Changes each time this guard is released from writing: a copy of the
    // state taken under the lock is still that state's while this is
    // unchanged.
    std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

    // For benchmarks: guards constructed afterwards let new readers overtake
    // a waiting writer (the former behaviour), to compare the two.
    static void prefer_readers_for_benchmark(bool on);

  private:
    std::atomic<std::uint64_t> writes_{0};
#if defined(__GLIBC__)
    pthread_rwlock_t rw_;
#else
    std::shared_mutex rw_;
#endif
};

// Holds the guard exclusively for its scope (the loop, writing).
class SCOPED_CAPABILITY WriteLock {
  public:
    explicit WriteLock(StateGuard& g) ACQUIRE(g) : g_(g) { g_.lock(); }
    ~WriteLock() RELEASE() {
        if (held_) g_.unlock();
    }
    void unlock() RELEASE() {
        g_.unlock();
        held_ = false;
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

  private:
    StateGuard& g_;
    bool held_ = true;
};

// Holds the guard shared for its scope (a worker, reading).
class SCOPED_CAPABILITY ReadLock {
  public:
    explicit ReadLock(const StateGuard& g) ACQUIRE_SHARED(g) : g_(const_cast<StateGuard&>(g)) {
        g_.lock_shared();
    }
    ~ReadLock() RELEASE() {
        if (held_) g_.unlock_shared();
    }
    void unlock() RELEASE() {
        g_.unlock_shared();
        held_ = false;
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

  private:
    StateGuard& g_;
    bool held_ = true;
};

}  // namespace k418
