// What support_common.cpp and the platform's support file share beyond
// support.hpp: a blocking connection to 127.0.0.1 with time-outs, and the
// text of a test's HTTP request.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace k418::test::detail {

using tcp = boost::asio::ip::tcp;

// The platform's part: receive and send time-outs on a blocking socket.
void set_timeouts(tcp::socket& s, double timeout_s);
// A blocking socket connected to 127.0.0.1:port, with both time-outs set.
std::optional<tcp::socket> connect_with_timeout(boost::asio::io_context& io, unsigned short port,
                                                double timeout_s);
// A request that closes its connection, with a body's headers when it has
// one (or is a POST); extra_headers are whole lines.
std::string request_text(const std::string& method, const std::string& target,
                         const std::string& body, const std::string& content_type,
                         const std::string& extra_headers);
std::string lower(std::string s);

}  // namespace k418::test::detail
