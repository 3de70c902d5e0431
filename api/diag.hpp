// Network diagnostics: one ping, one TCP port check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "http/http.hpp"
#include "state/runtime.hpp"

namespace k418::api {

// Pings run at once at most; one more is refused with 429.
inline constexpr std::size_t kPingsAtOnce = 8;
// Port checks the same; and of one client address, a burst of this many,
// then one a second (a page's checks pass, a scan of ports crawls).
inline constexpr std::size_t kPortChecksAtOnce = 8;
inline constexpr double kPortChecksBurst = 20;
inline constexpr double kPortChecksPerS = 1;

// The system's ping by full path, never looked up on PATH nor in the program
// or working folder (where a planted ping.exe would be found first):
// %SystemRoot%\System32\ping.exe on Windows, else the first of /usr/bin,
// /bin, /usr/sbin and /sbin that holds a ping.
std::string system_ping_program();
// Tests put a stand-in in its place; an empty path gives back the system's.
void set_ping_program(const std::string& path);

asio::awaitable<http::Response> diag_ping(Runtime& rt, http::Request& req);
asio::awaitable<http::Response> diag_port(Runtime& rt, http::Request& req);

}  // namespace k418::api
