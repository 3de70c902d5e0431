/*
 * Plays the sensor's side of a line-based TCP exchange as coroutines on the caller's io_context.
 * An accept loop starts a reading session for a new connection, plus unasked senders when those
 * are switched on; the session records command lines and asks the script how to answer a poll.
 * Replies go out from coroutines of their own, so a delayed one does not hold up reading. The
 * coroutines share one State and keep it alive through their own pointers. Its counters and flags
 * have no lock, so the loop and the accessors belong on one thread.
 */
#include "fake_sensor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace k418::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as tuple elements instead of exceptions, so a dropped connection ends a
// coroutine quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct FakeSensor::State {
    State(asio::io_context& ctx, unsigned short p)
        : io(ctx),
          acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), p)),
          port(acceptor.local_endpoint().port()) {}
    asio::io_context& io;
    // Declared before port, whose initializer asks it for the bound port; with port 0 the system
    // picks the number here.
    tcp::acceptor acceptor;
    unsigned short port;
    Script script;
    std::vector<std::shared_ptr<tcp::socket>> socks;
    std::vector<std::string> commands;
    int connections = 0;
    int peer_closed = 0;
    int polls = 0;
    bool reset_on_format = false;
    bool shut = false;
    std::string chatter_line;
    double chatter_every_s = 0;
    bool flood = false;
    std::size_t unasked_bytes = 0;
};

namespace {

// Zero linger makes close() abort the connection with a reset instead of an orderly end of stream.
void reset(tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

// Both parameters are taken by value: the coroutine frame then owns the bytes during the delay and
// the write.
asio::awaitable<void> send_reply(std::shared_ptr<tcp::socket> s, Reply r) {
    if (r.delay_s > 0) {
        asio::steady_timer t(s->get_executor(),
                             std::chrono::duration_cast<asio::steady_timer::duration>(
                                 std::chrono::duration<double>(r.delay_s)));
        co_await t.async_wait(use_tuple);
    }
    // The connection may have been closed during the delay.
    if (!s->is_open()) co_return;
    co_await asio::async_write(*s, asio::buffer(r.bytes), use_tuple);
    if (r.close_after) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
    }
}

asio::awaitable<void> session(std::shared_ptr<FakeSensor::State> st,
                              std::shared_ptr<tcp::socket> s) {
    std::string pending;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), use_tuple);
        if (ec) {
            // A read aborted by closing the socket on this side ends with another error and is not
            // counted.
            if (ec == asio::error::eof || ec == asio::error::connection_reset) ++st->peer_closed;
            co_return;
        }
        pending.append(buf, n);
        std::size_t pos;
        // One read may bring several commands or part of one; what follows the last newline stays
        // in pending for the next read.
        while ((pos = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            pending.erase(0, pos + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            st->commands.push_back(line);
            if (line.rfind("*9900SO-", 0) == 0 && st->reset_on_format) {
                reset(*s);
                co_return;
            }
            if (line != "*9900XY") continue;
            // Incremented before the call, so the script sees 1 for the first poll, and the count
            // runs on across connections.
            auto reply = st->script(++st->polls);
            if (reply) asio::co_spawn(st->io, send_reply(s, *reply), asio::detached);
        }
    }
}

asio::awaitable<void> chatter(std::shared_ptr<FakeSensor::State> st, std::shared_ptr<tcp::socket> s,
                              std::string line, double every_s) {
    asio::steady_timer t(st->io);
    while (s->is_open()) {
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(line), use_tuple);
        if (ec) co_return;
        st->unasked_bytes += n;
        t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::duration<double>(every_s)));
        co_await t.async_wait(use_tuple);
    }
}

asio::awaitable<void> flood(std::shared_ptr<FakeSensor::State> st, std::shared_ptr<tcp::socket> s) {
    const std::string chunk(4096, 'x');
    while (s->is_open()) {
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(chunk), use_tuple);
        if (ec) co_return;
        st->unasked_bytes += n;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeSensor::State> st) {
    for (;;) {
        auto s = std::make_shared<tcp::socket>(st->io);
        auto [ec] = co_await st->acceptor.async_accept(*s, use_tuple);
        // An accept may have completed just before shut() ran; the new socket is then dropped here
        // instead of being served.
        if (ec || st->shut) co_return;
        ++st->connections;
        st->socks.push_back(s);
        asio::co_spawn(st->io, session(st, s), asio::detached);
        if (st->chatter_every_s > 0)
            asio::co_spawn(st->io, chatter(st, s, st->chatter_line, st->chatter_every_s),
                           asio::detached);
        if (st->flood) asio::co_spawn(st->io, flood(st, s), asio::detached);
    }
}

}  // namespace

FakeSensor::FakeSensor(asio::io_context& io, Script script, unsigned short port)
    : st_(std::make_shared<State>(io, port)) {
    st_->script = std::move(script);
    asio::co_spawn(io, accept_loop(st_), asio::detached);
}

FakeSensor::~FakeSensor() { shut(); }

unsigned short FakeSensor::port() const { return st_->port; }
std::string FakeSensor::address() const { return "127.0.0.1:" + std::to_string(port()); }
int FakeSensor::connections() const { return st_->connections; }
int FakeSensor::peer_closed() const { return st_->peer_closed; }
int FakeSensor::polls() const { return st_->polls; }
const std::vector<std::string>& FakeSensor::commands() const { return st_->commands; }
void FakeSensor::reset_on_format(bool on) { st_->reset_on_format = on; }
void FakeSensor::chatter(std::string line, double every_s) {
    st_->chatter_line = std::move(line);
    st_->chatter_every_s = every_s;
}
void FakeSensor::flood(bool on) { st_->flood = on; }
std::size_t FakeSensor::unasked_bytes() const { return st_->unasked_bytes; }

void FakeSensor::shut() {
    // A test may call shut() before the destructor does. Closing the acceptor and the sockets ends
    // the coroutines waiting on them with an error.
    if (st_->shut) return;
    st_->shut = true;
    boost::system::error_code ec;
    st_->acceptor.close(ec);
    for (auto& s : st_->socks) s->close(ec);
}

}  // namespace k418::test
