/*
 * An atomic counter deals item indices to the caller and to helper jobs posted on the pool, and a
 * count under a mutex tells the caller when the last item has ended. The constructor posts the
 * helpers; wait() works beside them, then sleeps until that count reaches n. Caller and helpers
 * hold the state by shared_ptr, so a helper job may still run after the Spread is gone.
 */
#include "state/spread.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace k418 {

struct Spread::State {
    std::size_t n = 0;
    std::function<void(std::size_t)> fn;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::size_t done = 0;  // under m
    std::exception_ptr failure;

    // Takes and runs one item; false when none was left. After the last
    // item is taken fn is never called again, so helpers that come late
    // touch nothing of the caller's.
    bool run_one() {
        const std::size_t i = next.fetch_add(1);
        if (i >= n) return false;
        std::exception_ptr e;
        try {
            fn(i);
        } catch (...) {
            e = std::current_exception();
        }
        std::lock_guard lk(m);
        // An item that threw still counts as done below, or wait() would sleep forever.
        if (e && !failure) failure = e;
        if (++done == n) cv.notify_all();
        return true;
    }
};

namespace {

void help(std::shared_ptr<Spread::State> s, asio::thread_pool* pool) {
    if (!s->run_one() || s->next.load() >= s->n) return;
    asio::post(*pool, [s = std::move(s), pool]() mutable { help(std::move(s), pool); });
}

}  // namespace

Spread::Spread(const Workers& workers, std::size_t n, std::function<void(std::size_t)> fn)
    : state_(std::make_shared<State>()) {
    state_->n = n;
    state_->fn = std::move(fn);
    if (!workers.pool || n < 2) return;
    // The caller takes items too: 3 items on 8 threads need 2 helpers.
    const std::size_t helpers = std::min<std::size_t>(workers.threads, n - 1);
    for (std::size_t i = 0; i < helpers; ++i)
        asio::post(*workers.pool, [s = state_, pool = workers.pool] { help(s, pool); });
}

Spread::~Spread() {
    if (waited_) return;
    try {
        wait();
    } catch (...) {
    }
}

void Spread::wait() {
    // Set first, so that the destructor does not wait again when a failure is rethrown below.
    waited_ = true;
    while (state_->run_one()) {
    }
    std::unique_lock lk(state_->m);
    state_->cv.wait(lk, [&] { return state_->done == state_->n; });
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

void spread(const Workers& workers, std::size_t n, std::function<void(std::size_t)> fn) {
    Spread(workers, n, std::move(fn)).wait();
}

}  // namespace k418
