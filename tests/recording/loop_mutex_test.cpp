/*
 * Three coroutines contend for one LoopMutex on a single loop, each adding its letter to a shared
 * string after taking the mutex and again before giving it up, so the string shows both turn order
 * and overlap.
 */
#include "recording/loop_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace k418 {
namespace {

namespace asio = boost::asio;

// Takes the mutex, notes its turn, and holds it across a suspension.
asio::awaitable<void> take(LoopMutex& m, std::string& order, char who) {
    // A cancelled wait throws here, before any letter is added; otherwise the guard lives until
    // the coroutine ends.
    auto guard = co_await m.lock();
    order += who;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    order += who;
}

TEST(LoopMutex, WaitersGetItInArrivalOrderAndCancelledOnesLeave) {
    asio::io_context io;
    LoopMutex m(io.get_executor());
    std::string order;
    asio::cancellation_signal cancel_b;
    std::exception_ptr b_error;
    asio::co_spawn(io, take(m, order, 'a'), asio::detached);
    asio::co_spawn(
        io, take(m, order, 'b'),
        asio::bind_cancellation_slot(cancel_b.slot(), [&](std::exception_ptr e) { b_error = e; }));
    asio::co_spawn(io, take(m, order, 'c'), asio::detached);
    // Once all three have started, b gives up while a still holds the mutex.
    asio::post(io, [&] {
        EXPECT_EQ(m.waiting(), 2u);
        // Coroutines started by co_spawn react only to terminal cancellation by default.
        cancel_b.emit(asio::cancellation_type::terminal);
    });
    io.run();
    // b leaves no letter and c still gets its turn; if a and c overlapped, their letters would
    // interleave, as in "acac".
    EXPECT_EQ(order, "aacc");
    ASSERT_TRUE(b_error);
    EXPECT_THROW(std::rethrow_exception(b_error), boost::system::system_error);
    EXPECT_FALSE(m.locked());
    EXPECT_EQ(m.waiting(), 0u);
}

}  // namespace
}  // namespace k418
