// A scripted inclinometer on 127.0.0.1, served on the test's own io_context:
// it can answer, stall, answer late, end lines as it likes, close after a
// reply, reset the connection on the format-selection command, or be closed
// so that connections are refused.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k418::test {

struct Reply {
    std::string bytes;
    double delay_s = 0;        // sent this long after the poll arrived
    bool close_after = false;  // the sensor closes the connection once it is sent
};

// The answer to the n-th poll (from 1, over all connections); nothing: no answer.
using Script = std::function<std::optional<Reply>(int poll)>;

class FakeSensor {
  public:
    // port 0: any free port.
    FakeSensor(boost::asio::io_context& io, Script script, unsigned short port = 0);
    ~FakeSensor();
    FakeSensor(const FakeSensor&) = delete;
    FakeSensor& operator=(const FakeSensor&) = delete;

    unsigned short port() const;
    std::string address() const;  // "127.0.0.1:PORT"
    int connections() const;      // accepted so far
    int peer_closed() const;      // connections the client closed (end of stream seen)
    int polls() const;
    // Every command line received (CR LF removed), in order.
    const std::vector<std::string>& commands() const;
    // Answer the format-selection command by resetting the connection.
    void reset_on_format(bool on);
    // Talk without being asked: on every later connection, send `line` every
    // `every_s` seconds, from the moment it is accepted (polls are still answered).
    void chatter(std::string line, double every_s);
    // Stream bytes with no newline on every later connection, as fast as
    // the client reads them (polls are still counted, never answered).
    void flood(bool on);
    // Bytes sent unasked so far (chatter and flood).
    std::size_t unasked_bytes() const;
    // Stop listening and drop every connection; later connects are refused.
    void shut();

    struct State;

  private:
    std::shared_ptr<State> st_;
};

}  // namespace k418::test
