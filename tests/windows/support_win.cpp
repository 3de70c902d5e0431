// The Windows parts of the test helpers of tests/support/support.hpp that the
// suites run under Wine use, on Winsock and Win32 instead of POSIX calls (the
// rest is tests/support/support_common.cpp). The event-stream client, child
// programs and the in-process back end are not needed there.
#include <windows.h>
#include <winsock2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <sstream>

#include "tests/support/support.hpp"
#include "tests/support/support_net.hpp"

namespace k418::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Port 0 lets the system pick an unused port, which is then read back. The acceptor closes on
// return, so the number is free but not reserved, and the caller should bind it soon.
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Winsock takes its time-outs in milliseconds.
void detail::set_timeouts(tcp::socket& s, double timeout_s) {
    // The cast drops what is below a millisecond: 0.25 s gives 250, but 0.0005 s gives 0, which
    // Winsock takes as no time-out at all.
    DWORD ms = static_cast<DWORD>(timeout_s * 1000);
    for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO})
        setsockopt(s.native_handle(), SOL_SOCKET, opt, reinterpret_cast<const char*>(&ms),
                   sizeof ms);
}

using detail::lower;

// Failures of the exchange or of its form come back in r.error with the other fields left as they
// were made.
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, double timeout_s, const std::string& content_type,
                        const std::string& extra_headers) {
    HttpResult r;
    std::string resp = raw_exchange(
        port, detail::request_text(method, target, body, content_type, extra_headers), timeout_s);
    if (resp.empty()) {
        r.error = "no answer";
        return r;
    }
    auto head_end = resp.find("\r\n\r\n");
    if (head_end == std::string::npos || resp.compare(0, 5, "HTTP/") != 0) {
        r.error = "malformed answer";
        return r;
    }
    std::istringstream head(resp.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the number starts after the first space, and atoi stops at the next
    // one. With no space, npos + 1 wraps to 0 and the status is 0.
    r.status = std::atoi(line.c_str() + line.find(' ') + 1);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers[lower(line.substr(0, c))] = v;
    }
    r.body = resp.substr(head_end + 4);
    if (lower(r.headers["transfer-encoding"]) == "chunked") {
        std::string decoded, &raw = r.body;
        std::size_t pos = 0;
        while (pos < raw.size()) {
            auto eol = raw.find("\r\n", pos);
            if (eol == std::string::npos) break;
            // For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, so the data starts at 3 and pos
            // moves to 10, where size 0 ends the loop. A size that is not hexadecimal makes stoul
            // throw.
            std::size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
            if (n == 0) break;
            decoded += raw.substr(eol + 2, n);
            pos = eol + 2 + n + 2;
        }
        r.body = decoded;
    }
    return r;
}

}  // namespace k418::test
