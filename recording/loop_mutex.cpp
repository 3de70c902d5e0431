#include "recording/loop_mutex.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace k418 {

namespace asio = boost::asio;

asio::awaitable<LoopMutex::Guard> LoopMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(*this);
    }
    auto w = std::make_shared<Waiter>(ex_);
    w->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(w);
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A grant and a cancellation may both have happened: the grant wins, so
    // the mutex is never left held by nobody.
    if (w->granted) co_return Guard(*this);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    throw boost::system::system_error(asio::error::operation_aborted);
}

void LoopMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
}

}  // namespace k418
