// A mutex for coroutines of one single-threaded loop: a holder may suspend
// while others queue behind it, in arrival order. Not thread-safe: every call
// comes from the loop's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>

namespace k418 {

class LoopMutex {
  public:
    explicit LoopMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    LoopMutex(const LoopMutex&) = delete;
    LoopMutex& operator=(const LoopMutex&) = delete;

    // Releases the mutex when it goes out of scope.
    class Guard {
      public:
        explicit Guard(LoopMutex& m) : m_(&m) {}
        Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

      private:
        LoopMutex* m_;
    };

    // Waits for the mutex. A waiter cancelled before its turn leaves the queue
    // and gets operation_aborted as a system_error; the mutex is not taken.
    boost::asio::awaitable<Guard> lock();
    bool locked() const { return locked_; }
    std::size_t waiting() const { return waiters_.size(); }

  private:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };
    // Hands the mutex straight to the first waiter, so nobody can slip in
    // between the release and the waiter's resumption.
    void unlock();

    boost::asio::any_io_executor ex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace k418
