// Work of one request spread over a shared pool: the caller does the items
// itself and the pool's threads help as they come free, so a request starts
// no thread of its own and never waits for a queued task that nobody runs
// (a pool whose threads are all busy, or all waiting here, only means the
// caller does more of it).
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>
#include <memory>

namespace k418 {

namespace asio = boost::asio;

// A pool to help with a request's work, and how many of its threads may.
struct Workers {
    asio::thread_pool* pool = nullptr;
    unsigned threads = 0;
    // Threads at work on one spread: the caller and the helpers.
    unsigned participants() const { return pool ? threads + 1 : 1; }
};

// Runs fn(0) .. fn(n - 1), each once, in any order and at once on the
// caller's thread and up to workers.threads threads of the pool. A helper
// goes back to the end of the pool's queue after each item, so the pool's
// other work waits at most one item. fn must not block on the pool.
class Spread {
  public:
    Spread(const Workers& workers, std::size_t n, std::function<void(std::size_t)> fn);
    // Waits (helping) if wait() was not called; an item's failure is then lost.
    ~Spread();
    Spread(const Spread&) = delete;
    Spread& operator=(const Spread&) = delete;

    // Does the items nobody took yet, then waits for those in progress.
    // Rethrows the first item's exception, once all have ended.
    void wait();

    struct State;

  private:
    std::shared_ptr<State> state_;
    bool waited_ = false;
};

// Spread(workers, n, fn).wait().
void spread(const Workers& workers, std::size_t n, std::function<void(std::size_t)> fn);

}  // namespace k418
